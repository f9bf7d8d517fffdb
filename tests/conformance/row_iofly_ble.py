"""ioFly-BLE: an ioFly master on the fake Bluetooth LE radio
(``peers.iofly_ble``). The master has one port: its frames name none, and a
read of another port is refused before anything is written. What the wire
carried is what was written to the master's characteristics."""

from conformance.row_iofly_ip import IoFlyIpRow
from conformance.table import Subject
from fakes.ble import install
from peers.iofly_ble import IoFlyBleMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base._Korvane import IoFlyBleBaseDriver

ADDRESS = "AA:00:00:00:00:01"


class IoFlyBleRow(IoFlyIpRow):
    """The ioFly-IP row's values on another transport."""

    name = "ioFly-BLE"
    ON_LOOP = True
    # the exchange waits on the shared loop's thread: a read made in a
    # signal handler is an exchange of its own, served after the waiting one
    STRAY = None
    INNER_READ = "answered"
    SENDING = ("client", "write_gatt_char")
    # the barrier's one writing keeps the exchange's one timer
    BARRIER_REPEATS = False
    OPTIONS = ('timeout', 'discoverTimeout', 'connectTimeout')
    MASTER_OPTIONS = ()

    def peer(self, env):
        radio = install(env.monkeypatch)
        radio.reportDisconnects = True
        return env.closing(IoFlyBleMaster(radio, ADDRESS, errors={self.ERROR[0]: b"\x80\x23"}))

    def open(self, env, fake):
        env.statistics(IoFlyBleBaseDriver)
        # the replies' time-out a loaded machine meets (a test that means a
        # time-out shortens it: fakes.links.read_wait)
        base = IoFlyBleBaseDriver(options={"timeout": ANSWER_LIMIT})
        try:
            master = base.getMaster(ADDRESS, None, True)
        except BaseException:
            base.close()
            raise
        return Subject(master, 0, fake)

    # the discovery asks each master through a master driver it leaves
    LEFT_BY = "discover"

    def discovery(self, base):
        return base.discover()

    def discovered(self, env, fake):
        env.statistics(IoFlyBleBaseDriver)
        base = IoFlyBleBaseDriver()
        return base, self.discovery(base), 0

    def peer_ports(self, fake):
        return set()

    def sent(self, subject):
        return list(subject.fake.radio.writes)

    def wire(self, subject):
        return subject.fake


ROW = IoFlyBleRow()
