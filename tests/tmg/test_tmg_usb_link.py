"""The TMG USB link against a fake TMG master on a pseudo-terminal: frames
cut from the byte stream by their two-octet length, what is read past a
frame kept for the next receive, unasked event and stream frames, time-outs
and short frames, the exchange with its error answers, the probe of the
stream reader and the event poll."""

import os
import queue
import threading
import time

import pytest
import serial

from fakes.links import arrived
from fakes.tmg_link import ERROR_ANSWERS
from peers.scripted import HANG_LIMIT, Pusher
from peers.tmg_udp import FakeDevice, frame, hexframe
from velmora.base import Brandolt
from velmora.base import _Korvane as K

pytestmark = pytest.mark.skipif(not hasattr(os, "openpty"), reason="pseudo-terminals needed")

INFO = hexframe("05 00 02 67 00")
EVENT = frame(0x04, 1, "00 C0 30 00 00 21 00")  # appearing error 0x0021 of port 1


def read_16(port=1):
    return frame(0x02, port, "10 00 00")


def exchange(master, port=1):
    """The ISDU read of index 16 of the port: the payload of its answer."""
    return master._processTMG(read_16(port), None, confCode=0x09, retPort=True)[0]


class Reads:
    """The sizes asked of the master's serial line, one per read."""

    def __init__(self, handle, monkeypatch):
        self.sizes = []
        real = handle.read

        def read(size=1):
            self.sizes.append(size)
            return real(size)

        monkeypatch.setattr(handle, "read", read)


def sent(fake):
    """The requests the fake received, once it has answered all."""
    assert fake.peer.settle()
    return list(fake.peer.requests)


@pytest.fixture
def master(usb_master):
    """A connected master on a fake with 2 ports; ``.stat`` a statistics
    record nothing else counts in."""
    m = usb_master()
    m.stat = m._getStat(9)
    return m


# ---------------------------------------------------------------------------
# Cutting frames from the stream.
# ---------------------------------------------------------------------------
def test_two_frames_in_one_read_come_out_in_two_calls(master, monkeypatch):
    first, second = frame(0x67, 0, "AA"), frame(0x09, 1, "01 2A")
    master.fake.peer.write(first + second)
    arrived(master, len(first + second))
    reads = Reads(master.handle, monkeypatch)
    stat = master.stat

    assert master._recvTMG(stat) == first
    assert reads.sizes == [len(first + second)]   # everything that waited, in one read
    assert master.nextdata == second
    assert master._recvTMG(stat) == second
    assert reads.sizes == [len(first + second)]   # not read again
    assert master.nextdata == b""
    # only the call that waited for the line recorded a wait
    assert stat.receiveDuration.count == 1 and stat.receiveRepeats.max == 0


def test_the_rest_of_a_frame_is_read_exactly(master, monkeypatch):
    first, second = frame(0x67, 0, "AA"), frame(0x09, 1, "01 02 03 04 05")
    master.fake.peer.write(first + second[:3])
    arrived(master, len(first) + 3)
    reads = Reads(master.handle, monkeypatch)
    assert master._recvTMG(None) == first
    master.fake.peer.write(second[3:] + b"\x99")  # and an octet of something after it
    assert master._recvTMG(None) == second
    assert reads.sizes == [len(first) + 3, len(second) - 3]
    assert master.handle.read(1) == b"\x99"


@pytest.mark.parametrize("size", [249, 250, 255])
def test_long_isdu_answers_are_cut_by_their_two_octet_length(usb_master, size):
    """250 data octets make a frame of 256 (00 01), 255 of 261 (05 01)."""
    device = FakeDevice()
    device.objects[(0x40, 0)] = bytes(range(size))
    m = usb_master(devices={0: device, 1: FakeDevice()})
    assert m.read(0, 0x40) == bytes(range(size))
    assert m.read(0, 16) == b"Fake Vendor"   # the stream stays in step
    assert m.nextdata == b""


def test_three_empty_reads_raise_the_time_out(master, monkeypatch):
    master.refreshOptions({"timeout": 0.05})
    master.fake.peer.on(0x02)    # the master never answers
    reads = Reads(master.handle, monkeypatch)
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master._processTMG(read_16(), master.stat, confCode=0x09)
    assert len(reads.sizes) == master._recvRetries == 3
    assert master.stat.receiveRepeats.max == 3
    assert master.stat.sendReceiveDuration.count == 0
    assert master.nextdata == b""


