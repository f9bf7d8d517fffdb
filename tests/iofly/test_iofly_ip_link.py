"""The ioFly-IP link on the one UDP socket: sendings and waits, the sorting
of what arrives (events, other masters' datagrams, "0", samples, replies),
the reply checks and the statistics. Fake masters at 127.0.0.2 and
127.0.0.3 (``peers.iofly_udp``)."""

import pytest

from iofly.conftest import A, B
from peers.iofly_udp import full_event, host_address, isdu_echo, reply, sample, short_event
from peers.scripted import ANSWER_LIMIT
from velmora.base import Brandolt


class CountingSocket:
    """The base driver's socket, counting its receives; the next
    ``time_outs`` of them end with the socket's time-out at once, as the
    wait for a reply the fake does not send ends (the count of waits is then
    the link's, whatever the machine's pace)."""

    def __init__(self, sock, time_outs=0):
        self._sock = sock
        self.receives = 0
        self.time_outs = time_outs

    def recvfrom(self, size):
        self.receives += 1
        if self.time_outs:
            self.time_outs -= 1
            raise TimeoutError("timed out")
        return self._sock.recvfrom(size)

    def __getattr__(self, name):
        return getattr(self._sock, name)


@pytest.fixture
def base(udp):
    # a wait for a reply the fake sends: one a loaded machine meets
    return udp.base(timeout=ANSWER_LIMIT)


@pytest.fixture
def quick_base(udp):
    # a wait the test means to run out (the fake stays silent)
    return udp.base(timeout=0.05)


def counting(base, time_outs=0):
    sock = CountingSocket(base._udp, time_outs)
    base._udp = sock
    return sock


def stat_of(base, address):
    return base._getStat(address, 0)


def test_a_silent_master_gets_every_sending_and_wait_then_the_time_out(udp, base, frontend):
    """Three sendings, each followed by three waits: every wait ends with
    the socket's time-out (a tenth receive would wait for the reply the
    fake never sends, and count). The socket's time-outs come at once
    (``CountingSocket``), so the count is the link's whatever the machine's
    pace: real waits of 0.05 s count 6 or 7 receives on a loaded machine,
    the receive's bound passed sooner."""
    udp.peer(A).on(33)
    sock = counting(base, time_outs=9)
    with pytest.raises(TimeoutError):
        base._readCmdStr(A, 33, None)
    assert udp.peer(A).settle()
    assert udp.peer(A).commands() == [33, 33, 33]
    assert sock.receives == 9
    assert base.hasConnectionError(A) is True
    assert len([l for l in frontend._logger.lines() if "send timeout (127.0.0.2)" in l]) == 1


def test_one_try_sends_once_waits_once_and_marks_nothing(udp, quick_base, frontend):
    base = quick_base
    udp.peer(A).on(48)
    sock = counting(base)
    with pytest.raises(TimeoutError):
        base._writeCmdEx(A, 48, None, retries=1)
    assert udp.peer(A).settle()
    assert (udp.peer(A).commands(), sock.receives) == ([48], 1)
    assert A not in base._hasConnErr
    assert not [l for l in frontend._logger.lines() if "send timeout" in l]


def test_a_reply_after_a_lost_request_counts_the_repeat(udp, base):
    udp.peer(A).ignore = 1
    # the waits after the lost request end with the time-out; the reply to
    # the next one is waited for as long as a loaded machine needs
    counting(base, time_outs=3)
    stat = stat_of(base, A)
    assert base._readCmdStr(A, 33, stat) == "ioFly M1"
    assert udp.peer(A).commands() == [33, 33]
    assert (stat.sendRepeats.max, stat.receiveRepeats.max) == (1, 0)
    assert base._hasConnErr == {A: False}
    base._readCmdStr(A, 33, stat)
    assert (stat.sendRepeats.min, stat.sendRepeats.count) == (0, 2)


def test_another_masters_reply_is_parked_and_handed_over(udp, base):
    to_host = host_address(base)
    late = reply(33, b"from B")

    def b_answers_first(request):
        udp.peer(B).send(late, to_host)
        udp.peer(B).send(reply(33, b"newer from B"), to_host)
        return [reply(33, b"ioFly M1")]

    udp.peer(A).once(33, b_answers_first)
    assert base._readCmdStr(A, 33, None) == "ioFly M1"
    # the newest datagram of B is kept; A's exchange went through
    assert base._readBuffer == {B: reply(33, b"newer from B")}
    assert base._readCmdStr(B, 33, None) == "newer from B"
    assert base._readBuffer == {}


@pytest.mark.parametrize("parked", [b"", b"0", reply(34, b"other")],
                         ids=["empty", "no content", "reply to another command"])
def test_a_parked_datagram_that_is_no_answer_is_passed_over(udp, base, parked):
    base._readBuffer[B] = parked
    assert base._readCmdStr(B, 33, None) == "ioFly M2"
    assert udp.peer(B).commands() == [33]


