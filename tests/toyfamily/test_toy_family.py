"""The toy family (toy_link.cpp): a link written on the shared exchange
skeleton, exchanging with the toy master of tests/peers."""

import signal
import threading

import pytest

from fakes.threads import LinkTurns, ctrl_c_or_free, held_by_another_thread, value_or_error
from peers.scripted import ANSWER_LIMIT, HANG_LIMIT, LATE
from peers.toy_family import PING, answer, event
from velmora.base import Brandolt


def echo(prefix):
    """The reply to a request: its port and code, prefix and its payload."""
    return lambda q: [answer(q[1], q[2], prefix + q[3:])]


def test_request_and_its_answer(link, master):
    master.on(0x10, echo(b"\x2a"))
    assert link.request(2, 0x10, b"\x01\x02") == b"\x2a\x01\x02"
    assert master.requests == [b"Q\x02\x10\x01\x02"]


def test_an_unasked_event_is_sorted_and_the_answer_behind_it_kept(link, master):
    master.on(0x20, event(3, 0x51), echo(b"ok"))
    assert link.request(1, 0x20) == b"ok"
    assert link.events == [(3, 0x51)]
    assert link.parked == {}


def test_a_frame_nobody_waits_for_is_dropped_with_a_debug_line(link, master, frontend):
    master.on(0x20, b"junk", echo(b"ok"))
    assert link.request(1, 0x20) == b"ok"
    assert "DEBUG: Toy %s: dropping unasked frame b'junk'" % (master.address,) in \
        frontend._logger.lines()
    assert link.events == [] and link.parked == {}


def test_another_masters_answer_is_parked_for_it(link, master, neighbour):
    other = answer(1, 0x20, b"not yours")
    master.on(0x20, lambda q: neighbour.send(other, master.senders[-1]), echo(b"ok"))
    assert link.request(1, 0x20) == b"ok"
    assert link.parked == {neighbour.address: other}


# An answer of the master to another request than the one sent.
OTHER_ANSWERS = {
    "another port": lambda q: answer(q[1] + 1, q[2]),
    "another code": lambda q: answer(q[1], q[2] + 1),
}


@pytest.mark.parametrize("other", OTHER_ANSWERS.values(), ids=list(OTHER_ANSWERS))
def test_an_answer_to_another_request_is_dropped(link, master, frontend, other):
    """An answer names the port and code of its request: one of another port
    or code is not this request's, and is dropped with a debug line; the
    answer behind it is taken."""
    master.on(0x10, lambda q: [other(q), answer(q[1], q[2], b"mine")])
    assert link.request(4, 0x10) == b"mine"
    assert "DEBUG: Toy %s: dropping unasked frame %r" % (master.address, other(b"Q\x04\x10")) \
        in frontend._logger.lines()


# The request after one whose answers came late: of the same port and code
# as that one (its answer looks like the late ones), of another code, of
# another port.
NEXT_REQUESTS = {"the same port and code": (1, 0x10), "another code": (1, 0x11),
                 "another port": (2, 0x10)}


@pytest.mark.parametrize("port, code", NEXT_REQUESTS.values(), ids=list(NEXT_REQUESTS))
def test_late_answers_are_dropped_and_the_next_request_gets_its_own(link, master, port, code):
    """The master answers a request (sent twice) only once the link has
    given up waiting for it: both answers come while the next request waits
    for its own. They are the owed request's, dropped as late, and the next
    request answers its own payload. A link that takes the first answer from
    the master for the request's answers the late one of the same port and
    code, or raises on one of another port or code: the test fails."""
    for asked in (0x10, 0x11):
        master.on(asked, echo(b""))
    release = threading.Event()
    master.misbehave(LATE, release)
    with pytest.raises(TimeoutError):
        link.request(1, 0x10, b"first")
    release.set()
    assert master.late_sent.wait(HANG_LIMIT)
    # the repeat, read once the late answer is out, and answered at once
    assert master.wait_requests(2) == [b"Q\x01\x10first"] * 2
    # the next answer comes however slow the machine is
    link._sock.settimeout(ANSWER_LIMIT)
    assert link.request(port, code, b"second") == b"second"
    assert link.request(port, code, b"third") == b"third"


def test_after_a_lost_answer_a_ping_goes_before_a_request_it_may_pass_for(link, master):
    """The master never answers a request (both its sendings lost). The
    next request of that port and code, whose answer would pass for the lost
    one's, sends a ping first and takes its own answer once the ping's has
    come; a request after it, with nothing owed, sends no ping. (Without the
    ping the lost request would stay owed for good, and each later answer
    of its port and code would be dropped as its late one.)"""
    master.on(0x10, echo(b""))
    master.ignore = 2
    with pytest.raises(TimeoutError):
        link.request(1, 0x10, b"first")
    link._sock.settimeout(ANSWER_LIMIT)
    assert link.request(1, 0x10, b"second") == b"second"
    assert link.request(1, 0x10, b"third") == b"third"
    assert master.requests == [b"Q\x01\x10first"] * 2 + [
        bytes([ord("Q"), 0, PING]), b"Q\x01\x10second", b"Q\x01\x10third"]


