"""IQI telegrams and the IQ2 exchange over TCP, measured in one run.

Telegrams: building and checking IQI telegrams through the engine against
the same work written in plain Python, in ns per telegram:

  engine   _Korvane._iq2Telegrams(cmd, datas): for each data the telegram
           carrying it is built (check code included), then the master's
           reply carrying it back, and the reply checked (check code, error
           reply, channel, confirmation); one call for the whole list
  python   the same in plain Python, the check code folded by a 256-entry
           table

Both must agree before anything is timed. Times are the best of the rounds.

Exchange: one telegram and its reply with a loopback echo master (in a
process of its own; each side on a CPU of its own where the system allows
it) that answers every telegram with the reply carrying the payload 41 42
(the status read 0x22: 03, the ISDU request 0x26: nothing, the ISDU result
0x27: 00 41 42):

  python   sock.sendall(telegram), then recv of the length octet and recv
           until the rest it announces is in: the bare socket round trip
  driver   master._iq2sendRcv(telegram, None): the master's lock (taken
           within its time-out), the TCP master's send, the reply read to
           the length its first octet announces through the shared frame
           reader, the connection flag looked at
  iolcmd   master._iolCmd(0x12, b"\\x05"): the same with the telegram built
           and the reply checked by the telegram layer

ISDU read: master.read(0, 16) (request, one status poll, result, all under
the master's lock) against three bare socket round trips of the same
telegrams.

Events: the engine's event decoder (_iq2Telegrams with raw events packed
four octets each in one octet string) against the same decoding in plain
Python.

USB exchange: an IQ2-USB master's _iq2sendRcv on a pseudo-terminal (the
lock, dropping what waits, the write, the reply read to its length through
the shared frame reader) against a bare write and read of the same octets
on the same line; the echo master reads the other side in a process of its
own; the wait after the write is set aside with the pauses.

The fixed pauses of the exchange (0.01 s before the send and before the
receive) are set aside by binding time.sleep to a function that returns at
once. The kinds take turns exchange by exchange, in another order each
round, and the medians are compared.

Run: python bench/bench_iq2_telegrams.py [telegrams] [exchanges] [rounds]
"""
import random
import socket
import statistics
import sys
import threading
import time

from _common import (TCP_ECHO_LISTENER, TCP_FRAME_SERVER, bench_base_class, print_engine_row,
                     print_medians, rounds_in_turn, start_echo, stop_echo, tcp_link_master)
from velmora.base import _Korvane as K

HOST = "127.0.0.2"
TIMEOUT = 2.0
CMD = 0x12


# ---------------------------------------------------------------------------
# Telegrams.
# ---------------------------------------------------------------------------
def _fold(c):
    t = c ^ (c << 4)
    u = t ^ (t >> 2)
    v = c ^ (c >> 1)
    return (u & 0x30) | ((v & 0x40) >> 3) | ((v & 0x10) >> 2) | ((v & 0x04) >> 1) | (v & 0x01)


FOLD = [_fold(c) for c in range(256)]


def py_check(frame):
    c = 0x52 ^ (frame[1] & 0xC0)
    for b in frame[2:]:
        c ^= b
    return FOLD[c]


def py_seal(channel, cmd, data):
    frame = bytearray((len(data) + 2, channel, cmd)) + data
    frame[1] = channel | py_check(frame)
    return bytes(frame)


def py_telegrams(cmd, datas):
    """_iq2Telegrams in plain Python."""
    count = sent = octets = 0
    for data in datas:
        if len(data) > 253:
            raise ValueError("data of %d octets does not fit a telegram" % len(data))
        telegram = py_seal(0x40, cmd, data)
        reply = py_seal(0x40, cmd | 0x80, data)
        if len(reply) < 2 or reply[1] & 0x3F != py_check(reply):
            raise ValueError("checksum error")
        if reply[1] & 0xC0 == 0:
            raise ValueError("error reply")
        if reply[1] & 0xC0 != 0x40:
            raise ValueError("wrong channel")
        if len(reply) < 3 or reply[2] != cmd | 0x80:
            raise ValueError("confirmation absent")
        sent += len(telegram)
        octets += len(reply) - 3
        count += 1
    return count, sent, octets, 0, 0


