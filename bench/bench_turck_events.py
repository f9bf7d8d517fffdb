"""The Turck event history and the Turck device driver's ISDU read,
measured in one run.

History: parsing an event history of 256 records (the ring in age order,
the valid flags, each record without its port octet) through the engine
against the same work in plain Python, in ns per history:

  engine   _Korvane._turckHistory(histories): one call for the list
  python   the same in plain Python

Both must agree before anything is timed. Times are the best of the rounds.

Read: TurckIp.read(16) of a device through its master driver (the request
written to the ISDU object 09 00 3C, the answer read back from it: two
exchanges, the master's ISDU lock and checks) against the bare socket
exchange of the same two frames, with a loopback echo master in a process
of its own that answers the ISDU read at once (no poll pauses; the fixed
pauses of the TCP exchange set aside as bench_turck_frames.py does):

  python   sendall and recv of the write, then of the read
  driver   dev.read(16)

The kinds take turns exchange by exchange and the medians are compared.

Run: python bench/bench_turck_events.py [histories] [exchanges] [rounds]
"""
import random
import socket
import struct
import sys
import threading
import time

from _common import (TCP_ECHO_LISTENER, TCP_FRAME_SERVER, base_driver, print_engine_row,
                     print_overhead, rounds_in_turn, start_echo, stop_echo)
from bench_turck_frames import HOST, TIMEOUT, BenchBase, BenchMaster, plain_read
from velmora.base import _Korvane as K

ISDU = bytes.fromhex("09 00 3C")


def py_history(histories):
    """_turckHistory in plain Python."""
    entries = total = 0
    for r in histories:
        if len(r) < 4:
            continue
        n = (len(r) - 4) // 8
        if n == 0:
            continue
        first, count = struct.unpack_from("<HH", r)
        first %= n
        for i in range(n):
            pos = (i + first) % n
            rec = r[4 + 8 * pos:12 + 8 * pos]
            nibble = rec[4] & 0x0F
            if nibble == 0:
                continue
            valid = count >= n or i >= n - count
            data = rec[0:4] + rec[5:8]
            total += nibble - 1 + (1 if valid else 0) + data[0]
            entries += 1
    return entries, total



def part_history(n, rounds):
    rng = random.Random(17)
    histories = []
    for _ in range(n):
        records = b"".join(struct.pack("<IBB", rng.randrange(1 << 32), rng.randint(1, 8),
                                       rng.randrange(256)) + rng.randbytes(2) for _ in range(256))
        histories.append(struct.pack("<HH", rng.randrange(256), rng.randrange(257)) + records)
    assert K._turckHistory(histories) == py_history(histories)
    print_engine_row("History: %d histories of 256 records, best of %d rounds" % (n, rounds),
                     "parse one history of 256 records", lambda: K._turckHistory(histories),
                     lambda: py_history(histories), n, rounds)


ISDU_MASTER = TCP_ECHO_LISTENER + r"""
def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0x8408 if c & 1 else c >> 1
    return c
def frame_of(index, payload):
    head = bytes([0xAA, index, 0x49]) + struct.pack("<H", len(payload)) + payload
    return head + struct.pack("<H", crc(head))
asked = [b""]
def cut(buf):
    if len(buf) < 5 or len(buf) < 7 + (buf[3] | buf[4] << 8):
        return None
    n = 7 + (buf[3] | buf[4] << 8)
    return buf[:n], buf[n:]
def answer(frame):
    # a write of the ISDU object is the request (empty answer); its read
    # answers the request at once with b"Turck"
    if frame[1] == 72:
        asked[0] = frame[13:21]
        return frame_of(72, b"")
    r = asked[0]
    return frame_of(71, r[0:2] + b"\xfe\x4a\x00" + r[5:8] + b"Turck")
""" + TCP_FRAME_SERVER


def part_read(exchanges, rounds):
    server, port, pinned = start_echo(ISDU_MASTER, HOST)
    try:
        with base_driver([BenchBase], BenchBase) as base:
            plain = socket.create_connection((HOST, port), TIMEOUT)
            plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            master = BenchMaster(base, HOST, port, {"tcpTimeout": TIMEOUT})
            master._connect()
            master.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            master._masterCycleTimes = [0] * 4
            master._readRetries = 15
            dev = K.TurckIp(master, 0, None)
            dev._connected = True
            time.sleep = lambda seconds: None  # the fixed pauses set aside
            write = K.TurckIpBaseDriver._reqTcp(72, ISDU, 0, bytes.fromhex("08 01 FE 4A 03 00 10 00"))
            read = K.TurckIpBaseDriver._reqTcp(71, ISDU, 0)

            def bare():
                plain_read(plain, write)
                return plain_read(plain, read)[8:]

            kinds = [("python", bare), ("driver", lambda: dev.read(16))]

            def check(name, answer):
                if answer != b"Turck":
                    raise AssertionError("%s: wrong answer %r" % (name, answer))

            times = rounds_in_turn(kinds, rounds, exchanges // rounds, 200, check)
            print()
            print("TurckIp.read(16): %d reads per kind, %d rounds, echo master on %s in its own "
                  "process%s" % (len(times["python"]), rounds, HOST,
                                 ", each side on a CPU of its own" if pinned else ""))
            print_overhead(times, "the bare socket round trips")
            plain.close()
            master.sock.close()
    finally:
        stop_echo(server)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    exchanges = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    part_history(n, 5)
    part_read(exchanges, rounds)


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
