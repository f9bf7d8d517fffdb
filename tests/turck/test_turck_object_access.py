"""Object access of the Turck master driver against a fake master over TCP:
the readers and the write, the answer read as its head and then exactly
the length it announces, an answer to another request dropped, octets that
begin no answer making the link reconnect, a failed check leaving the link
stale so that the rest of a bad answer is dropped, a late answer never
taken for a later request's, the statistics and lastConnTime."""

import threading
import time

import pytest

from fakes.links import read_wait, while_late
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, LATE
from peers.turck_tcp import answer_frame
from velmora.base import Brandolt

H = bytes.fromhex
MASTER = (H("01 00 42"), 0)


@pytest.fixture
def objects():
    return {
        MASTER: H("01 02 03"),
        (H("01 00 2D"), 0): b"master-1\x00junk",
        (H("07 00 3C"), 2): H("11 22"),
        (H("18 00 0F"), 0): H("C0 A8 00 0A FF FF FF 00 C0 A8 00 01 99"),
        (H("37 10 44"), 0): H("AA BB"),
        (H("18 00 3C"), 0): bytes(range(250)) * 8,   # 2000 octets: a long event history
    }


@pytest.fixture
def master(link, tcp_master, objects):
    return link(tcp_master(objects=objects, direct={37: H("00 07 46 0A 1B 2C")}))


def test_readers(master):
    assert master._readGom(*MASTER) == H("01 02 03")
    assert master._readGom(H("07 00 3C"), None, 2) == H("11 22")
    assert master._readGomInt(H("01 00 42")) == 0x030201
    assert master._readGomString(H("01 00 2D")) == "master-1"
    assert master._readGom(H("01 00 2D"), retString=True) == "master-1"
    assert master._readGomRevision(H("01 00 42")) == "1.2.3"
    assert master._readNetCfg() == {"address": "192.168.0.10", "mask": "255.255.255.0",
                                    "gateway": "192.168.0.1"}
    assert master._readAllPdData(b"\x37") == H("AA BB")
    assert master._readIdx(37) == H("00 07 46 0A 1B 2C")
    assert master._readGomInt(H("05 00 1C")) == 0          # an empty payload
    requests = master.fake.parsed
    assert requests[1] == (71, H("07 00 3C"), 2, b"")
    assert requests[-3] == (71, H("37 10 44"), 0, b"")
    assert requests[-2] == (37, b"", 0, b"")


def test_short_net_configuration(link, tcp_master):
    m = link(tcp_master(objects={(H("18 00 0F"), 0): H("C0 A8 00 0A FF FF")}))
    assert m._readNetCfg() == {"address": "192.168.0.10", "mask": "255.255", "gateway": ""}


def test_write(master):
    master.fake.written[H("38 10 44")] = b"ok"
    assert master._writeGom(H("38 10 44"), H("01 02"), None, 1) == b"ok"
    assert master.fake.writes == [(H("38 10 44"), 1, H("01 02"))]


@pytest.mark.parametrize("pieces", [3, 7, None])
def test_answers_split_or_long_arrive_whole(master, pieces):
    if pieces:
        master.fake.once(H("18 00 3C"), master.fake.pieces(pieces))
    assert master._readGom(H("18 00 3C")) == bytes(range(250)) * 8
    assert master._readGom(*MASTER) == H("01 02 03")


@pytest.mark.parametrize("bad, text", [
    (answer_frame(71, 0x09, b"xyz")[:-1] + b"\x00", "Invalid checksum: "),
])
def test_a_bad_answer_leaves_nothing_behind(master, bad, text):
    master.fake.once(MASTER[0], bad + b"late octets of the bad answer")
    with pytest.raises(Brandolt.CommException, match=text):
        master._readGom(*MASTER)
    assert master._tcpStale
    # what is left of the bad answer is dropped before the next request
    master.fake.wait_played(1)
    assert master._readGom(*MASTER) == H("01 02 03")
    assert not master._tcpStale


@pytest.mark.parametrize("other", [
    answer_frame(71, 0x01, b"xyz"),       # a read without object address
    answer_frame(72, 0x09, bytes(40)),    # a write
    answer_frame(37, 0x01, H("00 07 46 0A 1B 2C")),
], ids=["direct read", "write", "another index"])
def test_an_answer_to_another_request_is_dropped(master, frontend, other):
    master.fake.once(MASTER[0], other, master.fake.answer)
    assert master._readGom(*MASTER) == H("01 02 03")
    assert "DEBUG: Turck-IP 127.0.0.2: dropping unasked frame %s" % other.hex(".") \
        in frontend._logger.lines()
    assert master._readGom(H("07 00 3C"), None, 2) == H("11 22")
    assert master.fake.connections == 1