def test_a_master_that_does_not_answer_times_out_after_each_sending(link, master):
    with pytest.raises(TimeoutError):
        link.request(1, 0x10)
    assert master.wait_requests(2) == [b"Q\x01\x10"] * 2


def test_arguments_out_of_range_send_nothing(link, master):
    with pytest.raises(ValueError, match="port 256 does not fit in one octet"):
        link.request(256, 0x10)
    with pytest.raises(ValueError, match="code 300 does not fit in one octet"):
        link.request(1, 300)
    master.on(0x10, echo(b""))
    link.request(1, 0x10)
    assert master.requests == [b"Q\x01\x10"]


def test_a_disconnected_master_sends_nothing(link, master):
    link.disconnect()
    with pytest.raises(Brandolt.MasterNotConnectedException):
        link.request(1, 0x10)
    assert master.requests == []


def test_a_repeat_asks_the_gate_before_it_goes_out(link, master, monkeypatch):
    """The master sends an event and no answer: the exchange's receive
    hands the event on (held there until the disconnect has begun), times
    out and would send the request again. The disconnect, which waits for
    the exchange in flight, returns once the repeat is refused: nothing
    more went out."""
    class Held(list):
        def append(self, item):
            super().append(item)
            since = turns.mark()
            in_flight.set()
            # until the disconnect waits for the link this exchange holds
            began.append(turns.waits(disconnecting, since))

    turns = LinkTurns()
    turns.install(monkeypatch)
    link._commThreadLock = turns.watch(link._commThreadLock)
    disconnecting = threading.current_thread()
    in_flight, got, began = threading.Event(), [], []
    link.events = Held()
    master.on(0x10, event(1, 0x51))

    caller = threading.Thread(target=lambda: got.append(value_or_error(lambda: link.request(1, 0x10))))
    caller.start()
    try:
        assert in_flight.wait(HANG_LIMIT)
        link.disconnect()
        sent = list(master.requests)
    finally:
        caller.join(HANG_LIMIT)
    assert began == [True]
    assert sent == [b"Q\x01\x10"] and master.requests == sent
    assert len(got) == 1 and isinstance(got[0], Brandolt.MasterNotConnectedException)


@pytest.mark.parametrize("to", ["main", "other"], ids=["to the main thread", "to another thread"])
def test_a_ctrl_c_ends_a_wait_in_line_and_the_turn_goes_on(link, master, monkeypatch, to):
    """Another thread holds the link; a request waits for it first in line,
    the main thread's request behind it, waiting for its turn, when a Ctrl-C
    comes: the main thread's request ends with KeyboardInterrupt, as a wait
    in lock.acquire(timeout=...) does, and leaves the line. The first
    request gets the link once it is free, and the next request of the main
    thread stands in line anew and is answered. The signal may go to another
    thread of the process (a terminal's Ctrl-C goes to any thread that does
    not block it), or come just before the main thread's wait begins: that
    wait is not interrupted, and the Ctrl-C is heard at its next slice all
    the same, not once the whole wait has run out."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("a Ctrl-C reaches the main thread only")
    master.on(0x10, echo(b"ok"))
    # the requests would wait far longer than a loaded machine may take
    link._linkWait = 10 * HANG_LIMIT
    turns = LinkTurns()
    turns.install(monkeypatch)
    link._commThreadLock = turns.watch(link._commThreadLock)
    main, got, late = threading.main_thread(), [], []
    heard, free = threading.Event(), threading.Event()

    before = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with held_by_another_thread(link._commThreadLock.lock, 10 * HANG_LIMIT, release=free):
            first = threading.Thread(target=lambda: got.append(value_or_error(
                lambda: link.request(1, 0x10))))
            since = turns.mark()
            first.start()
            assert turns.waits(first, since)
            since = turns.mark()
            # not heard in the wait: the link comes free, and the main
            # thread's turn with it
            interrupter = threading.Thread(target=ctrl_c_or_free, args=(
                lambda: turns.waits(main, since), main.ident if to == "main" else None,
                heard, free, late))
            interrupter.start()
            with pytest.raises(KeyboardInterrupt):
                link.request(1, 0x10)
            heard.set()
            interrupter.join(HANG_LIMIT)
    finally:
        signal.signal(signal.SIGINT, before)
    assert not late, "the Ctrl-C was heard only once the link came free"
    first.join(HANG_LIMIT)
    assert got == [b"ok"]
    assert link.request(1, 0x10) == b"ok"