def py_events(events):
    """The event part of _iq2Telegrams in plain Python: the raw events packed
    four octets each, decoded."""
    decoded = total = 0
    for at in range(0, len(events) - 3, 4):
        code = events[at + 1] << 8 | events[at + 2]
        q = events[at + 3]
        total += code + (q & 7) + (1 if q & 8 else 0) + ((q >> 4) & 3) + (q >> 6)
        decoded += 1
    return 0, 0, 0, decoded, total


def part_telegrams(n, rounds):
    rng = random.Random(7)
    datas = [rng.randbytes(rng.randint(0, 32)) for _ in range(n)]
    assert K._iq2Telegrams(CMD, datas) == py_telegrams(CMD, datas)
    print_engine_row("Telegrams: %d of 0 to 32 data octets, best of %d rounds" % (n, rounds),
                     "build telegram and reply, check reply",
                     lambda: K._iq2Telegrams(CMD, datas), lambda: py_telegrams(CMD, datas), n,
                     rounds)
    events = rng.randbytes(4 * n)
    assert K._iq2Telegrams(CMD, (), events) == py_events(events)
    print()
    print_engine_row("Events: %d raw events packed in one octet string, best of %d rounds"
                     % (n, rounds), "decode code, instance, master flag, type, mode",
                     lambda: K._iq2Telegrams(CMD, (), events), lambda: py_events(events), n,
                     rounds)


# ---------------------------------------------------------------------------
# The exchange.
# ---------------------------------------------------------------------------
# The echo masters' reply: the payload in a reply to cmd, its check code
# folded bit by bit.
ECHO_REPLY = r"""
def fold(c):
    t = c ^ (c << 4); u = t ^ (t >> 2); v = c ^ (c >> 1)
    return (u & 0x30) | ((v & 0x40) >> 3) | ((v & 0x10) >> 2) | ((v & 0x04) >> 1) | (v & 0x01)
def reply(cmd, payload):
    c = 0x52 ^ 0x40 ^ (cmd | 0x80)
    for b in payload:
        c ^= b
    return bytes([len(payload) + 2, 0x40 | fold(c), cmd | 0x80]) + payload
"""
ECHO_MASTER = TCP_ECHO_LISTENER + ECHO_REPLY + r"""
def cut(buf):
    if not buf or len(buf) < buf[0] + 1:
        return None
    return buf[:buf[0] + 1], buf[buf[0] + 1:]
PAYLOADS = {0x22: b"\x03", 0x26: b"", 0x27: b"\x00AB"}
def answer(frame):
    return reply(frame[2], PAYLOADS.get(frame[2], b"AB"))
""" + TCP_FRAME_SERVER


BenchBase = bench_base_class()


BenchMaster = tcp_link_master(K.Iq2IpMasterDriver)


class Figure:
    def add(self, value):
        pass


class Record:
    """A statistics record that keeps nothing (read takes the port's record
    when given none)."""
    receiveDuration = receiveRepeats = sendReceiveDuration = sendRepeats = Figure()


STAT = Record()


def plain_exchange(sock, telegram):
    sock.sendall(telegram)
    held = sock.recv(1)
    size = held[0] + 1
    while len(held) < size:
        held += sock.recv(size - len(held))
    return held