def test_an_answer_to_another_request_and_then_silence_times_out(link, tcp_master, objects):
    master = link(tcp_master(objects=objects), tcpTimeout=0.2, receiveRetries=1)
    master.fake.once(MASTER[0], answer_frame(72, 0x09, b""))
    with pytest.raises(TimeoutError):
        master._readGom(*MASTER)
    # the next read waits as long as a loaded machine may take
    read_wait(master, ANSWER_LIMIT)
    assert master._readGom(H("07 00 3C"), None, 2) == H("11 22")


def test_octets_that_begin_no_answer_lose_the_step_and_the_link_reconnects(master):
    master.fake.once(MASTER[0], b"garbage")
    with pytest.raises(Brandolt.CommException, match=r"^Invalid data: b'garba'$"):
        master._readGom(*MASTER)
    assert master._tcpLinkBroken
    assert master._readGom(*MASTER) == H("01 02 03")
    assert master.fake.connections == 2


def test_a_late_answer_never_answers_a_later_request(link, tcp_master, objects):
    """The master answers the read of one object after its receive has given
    up, while the read of another one waits: that read gets its own
    object, and so does every read after it."""
    fake = tcp_master(objects=objects)
    m = link(fake, tcpTimeout=0.2, receiveRetries=1)
    release = threading.Event()
    fake.misbehave(LATE, release)
    with pytest.raises(TimeoutError):
        m._readGom(*MASTER)
    # The reads that follow wait for their answers as long as a loaded
    # machine may take, on the same connection (a new time-out through the
    # options would open a new one, and the late answer would never come).
    read_wait(m, ANSWER_LIMIT)
    assert while_late(fake, release, lambda: m._readGom(H("07 00 3C"), None, 2)) == [H("11 22")]
    for gom, port, value in [(H("37 10 44"), 0, H("AA BB")), (*MASTER, H("01 02 03")),
                             (H("07 00 3C"), 2, H("11 22"))] * 2:
        assert m._readGom(gom, None, port) == value


def test_statistics_and_last_connection_time(master, base, monkeypatch):
    stat = base._getStat("127.0.0.2", 0)
    master._readGom(H("01 00 42"), stat)
    master._writeGom(H("38 10 44"), b"\x01", stat)
    assert stat.sendReceiveDuration.count == 2
    # a bad answer still counts its exchange and moves lastConnTime to its start
    master.fake.once(H("01 00 42"), answer_frame(71, 0x09, b"x")[:-1] + b"\x00")
    monkeypatch.setattr(time, "time", lambda: 1234.5)
    with pytest.raises(Brandolt.CommException, match="Invalid checksum"):
        master._readGom(H("01 00 42"), stat)
    assert master.lastConnTime == 1234.5 and stat.sendReceiveDuration.count == 3


def test_a_silent_master_times_out_and_its_late_answer_is_dropped(link, tcp_master, objects):
    late = threading.Event()
    fake = tcp_master(objects=objects)

    def held_back(request):
        late.wait(HANG_LIMIT)
        return fake.answer(request)

    fake.once(H("18 00 3C"), held_back)
    m = link(fake, tcpTimeout=0.2, receiveRetries=1)
    with pytest.raises(TimeoutError):
        m._readGom(H("18 00 3C"))
    assert m._tcpStale and m.baseDrv._hasConnErr["127.0.0.2"] is True
    late.set()
    m.fake.wait_played(1)
    # the late 2000-octet answer is not taken for the answer to this request
    assert m._readGom(*MASTER) == H("01 02 03")


def test_object_addresses_are_three_octets(master):
    for gom in (b"", H("01 00")):
        with pytest.raises(ValueError):
            master._readGom(gom)
    with pytest.raises(ValueError):
        master._readAllPdData(b"\x37\x10")


def test_no_lock_runs_under_the_callers_lock(master):
    with master._threadLock:
        assert master._readGom(*MASTER, noLock=True) == H("01 02 03")


def test_an_answer_trickling_in_is_bounded(link, tcp_master, objects, monkeypatch):
    """The rest of an answer may take the receive retries times the socket's
    time-out in all (0.5 s here): the clock runs a second per look at it."""
    master = link(tcp_master(objects=objects), tcpTimeout=0.5, receiveRetries=1)
    ticks = iter(range(10**6))
    monkeypatch.setattr(time, "monotonic", lambda: float(next(ticks)))
    master.fake.once(H("18 00 3C"), master.fake.pieces(4))
    with pytest.raises(Brandolt.CommException,
                       match=r"Turck-IP 127.0.0.2: answer incomplete \(\d+/2007 bytes\)"):
        master._readGom(H("18 00 3C"))
    assert master._tcpStale
    monkeypatch.undo()
    master.fake.wait_played(1)
    assert master._readGom(*MASTER) == H("01 02 03")
