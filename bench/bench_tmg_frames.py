"""TMG frames and the TMG exchanges (UDP and a pseudo-terminal), measured in one run.

Frames: building and parsing TMG frames through the frame engine
against the same work written in plain Python, in ns per frame:

  engine      _Korvane._tmgFrames(code, 255, payloads): each all-ports
              payload (16 ports and their pins, 32 entries) built into a
              frame, the frame checked as a confirmation with its port, the
              payload split into its entries; one call for the whole list
  checker     TmgIpBaseDriver._processTMGmsg(frame, 0x0A, True) per frame:
              the frame checker as the link calls it, the triple built
  pd-in       master._processPdIn(payload, 255, 0x0A) per answer: the
              all-ports input answer split into 32 byte arrays, the status
              octets kept

Each C++ row has a plain-Python twin doing the same work with the same
checks; both must agree before anything is timed. Times are the best of the
rounds.

Exchange: one request and its confirmation with a loopback echo
master (in a process of its own; each side on a CPU of its own where the
system allows it), through TmgIpBaseDriver._processTMG and through a plain
Python UDP socket with the same time-out:

  python     sock.sendto(request, master); sock.recvfrom(1024)
  driver     base._processTMG(address, request, None): the link lock, the
             sorting of what waits on the socket, the send with its trace
             line, the receive with its connection flag and trace line, the
             frame check, the stream check
  stat       the same feeding a master statistics record
  nolock     the same with noLock=True and the statistics record

The kinds take turns exchange by exchange, in another order each round, and
the medians are compared. The driver's own cost is also measured apart, on
a socket stand-in that answers at once (best of several runs), and set
against the median round trip of the plain socket.

Over a pseudo-terminal: the same request and confirmation with an echo
master on a pseudo-terminal (in a process of its own), through the USB
master's TmgUsbSerialMasterDriver._processTMG (wait=0) and through plain
reads and writes of the same serial port:

  python     line.write(request); line.read(2), then the rest of the frame
  usb        master._processTMG(request, None, wait=0): the master's lock,
             the send with its trace line, the frame reader, the frame
             check
  usbstat    the same feeding a master statistics record

and the link's own cost on a serial-line stand-in that answers at once
(best of several runs), set against the median round trip over the line.

The front end's logger is installed at level 2, so the trace lines (level
11) are asked for and suppressed, as in normal use.

Run: python bench/bench_tmg_frames.py [frames] [exchanges] [rounds]
"""
import os
import random
import socket
import statistics
import sys
import time

from _common import (UDP_ECHO_HEAD, StandIn, best_per_call, print_medians, rounds_in_turn,
                     start_echo, udp_exchange_part)
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._KorvaneBase import IoddBaseDriver

HOST = "127.0.0.2"
# The CPUs this process may use, before the UDP part pins it to one.
CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
TIMEOUT = 2.0
PORTS = 16


# ---------------------------------------------------------------------------
# Frames.
# ---------------------------------------------------------------------------
def py_frames(code, port, payloads):
    """_tmgFrames in plain Python."""
    frames = entries = octets = 0
    for payload in payloads:
        size = 5 + len(payload)
        if size > 0xFFFF:
            raise ValueError("frame of %d octets" % size)
        frame = bytes((size & 0xFF, size >> 8, 2, code, port)) + payload
        if len(frame) < 3 or frame[2] != 2:
            raise ValueError("no frame marker")
        wanted = max(frame[0] | frame[1] << 8, 4)
        if len(frame) < wanted:
            raise ValueError("frame cut short")
        if frame[3] != code:
            raise ValueError("other code")
        rest = frame[5:]
        if port == 255:
            i, n = 0, len(rest)
            while i < n:
                length = rest[i]
                if i + length >= n:
                    raise ValueError("process-data entry cut short")
                entries += 1
                i += 1 + length
        octets += len(rest)
        frames += 1
    return frames, entries, octets