def part_exchange(exchanges, rounds):
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    try:
        plain = socket.create_connection((HOST, port), TIMEOUT)
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        master = BenchMaster(BenchBase(), HOST, port, {"tcpTimeout": TIMEOUT})
        master._connect()
        master.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep = lambda seconds: None  # the drivers' own pauses set aside
        telegram = py_seal(0x40, CMD, b"\x05")
        expected = py_seal(0x40, CMD | 0x80, b"AB")
        kinds = [("python", lambda: plain_exchange(plain, telegram)),
                 ("driver", lambda: master._iq2sendRcv(telegram, None)),
                 ("iolcmd", lambda: master._iolCmd(CMD, b"\x05"))]

        def check(name, answer):
            if answer != (b"AB" if name == "iolcmd" else expected):
                raise AssertionError("%s: wrong answer %r" % (name, answer))

        times = rounds_in_turn(kinds, rounds, exchanges // rounds, 200, check)
        median = statistics.median(times["python"])
        print()
        print("Exchange: %d exchanges per kind, %d rounds, echo master on %s in its own process%s"
              % (len(times["python"]), rounds, HOST,
                 ", each side on a CPU of its own" if pinned else ""))
        print_medians(times, median)
        for kind in ("driver", "iolcmd"):
            print("%s adds %.1f%% to the bare socket round trip (median; goal: under 10%%)"
                  % (kind, (statistics.median(times[kind]) / median - 1) * 100))
        # The ISDU read: request, status poll, result.
        master.numPorts = 1
        isdu = [py_seal(0x40, 0x26, b"\x00\x10\x00"), py_seal(0x40, 0x22, b""),
                py_seal(0x40, 0x27, b"")]
        result = py_seal(0x40, 0x27 | 0x80, b"\x00AB")
        kinds = [("python", lambda: [plain_exchange(plain, t) for t in isdu][-1]),
                 ("driver", lambda: master.read(0, 16, stat=STAT))]

        def check_isdu(name, answer):
            if answer != (result if name == "python" else b"AB"):
                raise AssertionError("%s: wrong answer %r" % (name, answer))

        times = rounds_in_turn(kinds, rounds, exchanges // rounds // 2, 100, check_isdu)
        median = statistics.median(times["python"])
        print()
        print("ISDU read: %d reads per kind (three telegrams each), %d rounds"
              % (len(times["python"]), rounds))
        print_medians(times, median)
        print("driver adds %.1f%% to three bare socket round trips (median; goal: under 10%%)"
              % ((statistics.median(times["driver"]) / median - 1) * 100))
        plain.close()
        master.sock.close()
    finally:
        stop_echo(server)


# ---------------------------------------------------------------------------
# The exchange on a serial line: a pseudo-terminal.
# ---------------------------------------------------------------------------
PTY_ECHO = r"""
import os, sys
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
fd = int(sys.argv[1])
""" + ECHO_REPLY + r"""
buf = b""
while True:
    data = os.read(fd, 4096)
    if not data:
        break
    buf += data
    while buf and len(buf) >= buf[0] + 1:
        n = buf[0] + 1
        frame, buf = buf[:n], buf[n:]
        os.write(fd, reply(frame[2], b"AB"))
"""


class BenchUsb(K.Iq2UsbSerialMasterDriver):
    """An IQ2-USB master driver with only its serial line."""

    @staticmethod
    def driverName():
        return "Bench-USB"

    def __init__(self, line):
        self.handle, self.address = line, line.port
        self._recvRetries, self._hasConnErr = 3, False
        self._threadLock = threading.Lock()
        self.nextdata = b""  # octets of the line read past a reply


def plain_line_exchange(line, telegram):
    line.write(telegram)
    head = line.read(1)
    return head + line.read(head[0])


def part_usb(exchanges, rounds):
    import os
    import subprocess
    import tty

    import serial

    master_fd, slave_fd = os.openpty()
    tty.setraw(slave_fd)
    path = os.ttyname(slave_fd)
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    args = [sys.executable, "-c", PTY_ECHO, str(master_fd)] + ([str(cpus[-1])] if cpus[1:] else [])
    echo = subprocess.Popen(args, pass_fds=[master_fd])
    try:
        line = serial.Serial(path, 115200, timeout=TIMEOUT)
        plain = serial.Serial(path, 115200, timeout=TIMEOUT)
        master = BenchUsb(line)
        telegram = py_seal(0x40, CMD, b"\x05")
        expected = py_seal(0x40, CMD | 0x80, b"AB")
        kinds = [("python", lambda: plain_line_exchange(plain, telegram)),
                 ("driver", lambda: master._iq2sendRcv(telegram, None))]

        def check(name, answer):
            if answer != expected:
                raise AssertionError("%s: wrong answer %r" % (name, answer))

        times = rounds_in_turn(kinds, rounds, exchanges // rounds, 200, check)
        median = statistics.median(times["python"])
        print()
        print("USB exchange on a pseudo-terminal: %d exchanges per kind, %d rounds, echo master in "
              "its own process" % (len(times["python"]), rounds))
        print_medians(times, median)
        print("driver adds %.1f%% to a bare write and read (median; goal: under 10%%)"
              % ((statistics.median(times["driver"]) / median - 1) * 100))
        line.close()
        plain.close()
    finally:
        echo.kill()
        echo.wait()
        os.close(master_fd)
        os.close(slave_fd)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    exchanges = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    part_telegrams(n, 5)
    part_exchange(exchanges, rounds)
    part_usb(exchanges // 2, rounds)


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
