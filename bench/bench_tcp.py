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

Run: python bench/bench_tcp.py [exchanges] [rounds]
"""
import socket
import statistics
import sys
import threading
import time

from _common import (TCP_ECHO_LISTENER, bench_base_class, best_per_call, print_medians,
                     print_own_cost, rounds_in_turn, start_echo, stop_echo)
from velmora.base._KorvaneBase import TcpMasterDriver

HOST = "127.0.0.2"
TIMEOUT = 2.0
REQUEST = bytes([0x04]) + b"bench-request-0123456789"

ECHO_MASTER = TCP_ECHO_LISTENER + r"""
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

BenchBase = bench_base_class()


class StandIn:
    """A socket whose sendall and recv return at once (the echo's answer).
    Nothing waits on it before a request: a receive that must not wait (the
    driver's look for remains of an earlier answer, at time-out 0) finds
    nothing, as on a socket."""

    def __init__(self):
        self._timeout = 2.0

    def gettimeout(self):
        return self._timeout

    def settimeout(self, value):
        self._timeout = value

    def sendall(self, data):
        pass

    def recv(self, num):
        if self._timeout == 0:
            raise BlockingIOError
        return REQUEST

    def close(self):
        pass


def own_cost(master, n=20000, runs=7):
    """The best time per exchange of each kind on the stand-in, in ns."""
    sock = master.sock
    master.sock = StandIn()
    try:
        return best_per_call(exchanges_of(StandIn(), master, REQUEST), n, runs)
    finally:
        master.sock = sock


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


def check(name, answer):
    if answer != REQUEST:
        raise AssertionError("wrong answer %r" % answer)


def main():
    exchanges = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    per_round = exchanges // rounds
    server, port, pinned = start_echo(ECHO_MASTER, HOST)
    try:
        plain = socket.create_connection((HOST, port), TIMEOUT)
        plain.settimeout(TIMEOUT)
        master = BenchMaster(BenchBase(), HOST, port, {"tcpTimeout": TIMEOUT})
        master._connect()
        time.sleep = lambda seconds: None  # the drivers' own pauses set aside
        kinds = list(exchanges_of(plain, master, REQUEST).items())
        times = rounds_in_turn(kinds, rounds, per_round, 200, check)
        cost = own_cost(master)
        plain.close()
        master.sock.close()
    finally:
        stop_echo(server)

    base = statistics.median(times["python"])
    print("%d exchanges of %d bytes per kind, %d rounds, echo master on %s in its own process%s"
          % (len(times["python"]), len(REQUEST), rounds, HOST,
             ", each side on a CPU of its own" if pinned else ""))
    print_medians(times, base)
    print("driver adds %.1f%% to the socket round trip (median)"
          % ((statistics.median(times["driver"]) / base - 1) * 100))
    print()
    print_own_cost(cost, ("driver", "nolock"), base)


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