def test_events_during_an_exchange_are_applied_and_the_reply_still_counts(udp, base, frontend):
    udp.peer(A).once(33, full_event(5), short_event(0x1800), "0500", reply(33, b"ioFly M1"))
    assert base._readCmdStr(A, 33, None) == "ioFly M1"
    assert base.getLostDeviceInfo(A, 0) is True
    assert base.events == {}      # decoded and applied, not buffered
    assert any("dropping event frame" in l for l in frontend._logger.lines())


def test_a_late_reply_to_another_command_is_dropped(udp, base, frontend):
    udp.peer(A).once(33, reply(34, b"ri-Zid"), "30", reply(33, b"ioFly M1"))
    assert base._readCmdStr(A, 33, None) == "ioFly M1"
    assert udp.peer(A).commands() == [33]
    assert any("Invalid data index: 0x22. Expected 0x21" in l for l in frontend._logger.lines())


def test_a_late_reply_to_the_same_command_is_dropped(udp, base):
    """A page read (command 1) gives up while the master holds its replies
    back, and the master answers it late, once the page read of another
    address has gone out. A reply names its command, not the address: the
    late one is dropped as the reply the first read still had coming, and
    each read answers its own address. The second read never answers the
    first one's octet."""
    page, peer = udp.a.page, udp.peer(A)
    base.refreshOptions({"timeout": 0.05})
    peer.hold()
    with pytest.raises(TimeoutError):
        base._writeCmd(A, 1, None, b"\x03")
    assert peer.settle()
    peer.answer_late()
    base.refreshOptions({"timeout": ANSWER_LIMIT})
    assert base._writeCmd(A, 1, None, b"\x05") == page[5:6] != page[3:4]
    assert peer.late_sent.is_set()
    assert base._writeCmd(A, 1, None, b"\x03") == page[3:4]


def test_an_isdu_reply_for_another_object_is_dropped(udp, base):
    udp.peer(A).once(4, reply(4, b"x", echo=isdu_echo(0x11, 0)),
                     reply(4, b"ri-Zid Sensors", echo=isdu_echo(0x10, 0)))
    frame = base._writeCmdEx(A, 4, None, bytes.fromhex("100000010000"), rwIsdu=(0x10, 0, None))
    assert frame == b"ri-Zid Sensors"


@pytest.mark.parametrize("payload", ["100000010000", "10000000000141"], ids=["read", "write"])
def test_a_failed_isdu_request_without_error_code_ends_the_exchange_at_once(udp, base, payload):
    udp.peer(A).once(4, reply(4, b"", status=0x23, echo=isdu_echo(0x10, 0)))
    with pytest.raises(Brandolt.RequestException) as e:
        base._writeCmdEx(A, 4, None, bytes.fromhex(payload), rwIsdu=(0x10, 0, None))
    assert e.value.code == 0x23
    assert udp.peer(A).commands() == [4]


def test_an_io_link_error_ends_the_exchange_with_its_code(udp, base):
    udp.a.errors[0x40] = b"\x80\x23"
    with pytest.raises(Brandolt.IOLinkException) as e:
        base._writeCmdEx(A, 4, None, bytes.fromhex("400000010000"), rwIsdu=(0x40, 0, None))
    assert e.value.code == 0x8023


def test_the_stream_request_takes_the_first_datagram_unchecked(udp, base):
    udp.peer(A).once(48, sample(b"\x01\x02"))
    assert base._writeCmdEx(A, 48, None, retries=1) == sample(b"\x01\x02")


def test_a_failed_command_passes_the_link_and_fails_in_write_cmd(udp, base):
    udp.peer(A).once(33, reply(33, status=2))
    assert base._writeCmdEx(A, 33, None) == reply(33, status=2)
    udp.peer(A).once(33, reply(33, status=2))
    with pytest.raises(Brandolt.DriverException, match="Failed command 0x21: error 0x2"):
        base._writeCmd(A, 33, None)


def test_samples_without_a_stream_keep_the_last_process_data(udp, base, frontend):
    udp.peer(A).once(33, sample(b"\x0a\x0b"), sample(b"\x0c", length=5), "0300",
                     reply(33, b"ioFly M1"))
    base._readCmdStr(A, 33, None)
    # the length octet states more than came: the octets present
    assert base._pdIn == {A: b"\x0c"}
    assert any("dropping sample too short" in l for l in frontend._logger.lines())


def test_a_text_reply_that_is_no_utf8_raises(udp, base):
    udp.peer(A).once(33, reply(33, b"\xff\xfe"))
    with pytest.raises(UnicodeDecodeError):
        base._readCmdStr(A, 33, None)


def test_a_send_error_marks_the_connection(udp, base):
    with pytest.raises(OSError):
        base._send("256.1.1.1", b"\x01\x02")
    assert base.hasConnectionError("256.1.1.1") is True
