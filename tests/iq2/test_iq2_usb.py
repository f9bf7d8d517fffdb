"""IQ2 masters on USB serial lines: discovery among the host's serial
ports, construction and connect, the IQI exchange on the line (one telegram, a
silent master, reply cut short, replies to other telegrams, what waits
before a telegram), the reconnect under a new device name, the event
periods and the mixins' hooks."""

import pytest
import serial

from fakes.links import arrived
from fakes.usb_vendor import port_record
from peers.iq2_tcp import isdu_error_reply, reply, telegram
from peers.scripted import ANSWER_LIMIT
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


# A silent master: three reads of 0.3 s (the fake stays silent; the other
# tests give the driver a time-out a loaded machine meets).
USB_SILENT = {"timeout": 0.3}
SILENT = "^IQ2-USB %s: serial line timed out after 3 reads of 0.3 s waiting for the reply$"


def test_a_silent_master_times_out_with_one_telegram(usb_master, usb_peer):
    """The telegram is written once: a master slower than the read time-out
    would answer every copy, and the replies to the copies would be taken
    for the answers to later telegrams."""
    usb_peer.ignore = 10
    usb_master.refreshOptions(USB_SILENT)
    stat = usb_master._getStat(0)
    with pytest.raises(serial.SerialTimeoutException, match=SILENT % usb_peer.path):
        usb_master._readParam(5, stat)
    assert usb_peer.settle()
    assert usb_peer.requests == [telegram(0x12, b"\x05")]
    # a failed exchange records nothing
    assert stat.receiveRepeats.count == 0


def test_a_late_reply_never_answers_a_later_telegram(usb_master, usb_peer):
    """The master replies to the read of one parameter after the read has
    given up, once the read of another one is written: a reply names its
    command only, so the late one is dropped as the reply the first read
    still had coming, and every read gets its own parameter. The second read
    never answers the first one's value."""
    usb_peer.model.params.update({20 + i: bytes([i]) * 3 for i in range(3)})
    usb_master.refreshOptions(USB_SILENT)
    usb_peer.hold()
    with pytest.raises(serial.SerialTimeoutException):
        usb_master._readParam(20, None)
    assert usb_peer.settle()
    usb_peer.answer_late()
    usb_master.refreshOptions({"timeout": ANSWER_LIMIT})
    assert usb_master._readParam(21, None) == b"\x01" * 3
    assert usb_peer.late_sent.is_set()
    for i in [0, 1, 2] * 2:
        assert usb_master._readParam(20 + i, None) == bytes([i]) * 3


def test_a_master_that_never_answers_cannot_be_opened(usb_peer, usb_base, make_usb_master,
                                                      quick, driver_registry):
    usb_peer.ignore = 10
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match=SILENT % usb_peer.path):
        make_usb_master(usb_peer.path, **USB_SILENT)
    assert not driver_registry.checkMasterDriver(usb_peer.path)
    # the base driver's getMaster says the same
    with pytest.raises(Brandolt.CouldNotOpenMasterException, match=SILENT % usb_peer.path):
        usb_base().getMaster(usb_peer.path, USB_SILENT)


def test_a_length_octet_then_silence(usb_master, usb_peer):
    usb_peer.on(0x12, "04 58")
    usb_master.refreshOptions(USB_SILENT)
    with pytest.raises(serial.SerialTimeoutException,
                       match=r"^IQ2-USB %s: serial line timed out after 3 reads of 0.3 s waiting "
                             r"for the rest of the reply \(2 of 5 octets\)$" % usb_peer.path):
        usb_master._readParam(5, None)
    assert len(usb_peer.wait_requests(1)) == 1


@pytest.mark.parametrize("command, before", [
    (0x12, reply(0x22, b"\x03")),                     # the status reply of another telegram
    (0x26, isdu_error_reply(True, 0x11, 0, 0x8011)),   # the ISDU error of another index
    (0x26, isdu_error_reply(True, 0x10, 1, 0x8011)),   # ... of another subindex
    (0x26, isdu_error_reply(False, 0x10, 0, 0x8011)),  # ... of a write
    (0x27, isdu_error_reply(False, 0x10, 0, 0x8011)),  # ... of a write, before a read's result
], ids=["another command", "ISDU index", "ISDU subindex", "ISDU write", "ISDU result"])
def test_a_reply_to_another_telegram_is_dropped(usb_master, usb_peer, frontend, command, before):
    usb_peer.model.state = 3  # operate: the device answers ISDU
    usb_peer.once(command, before, usb_peer.model.answer)
    assert usb_master._readParam(5, None) == b"A1B2"
    assert usb_master.read(0, 16) == b"IQ2 Fake Vendor"
    assert any("IQ2-USB %s: dropping unasked frame %s" % (usb_peer.path, before.hex("."))
               in line for line in frontend._logger.lines())


def test_what_waits_before_the_telegram_is_dropped(usb_master, usb_peer, frontend):
    stale = reply(0x12, b"AB") + b"\x00\x07"
    usb_peer.write(stale)
    arrived(usb_master, len(stale))
    assert usb_master._readParam(5, None) == b"A1B2"
    assert "DEBUG: IQ2-USB %s: dropping %d octets waiting before the request" % (
        usb_peer.path, len(stale)) in frontend._logger.lines()


def test_wait_after_the_write(usb_master, quick):
    del quick.sleeps[:]
    usb_master._iq2sendRcvNoLock(telegram(0x12, b"\x05"), None)
    usb_master._iq2sendRcvNoLock(telegram(0x12, b"\x05"), None, 0)
    assert quick.sleeps == [0.0001]


class BrokenLine:
    """An open serial line whose writes fail."""

    in_waiting = 0

    def isOpen(self):
        return True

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


@pytest.mark.parametrize("status, activate, mode, read", [
    # an operating port, which the activation leaves as it is: its
    # configuration is read back from the master's parameters, found as it
    # was, and the device settles with a read of its page 1 (0x26)
    (0x03, True, IoddMasterDriver.Mode.OPERATE, [24, 25, 26, 27, 60, 61, 62]),
    # no activation: the mode was never learnt (the master reads it on
    # demand), there is nothing to set back; a process-data read settles
    (0x00, False, None, []),
], ids=["operating", "never learnt"])
def test_a_master_back_on_a_new_path_is_set_back_as_it_was(
        usb_ports, usb_peers, make_usb_master, quick, driver_registry, status, activate, mode,
        read):
    """A master that comes back under a new device name after its port was
    never configured by the driver: the reconnect moves it there and writes
    nothing to its port."""
    peer = usb_peers(status=status)
    usb_ports.append(port_record(peer.path, vid=0x1234, serial_number="Q7"))
    m = make_usb_master(peer.path)
    m.connect(activatePorts=activate)
    assert m._portModes == [mode] and peer.settle()
    old_path, written = m.address, list(peer.model.writes)
    assert peer.replug()
    usb_ports[:] = [port_record(peer.path, vid=0x1234, serial_number="Q7")]
    peer.requests.clear()

    m.reconnect()

    assert m.address == peer.path != old_path
    assert driver_registry.getActiveMasterDriver(peer.path) is m
    assert not driver_registry.checkMasterDriver(old_path)
    assert peer.settle()
    # after the discovery's identification of the new line (5, 16)
    parameters = [r[3] for r in peer.requests if r[2] == 0x12]
    assert parameters[2:] == read
    assert peer.model.writes == written and peer.model.modes == []
    assert peer.requests[-1][2] == (0x27 if mode else 0x22)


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
