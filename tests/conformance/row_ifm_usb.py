"""ifm-USB: the ifm IO-Link USB master on a pseudo-terminal
(``peers.ifm_usb``), listed by the host as a USB port 0x2630:0x1060. Its
answers cannot name another port: the read of a port without a device
(the master answers 503) must not reach the device of another."""

import serial
import serial.tools.list_ports

from conformance.row_ifm_ip import IfmIpRow
from conformance.table import Subject
from fakes.clock import quick_driver_time
from fakes.usb_vendor import port_record
from peers.ifm_usb import IfmUsbMaster
from peers.scripted import ANSWER_LIMIT
from velmora.base import Brandolt
from velmora.base._Korvane import IfmUsbSerialBaseDriver

OPTIONS = {"timeout": ANSWER_LIMIT, "eventCheckPeriod": 0}


class IfmUsbRow(IfmIpRow):
    name = "ifm-USB"
    EXCHANGE_HOLDS_MASTER_LOCK = MASTER_LOCK_BEFORE_LINK = True
    OPTIONS = ()
    MASTER_OPTIONS = ('receiveRetries', 'timeout')
    LATE = TIMED_OUT = serial.SerialTimeoutException
    NO_LATE_ANSWER = None
    # a device-information data point no request of the test names
    BARRIER = "/deviceinfo/serialnumber/getdata"
    # the multi-read of the master's device information its connect makes
    STRAY = "/getdatamulti"
    SENDING = ("line", "write")
    SWEEP_WAIT = 0.3
    SERIAL_LINE = True
    master_side = None

    def peer(self, env):
        fake = env.closing(IfmUsbMaster())
        fake.core.isdu_errors[(2, self.ERROR[0], 0)] = "8023"
        env.monkeypatch.setattr(serial.tools.list_ports, "comports",
                                lambda include_links=False: [
                                    port_record(fake.path, vid=0x2630, pid=0x1060)])
        return fake

    def peer_ports(self, fake):
        return set()

    def open(self, env, fake):
        env.statistics(IfmUsbSerialBaseDriver)
        quick_driver_time(env.monkeypatch)
        base = IfmUsbSerialBaseDriver()
        master = base.getMaster(fake.path, dict(OPTIONS), True)
        assert fake.settle()
        self.OTHER_PORT = (Brandolt.RequestException,
                           "Request failed for %s: Service Unavailable (503)" % fake.path)
        return Subject(master, 1, fake)

    # the discovery asks each master through a master driver it leaves
    LEFT_BY = "discover"

    def discovery(self, base):
        return base.discover()

    def discovered(self, env, fake):
        env.statistics(IfmUsbSerialBaseDriver)
        base = IfmUsbSerialBaseDriver()
        return base, self.discovery(base), 1

    def sent(self, subject):
        assert subject.fake.settle()
        return list(subject.fake.requests)

    def carried(self, subject):
        return list(subject.fake.requests)

    def exchanges(self, subject):
        return subject.master._getStat(subject.port).sendReceiveDuration

    def wire(self, subject):
        return subject.fake


ROW = IfmUsbRow()
