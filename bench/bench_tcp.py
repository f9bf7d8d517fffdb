"""Times write-read exchanges with a loopback echo master, through
TcpMasterDriver._tcpWriteRead and through a plain Python socket, and prints
the median per exchange and the ratio, measured in one run:

  python   sock.sendall(request); sock.recv(1024) on a socket with the same
           time-out as the driver's
  driver   master._tcpWriteRead(request): the master's lock, the send, the
           receive loop and the connection-error flag; the fixed pauses of
           the exchange (0.01 s before the send and before each receive) are
           set aside by binding time.sleep to a function that returns at once
  nolock   the same with noLock=True (a caller that holds the lock)

On a busy machine the round trip itself varies more than the driver's part
of it, so the driver's own cost is also measured apart: the same three
exchanges on a socket stand-in whose sendall and recv return at once (best
of several runs), and that cost is set against the median round trip of
the plain socket.

The echo master runs in a process of its own (so that it does not share the
interpreter lock with the measured side), serves every connection from one
thread, and answers every request with the same bytes. Where the system
allows it, each side runs on a CPU of its own. The three kinds take turns exchange by exchange (in another
order each round), so that drift of the machine touches all alike. Each
answer is checked against its request.

Run: PYTHONPATH=python python bench/bench_tcp.py [exchanges] [rounds]
"""
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

from velmora.base._KorvaneBase import IoddBaseDriver, TcpMasterDriver

HOST = "127.0.0.2"
TIMEOUT = 2.0
REQUEST = bytes([0x04]) + b"bench-request-0123456789"

ECHO_MASTER = r"""
import os, selectors, socket, sys
if hasattr(os, "sched_setaffinity") and len(sys.argv) > 2:
    os.sched_setaffinity(0, {int(sys.argv[2])})
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((sys.argv[1], 0))
listener.listen(4)
listener.setblocking(False)
print(listener.getsockname()[1], flush=True)
sel = selectors.DefaultSelector()
sel.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is listener:
            conn, _ = listener.accept()
            conn.setblocking(True)
            sel.register(conn, selectors.EVENT_READ)
            continue
        data = key.fileobj.recv(1024)
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
        else:
            key.fileobj.sendall(data)
"""

class BenchBase(IoddBaseDriver):
    """A base driver holding what the TCP master asks of it."""

    @staticmethod
    def driverName():
        return "Bench-IP"

    def __init__(self):
        IoddBaseDriver.__init__(self)
        self._hasConnErr = {}


class StandIn:
    """A socket whose sendall and recv return at once (the echo's answer)."""

    def sendall(self, data):
        pass

    def recv(self, num):
        return REQUEST

    def close(self):
        pass


def own_cost(master, n=20000, runs=7):
    """The best time per exchange of each kind on the stand-in, in ns."""
    sock = master.sock
    master.sock = StandIn()
    kinds = exchanges_of(StandIn(), master, REQUEST)
    clock = time.perf_counter_ns
    best = {}
    try:
        for name, exchange in kinds.items():
            for _ in range(runs):
                t = clock()
                for _ in range(n):
                    exchange()
                best[name] = min(best.get(name, float("inf")), (clock() - t) / n)
    finally:
        master.sock = sock
    return best


class BenchMaster(TcpMasterDriver):
    @staticmethod
    def driverName():
        return "Bench-IP"


def exchanges_of(plain, master, request):
    """The three exchanges measured, each checking its answer."""
    def python():
        plain.sendall(request)
        return plain.recv(1024)

    def driver():
        return master._tcpWriteRead(request)

    def nolock():
        return master._tcpWriteRead(request, None, True)

    return {"python": python, "driver": driver, "nolock": nolock}


def measure(kinds, n, times):
    """n exchanges of each kind, the kinds taking turns exchange by exchange."""
    clock = time.perf_counter_ns
    for _ in range(n):
        for name, exchange in kinds:
            t = clock()
            answer = exchange()
            times[name].append(clock() - t)
            if answer != REQUEST:
                raise AssertionError("wrong answer %r" % answer)


def main():
    exchanges = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    per_round = exchanges // rounds
    # One CPU for each side where the system lets us choose: the round trip
    # then does not depend on where the scheduler happens to put them.
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    pinned = len(cpus) >= 2
    args = [sys.executable, "-c", ECHO_MASTER, HOST] + ([str(cpus[-1])] if pinned else [])
    if pinned:
        os.sched_setaffinity(0, {cpus[-2]})
    server = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        plain = socket.create_connection((HOST, port), TIMEOUT)
        plain.settimeout(TIMEOUT)
        master = BenchMaster(BenchBase(), HOST, port, {"tcpTimeout": TIMEOUT})
        master._connect()
        time.sleep = lambda seconds: None  # the specified pauses set aside
        kinds = list(exchanges_of(plain, master, REQUEST).items())
        times = {name: [] for name, _ in kinds}
        measure(kinds, 200, {name: [] for name, _ in kinds})  # warm-up
        for r in range(rounds):
            # each round in another order of the kinds
            measure(kinds[r % 3:] + kinds[:r % 3], per_round, times)
        cost = own_cost(master)
        plain.close()
        master.sock.close()
    finally:
        server.kill()
        server.wait()

    base = statistics.median(times["python"])
    print("%d exchanges of %d bytes per kind, %d rounds, echo master on %s in its own process%s"
          % (len(times["python"]), len(REQUEST), rounds, HOST,
             ", each side on a CPU of its own" if pinned else ""))
    print("%-8s %12s %12s %8s" % ("kind", "median", "mean", "ratio"))
    for kind, values in times.items():
        median = statistics.median(values)
        print("%-8s %9.1f us %9.1f us %8.3f" % (kind, median / 1000, statistics.fmean(values) / 1000,
                                                median / base))
    print("driver adds %.1f%% to the socket round trip (median)"
          % ((statistics.median(times["driver"]) / base - 1) * 100))
    print()
    print("own cost per exchange on a socket stand-in (best of 7 x 20000):")
    for kind in ("driver", "nolock"):
        added = cost[kind] - cost["python"]
        print("%-8s %7.0f ns, %7.0f ns above the plain calls (%.0f ns): %.1f%% of the median "
              "round trip" % (kind, cost[kind], added, cost["python"], added / base * 100))


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