def py_check(ret, confCode, retPort):
    """The frame checker in plain Python."""
    if len(ret) < 3 or ret[2] != 2:
        raise Brandolt.DriverException("Invalid data format: " + ".".join("%02X" % b for b in ret))
    length = ret[1] * 256 + ret[0]
    wanted = length if length > 4 else 4
    if len(ret) < wanted:
        raise Brandolt.DriverException("Wrong data length: %d/%d Bytes" % (len(ret), wanted))
    code = ret[3]
    if (code != confCode) if isinstance(confCode, int) else (code not in confCode):
        return None, ret[3:], None
    if retPort:
        return ret[5:], code, (ret[4] if len(ret) > 4 else None)
    return ret[4:], code, None


class PyPdIn:
    """The all-ports decoding of _processPdIn in plain Python."""

    def __init__(self, numPorts):
        self.numPorts = numPorts
        self._status = [0] * (2 * numPorts)

    def _processPdIn(self, ret, port, code):
        status = self._status
        if port != 255:
            if code != 0x0A:
                return bytearray(ret)
            if not ret:
                raise Brandolt.DriverException("Invalid process data answer: ")
            if port < self.numPorts and port < len(status):
                status[port] = ret[-1]
            return bytearray(ret[:-1])
        values = []
        i, k, n, kept = 0, 0, len(ret), len(status)
        while i < n:
            length = ret[i]
            if i + length >= n:
                raise Brandolt.DriverException("Invalid process data answer")
            if code == 0x0A:
                if k < kept:
                    status[k] = ret[i + length]
                values.append(bytearray(ret[i + 1:i + length]))
            else:
                values.append(bytearray(ret[i + 1:i + 1 + length]))
            i += 1 + length
            k += 1
        return values


def all_ports_payload(rng):
    entries = []
    for k in range(2 * PORTS):
        data = rng.randbytes(rng.randint(1, 3) if k < PORTS else 1)
        entries.append(bytes([len(data) + 1]) + data + bytes([8]))
    return b"".join(entries)


def best_ns(fn, args_list, rounds):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter_ns()
        for args in args_list:
            fn(*args)
        best = min(best, (time.perf_counter_ns() - t) / len(args_list))
    return best


def part_frames(n, rounds):
    rng = random.Random(7)
    payloads = [all_ports_payload(rng) for _ in range(n)]
    frames = [bytes((5 + len(p), 0, 2, 0x0A, 0xFF)) + p for p in payloads]

    assert K._tmgFrames(0x0A, 255, payloads) == py_frames(0x0A, 255, payloads)
    check = K.TmgIpBaseDriver._processTMGmsg
    for f in frames[:2000]:
        assert check(f, 0x0A, True) == py_check(f, 0x0A, True)
    master = PdMaster(PORTS)
    twin = PyPdIn(PORTS)
    for p in payloads[:2000]:
        assert master._processPdIn(p, 255, 0x0A) == twin._processPdIn(p, 255, 0x0A)
        assert master._status == twin._status

    rows = []
    t_engine = min(_timed(lambda: K._tmgFrames(0x0A, 255, payloads)) for _ in range(rounds)) / n
    t_py = min(_timed(lambda: py_frames(0x0A, 255, payloads)) for _ in range(rounds)) / n
    rows.append(("engine: build, check, split (one call per list)", t_engine, t_py, 0.03))
    args = [(f, 0x0A, True) for f in frames]
    rows.append(("checker: _processTMGmsg per frame", best_ns(check, args, rounds),
                 best_ns(py_check, args, rounds), None))
    args = [(p, 255, 0x0A) for p in payloads]
    rows.append(("pd-in: _processPdIn of a 16-port answer", best_ns(master._processPdIn, args, rounds),
                 best_ns(twin._processPdIn, args, rounds), None))

    print("Frames: %d all-ports payloads of a %d-port master (%d entries each), best of %d rounds"
          % (n, PORTS, 2 * PORTS, rounds))
    print("%-52s %10s %10s %8s %6s" % ("operation", "C++ ns", "Python ns", "ratio", "goal"))
    for name, cpp, py, goal in rows:
        mark = "" if goal is None else ("%.2f %s" % (goal, "met" if cpp / py <= goal else "not met"))
        print("%-52s %10.1f %10.1f %8.3f %s" % (name, cpp, py, cpp / py, mark))


