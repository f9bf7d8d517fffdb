"""ioFly frames through the frame engine against the same work written in
plain Python, measured in one run, in ns per frame:

  isdu     _Korvane._ioFlyFrames(requests, []): each ISDU request (index,
           subindex, a value of 0 to 32 octets) built into its command-4
           frame and its reply checked (command answered, echo, status,
           data); one call for the whole list
  event    _Korvane._ioFlyFrames([], events): short and full event frames
           decoded
  static   IoFlyMasterDriver._genIsduCmd and _processIsduRet per frame, as
           the links call them, against the same twin

The twins (bench/_common.py: py_iofly_isdu, py_iofly_event) do the same work
with the same checks; both must agree on the data before anything is timed.
Times are the best of the rounds.

Exchange: one command and its reply with a loopback echo master in a
process of its own (an ioFly master answering every command with 16 data
octets), through the ioFly-IP link (IoFlyIpBaseDriver._writeCmdEx: frame
built, sent, the reply sorted and checked; without and with a statistics
record, and without the lock) against the same datagram sent and received
on a plain socket; the kinds take turns, medians compared. Beside it the
link's own cost on a socket stand-in that answers at once.

Run: python bench/bench_iofly_frames.py [frames] [rounds] [exchanges]
"""
import random
import sys
import time

from _common import (UDP_ECHO_HEAD, StandIn, best_per_call, py_iofly_event, py_iofly_isdu,
                     udp_exchange_part)
from velmora.base import _Korvane as K

M = K.IoFlyMasterDriver


def requests(rng, n):
    out = []
    for _ in range(n):
        index, sub = rng.randrange(0x10000), rng.randrange(256)
        value = bytes(rng.randrange(256) for _ in range(rng.randrange(33)))
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(33)))
        reply = bytes((4, 0, 0, index & 0xFF, index >> 8, sub, 0, len(data))) + data
        out.append((index, sub, value, reply))
    return out


def events(rng, n):
    out = []
    for k in range(n):
        if k % 2:
            code = rng.randrange(1, 0x10000).to_bytes(2, "little")
            out.append(bytes((5, 0, 0, 0, 2)) + code)
        else:
            payload = bytes((rng.randrange(4), rng.randrange(4), rng.randrange(4),
                             rng.randrange(256), rng.randrange(256), rng.randrange(2)))
            out.append(bytes((7, 0, 0, 0, 6)) + payload)
    return out


def best(fn, rounds):
    t_best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter_ns()
        fn()
        t_best = min(t_best, time.perf_counter_ns() - t)
    return t_best


# ---------------------------------------------------------------------------
# The exchange.
# ---------------------------------------------------------------------------
HOST = "127.0.0.2"
TIMEOUT = 2.0
COMMAND = 33
REQUEST = bytes([COMMAND, 2])
REPLY = bytes([COMMAND, 24, 0, 0, 0, 0, 0, 16]) + bytes(range(16))

ECHO_MASTER = UDP_ECHO_HEAD + r"""
data = bytes(range(16))
while True:
    request, sender = s.recvfrom(2048)
    s.sendto(bytes([request[0], 8 + len(data), 0, 0, 0, 0, 0, len(data)]) + data, sender)
"""


def exchanges_of(plain, target, base, stat):
    def python():
        plain.sendto(REQUEST, target)
        return plain.recvfrom(1024)[0]

    return {"python": python,
            "driver": lambda: base._writeCmdEx(HOST, COMMAND, None),
            "stat": lambda: base._writeCmdEx(HOST, COMMAND, stat),
            "nolock": lambda: base._writeCmdEx(HOST, COMMAND, stat, noLock=True)}


def check(name, answer):
    if answer != REPLY:
        raise AssertionError("%s: wrong answer %r" % (name, answer))


def own_cost(base, kinds):
    sock, base._udp = base._udp, StandIn(REPLY, (HOST, 5010), TIMEOUT)
    plain = StandIn(REPLY, (HOST, 5010), TIMEOUT)
    stand_in = dict(kinds)
    stand_in["python"] = lambda: plain.sendto(REQUEST, (HOST, 5010)) or plain.recvfrom(1024)[0]
    try:
        return best_per_call(stand_in)
    finally:
        base._udp = sock


def part_exchange(exchanges, rounds):
    # a free local port: the protocol's own may be taken on this machine
    bind = K.IoFlyIpBaseDriver.initUdp
    K.IoFlyIpBaseDriver.initUdp = lambda self, bindPort: bind(self, 0)
    udp_exchange_part(K.IoFlyIpBaseDriver, ECHO_MASTER, HOST, TIMEOUT, exchanges_of, rounds,
                      exchanges // rounds, check, own_cost)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    exchanges = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rng = random.Random(67)
    reqs, evs = requests(rng, n), events(rng, n)

    octets = sum(len(py_iofly_isdu(*r)[1]) for r in reqs)
    assert K._ioFlyFrames(reqs, evs) == (n, octets, n)
    for index, sub, value, reply in reqs[:100]:
        frame, data = py_iofly_isdu(index, sub, value, reply)
        assert M._genIsduCmd(index, sub, value) == frame
        assert M._processIsduRet(reply, index, sub, None) == data

    def py_isdu():
        for r in reqs:
            py_iofly_isdu(*r)

    def py_event():
        for e in evs:
            py_iofly_event(e)

    def static():
        gen, check = M._genIsduCmd, M._processIsduRet
        for index, sub, value, reply in reqs:
            gen(index, sub, value)
            check(reply, index, sub, None)

    rows = [
        ("isdu", best(lambda: K._ioFlyFrames(reqs, ()), rounds), best(py_isdu, rounds)),
        ("event", best(lambda: K._ioFlyFrames((), evs), rounds), best(py_event, rounds)),
        ("static", best(static, rounds), best(py_isdu, rounds)),
    ]
    print("%-8s %12s %12s %8s" % ("kind", "C++ ns", "Python ns", "ratio"))
    for name, cpp, py in rows:
        print("%-8s %12.1f %12.1f %8.3f" % (name, cpp / n, py / n, cpp / py))
    part_exchange(exchanges, rounds)


if __name__ == "__main__":
    main()
