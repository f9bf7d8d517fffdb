"""The IQI exchange over TCP: a reply read up to the length its first octet
announces, a length that begins no reply, a silent master and its
connection-error flag, the master's lock, the statistics of an exchange."""

import socket
import threading

import pytest

from fakes.threads import run_together

from peers.iq2_tcp import reply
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
    peer.once(0x12, answer)
    with pytest.raises(Brandolt.DriverException) as e:
        master._readParam(5, None)
    assert str(e.value) == "Invalid message size"
    # what was left of it does not answer the next telegram
    assert master._readParam(5, None) == b"A1B2"


def test_a_silent_master_marks_its_connection(master, peer, frontend):
    peer.ignore = 2
    stat = master._getStat(0)
    for _ in range(2):
        with pytest.raises(socket.timeout):
            master._readParam(5, stat)
        assert master.hasConnectionError() is True
        assert not master._threadLock.locked()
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

    def acquire(self, *args):
        self.asked.append(args)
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

    run_together([threading.Thread(target=ask, args=(i,)) for i in range(8)], 10)
    assert got == {i: [bytes([i]) * 3] * 5 for i in range(8)}


def test_stream_hook_without_data(master):
    assert master._hasData() == (0, b"")