@pytest.mark.parametrize("how", ["instance", "subclass", "class"])
def test_the_frame_check_stays_a_hook(master, monkeypatch, how):
    """The exchange hands the frame it read and the code it expects to the
    master's frame check, and that one hands them to the base driver
    class's: one set on the instance, a subclass's or one rebound on the
    class is called with them instead of the package's own."""
    master.fake.peer.on(0x02, frame(0x09, 1, "01 2A"))
    owner = type(master) if how != "class" else K.TmgIpBaseDriver
    own = getattr(owner, "_processTMGmsg")
    calls = []

    def check(*a):
        calls.append(a[-3:])
        return own(*a)

    if how == "instance":
        monkeypatch.setattr(master, "_processTMGmsg", lambda *a: check(master, *a))
    elif how == "subclass":
        monkeypatch.setattr(master, "__class__",
                            type("Sub", (type(master),), {"_processTMGmsg": check}))
    else:
        monkeypatch.setattr(K.TmgIpBaseDriver, "_processTMGmsg", staticmethod(check))
    assert master._processTMG(read_16(), None, confCode=0x09, retPort=True) == (
        b"\x01\x2A", 0x09, 1)
    assert calls == [(frame(0x09, 1, "01 2A"), 0x09, True)]


def test_a_frame_cut_short_is_dropped(master):
    master.refreshOptions({"timeout": 0.05})
    master.fake.peer.on(0x02, frame(0x09, 1, "05 01 02 03 04 05")[:8])
    with pytest.raises(Brandolt.DriverException) as e:
        exchange(master)
    assert str(e.value) == "TMG-USB %s: not enough data received (8/11)" % master.address
    assert master.nextdata == b""
    master.fake.peer.on(0x02, frame(0x09, 1, "01 2A"))
    assert master._processTMG(read_16(), None, confCode=0x09, retPort=True) == (b"\x01\x2A", 0x09, 1)


def test_a_frame_of_fewer_than_four_octets(master):
    master.fake.peer.write(hexframe("03 00 02") + frame(0x67, 0, "AA"))
    arrived(master, 9)
    with pytest.raises(Brandolt.DriverException, match=r"^Received data too short: 03\.00\.02$"):
        master._recvTMG(None)
    assert master._recvTMG(None) == frame(0x67, 0, "AA")


@pytest.mark.parametrize("garbage", ["00 00 00 00", "00 00 13 37", "01 00"],
                         ids=["zeros", "zero length", "length 1"])
def test_octets_that_begin_no_frame_are_dropped_and_the_stream_resumes(master, frontend,
                                                                      garbage):
    answer = frame(0x09, 1, "01 2A")
    # behind a frame in one read: kept, then dropped by the next receive
    master.fake.peer.write(frame(0x67, 0, "AA") + hexframe(garbage) + answer)
    arrived(master, 6 + len(hexframe(garbage) + answer))
    assert master._recvTMG(None) == frame(0x67, 0, "AA")
    assert master.nextdata == hexframe(garbage) + answer
    assert master._recvTMG(None) == answer
    assert master.nextdata == b""
    dropped = [line for line in frontend._logger.lines() if "begin no frame" in line]
    assert len(dropped) == 1 and "dropping %d octets" % len(hexframe(garbage)) in dropped[0]
    # left on the line by an answer: the next exchange starts over after it
    master.fake.peer.on(0x02, answer + hexframe(garbage))
    assert exchange(master) == b"\x01\x2A"
    master.fake.peer.on(0x02, frame(0x09, 1, "01 2B"))
    assert exchange(master) == b"\x01\x2B"
    assert master.nextdata == b""


def test_a_surplus_may_begin_a_frame_of_256_octets(master):
    """00 01 states 256 octets: such a frame behind another in one read is
    cut whole."""
    long = frame(0x09, 1, bytes([250]) + bytes(range(250)))
    assert long[:2] == b"\x00\x01"
    master.fake.peer.write(EVENT + long)
    arrived(master, len(EVENT + long))
    assert master._recvTMG(None) == long
    assert len(master.events[1]) == 1


