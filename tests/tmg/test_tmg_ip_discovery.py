"""Discovery of TMG-IP masters over loopback UDP: the request, the record
made of an answer, the sorting of what else arrives meanwhile (events,
streams of the master asked and of others), the master-information parser
and the blink command."""

import queue

import pytest

from peers.tmg_udp import frame, hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpBaseDriver
from velmora.base._KorvaneBase import IoddMasterBridge

A, B = "127.0.0.2", "127.0.0.3"  # the fake masters (conftest)
EVENT = frame(0x04, 1, "00 C0 30 00 00 21 00")  # appearing error 0x0021 of port 1
STREAM = frame(0x20, 3, "01 02")
REQUEST = (bytes.fromhex("2B 00 02 96 00 10") + b"velmora.base-driver" + b"-Device-Discovery"
           + b"\x00")


def test_discover_one_address(base, model):
    fake = model(A)
    rec = base.discover(A)
    assert isinstance(rec, IoddMasterBridge)
    assert (rec.address, rec.mac, rec.fwVersion, rec.vendorId, rec.deviceId, rec.name) == (
        A, "00:0A:1B:2C:3D:4E", "1.0.4", 0x00B0, 0x000102, "tmg-master")
    assert fake.peer.requests == [REQUEST] and len(REQUEST) == 43


def test_discover_finds_nothing_without_answer(make_base, masters):
    base = make_base(timeout=0.05, discoverRetries=2)
    silent = masters(A)
    assert base.discover(A) == []
    assert silent.requests == [REQUEST, REQUEST]


def test_stream_of_another_master_is_no_answer_of_it(base, model, masters):
    """B streams while A answers: the stream frame is stored for B (and B's
    stream stopped), and A's answer is A's."""
    a, b = model(A), masters(B)
    b.on(0x1E, frame(0x1E, 3))
    answer = a.discovery_answer()

    def stream_then_answer(request):
        # both wait on the driver's socket before it reads the first
        b.send(STREAM, a.peer.senders[-1])
        return [answer]

    a.peer.on(0x96, stream_then_answer)
    rec = base.discover(A)
    assert (rec.address, rec.mac) == (A, "00:0A:1B:2C:3D:4E")
    assert b.requests == [hexframe("05 00 02 1E 03")]
    assert base._pdUnknownStreams == {}


def test_events_and_streams_of_the_master_during_discovery(base, model):
    a = model(A)
    base._pdStreamBuffer[A] = queue.Queue()
    a.peer.on(0x96, EVENT, STREAM, 0.02, a.discovery_answer())
    rec = base.discover(A)
    assert rec.address == A
    assert len(base.events[A][1]) == 1
    assert base._pdStreamBuffer[A].get_nowait() == STREAM


@pytest.mark.parametrize("data, result", [
    (EVENT, (EVENT, False)),
    (b"\x05\x00\x03\x04\x01", (b"\x05\x00\x03\x04\x01", True)),   # no frame marker
    (STREAM, (None, False)),
    (b"\x01\x02", (b"\x01\x02", True)),                             # too short to tell
    (frame(0x97, 0, "00"), (frame(0x97, 0, "00"), True)),
])
def test_sorting_of_datagrams(base, data, result):
    assert base._processDiscoverRet(data, B) == result


def test_stream_frames_are_stored_one_by_one(base):
    q = queue.Queue()
    base._pdStreamBuffer[A] = q
    timeout = base._udp.gettimeout()
    assert base._processStream(A, STREAM) == (None, A)
    assert base._processStream(B, frame(0x20, 7, "01")) == (None, B)
    assert base._processStream(B, b"\x04\x00\x02\x20") == (None, B)    # no port octet
    assert q.get_nowait() == STREAM and q.empty()
    assert base._pdUnknownStreams == {B: 7}
    assert base._udp.gettimeout() == timeout


@pytest.mark.parametrize("size, error", [(15, None), (14, Brandolt.MasterException)])
def test_master_information_length(size, error):
    payload = (b"104" + bytes(3) + b"\x03\x78" + bytes(3) + b"210" + bytes(2))[:size]
    if error is None:
        info = TmgIpBaseDriver._getMasterInfo(payload, A)
        assert (info["Firmware Version"], info["Vendor ID"], info["Stack Version"]) == (
            "1.0.4", 888, "2.1.0")
    else:
        with pytest.raises(error, match=r"^Master Error \(127\.0\.0\.2\): 31\.30\.34\."):
            TmgIpBaseDriver._getMasterInfo(payload, A)


def test_blink(base, masters):
    a = masters(A)
    a.on(0x98, frame(0x02, 0, "05"))        # an error answer is not raised
    record = IoddMasterBridge(base, A, "m", 1, 2, "n", "v", "p", "c", "1", "s")
    assert base.discoveryBlink(record) is None
    assert base.discoveryBlink(A) is None
    assert a.requests == [hexframe("05 00 02 98 00")] * 2
    assert base._getStat(A, -1).sendReceiveDuration.count == 2


def test_blink_without_answer(make_base, masters):
    base = make_base(timeout=0.01)
    masters(A)
    with pytest.raises(TimeoutError):
        base.discoveryBlink(A)
