"""IQ2-USB: an IQ2 master on a USB serial line, a pseudo-terminal
(``peers.iq2_usb``), listed by the host as a USB port of another vendor."""

import serial
import serial.tools.list_ports

from conformance.row_iq2_ip import Iq2IpRow
from fakes.clock import quick_driver_time
from conformance.table import Subject
from fakes.usb_vendor import port_record
from peers.iq2_usb import Iq2UsbMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base._Korvane import Iq2UsbSerialBaseDriver, Iq2UsbSerialMasterDriver

OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


class Iq2UsbRow(Iq2IpRow):
    name = "IQ2-USB"
    EXCHANGE_HOLDS_MASTER_LOCK = MASTER_LOCK_BEFORE_LINK = True
    OPTIONS = ()
    MASTER_OPTIONS = ('receiveRetries', 'timeout')
    LATE = TIMED_OUT = serial.SerialTimeoutException
    # the read of a master parameter, a command no ISDU read uses
    BARRIER = 0x12
    SENDING = ("line", "write")
    SERIAL_LINE = True

    def peer(self, env):
        peer = env.closing(Iq2UsbMaster())
        env.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                lambda include_links=False: [port_record(peer.path, vid=0x1234)])
        return self.model_of(peer)

    def peer_ports(self, fake):
        return set()

    def open(self, env, fake):
        env.statistics(Iq2UsbSerialBaseDriver)
        quick_driver_time(env.monkeypatch)
        base = Iq2UsbSerialBaseDriver()
        master = Iq2UsbSerialMasterDriver(base, fake.peer.path, OPTIONS, True)
        assert fake.peer.settle()
        return Subject(master, 0, fake)

    # the discovery asks each master through a master driver it leaves
    LEFT_BY = "discover"

    def discovery(self, base):
        return base.discover()

    def discovered(self, env, fake):
        env.statistics(Iq2UsbSerialBaseDriver)
        base = Iq2UsbSerialBaseDriver()
        return base, self.discovery(base), 0

    def sent(self, subject):
        assert subject.fake.peer.settle()
        return list(subject.fake.peer.requests)

    def carried(self, subject):
        return list(subject.fake.peer.requests)


ROW = Iq2UsbRow()
