"""The BLOB channel of a simulated device (ISDU index 50, the BLOB ID at index
49), reached through the device's ISDU read and write: uploads and downloads
with their segments, CRC and size limits, the refusals with their ISDU
error codes (state and contents unchanged), and the pause per segment."""

import zlib
from types import SimpleNamespace

import pytest

from fakes.clock import FakeClock
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import scalar
from velmora.base import Brandolt
from velmora.base import _Pellune as P

NOT_READY, BUSY, OUT_OF_ORDER, INCONSISTENT = 0x8020, 0x8022, 0x8030, 0x8040
ALLOWED = (1, 5, -5, 7, -7, -32767)


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the channel makes, kept instead of slept."""
    clock = FakeClock()
    monkeypatch.setattr(P, "time", SimpleNamespace(sleep=clock.sleep))
    return clock.sleeps


def blob_device(base, profiles=(48, 49), allowed=ALLOWED):
    iodd = FakeSimIodd(profiles=profiles)
    iodd.model.variables[49] = dict(scalar(49, "BlobId", "IntegerT", 16, "ro"),
                                     values={v: "BLOB %d" % v for v in allowed})
    return P.SimCore(None, None, iodd, base)


@pytest.fixture
def dev(base, pauses):
    return blob_device(base)


def start(dev, bid):
    return dev.write(50, 0, b"\xf1" + bid.to_bytes(2, "big", signed=True))


def send(dev, data):
    return dev.write(50, 0, data)


def state(dev):
    return dev._blobId, dev._blobState, dev._blobPointer


def refused(dev, call):
    """The ISDU error code of a refused channel access; state unchanged."""
    before, contents = state(dev), {k: bytes(v) for k, v in dev._blobData.items()}
    with pytest.raises(Brandolt.IOLinkException) as e:
        call()
    assert state(dev) == before
    assert {k: bytes(v) for k, v in dev._blobData.items()} == contents
    return e.value.code


def crc(data):
    return b"\x40" + zlib.crc32(data).to_bytes(4, "big")


def upload(dev, bid):
    """The answers of a whole upload: announcement, segments, CRC."""
    start(dev, bid)
    answers = [dev.read(50)]
    while True:
        answers.append(dev.read(50))
        if answers[-1][0] == 0x30:
            break
    answers.append(dev.read(50))
    return answers


def segments(data, size=200):
    """The download messages of data: intermediate segments, then the last."""
    cut = [data[k:k + size] for k in range(0, len(data), size)]
    last = cut.pop() if cut and len(cut[-1]) < size else b""
    return [bytes([0x20 + n % 16]) + part for n, part in enumerate(cut)] + [b"\x30" + last]


# -- uploads -------------------------------------------------------------------------

def test_an_upload_of_3401_bytes(dev, pauses):
    data = bytes(range(256)) * 13 + bytes(73)
    assert len(data) == 3401
    dev.setBlobRead(5, data)
    answers = upload(dev, -5)
    assert answers[0] == b"\x10" + (3401).to_bytes(4, "big")
    middle, last, check = answers[1:-2], answers[-2], answers[-1]
    assert [m[0] for m in middle] == list(range(0x20, 0x30)) + [0x20]
    assert {len(m) for m in middle} == {201} and last == b"\x30" + data[-1:]
    assert b"".join(m[1:] for m in middle) + last[1:] == data
    assert check == crc(data) and dev.read(50) == check           # repeatable
    assert len(pauses) == 18                                       # one per segment read
    assert send(dev, b"\xf2") == 0 and state(dev)[:2] == (0, 0)
    assert refused(dev, lambda: dev.read(50)) == NOT_READY


@pytest.mark.parametrize("size, answers", [
    (0, [b"\x10\x00\x00\x00\x00", b"\x30", crc(b"")]),
    (200, [b"\x10\x00\x00\x00\xc8", b"\x30" + bytes(range(200)), crc(bytes(range(200)))]),
])
def test_short_uploads(dev, size, answers):
    dev.setBlobRead(-7, bytes(range(size)))        # the sign of the ID does not count
    assert upload(dev, -7) == answers


def test_the_blob_id_reads_as_twos_complement(dev):
    start(dev, -32767)
    assert dev.read(49) == b"\x80\x01" and state(dev) == (-32767, 1, 0)
    assert dev.read(50) == b"\x10\x00\x00\x00\x00"              # nothing stored: empty


# -- downloads ------------------------------------------------------------------------

def test_a_download_confirmed_by_crc_stores_the_data(dev, pauses):
    data = bytes(range(256)) * 10 + b"end"
    assert start(dev, 5) == 0
    assert dev.read(50) == b"\x11" + (100000).to_bytes(4, "big") + b"\xc9"
    messages = segments(data)
    for message in messages:
        assert send(dev, message) == 0
    assert dev._blobState == 19 and dev.getBlobWritten(5) == data
    assert refused(dev, lambda: send(dev, b"\xf2")) == OUT_OF_ORDER   # the CRC is due
    assert refused(dev, lambda: send(dev, crc(data + b"x"))) == INCONSISTENT
    assert send(dev, crc(data)) == 0 and dev._blobState == 18
    assert dev.read(50) == crc(data)
    assert send(dev, b"\xf2") == 0 and state(dev)[:2] == (0, 0)
    written = dev.getBlobWritten(5)
    assert written == data and type(written) is bytes and dev.getBlobWritten(-5) == data
    assert len(pauses) == len(messages) - 1                 # intermediate segments only


@pytest.mark.parametrize("bid, size", [(1, 4000000), (7, 100000)])
def test_the_download_announcement(dev, bid, size):
    start(dev, bid)
    assert dev.read(50) == b"\x11" + size.to_bytes(4, "big") + b"\xc9"
    assert dev.getBlobWritten(bid) == b""


def test_a_repeated_segment_replaces_what_it_added(dev):
    start(dev, 5)
    dev.read(50)
    send(dev, b"\x20" + bytes([1]) * 200)
    send(dev, b"\x21" + bytes([2]) * 200)
    send(dev, b"\x21" + bytes([3]) * 200)           # sent again
    assert dev._blobState == 4 and dev.getBlobWritten(5) == bytes([1]) * 200 + bytes([3]) * 200
    send(dev, b"\x22" + bytes([4]) * 200)
    assert dev.getBlobWritten(5)[-200:] == bytes([4]) * 200


def test_a_download_beyond_its_announced_size_is_refused(dev):
    dev._maxBlobSize[5] = 450
    start(dev, 5)
    assert dev.read(50) == b"\x11\x00\x00\x01\xc2\xc9"
    send(dev, b"\x20" + bytes(200))
    send(dev, b"\x21" + bytes(200))
    assert refused(dev, lambda: send(dev, b"\x22" + bytes(200))) == INCONSISTENT
    assert refused(dev, lambda: send(dev, b"\x30" + bytes(51))) == INCONSISTENT
    assert send(dev, b"\x30" + bytes(50)) == 0 and len(dev.getBlobWritten(5)) == 450


def test_content_the_application_replaces_during_a_download(dev):
    start(dev, 5)
    dev.read(50)
    send(dev, b"\x20" + bytes(200))
    dev.setBlobRead(5, b"abc")
    send(dev, b"\x30" + b"def")
    assert dev.getBlobWritten(5) == b"abcdef"


# Content whose len() is not its octets' count: run in a child process, where
# a copy bounded by len() read past the buffer (and crashed the process for a
# claimed length of megabytes).
LYING_CONTENT = """
from fakes.base_driver import DRIVERS, sim_base_class
from fakes.hostile import LyingBytes, empty_structures
from pellune.test_blob_channel import blob_device, send, start, upload
from velmora.base import Brandolt, _KorvaneBase

