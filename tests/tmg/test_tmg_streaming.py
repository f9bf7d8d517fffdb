"""Master-side process-data streaming of TMG masters: the limits, the start
with its fall-back to timed sampling, the decoding of stream frames, the
stop; over loopback UDP against a fake TMG master, the whole stream through
the framework, stream frames of another master, and a stream nobody asked
for. A master that is no TMG-IP master (``ScriptedTmgMaster``) streams as a
USB master does."""

import platform
import select
import time
from types import SimpleNamespace

import pytest

from fakes.lifetime import disconnect, until_test_end
from fakes.tmg_link import ScriptedTmgMaster
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT
from peers.tmg_udp import frame, hexframe, host_address
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}


def since(peer, count):
    return peer.requests[count:]


@pytest.fixture
def connect(no_leaks, make_base, model, driver_registry):
    """``connect(host)``: a connected TMG-IP master driver on a fake master
    with four ports (its fake as ``.fake``), all on one base driver whose
    receives wait up to ANSWER_LIMIT (a loaded machine meets it); disconnected
    after the test."""
    bases = []

    def make(host=A):
        if not bases:
            bases.append(make_base(timeout=ANSWER_LIMIT))
        fake = model(host, ports=4)
        m = TmgIpMasterDriver(bases[0], host, NO_EVENTS, True)
        m.fake = fake
        return m

    yield from until_test_end(make, disconnect)


@pytest.fixture
def windows(monkeypatch):
    def on(system):
        monkeypatch.setattr(platform, "system", lambda: system)
    return on


# ---------------------------------------------------------------------------
# Limits and start.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("system, ip, spec", [
    ("Linux", True, (10, 5, 255, 10.0)),
    ("Windows", True, (10, 5, 255, 50.0)),
    ("Linux", False, (1, 10, 255, 0.5)),
    ("Windows", False, (1, 10, 255, 50.0)),
])
def test_streaming_limits(connect, windows, system, ip, spec):
    """(scale, minDt, maxDt, minDtTimedMs): TMG-IP streams 50 ms to 2550 ms
    in steps of 10 ms, a USB master 10 ms to 255 ms in steps of 1 ms."""
    m = connect() if ip else ScriptedTmgMaster(numPorts=4)
    windows(system)
    assert m.getStreamingSpec() == spec


def test_start_over_udp_holds_the_socket_lock(connect):
    """The framework starts holding the master's lock; the start frame is
    exchanged under the base driver's socket lock all the same."""
    m = connect()
    base, fake = m.baseDrv, m.fake
    held = []
    fake.peer.on(0x1E, lambda request: held.append(base._threadLock.locked())
                 or fake._stream(request))
    m.clearStreamBuffer()
    m.getStreamBuffer().put(b"stale")
    m._pdStreamEnd = True
    count = len(fake.peer.requests)
    with m._threadLock:
        assert m.streamProcessDataStartCmd(1, 100) == (0, 100)
    assert since(fake.peer, count) == [hexframe("09 00 02 1E 01 0A 00 00 00")]
    assert held == [True] and fake.streams == [(1, 10)]
    assert m.getStreamBuffer().empty() and m._pdStreamEnd is False


@pytest.mark.parametrize("sampleTimeMs, timedSampling, answer, result", [
    (100, None, "07 00 02 1E 00 00 64", (0, 100)),
    (100, None, "06 00 02 1E 00 00", (0, 100)),         # no interval: the one asked for
    (100, None, "07 00 02 1E 00 00 32", (0, 50)),       # the master's own interval
    (100, False, "06 00 02 1E 00 03", (3, 100)),        # refused, as asked
    (100, None, "06 00 02 1E 00 03", (-1, 100.0)),      # refused: timed sampling
    (10, None, "07 00 02 1E 00 00 0A", (0, 10)),
])
def test_start_as_a_usb_master(frontend, sampleTimeMs, timedSampling, answer, result):
    m = ScriptedTmgMaster([answer], numPorts=4)
    assert m.streamProcessDataStartCmd(0, sampleTimeMs, timedSampling) == result
    (sent, options), = m.sent
    assert sent == bytes([9, 0, 2, 0x1E, 0, sampleTimeMs, 0, 0, 0])
    assert options["noLock"] is True and options["retPort"] is True
    switched = "INFO: 192.168.1.10: PD streaming failed, switch to timed sampling"
    assert (switched in frontend._logger.lines()) is (result[0] == -1)


