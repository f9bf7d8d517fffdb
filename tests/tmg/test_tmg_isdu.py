"""ISDU read and write of the TMG master protocol: the frames octet by octet
on a scripted link, and the answers of a fake TMG master over loopback
UDP (data, error answers, wrong lengths, wrong ports)."""

import pytest

from fakes.frontend import FakeIodd
from fakes.lifetime import disconnect
from fakes.statistics import record
from fakes.tmg_link import ScriptedTmgMaster
from peers.tmg_udp import FakeDevice
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver

A = "127.0.0.2"


# ---------------------------------------------------------------------------
# Frames on a scripted link.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("port, index, subIdx, answer, frame, data", [
    (1, 16, 0, "09 00 02 09 01 03 41 42 43", "08 00 02 02 01 10 00 00", b"ABC"),
    (0, 0x1234, 7, "06 00 02 09 00 00", "08 00 02 02 00 34 12 07", b""),
    (3, 65535, 255, "07 00 02 09 03 01 00", "08 00 02 02 03 FF FF FF", b"\x00"),
])
def test_read_frames(port, index, subIdx, answer, frame, data):
    m = ScriptedTmgMaster([answer], numPorts=4)
    stat = m._getStat(port)
    assert m.read(port, index, subIdx, stat) == data
    assert m.frames() == [frame]
    assert m.sent[0][1] == {"confCode": 9, "raiseErr": True, "retPort": True, "noLock": False}


def test_read_hands_on_its_lock_flag_and_takes_the_port_statistics():
    m = ScriptedTmgMaster(["07 00 02 09 02 01 2A"], numPorts=4)
    assert m.read(2, 16, noLock=True) == b"\x2A"
    assert m.sent[0][1]["noLock"] is True


@pytest.mark.parametrize("answer, text", [
    ("0A 00 02 09 01 05 01 02 03 04", "Invalid data length"),  # says 5, 4 follow
    ("08 00 02 09 01 00 01 02", "Invalid data length"),        # says 0, 2 follow
    ("05 00 02 09 01", "Invalid data length"),                 # no length octet at all
    ("06 00 02 09 02 00", "Invalid port data. Please send report!"),
])
def test_unusable_read_confirmations(answer, text):
    m = ScriptedTmgMaster([answer], numPorts=4)
    with pytest.raises(Brandolt.DriverException) as e:
        m.read(1, 16)
    assert type(e.value) is Brandolt.DriverException and str(e.value) == text


@pytest.mark.parametrize("data, frame", [
    (b"ABC", "0C 00 02 03 00 18 00 00 03 41 42 43"),
    (b"", "09 00 02 03 00 18 00 00 00"),
    (bytearray(b"\x01"), "0A 00 02 03 00 18 00 00 01 01"),
])
def test_write_frames(data, frame):
    m = ScriptedTmgMaster(["05 00 02 08 00"], numPorts=4)
    assert m.write(0, 0x18, 0, data, None) == 0
    assert m.frames() == [frame]
    assert m.sent[0][1] == {"confCode": 8, "raiseErr": True, "retPort": True, "noLock": False}


def test_write_of_255_and_256_bytes():
    m = ScriptedTmgMaster(["05 00 02 08 01"], numPorts=4)
    m.write(1, 0x18, 0, bytes(range(255)), None)
    frame = m.sent[0][0]
    assert len(frame) == 264 and frame[:9] == bytes.fromhex("08 01 02 03 01 18 00 00 FF")
    with pytest.raises(Brandolt.DriverException, match="^Parameter length exceeded$"):
        m.write(1, 0x18, 0, bytes(256), None)
    assert len(m.sent) == 1


def test_write_answered_from_another_port():
    m = ScriptedTmgMaster(["05 00 02 08 03"], numPorts=4)
    with pytest.raises(Brandolt.DriverException, match="^Invalid port data. Please send report!$"):
        m.write(1, 0x18, 0, b"A", None)


@pytest.mark.parametrize("call, error", [
    # a port the master lacks: IndexError, as of every family's master
    (lambda m: m.read(256, 16), IndexError),
    (lambda m: m.read(4, 16), IndexError),
    (lambda m: m.read(1, 65536), ValueError),
    (lambda m: m.read(1, 16, 256), ValueError),
    (lambda m: m.read(-1, 16), IndexError),
    (lambda m: m.write(1, 70000, 0, b"A", None), ValueError),
    (lambda m: m.getMode(4), IndexError),
])
def test_values_out_of_range_send_nothing(call, error):
    m = ScriptedTmgMaster([], numPorts=4)
    with pytest.raises(error):
        call(m)
    assert m.sent == []