def test_a_master_information_answer_behind_a_frame(master):
    info = frame(0x67, 0, bytes(15))
    answer = frame(0x09, 1, "01 2A")
    master.fake.peer.write(answer + info)
    arrived(master, len(answer + info))
    with pytest.raises(Brandolt.DriverException) as e:
        master._recvTMG(None)
    assert str(e.value) == "Receive failed: next = %r" % info
    assert master._recvTMG(None) == info


# ---------------------------------------------------------------------------
# Unasked frames.
# ---------------------------------------------------------------------------
def test_an_event_before_the_answer_is_buffered(master):
    master.fake.peer.on(0x02, EVENT + frame(0x09, 1, "01 2A"))
    assert exchange(master) == b"\x01\x2A"
    (event,) = master.events[1]
    assert event[:3] == (0x21, 3, 3)
    assert list(master.eventOrder) == [1]
    assert master.getStatusEventAvailable(1) is True


def test_an_event_frame_the_decoder_refuses_does_not_cost_the_answer(master, frontend):
    master.fake.peer.on(0x02, frame(0x04, 1), frame(0x09, 1, "01 2A"))
    assert exchange(master) == b"\x01\x2A"
    assert master.events == {}
    assert any("dropping event frame 05.00.02.04.01" in line for line in frontend._logger.lines())


def test_stream_frames(master):
    stream = frame(0x20, 1, "00 02 AA 08")
    peer = master.fake.peer
    # no stream runs: dropped
    peer.on(0x02, stream, frame(0x09, 1, "01 2A"))
    assert exchange(master) == b"\x01\x2A"
    # a stream runs: queued
    master.clearStreamBuffer()
    master._pdTimer = threading.Timer(60, lambda: None)
    assert exchange(master) == b"\x01\x2A"
    assert master.getStreamBuffer().get_nowait() == stream
    assert master.getStreamBuffer().empty()
    # the stream reader asks for it
    peer.write(stream)
    assert master._recvTMG(None, readStream=True) == stream
    master._pdTimer = None


def test_unasked_frames_cannot_hold_a_receive_for_ever(master):
    """A master that streams (for a minute, far longer than the receive's
    read time-outs) and never answers: the receive ends once its read
    time-outs have passed, while the frames still come."""
    master.refreshOptions({"timeout": 0.05})
    sender = Pusher(master.fake.peer.write, frame(0x20, 1, "00 01 08"), period=0.01, count=6000)
    try:
        with pytest.raises(serial.SerialTimeoutException):
            master._recvTMG(None)
        assert not sender.finished.is_set()
    finally:
        assert sender.close()


# ---------------------------------------------------------------------------
# The exchange.
# ---------------------------------------------------------------------------
def test_exchange(master):
    peer = master.fake.peer
    peer.on(0x02, frame(0x09, 1, "01 2A"))
    # hexadecimal text is sent as its octets; without retPort the payload
    # starts at the port octet
    assert master._processTMG("08 00 02 02 01 10 00 00", master.stat, confCode=0x09) == (
        hexframe("01 01 2A"), 0x09, None)
    assert peer.requests == [read_16()]
    assert master.stat.sendReceiveDuration.count == 1
    assert master.stat.receiveDuration.count == 1
    assert master.hasConnectionError() is False


@pytest.mark.parametrize("answer, error, text", ERROR_ANSWERS)
def test_error_answers(master, answer, error, text):
    master.refreshOptions({"timeout": 0.05})
    master.fake.peer.on(0x02, answer)
    with pytest.raises(error) as e:
        master._processTMG(read_16(), None, confCode=0x09)
    assert type(e.value) is error and str(e.value) == text.format(master.address)
    master.handle.reset_input_buffer()
    master.nextdata = b""


def test_error_answer_forms(master):
    master.fake.peer.on(0x02, "08 00 02 0B 01 80 11 00")
    with pytest.raises(Brandolt.DriverException, match="^read failed$"):
        master._processTMG(read_16(), None, confCode=0x09, errStr="read failed")
    assert master._processTMG(read_16(), None, confCode=0x09, raiseErr=False) == (
        None, hexframe("0B 01 80 11 00"), None)
    with pytest.raises(Brandolt.DriverException, match="^Invalid request: 05.00.02$"):
        master._processTMG("05 00 02", None)