def test_start_confirmation_without_result():
    m = ScriptedTmgMaster(["05 00 02 1E 00"], numPorts=4)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Unexpected response 192\.168\.1\.10: 1E\.00$"):
        m.streamProcessDataStartCmd(0, 100)


@pytest.mark.parametrize("sampleTimeMs, timedSampling, result", [
    (100, True, (-1, 100.0)),
    (3000, None, (-1, 3000.0)),      # longer than the master streams
    (45, None, (-1, 45.0)),          # shorter than it streams, long enough for the timer
])
def test_start_left_to_timed_sampling_sends_nothing(connect, sampleTimeMs, timedSampling, result):
    m = connect()
    m.clearStreamBuffer()
    m.getStreamBuffer().put(b"stale")
    m._pdStreamEnd = True
    count = len(m.fake.peer.requests)
    assert m.streamProcessDataStartCmd(1, sampleTimeMs, timedSampling) == result
    assert since(m.fake.peer, count) == []
    assert m.getStreamBuffer().empty() and m._pdStreamEnd is False


def test_start_out_of_range(connect):
    m = connect()
    count = len(m.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Too low sample time \(min\. is 50 ms, hw=True\): 127\.0\.0\.2$"):
        m.streamProcessDataStartCmd(1, 20, False)
    assert since(m.fake.peer, count) == []


# ---------------------------------------------------------------------------
# Stream frames.
# ---------------------------------------------------------------------------
def test_stream_frame_over_udp(connect):
    m = connect()
    sample = m.parseStreamProcessDataCmd(hexframe("08 00 02 20 02 AA BB 01"), False)
    assert sample == bytearray(b"\xAA\xBB") and type(sample) is bytearray
    assert m._status[2] == 1


@pytest.mark.parametrize("data, text", [
    ("09 00 02 20 02 00 05 AA BB", "09 00 02 20 02 00 05 AA BB"),     # states 5, holds 2
    ("06 00 02 0A 02 01", "06 00 02 0A 02 01"),                       # not a stream frame
])
def test_stream_frame_that_cannot_be_read(data, text):
    m = ScriptedTmgMaster(numPorts=4)
    with pytest.raises(Brandolt.DriverException) as e:
        m.parseStreamProcessDataCmd(hexframe(data), False)
    assert str(e.value) == "Failed reading stream data: " + text


def test_last_reads_of_a_stream_as_a_usb_master():
    """Samples from the queue, then from the link, until the stop's
    confirmation ends the stream."""
    m = ScriptedTmgMaster(["0A 00 02 20 02 00 03 CC DD 09", "05 00 02 1F 02"], numPorts=4)
    m._pdPort = 2
    m.stream.put(hexframe("0A 00 02 20 02 00 03 AA BB 01"))
    assert m.parseStreamProcessDataCmd(b"", True) == b"\xAA\xBB" and m._status[2] == 1
    assert m.parseStreamProcessDataCmd(None, True) == b"\xCC\xDD" and m._status[2] == 9
    assert m.received == [True]
    assert m._pdStreamEnd is False
    assert m.parseStreamProcessDataCmd(None, True) is None
    assert m._pdStreamEnd is True


def test_cancelled_timer_counts_as_finishing():
    m = ScriptedTmgMaster(numPorts=4)
    m._pdTimer = SimpleNamespace(cancelled=True)
    assert m.parseStreamProcessDataCmd(hexframe("05 00 02 1F 02"), False) is None
    assert m._pdStreamEnd is True


def test_stop_frame_over_udp(connect):
    m = connect()
    m._pdPort = 3
    count = len(m.fake.peer.requests)
    assert m.streamProcessDataStopCmd() is None
    assert m.fake.peer.wait_requests(count + 1)[count:] == [hexframe("05 00 02 1E 03")]


def test_nothing_waiting(connect):
    m = connect()
    m.clearStreamBuffer()
    m._pdPort = 1
    assert m._hasData() == (0, b"")
    assert m.baseDrv._udp.gettimeout() == m.baseDrv._udpTimeout
    m.getStreamBuffer().put(b"queued")
    assert m._hasData() == (6, b"queued")


# ---------------------------------------------------------------------------
# Whole streams.
# ---------------------------------------------------------------------------
def test_stream_through_the_framework(connect):
    m = connect()
    fake, base = m.fake, m.baseDrv
    count = len(fake.peer.requests)
    m.streamProcessDataStart(1, sampleTimeMs=100)
    try:
        assert since(fake.peer, count) == [hexframe("09 00 02 1E 01 0A 00 00 00")]
        assert base._eventCheckDisabled == 1
        fake.stream(b"\x01\x02", b"\x03\x04", b"\x05\x06")
    finally:
        table = m.streamProcessDataStop()
    assert fake.stops == [1]
    assert since(fake.peer, count)[-1] == hexframe("05 00 02 1E 01")
    assert [row[1] for row in table.rows] == [b"\x01\x02", b"\x03\x04", b"\x05\x06"]
    assert m._pdStreamEnd is True and base._eventCheckDisabled == 0


def test_stream_frames_of_another_master_are_kept_for_it(connect):
    a, b = connect(A), connect(B)
    for m in (a, b):
        m.clearStreamBuffer()
        m._pdPort = 0
    b.fake.stream(b"\x0B", port=0, to=host_address(a.baseDrv))
    a.fake.stream(b"\x0A", port=0, to=host_address(a.baseDrv))
    got = []
    deadline = time.monotonic() + HANG_LIMIT
    while not (got and b.getStreamBuffer().qsize()) and time.monotonic() < deadline:
        select.select([a.baseDrv._udp], [], [], 0.05)
        count, data = a._hasData()
        if count:
            got.append(data)
    assert got == [frame(0x20, 0, b"\x0A\x08")]
    assert list(b.getStreamBuffer().queue) == [frame(0x20, 0, b"\x0B\x08")]


def test_stream_nobody_asked_for_is_stopped(connect):
    m = connect()
    fake = m.fake
    fake.unasked = [frame(0x20, 2, b"\x01\x08")]    # no stream was started
    count = len(fake.peer.requests)
    assert m.read(1, 16) == b"Fake Vendor"
    assert since(fake.peer, count)[-1] == hexframe("05 00 02 1E 02")
    assert fake.stops == [2] and m.baseDrv._pdUnknownStreams == {}


def test_closing_the_base_driver_stops_a_stream_before_the_socket(connect, frontend):
    """The master is told to stop, its last samples read and the master
    disconnected while the socket is open; the socket is closed last."""
    m = connect()
    fake, base = m.fake, m.baseDrv
    m.streamProcessDataStart(1, sampleTimeMs=1000)
    fake.stream(b"\x01\x02", b"\x03\x04")
    base.close()
    assert fake.stops == [1]
    assert not m.connected() and not m.isStreamingActive() and base._udp is None
    assert [row[1] for row in m.getStreamTable().rows] == [b"\x01\x02", b"\x03\x04"]
    assert frontend._logger.calls.of("error") == []


def test_a_stream_stopped_from_its_own_call_back(connect):
    """The stop runs in the stream timer's thread, whose tick holds the
    socket's lock: the master is told to stop and the frames still on their
    way are read, without waiting for that lock."""
    m = connect()
    fake = m.fake
    outcome = []

    def callback(columns):
        if outcome:
            return
        fake.stream(b"\x03\x04")  # sent before the stop: read by its last read
        try:
            outcome.append(m.streamProcessDataStop())
        except Exception as e:
            outcome.append(e)

    m.streamProcessDataStart(1, sampleTimeMs=100, callback=callback)
    timer = m._pdTimer
    fake.stream(b"\x01\x02")
    deadline = time.monotonic() + HANG_LIMIT
    while not outcome and time.monotonic() < deadline:
        time.sleep(0.01)
    timer.join(HANG_LIMIT)
    assert outcome and not isinstance(outcome[0], Exception), outcome
    assert fake.stops == [1] and not m.isStreamingActive()
    assert [row[1] for row in outcome[0].rows] == [b"\x01\x02", b"\x03\x04"]