@pytest.mark.parametrize("call, error, named", [
    # the values are converted left to right where they enter, the port
    # checked against the master's ports by its own converter
    (lambda m: m.read(256, 65536, 256), IndexError, "port 256 out of range"),
    (lambda m: m.read(256, 16, 0), IndexError, "port 256 out of range"),
    (lambda m: m.read(1, 65536, 256), ValueError, "index 65536 does not fit"),
    (lambda m: m.write(256, 70000, 300, b"A", None), IndexError, "port 256 out of range"),
    (lambda m: m.write(1, 70000, 300, b"A", None), ValueError, "index 70000 does not fit"),
])
def test_of_several_values_out_of_range_the_first_is_named(call, error, named):
    m = ScriptedTmgMaster([], numPorts=4)
    with pytest.raises(error, match="^" + named):
        call(m)


# ---------------------------------------------------------------------------
# A fake TMG master over loopback UDP.
# ---------------------------------------------------------------------------
@pytest.fixture
def master(base, model, driver_registry):
    """A TMG-IP master driver connected to the fake master at A (2 ports, a
    device on each); disconnected after the test."""
    fake = model(A, devices={0: FakeDevice(), 1: FakeDevice(errors={0x40: (0x80, 0x23)})})
    m = TmgIpMasterDriver(base, A, {"eventCheckPeriod": 0}, True)
    m.fake = fake
    yield m
    disconnect(m)


def test_read_index_16_on_port_1(master):
    requests = master.fake.peer.requests
    before = len(requests)
    assert master.read(1, 16) == b"Fake Vendor"
    assert requests[before:] == [bytes.fromhex("08 00 02 02 01 10 00 00")]
    stat = master._getStat(1)
    assert stat.sendReceiveDuration.count >= 1


def test_write_then_read_back(master):
    assert master.write(0, 0x18, 0, b"tag-7", None) == 0
    assert master.read(0, 0x18) == b"tag-7"


def test_error_answers_are_io_link_errors(master):
    iodd = FakeIodd(errorTexts={0x8023: "device says no"})
    with pytest.raises(Brandolt.IOLinkException, match="^device says no$") as e:
        master.read(1, 0x40, 0, None, iodd)
    assert e.value.code == 0x8023
    with pytest.raises(Brandolt.IOLinkException, match="^IO-Link error code 0x8011$") as e:
        master.read(1, 0x41)
    assert e.value.code == 0x8011
    with pytest.raises(Brandolt.IOLinkException) as e:
        master.write(1, 0x40, 0, b"x", None)
    assert e.value.code == 0x8023


class NestingMaster(ScriptedTmgMaster):
    """Its exchange hook first makes a read of its own with `inner` as the
    statistics, while the outer read's record is in use."""

    def __init__(self, inner, *a, **kw):
        super().__init__(*a, **kw)
        self.inner, self.innerError = inner, None

    def _processTMG(self, data, stat, **kw):
        if self.inner is not None:
            inner, self.inner = self.inner, None
            try:
                self.read(1, 16, 0, inner)
            except TypeError as e:
                self.innerError = e
        return super()._processTMG(data, stat, **kw)


def test_a_call_made_inside_another_converts_its_own_statistics():
    """The record of a read under way is no pass for another value: a read
    made inside it with a text for its statistics is refused by name."""
    m = NestingMaster("x", ["07 00 02 09 01 01 2A"], numPorts=4)
    assert m.read(1, 16, 0, m._getStat(1)) == b"\x2A"
    assert "is not a statistics record" in str(m.innerError)
    assert len(m.sent) == 1


def test_a_record_of_a_failed_read_is_asked_again_in_the_next_one():
    """A read that fails after taking its record leaves nothing noted: the
    same object, no longer a record, is refused by the next read."""
    stat = record()
    m = ScriptedTmgMaster(["06 00 02 09 02 00"], numPorts=4)
    with pytest.raises(Brandolt.DriverException):
        m.read(1, 16, 0, stat)
    del stat.receiveDuration, stat.sendReceiveDuration, stat.receiveRepeats, stat.sendRepeats
    with pytest.raises(TypeError, match="is not a statistics record"):
        m.read(1, 16, 0, stat)