@pytest.mark.parametrize("confCode", [0x09, "09", [0x08, 0x09], (0x09,)])
def test_expected_code_forms(master, confCode):
    master.fake.peer.on(0x02, "07 00 02 09 01 01 2A")
    assert master._processTMG(read_16(), None, confCode=confCode, retPort=True) == (
        b"\x01\x2A", 0x09, 1)


def test_a_failing_write_marks_the_connection(master, monkeypatch):
    real = master.handle.write
    monkeypatch.setattr(master.handle, "write", lambda data: (_ for _ in ()).throw(
        serial.SerialException("device gone")))
    with pytest.raises(serial.SerialException, match="device gone"):
        master._sendTMGdata(INFO)
    assert master.hasConnectionError() is True
    monkeypatch.setattr(master.handle, "write", real)
    master._processTMG(INFO, None)
    assert master.hasConnectionError() is False


def test_a_closed_line(usb_master):
    m = usb_master(connect=False)
    for call in (lambda: m._sendTMGdata(INFO), lambda: m._recvTMG(None)):
        with pytest.raises(Brandolt.DriverException, match="^TMG-USB %s: serial port closed$"
                           % m.address):
            call()
    assert m.getMasterInfo() is None
    assert m._hasData() == (0, None)


def test_the_exchange_waits_for_the_master_lock(master):
    """One request and its answer hold the master's lock: a second thread's
    exchange goes on the line only after the first one's answer came."""
    peer = master.fake.peer
    on_the_line = threading.Event()
    peer.on(0x02, lambda request: on_the_line.set() or [0.2, frame(0x09, 1, "01 2A")])
    peer.on(0x67, frame(0x67, 0, bytes(15)))
    results = []
    first = threading.Thread(target=lambda: results.append(
        exchange(master)))
    first.start()
    assert on_the_line.wait(HANG_LIMIT)  # the first exchange holds the lock
    assert master._processTMG(INFO, None)[1] == 0x67
    first.join()
    assert results == [b"\x01\x2A"]
    assert peer.requests == [read_16(), INFO]


# ---------------------------------------------------------------------------
# The stream reader's probe.
# ---------------------------------------------------------------------------
def test_has_data(master):
    assert master._hasData() == (0, None)
    master.clearStreamBuffer()
    stream = frame(0x20, 1, "00 02 AA 08")
    master.getStreamBuffer().put(stream)
    assert master._hasData() == (len(stream), stream)
    # octets on the line, asked from a thread that holds the link (the stop
    # of a stream): reported for the stream reader to read
    master.fake.peer.write(stream)
    arrived(master, len(stream))
    assert master._hasData() == (len(stream), None)
    master.nextdata = b"\x01"
    assert master._hasData() == (len(stream) + 1, None)
    master.nextdata = b""


def test_has_data_in_the_stream_timer_reads_under_the_master_lock(master):
    stream = frame(0x20, 1, "00 02 AA 08")
    master._pdPort = 1
    answers = []

    def tick():
        answers.append(master._hasData())

    def in_timer():
        master._pdTimer = threading.Thread(target=tick)
        master._pdTimer.start()
        master._pdTimer.join()

    master.fake.peer.write(stream)
    arrived(master, len(stream))
    # the lock is busy with an exchange: nothing is read now
    with master._threadLock:
        in_timer()
    assert answers == [(0, None)] and master.handle.in_waiting == len(stream)
    in_timer()
    assert answers[1] == (len(stream), stream)
    assert not master._threadLock.locked()
    master._pdTimer = None


# ---------------------------------------------------------------------------
# Events: the poll, the reader, the device flags.
# ---------------------------------------------------------------------------
def test_event_poll(master):
    peer = master.fake.peer
    peer.on(0x67, EVENT, frame(0x04, 3, "00 C0 30 00 00 10 00"), frame(0x67, 0, bytes(15)))
    master._lastEventCheckTime = time.time() - 1.5
    master.disableEventChecking()
    assert master.getStatusEventAvailable() == [False, False]
    assert peer.requests == []
    master.enableEventChecking()
    assert master.getStatusEventAvailable() == [False, True]
    assert peer.requests == [INFO]
    # the receive renewed the time: no second poll
    assert master.getStatusEventAvailable(1) is True
    assert peer.requests == [INFO]


