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

Run: PYTHONPATH=python python bench/bench_iofly_frames.py [frames] [rounds]
"""
import random
import sys
import time

from _common import py_iofly_event, py_iofly_isdu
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


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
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


if __name__ == "__main__":
    main()
