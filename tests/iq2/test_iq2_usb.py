"""IQ2 masters on USB serial lines: discovery among the host's serial
ports, construction and connect, the IQI exchange on the line (attempts,
silent master, reply cut short, a late reply), the event periods and the
mixins' hooks."""

import pytest
import serial

from fakes.usb_vendor import port_record
from peers.iq2_tcp import reply, telegram
from velmora.base import Brandolt
from velmora.base._Korvane import Iq2UsbSerialBaseDriver, Iq2UsbSerialMasterDriver
from velmora.base._KorvaneBase import IoddMasterDriver, UsbCommDriver


def test_discovery_skips_tmg_ifm_and_ports_without_usb_ids(usb_ports, usb_peer, usb_base, quick):
    usb_ports += [port_record("/dev/ttyTMG", vid=0x2843), port_record("/dev/ttyIFM", vid=0x2630),
                  port_record("/dev/ttyPLAIN", vid=None),
                  port_record(usb_peer.path, vid=0x1234, pid=0x5678, serial_number="Q7")]
    found = usb_base().discover()
    assert [b.address for b in found] == [usb_peer.path]
    assert found[0].serial == "Q7"


def test_base_driver(usb_base):
    base = usb_base()
    assert Iq2UsbSerialBaseDriver.driverName() == "IQ2-USB"
    assert Iq2UsbSerialBaseDriver.getMasterDriverType() is Iq2UsbSerialMasterDriver
    assert base.getDriverInfo()["version"] == "1.7.1"
    with pytest.raises(Brandolt.DriverException, match="^IQ2-USB already active.$"):
        Iq2UsbSerialBaseDriver()
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink("/dev/ttyX")


def test_a_master_connected_with_its_port(usb_peer, make_usb_master, quick, driver_registry):
    m = make_usb_master(usb_peer.path, connect=True)
    assert m.connected() and m.numPorts == 1
    assert m._portModes == [IoddMasterDriver.Mode.OPERATE]
    assert m._masterInfo["Serial Number"] == "A1B2"
    assert driver_registry.checkActiveMasterDriver(usb_peer.path)


def test_a_master_probed_without_connect(usb_peer, make_usb_master, quick, driver_registry):
    m = make_usb_master(usb_peer.path)
    assert not m.connected() and m.handle is None
    assert m._masterInfo["Stack Version"] == "1.7"
    assert driver_registry.checkMasterDriver(usb_peer.path)


def test_telegrams_on_the_line(usb_master, usb_peer):
    assert usb_master._readParam(5, None) == b"A1B2"
    assert usb_master._writeParam(38, b"\x00", None) == b""
    assert usb_peer.settle()
    assert usb_peer.requests == [bytes.fromhex("03 43 12 05"), bytes.fromhex("04 67 11 26 00")]


def test_a_silent_master(usb_master, usb_peer):
    usb_peer.ignore = 10
    stat = usb_master._getStat(0)
    with pytest.raises(Brandolt.DriverException, match="^Invalid message size$"):
        usb_master._readParam(5, stat)
    assert usb_peer.wait_requests(3) == [telegram(0x12, b"\x05")] * 3
    assert stat.receiveRepeats.count == 0


def test_a_length_octet_then_silence(usb_master, usb_peer):
    usb_peer.on(0x12, "04 58")
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        usb_master._readParam(5, None)
    assert len(usb_peer.wait_requests(3)) == 3


def test_a_late_reply_never_answers_the_next_attempt(usb_master, usb_peer):
    # the first attempt meets a length octet 0 followed by a stale reply
    # (payload 41 42); the next attempt gets the reply to its own telegram
    usb_peer.once(0x12, bytes([0]) + reply(0x12, b"AB"))
    stat = usb_master._getStat(0)
    assert usb_master._readParam(5, stat) == b"A1B2"
    assert (stat.receiveRepeats.count, stat.receiveRepeats.max) == (1, 1)


def test_wait_after_the_write(usb_master, quick):
    del quick.sleeps[:]
    usb_master._iq2sendRcvNoLock(telegram(0x12, b"\x05"), None)
    usb_master._iq2sendRcvNoLock(telegram(0x12, b"\x05"), None, 0)
    assert quick.sleeps == [0.0001]


class BrokenLine:
    """A serial line whose writes fail."""

    def reset_input_buffer(self):
        pass

    def write(self, data):
        raise serial.SerialException("write failed")


def test_a_failed_write_marks_the_connection(usb_master, usb_peer):
    assert usb_master.hasConnectionError() is False
    line, usb_master.handle = usb_master.handle, BrokenLine()
    try:
        with pytest.raises(serial.SerialException, match="write failed"):
            usb_master._readParam(5, None)
        assert usb_master.hasConnectionError() is True
    finally:
        usb_master.handle = line
    assert usb_master._readParam(5, None) == b"A1B2"
    assert usb_master.hasConnectionError() is False


@pytest.mark.parametrize("period, effective", [(None, 0.25), (0.1, 0.15), (0, 0), (0.5, 0.5)])
def test_event_check_period(usb_peer, usb_base, quick, period, effective):
    options = {"timeout": 0.3}
    if period is not None:
        options["eventCheckPeriod"] = period
    m = Iq2UsbSerialMasterDriver(usb_base(), usb_peer.path, options)
    assert m._eventCheckPeriod == effective


def test_hooks_of_the_mixins(usb_master):
    cls = Iq2UsbSerialMasterDriver
    assert usb_master._checkUpdateEvents() is None and usb_master._checkUpdateEvents("x") is None
    assert usb_master.getStreamBuffer() is UsbCommDriver.getStreamBuffer(usb_master)
    assert usb_master.clearStreamBuffer() == UsbCommDriver.clearStreamBuffer(usb_master)
    assert usb_master.getLostDeviceInfo(0) is False


def test_events_counted_by_the_master(usb_master, usb_peer):
    usb_peer.model.events = [bytes.fromhex("00 18 00 FC")]
    port, event, dio = usb_master.readEvent()
    assert (port, event[0], dio) == (0, 0x1800, False)
    assert usb_master.eventCounters == {0: 1}
    assert usb_master.getLostDeviceInfo(0) is True
    assert usb_master.readEvent() == (None, None, False)


def test_error_texts():
    errors = Iq2UsbSerialMasterDriver._errors
    assert len(errors) == 34 and errors[0x1602] == errors[0x1702] == "wrong data length"
    assert 0x1206 not in errors and 0x1711 not in errors