def test_read_event(master):
    assert master.readEvent() == (None, None, False)
    # port 3 is the DIO pin of port 1 on this 2-port master
    master.fake.peer.write(EVENT + frame(0x04, 3, "00 C0 30 00 00 10 00"))
    master._lastEventCheckTime = time.time() - 1.5
    master.fake.peer.on(0x67, frame(0x67, 0, bytes(15)))
    port, event, dio = master.readEvent(3)
    assert (port, event[0], dio) == (1, 0x10, True)
    port, event, dio = master.readEvent()
    assert (port, event[0], dio) == (1, 0x21, False)
    assert master.readEvent() == (None, None, False)


def test_lost_device_flag(master):
    assert master.getLostDeviceInfo(0) is False
    lost = frame(0x04, 0, "00 C0 30 00 01 10 00")  # master event 16 (line break) appearing
    master.fake.peer.on(0x02, lost, frame(0x09, 0, "01 2A"))
    exchange(master, 0)
    assert master.getLostDeviceInfo(0) is True
    master.clearStatus(0)
    assert master.getLostDeviceInfo(0) is False


def test_stream_through_the_framework(master):
    """The master streams port 1 every 100 ms: the stream timer takes the
    frames from the line, the stop (05 00 02 1F port) is confirmed among
    them; an exchange in between is not disturbed."""
    fake = master.fake
    master.refreshOptions({"timeout": 1.0})
    master.streamProcessDataStart(1, sampleTimeMs=100)
    try:
        assert sent(fake) == [hexframe("09 00 02 1E 01 64 00 00 00")]
        assert master._eventCheckDisabled == 1
        fake.stream(b"\x01\x02", b"\x03\x04")
        time.sleep(0.25)
        assert master.read(0, 16) == b"Fake Vendor"
        fake.stream(b"\x05\x06")
    finally:
        table = master.streamProcessDataStop()
    assert fake.stops == [1]
    assert sent(fake)[-1] == hexframe("05 00 02 1F 01")
    assert [row[1] for row in table.rows] == [b"\x01\x02", b"\x03\x04", b"\x05\x06"]
    assert master._pdStreamEnd is True and master._eventCheckDisabled == 0
    assert master.nextdata == b"" and master.handle.in_waiting == 0


@pytest.mark.parametrize("stray", ["00", "FF 0F"], ids=["zero octet", "length beyond any frame"])
def test_stray_octets_before_an_answer_are_skipped(master, frontend, stray):
    """Octets in front of an answer make its length field state less than
    the field itself or more than any frame holds: the reader is out of step
    there and takes the stream up again at the next frame head."""
    peer = master.fake.peer
    peer.once(0x02, hexframe(stray) + frame(0x09, 1, "01 2A"))
    assert exchange(master) == b"\x01\x2A"
    assert master.nextdata == b""
    dropped = [line for line in frontend._logger.lines() if "begin no frame" in line]
    assert len(dropped) == 1 and "dropping %d octets" % len(hexframe(stray)) in dropped[0]


@pytest.mark.parametrize("after", ["00", "FF 0F", "0A 00 02 09 01 04 01 02 03 04"],
                         ids=["zero octet", "length beyond any frame", "an answer twice"])
def test_octets_after_an_answer_are_dropped_before_the_next_request(master, frontend, after):
    peer = master.fake.peer
    peer.once(0x02, frame(0x09, 1, "01 2A") + hexframe(after))
    assert exchange(master) == b"\x01\x2A"
    peer.once(0x02, frame(0x09, 1, "04 01 02 03 04"))
    assert exchange(master) == hexframe("04 01 02 03 04")
    assert master.nextdata == b""
    assert "DEBUG: TMG-USB %s: dropping %d octets waiting before the request" % (
        master.address, len(hexframe(after))) in frontend._logger.lines()


def test_an_event_waiting_before_the_request_is_kept(master):
    """What waits before a request is dropped, but not the master's events."""
    master.fake.peer.write(EVENT)
    arrived(master, len(EVENT))
    master.fake.peer.once(0x02, frame(0x09, 1, "01 2A"))
    assert exchange(master) == b"\x01\x2A"
    (event,) = master.events[1]
    assert event[:3] == (0x21, 3, 3)
