"""TMG-USB: a TMG master on a USB serial line, a pseudo-terminal
(``peers.tmg_usb``), listed by the host as a USB port of vendor 0x2843."""

import serial
import serial.tools.list_ports

from conformance.table import Row, Subject
from conformance.row_tmg_ip import TmgIpRow
from fakes.clock import quick_driver_time
from fakes.usb_vendor import port_record
from peers.tmg_usb import TmgUsbMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base._Korvane import TmgUsbSerialBaseDriver, TmgUsbSerialMasterDriver

OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


class TmgUsbRow(Row):
    name = "TMG-USB"
    EXCHANGE_HOLDS_MASTER_LOCK = MASTER_LOCK_BEFORE_LINK = True
    OPTIONS = ()
    MASTER_OPTIONS = ('receiveRetries', 'timeout')
    RW, ERROR = TmgIpRow.RW, TmgIpRow.ERROR
    OUT_OF_RANGE, OVERFLOWS = TmgIpRow.OUT_OF_RANGE, TmgIpRow.OVERFLOWS
    OTHER_PORT = TmgIpRow.OTHER_PORT
    TEXT_KEY, TOO_LONG = TmgIpRow.TEXT_KEY, TmgIpRow.TOO_LONG
    other_port = TmgIpRow.other_port
    master_side, forget, refuse_streams = (TmgIpRow.master_side, TmgIpRow.forget,
                                           TmgIpRow.refuse_streams)
    LATE = TIMED_OUT = serial.SerialTimeoutException
    BARRIER = TmgIpRow.BARRIER
    STRAY, stray = TmgIpRow.STRAY, TmgIpRow.stray
    SENDING = ("master", "_sendTMGdata")
    SWEEP_WAIT = 0.3
    SERIAL_LINE = True

    def peer(self, env):
        peer = env.closing(TmgUsbMaster())
        fake = TmgIpRow.peer(self, env, peer=peer)
        fake.usb = True
        env.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                lambda include_links=False: [port_record(peer.path)])
        return fake

    def open(self, env, fake):
        env.statistics(TmgUsbSerialBaseDriver)
        quick_driver_time(env.monkeypatch)
        base = TmgUsbSerialBaseDriver()
        master = TmgUsbSerialMasterDriver(base, fake.peer.path, OPTIONS, True)
        assert fake.peer.settle()
        return Subject(master, 1, fake)

    # the discovery asks each master through a master driver it leaves
    LEFT_BY = "discover"

    def discovery(self, base):
        return base.discover()

    def discovered(self, env, fake):
        env.statistics(TmgUsbSerialBaseDriver)
        base = TmgUsbSerialBaseDriver()
        return base, self.discovery(base), 1

    def sent(self, subject):
        assert subject.fake.peer.settle()
        return super().sent(subject)

    def carried(self, subject):
        return super().sent(subject)


ROW = TmgUsbRow()
