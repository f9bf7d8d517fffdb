"""ioFly-BLE: an ioFly master on the fake Bluetooth LE radio
(``peers.iofly_ble``). The master has one port: its frames name none, and a
read of another port is refused before anything is written. What the wire
carried is what was written to the master's characteristics."""

from conformance.table import Row, Subject
from fakes.ble import install
from peers.iofly_ble import IoFlyBleMaster
from velmora.base._Korvane import IoFlyBleBaseDriver

ADDRESS = "AA:00:00:00:00:01"


class IoFlyBleRow(Row):
    name = "ioFly-BLE"
    RW = (0x18, b"tag-7")
    ERROR = (0x40, 0x8023)
    OUT_OF_RANGE = ValueError
    OTHER_PORT = (IndexError, "port 1 out of range (1 ports)")
    TEXT_KEY = "IoddMasterDriver"

    def peer(self, env):
        radio = install(env.monkeypatch)
        radio.reportDisconnects = True
        return IoFlyBleMaster(radio, ADDRESS, errors={self.ERROR[0]: b"\x80\x23"})

    def open(self, env, fake):
        env.statistics(IoFlyBleBaseDriver)
        base = IoFlyBleBaseDriver()
        try:
            master = base.getMaster(ADDRESS, None, True)
        except BaseException:
            base.close()
            raise
        return Subject(master, 0, fake)

    def sent(self, subject):
        return list(subject.fake.radio.writes)

    def other_port(self, subject):
        return subject.port + 1


ROW = IoFlyBleRow()
