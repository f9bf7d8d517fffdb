"""Master-side process-data streaming of an ioFly master over UDP: the start
and stop, the thinning of the samples to the sample time, and the stream
read (_hasData) with its stream requests (fake master at 127.0.0.2)."""

import pytest

from iofly.conftest import A, B
from peers.iofly_udp import host_address, reply, sample
from peers.scripted import HANG_LIMIT


@pytest.fixture
def base(udp):
    return udp.base(timeout=0.2)


@pytest.fixture
def master(udp, base):
    m = base.getMaster(A, None, True)
    udp.peer(A).requests.clear()
    return m


def pds(n):
    return [bytes([k, 0xAA]) for k in range(1, n + 1)]


def samples_met(udp, master, n):
    """n samples of the master arrive before the reply of an exchange; the
    exchange (another command) sorts them."""
    udp.peer(A).once(33, *[sample(pd) for pd in pds(n)], reply(33, b"ioFly M1"))
    master._readCmdStr(33, None)


@pytest.mark.parametrize("asked, started, used", [
    (1000, (0, 1000), [1, 5, 9]),
    (250, (0, 250), list(range(1, 10))),
    (600, (0, 500), [1, 3, 5, 7, 9]),
])
def test_a_stream_keeps_one_sample_in_each_sample_time(udp, base, master, frontend, asked,
                                                       started, used):
    assert master.streamProcessDataStartCmd(0, asked) == started
    assert [r[0] for r in udp.peer(A).requests] == [1]          # the connect command
    samples_met(udp, master, 9)
    queue = master.getStreamBuffer()
    assert [queue.get_nowait()[0] for _ in range(queue.qsize())] == used
    discarded = [l for l in frontend._logger.lines() if "discard PD" in l]
    assert len(discarded) == 9 - len(used)
    assert base._pdIn == {}


@pytest.mark.parametrize("port", [5, -1, "x"])
def test_the_stream_of_the_one_port_starts_whatever_port_is_given(udp, base, master, port):
    assert master.streamProcessDataStartCmd(port, 250) == (0, 250)
    assert base._streamDiscard == {A: 0}
    master.streamProcessDataStopCmd()


def test_a_timed_start_sets_nothing_up_and_sends_nothing(udp, base, master):
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    assert udp.peer(A).requests == []
    samples_met(udp, master, 2)
    assert base._pdIn == {A: pds(2)[1]}


def test_a_stream_read_asks_for_samples_on_every_fourth_empty_read(udp, base, master):
    master.streamProcessDataStartCmd(0, 250)
    udp.peer(A).requests.clear()
    udp.peer(A).on(48)                 # a silent master
    timeout = base._udp.gettimeout()
    for _ in range(4):
        assert master._hasData() == (0, b"")
        assert base._udp.gettimeout() == timeout
    assert [r.hex(" ") for r in udp.peer(A).requests] == ["30 02"]
    master._hasData()
    assert len(udp.peer(A).requests) == 2


def test_a_stream_read_takes_queued_samples_first(udp, base, master):
    master.streamProcessDataStartCmd(0, 250)
    samples_met(udp, master, 2)
    udp.peer(A).requests.clear()
    assert master._hasData() == (2, pds(2)[0])
    assert master._hasData() == (2, pds(2)[1])
    assert udp.peer(A).requests == []


def test_a_stream_read_gets_the_masters_samples(udp, base, master):
    master.streamProcessDataStartCmd(0, 500)
    udp.a.streaming = pds(3)
    # the request's exchange takes the first datagram, the read the next
    assert master._hasData() == (2, pds(3)[1])
    # one sample in two: the third is skipped, and the read ends with it
    assert master._hasData() == (0, b"")
    assert base._streamDiscard == {A: 0}


def test_samples_of_another_master_wait_for_it(udp, base, master):
    master.streamProcessDataStartCmd(0, 250)
    udp.b.samples(host_address(base), b"\x0b")
    udp.a.streaming = [b"\x01", b"\x02"]
    assert master._hasData() == (1, b"\x02")
    assert base._readBuffer == {B: sample(b"\x0b")}


def test_after_the_stop_samples_are_the_last_process_data(udp, base, master):
    master.streamProcessDataStartCmd(0, 250)
    master.streamProcessDataStopCmd()
    master.streamProcessDataStopCmd()
    assert base._streamDiscard == {} and base._pdSampleTimeMs == {}
    samples_met(udp, master, 2)
    assert master.readProcessData(0, None) == pds(2)[1]
    assert master.getStreamBuffer().empty()


def test_a_stream_through_the_framework(udp, base, master):
    """The framework's start, its timer reading through _hasData, the stop."""
    import threading

    got, three = [], threading.Event()

    def callback(batch):
        got.extend(batch["value"])
        if len(got) >= 3:
            three.set()

    udp.a.streaming = pds(4)
    master.streamProcessDataStart(0, sampleTimeMs=250, callback=callback)
    try:
        assert three.wait(HANG_LIMIT)
    finally:
        table = master.streamProcessDataStop()
    # the stream request's exchange took the first sample
    assert got[:3] == [row[1] for row in table.rows][:3] == pds(4)[1:]
    assert base._streamDiscard == {}


def test_closing_the_base_driver_ends_a_stream_before_the_socket(udp, base, master, frontend):
    """The stream's last read and the master's disconnect still have the
    socket; it is closed last."""
    master.streamProcessDataStart(0, sampleTimeMs=250)
    udp.a.samples(host_address(base), b"\x01\xAA", b"\x02\xAA")
    master._readCmdStr(33, None)  # an exchange that meets them queues them
    base.close()
    assert not master.connected() and not master.isStreamingActive() and base._udp is None
    assert [bytes(row[1]) for row in master.getStreamTable().rows] == [b"\x01\xAA", b"\x02\xAA"]
    assert frontend._logger.calls.of("error") == []
