"""Turck frames and the Turck object read, measured in one run.

Frames: building and checking Turck frames through the frame engine against
the same work written in plain Python, in ns per frame:

  engine   _Korvane._turckFrames(gom, port, payloads): for each payload the
           object write request carrying it is built (CRC included), then
           the answer carrying it, and the answer checked (head, length,
           CRC); one call for the whole list
  python   the same in plain Python, the CRC by a 256-entry table

Both must agree before anything is timed. Times are the best of the rounds.

Object read: one request and its answer with a loopback echo master (in a
process of its own; each side on a CPU of its own where the system allows
it) that answers every object read with the same payload:

  python   sock.sendall(request), then recv until the whole answer (its
           length read from its head) is in: the bare socket round trip of
           the same frames
  driver   master._readGom(gom): the master's lock, the head read through
           the TCP master's write-read, the rest read to the length the head
           announces, the answer checked, the payload cut out; the fixed
           pauses of the TCP exchange (0.01 s before the send and before the
           receive) are set aside by binding time.sleep to a function that
           returns at once
  nolock   the same with noLock=True

The kinds take turns exchange by exchange, in another order each round, and
the medians are compared, for a short answer and for a long one (an event
history of 2000 octets).

Run: python bench/bench_turck_frames.py [frames] [exchanges] [rounds]
"""
import random
import socket
import struct
import sys
import threading
import time

from _common import (TCP_ECHO_LISTENER, TCP_FRAME_SERVER, bench_base_class, print_engine_row,
                     print_overhead, rounds_in_turn, start_echo, stop_echo, tcp_link_master)
from velmora.base import _Korvane as K

HOST = "127.0.0.2"
TIMEOUT = 2.0
GOM = bytes.fromhex("18 00 3C")


# ---------------------------------------------------------------------------
# Frames.
# ---------------------------------------------------------------------------
def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
        table.append(c)
    return table


CRC_TABLE = _crc_table()


def py_crc(data):
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]
    return crc


def py_frames(gom, port, payloads):
    """_turckFrames in plain Python."""
    frames = requested = octets = 0
    for payload in payloads:
        n = len(payload)
        if n > 0xFFFF - 8:
            raise ValueError("data of %d octets does not fit a request" % n)
        req = b"\xAA\x48\x09" + struct.pack("<H", 8 + n) + gom + bytes((0, port, 0)) + \
            struct.pack("<H", n or 1) + payload
        req += struct.pack("<H", py_crc(req))
        answer = b"\xAA\x48\x49" + struct.pack("<H", n) + payload
        answer += struct.pack("<H", py_crc(answer))
        if len(answer) < 7 or answer[:3] != b"\xAA\x48\x49":
            raise ValueError("bad answer")
        size = answer[3] | answer[4] << 8
        if len(answer) != size + 7:
            raise ValueError("bad length")
        if answer[-2:] != struct.pack("<H", py_crc(answer[:-2])):
            raise ValueError("bad checksum")
        requested += len(req)
        octets += size
        frames += 1
    return frames, requested, octets


def part_frames(n, rounds):
    rng = random.Random(7)
    payloads = [rng.randbytes(rng.randint(0, 64)) for _ in range(n)]
    assert K._turckFrames(GOM, 0, payloads) == py_frames(GOM, 0, payloads)
    print_engine_row("Frames: %d payloads of 0 to 64 octets, best of %d rounds" % (n, rounds),
                     "build request and answer, check answer (CRC)",
                     lambda: K._turckFrames(GOM, 0, payloads),
                     lambda: py_frames(GOM, 0, payloads), n, rounds)


# ---------------------------------------------------------------------------
# The object read.
# ---------------------------------------------------------------------------
ECHO_MASTER = TCP_ECHO_LISTENER + r"""
def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return c
answers = {}
def answer_of(size):
    if size not in answers:
        head = bytes([0xAA, 71, 0x49]) + struct.pack("<H", size) + bytes(i % 251 for i in range(size))
        answers[size] = head + struct.pack("<H", crc(head))
    return answers[size]
def cut(buf):
    if len(buf) < 5 or len(buf) < 7 + (buf[3] | buf[4] << 8):
        return None
    n = 7 + (buf[3] | buf[4] << 8)
    return buf[:n], buf[n:]
def answer(frame):
    # the port octet asks for the answer's payload size in units of 8; the
    # port configuration (39 10 44) is that of an 8-port master, the inputs
    # (37 10 44) those of a 4-port one
    if frame[5:8] == b"\x39\x10\x44":
        return answer_of(134)
    if frame[5:8] == b"\x37\x10\x44":
        return answer_of(132)
    return answer_of(frame[9] * 8 if len(frame) > 9 else 0)
""" + TCP_FRAME_SERVER


BenchBase = bench_base_class()


BenchMaster = tcp_link_master(K.TurckIpMasterDriver)


def plain_read(sock, request):
    sock.sendall(request)
    held = sock.recv(5)
    while len(held) < 5:
        held += sock.recv(5 - len(held))
    size = 7 + (held[3] | held[4] << 8)
    while len(held) < size:
        held += sock.recv(size - len(held))
    return held[5:-2]


def part_read(exchanges, rounds, sizes):
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    try:
        plain = socket.create_connection((HOST, port), TIMEOUT)
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        master = BenchMaster(BenchBase(), HOST, port, {"tcpTimeout": TIMEOUT})
        master._connect()
        master.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep = lambda seconds: None  # the drivers' own pauses set aside
        for size in sizes:
            slot = size // 8
            request = K.TurckIpBaseDriver._reqTcp(71, GOM, slot)
            expected = bytes(i % 251 for i in range(size))
            kinds = [("python", lambda: plain_read(plain, request)),
                     ("driver", lambda: master._readGom(GOM, None, slot)),
                     ("nolock", lambda: master._readGom(GOM, None, slot, False, True))]

            def check(name, answer):
                if answer != expected:
                    raise AssertionError("%s: wrong answer" % name)

            n = exchanges if size < 1000 else exchanges // 4
            times = rounds_in_turn(kinds, rounds, n // rounds, 200, check)
            print()
            print("Object read of %d payload octets: %d exchanges per kind, %d rounds, echo master "
                  "on %s in its own process%s" % (size, len(times["python"]), rounds, HOST,
                                                  ", each side on a CPU of its own" if pinned
                                                  else ""))
            print_overhead(times)
        plain.close()
        master.sock.close()
    finally:
        stop_echo(server)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    exchanges = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    part_frames(n, 5)
    part_read(exchanges, rounds, (64, 2000))


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