_KorvaneBase.IoddBaseDriver.globalStat = Brandolt.Statistics(DRIVERS)

CONTENT = {"bytearray claiming 4,000,000 octets": lambda: LyingBytes(b"abc", 4_000_000),
           "100,000 empty structures": lambda: empty_structures(100_000)}

def run(case):
    way, content = case
    base = sim_base_class()()
    dev = blob_device(base)
    dev.setChunkDuration(0)
    if way == "download":
        start(dev, 5)
        dev.read(50)
        send(dev, b"\\x20" + bytes(200))
        dev.setBlobRead(5, CONTENT[content]())      # replaced during the download
        send(dev, b"\\x30def")
        got = dev.getBlobWritten(5).hex()
    else:
        dev.setBlobRead(5, CONTENT[content]())
        got = [answer.hex() for answer in upload(dev, -5)]
    base.close()
    return got
"""


@pytest.mark.parametrize("way, content, expected", [
    ("download", "bytearray claiming 4,000,000 octets", b"abcdef".hex()),
    ("download", "100,000 empty structures", b"def".hex()),
    ("upload", "bytearray claiming 4,000,000 octets",
     [b"\x10\x00\x00\x00\x03".hex(), b"\x30abc".hex(), crc(b"abc").hex()]),
    ("upload", "100,000 empty structures",
     [b"\x10\x00\x00\x00\x00".hex(), b"\x30".hex(), crc(b"").hex()]),
])
def test_content_counts_the_octets_of_its_buffer(way, content, expected, lying_content):
    assert lying_content[(way, content)] == expected


@pytest.fixture(scope="module")
def lying_content():
    """The outcome of every case of the test above, run in one child."""
    from fakes.child import run_cases
    cases = [("download", c) for c in ("bytearray claiming 4,000,000 octets",
                                       "100,000 empty structures")]
    cases += [("upload", c) for _, c in cases]
    return dict(zip(cases, run_cases(LYING_CONTENT, [list(c) for c in cases])))


# -- refusals -------------------------------------------------------------------------

def opened_download(dev):
    start(dev, 5)
    dev.read(50)
    send(dev, b"\x20" + bytes(200))


def opened_upload(dev):
    dev.setBlobRead(5, bytes(1000))
    start(dev, -5)
    dev.read(50)
    dev.read(50)


REFUSALS = [
    (None, lambda d: d.read(50), NOT_READY),
    (None, lambda d: send(d, b"\xf0"), OUT_OF_ORDER),
    (None, lambda d: send(d, b"\xf2"), OUT_OF_ORDER),
    (None, lambda d: start(d, 9), OUT_OF_ORDER),              # not an allowed ID
    (None, lambda d: start(d, 0), OUT_OF_ORDER),              # 0 stands for "no transfer"
    (None, lambda d: send(d, b"\x99"), INCONSISTENT),
    (None, lambda d: send(d, b""), INCONSISTENT),
    (None, lambda d: send(d, None), INCONSISTENT),
    (None, lambda d: send(d, b"\x20" + bytes(200)), INCONSISTENT),   # no transfer: no rule
    (opened_download, lambda d: start(d, 7), BUSY),
    (opened_download, lambda d: d.read(50), NOT_READY),
    (opened_download, lambda d: send(d, b"\x23" + bytes(200)), OUT_OF_ORDER),
    (opened_download, lambda d: send(d, b"\x20" + bytes(199)), INCONSISTENT),
    (opened_download, lambda d: send(d, b"\x21" + bytes(201)), INCONSISTENT),
    (opened_download, lambda d: send(d, b"\x40" + bytes(4)), INCONSISTENT),
    (opened_download, lambda d: send(d, b"\xf2"), OUT_OF_ORDER),
    (opened_upload, lambda d: send(d, b"\x21" + bytes(200)), OUT_OF_ORDER),
    (opened_upload, lambda d: send(d, b"\x30" + bytes(3)), OUT_OF_ORDER),
    (opened_upload, lambda d: start(d, 5), BUSY),
]


@pytest.mark.parametrize("setup, call, code", REFUSALS)
def test_refusals_change_nothing(dev, setup, call, code):
    if setup is not None:
        setup(dev)
    assert refused(dev, lambda: call(dev)) == code


def test_id_1_needs_the_profile_49(base, pauses):
    dev = blob_device(base, profiles=(48,))
    assert refused(dev, lambda: start(dev, 1)) == OUT_OF_ORDER
    assert start(dev, 5) == 0


def test_a_stop_ends_any_transfer_and_keeps_the_contents(dev):
    opened_download(dev)
    assert send(dev, b"\xf0") == 0 and state(dev)[:2] == (0, 0)
    assert dev.getBlobWritten(5) == bytes(200)
    opened_upload(dev)
    assert send(dev, b"\xf0") == 0 and state(dev)[:2] == (0, 0)
    assert dev._getBlobRead(-5) == bytes(1000)


def test_the_channel_needs_the_blob_profile(base):
    iodd = FakeSimIodd(profiles=())
    iodd.model.variables[50] = scalar(50, "Plain", bitLen=8)
    dev = P.SimCore(None, None, iodd, base)
    assert dev.write(50, 0, b"\xf1") == 0 and dev.read(50) == b"\xf1"


# -- the pause ------------------------------------------------------------------------

def test_what_pauses(dev, pauses):
    dev.setChunkDuration("0.25")
    assert dev._blobChunkDuration == 0.25
    opened_download(dev)                                      # one intermediate segment
    refused(dev, lambda: send(dev, b"\x2a" + bytes(200)))    # refused for its counter
    send(dev, b"\x30")                                        # a last write: no pause
    send(dev, crc(bytes(200)))
    send(dev, b"\xf2")
    assert pauses == [0.25, 0.25]
    dev.setChunkDuration(0)
    dev.setBlobRead(5, bytes(500))
    upload(dev, -5)
    assert pauses == [0.25, 0.25]


def test_a_negative_pause_is_refused(dev):
    with pytest.raises(ValueError):
        dev.setChunkDuration(-1)
    assert dev._blobChunkDuration == 0.001


@pytest.mark.parametrize("duration, error", [
    (None, TypeError), ([0.5], TypeError), ("soon", ValueError), (10 ** 400, ValueError),
], ids=["None", "list", "text", "integer beyond a float"])
def test_a_pause_that_float_does_not_read_is_refused_by_name(dev, duration, error):
    with pytest.raises(error, match=r"^BLOB chunk duration .* is not a number$"):
        dev.setChunkDuration(duration)
    assert dev._blobChunkDuration == 0.001