def _timed(fn):
    t = time.perf_counter_ns()
    fn()
    return time.perf_counter_ns() - t


class PdMaster(K.TmgMasterDriver):
    """A TMG master with its ports sized, without a link."""

    @staticmethod
    def driverName():
        return "Bench"

    def __init__(self, numPorts):
        K.TmgMasterDriver.__init__(self, None, "", {}, False, 0)
        self.numPorts = numPorts
        self._status = [0] * (2 * numPorts)


# ---------------------------------------------------------------------------
# The exchange.
# ---------------------------------------------------------------------------
ECHO_MASTER = UDP_ECHO_HEAD + r"""
payload = bytes(range(16))
while True:
    data, sender = s.recvfrom(2048)
    answer = bytes([5 + len(payload), 0, 2, data[3], data[4]]) + payload
    s.sendto(answer, sender)
"""

REQUEST = bytes.fromhex("05 00 02 67 00")
ANSWER = bytes([21, 0, 2, 0x67, 0]) + bytes(range(16))


def exchanges_of(plain, target, base, stat):
    def python():
        plain.sendto(REQUEST, target)
        return plain.recvfrom(1024)[0]

    def driver():
        return base._processTMG(HOST, REQUEST, None)

    def with_stat():
        return base._processTMG(HOST, REQUEST, stat)

    def nolock():
        return base._processTMG(HOST, REQUEST, stat, noLock=True)

    return {"python": python, "driver": driver, "stat": with_stat, "nolock": nolock}


EXPECTED = (ANSWER[5:], 0x67, 0)


def check(name, answer):
    if name == "python":
        ok = answer == ANSWER
    else:
        ok = answer == EXPECTED
    if not ok:
        raise AssertionError("%s: wrong answer %r" % (name, answer))


def own_cost(base, kinds, n=20000, runs=7):
    idle = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock = base._udp
    base._udp = StandIn(ANSWER, (HOST, 1999), TIMEOUT, idle)
    plain = StandIn(ANSWER, (HOST, 1999), TIMEOUT, idle)
    stand_in = dict(kinds)
    stand_in["python"] = lambda: plain.sendto(REQUEST, (HOST, 1999)) or plain.recvfrom(1024)[0]
    try:
        return best_per_call(stand_in, n, runs)
    finally:
        base._udp = sock
        idle.close()


