"""The IQI exchange over TCP: a reply read up to the length its first octet
announces, a length that begins no reply (the link reconnects), a reply to
another telegram dropped, a late reply never taken for a later telegram's,
a silent master and its connection-error flag, the master's lock, the
statistics of an exchange."""

import socket
import threading

import pytest

from fakes.threads import run_together

from peers.iq2_tcp import SERVICE, reply, sealed
from fakes.links import read_wait, while_late
from peers.scripted import ANSWER_LIMIT, LATE
from velmora.base import Brandolt


def figures(stat):
    return (stat.receiveRepeats.count, stat.receiveRepeats.max,
            stat.receiveDuration.count)


@pytest.mark.parametrize("pieces", [
    ["04", 0.02, "58", 0.02, "92 41 42"],
    ["04 58", 0.02, "92", 0.02, "41", 0.02, "42"],
    ["04 58 92 41 42"],
])
def test_a_reply_in_pieces_arrives_whole(master, peer, pieces):
    peer.on(0x12, *pieces)
    stat = master._getStat(0)
    assert master._readParam(5, stat) == b"AB"
    assert figures(stat) == (1, 0, 1)
    # nothing of it is left for the next exchange
    peer.on(0x12, reply(0x12, b"CD"))
    assert master._readParam(5, None) == b"CD"


def test_a_long_reply_is_read_to_its_end(master, peer):
    payload = bytes(range(200)) + bytes(53)
    peer.on(0x12, reply(0x12, payload))
    assert master._readParam(5, None) == payload


@pytest.mark.parametrize("answer", ["01 40", "00", "01"])
def test_a_length_below_two_begins_no_reply(master, peer, answer):
    connections = peer.connections
    peer.once(0x12, answer)
    with pytest.raises(Brandolt.DriverException) as e:
        master._readParam(5, None)
    assert str(e.value) == "Invalid message size"
    # the link has lost its step: the next telegram goes on a new connection
    assert master._readParam(5, None) == b"A1B2"
    assert peer.connections == connections + 1


@pytest.mark.parametrize("before", [
    reply(0x22, b"\x03"),
    sealed(bytes([SERVICE, 0xFF])),  # a service-mode confirmation
], ids=["another command", "service mode"])
def test_a_reply_to_another_telegram_is_dropped(master, peer, frontend, before):
    connections = peer.connections
    peer.once(0x12, before, peer.model.answer)
    assert master._readParam(5, None) == b"A1B2"
    assert "DEBUG: IQ2-IP 127.0.0.2: dropping unasked frame %s" % before.hex(".") \
        in frontend._logger.lines()
    assert master._readParam(16, None) == b"\x01\x07"
    assert peer.connections == connections


def test_a_late_reply_never_answers_a_later_telegram(master, peer):
    """The master replies to the read of one parameter after its receive has
    given up, while the read of another one waits: every read gets its own
    parameter. (The replies name only their command.)"""
    peer.model.params.update({20 + i: bytes([i]) * 3 for i in range(3)})
    release = threading.Event()
    peer.misbehave(LATE, release)
    read_wait(master, 0.3)
    with pytest.raises(socket.timeout):
        master._readParam(20, None)
    read_wait(master, ANSWER_LIMIT)
    assert while_late(peer, release, lambda: master._readParam(21, None)) == [b"\x01" * 3]
    for i in [0, 1, 2] * 2:
        assert master._readParam(20 + i, None) == bytes([i]) * 3


def test_a_silent_master_marks_its_connection(master, peer, frontend):
    peer.ignore = 2
    stat = master._getStat(0)
    for _ in range(2):
        read_wait(master, 0.3)
        with pytest.raises(socket.timeout):
            master._readParam(5, stat)
        assert master.hasConnectionError() is True
        assert not master._threadLock.locked()
    read_wait(master, ANSWER_LIMIT)
    assert master._readParam(5, stat) == b"A1B2"
    assert master.hasConnectionError() is False
    lines = [l for l in frontend._logger.lines() if "connection" in l]
    assert lines == ["DEBUG: IQ2-IP 127.0.0.2: connection error",
                     "DEBUG: IQ2-IP 127.0.0.2: connection back again"]
    # failed exchanges record nothing
    assert figures(stat) == (1, 0, 1)


def test_the_exchange_answers_the_whole_reply(master, peer):
    assert master._iq2sendRcv(bytes.fromhex("03431205"), None) == reply(0x12, b"A1B2")


class RefusingLock:
    """A lock never obtained; keeps the arguments of each acquire."""

    def __init__(self):
        self.asked = []

    def acquire(self, blocking=True, timeout=-1):
        self.asked.append((blocking, timeout))
        return False

    def locked(self):
        return True


def test_the_lock_is_waited_for_within_a_bound(master, peer):
    lock, master._threadLock = master._threadLock, RefusingLock()
    try:
        with pytest.raises(Brandolt.DriverException) as e:
            master._readParam(5, None)
        assert master._threadLock.asked == [(True, 60.0)]
    finally:
        master._threadLock = lock
    assert str(e.value) == "IQ2-IP 127.0.0.2: time-out waiting for the master's lock"
    assert peer.sent() == []


def test_no_lock_runs_in_the_callers_hold(master, peer):
    with master._threadLock:
        assert master._readParam(5, None, noLock=True) == b"A1B2"
        assert master._writeParam(38, b"\x00", None, noLock=True) == b""
    assert peer.model.writes == [(38, b"\x00")]


def test_concurrent_telegrams_keep_their_replies(master, peer):
    peer.model.params.update({20 + i: bytes([i]) * 3 for i in range(8)})
    got = {}

    def ask(i):
        got[i] = [master._readParam(20 + i, None) for _ in range(5)]

    run_together([threading.Thread(target=ask, args=(i,)) for i in range(8)])
    assert got == {i: [bytes([i]) * 3] * 5 for i in range(8)}


def test_stream_hook_without_data(master):
    assert master._hasData() == (0, b"")