def part_exchange(exchanges, rounds):
    return udp_exchange_part(K.TmgIpBaseDriver, ECHO_MASTER, HOST, TIMEOUT, exchanges_of, rounds,
                             exchanges // rounds, check, own_cost)


# ---------------------------------------------------------------------------
# The exchange over a pseudo-terminal.
# ---------------------------------------------------------------------------
PTY_MASTER = r"""
import os, sys, tty
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 1:
    os.sched_setaffinity(0, {int(sys.argv[1])})
fd, slave = os.openpty()
tty.setraw(slave)
print(os.ttyname(slave), flush=True)
payload = bytes(range(16))
pending = b""
while True:
    pending += os.read(fd, 4096)
    while len(pending) >= 5 and len(pending) >= pending[0]:
        size = pending[0] | pending[1] << 8
        request, pending = pending[:size], pending[size:]
        os.write(fd, bytes([5 + len(payload), 0, 2, request[3], request[4]]) + payload)
"""


def start_pty_echo():
    """The pseudo-terminal echo master in a process of its own (on a CPU of
    its own where the system allows it): (process, path of its line)."""
    import subprocess
    pinned = len(CPUS) >= 2
    if pinned:
        os.sched_setaffinity(0, {CPUS[-2]})
    server = subprocess.Popen([sys.executable, "-c", PTY_MASTER] + ([str(CPUS[-1])] if pinned else []),
                              stdout=subprocess.PIPE, text=True)
    return server, server.stdout.readline().strip(), pinned


def usb_master_on(path):
    """A TMG USB master driver on the serial line at path, set up as its
    connect leaves it, without the port detection (nothing but the link is
    measured)."""
    import serial
    import threading
    m = K.TmgUsbSerialMasterDriver.__new__(K.TmgUsbSerialMasterDriver)
    K.TmgUsbCommDriver.__init__(m)
    m.address = path
    m.handle = serial.Serial(path, 115200, timeout=TIMEOUT)
    m.nextdata = b""
    m._recvRetries = 3
    m._threadLock = threading.Lock()
    m._hasConnErr = False
    m._pdTimer = None
    m._lastEventCheckTime = time.time()
    return m


class LineStandIn:
    """A serial line whose writes are answered at once: each request puts
    the master's answer in the line's input."""

    timeout = TIMEOUT

    def __init__(self):
        self._input = b""

    @property
    def in_waiting(self):
        return len(self._input)

    def write(self, data):
        self._input += ANSWER
        return len(data)

    def read(self, size=1):
        data, self._input = self._input[:size], self._input[size:]
        return data


def line_own_cost(master, stat):
    """The best time per exchange of the USB link on a line stand-in, and of
    the plain calls on it, in ns."""
    line, real = LineStandIn(), master.handle
    master.handle = line

    def plain():
        line.write(REQUEST)
        head = line.read(2)
        return head + line.read((head[0] | head[1] << 8) - 2)

    try:
        return best_per_call({"python": plain,
                              "usb": lambda: master._processTMG(REQUEST, None, wait=0),
                              "usbstat": lambda: master._processTMG(REQUEST, stat, wait=0)})
    finally:
        master.handle = real


def part_pty(exchanges, rounds, stat):
    """stat: a master statistics record (the UDP part's)."""
    import serial
    try:
        server, path, pinned = start_pty_echo()
    except OSError as e:
        print("\nPseudo-terminal: not measured (%s)" % e)
        return
    master = line = None
    try:
        line = serial.Serial(path, 115200, timeout=TIMEOUT)
        master = usb_master_on(path)

        def python():
            line.write(REQUEST)
            head = line.read(2)
            return head + line.read((head[0] | head[1] << 8) - 2)

        kinds = [("python", python),
                 ("usb", lambda: master._processTMG(REQUEST, None, wait=0)),
                 ("usbstat", lambda: master._processTMG(REQUEST, stat, wait=0))]

        def check_pty(name, answer):
            ok = answer == ANSWER if name == "python" else answer == (ANSWER[4:], 0x67, None)
            if not ok:
                raise AssertionError("%s: wrong answer %r" % (name, answer))

        times = rounds_in_turn(kinds, rounds, exchanges // rounds, 300, check_pty)
        cost = line_own_cost(master, stat)
    finally:
        server.kill()
        server.wait()
        if line is not None:
            line.close()
        if master is not None:
            master.handle.close()
    median = statistics.median(times["python"])
    print()
    print("Pseudo-terminal: %d exchanges per kind, %d rounds, echo master in its own process%s"
          % (len(times["python"]), rounds, ", each side on a CPU of its own" if pinned else ""))
    print_medians(times, median)
    for kind in ("usb", "usbstat"):
        print("%s adds %.1f%% to the plain round trip over the line (median)"
              % (kind, (statistics.median(times[kind]) / median - 1) * 100))
    print()
    print("own cost per exchange on a serial-line stand-in (best of 7 x 20000):")
    for kind in ("usb", "usbstat"):
        added = cost[kind] - cost["python"]
        print("%-8s %7.0f ns, %7.0f ns above the plain calls (%.0f ns): %.1f%% of the median "
              "round trip" % (kind, cost[kind], added, cost["python"], added / median * 100))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    exchanges = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    part_frames(n, 5)
    stat = part_exchange(exchanges, rounds)
    part_pty(exchanges // 2, rounds, stat)


if __name__ == "__main__":
    main()
