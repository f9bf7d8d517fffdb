"""Times the ISDU read of index 16 (the vendor name) of a simulated device, in
one run, two ways:

  whole stack  Sim.read(16) of a connected device driver: its checks (the
               connection, the master plugged in, the device plugged in, the
               port's IO-Link state through the master driver and its core),
               then the device core's read
  core alone   SimCore.read(16) of the same device core

and prints the time per read of each, the time the layers above the core add
(whole stack minus core) and its ratio to the core's own time. The two are
timed in turn, round by round, so that a busy machine slows both alike; the
figures are the medians over the rounds (the ratio is the median of the
rounds' ratios).

The front end's object of the device is the test suite's FakeSimIodd, which
journals every call (its journal is emptied between rounds), and a "quick
front" that answers the same from a cache and journals nothing, so that what
is left is the drivers' own work.

Run: PYTHONPATH=tests python bench/bench_sim_read.py [reads per round] [rounds]
"""
import statistics
import sys
import time

from _common import base_driver
from fakes.base_driver import DRIVERS
from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd, QuickSimIodd as QuickIodd
from velmora.base import _Pellune as P


def timed(read, reads):
    start = time.perf_counter()
    for _ in range(reads):
        read(16)
    return (time.perf_counter() - start) / reads


def main():
    reads = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 31
    with base_driver(DRIVERS, lambda: P.SimBaseDriver(None, {"masterEventMode": "STD"})) as base:
        master = base.getMaster("sim")
        master.connect(check=True)
        rows = []
        for port, (label, make) in enumerate([("fake", FakeSimIodd), ("quick front", QuickIodd)]):
            device = make_sim(master, port, make())
            device.connect()
            assert device.read(16) == device.core.read(16) == b"Velmora"
            stack, core = device.read, device.core.read
            timed(stack, max(1, reads // 10))  # warm up
            timed(core, max(1, reads // 10))
            times = [[], []]
            for _ in range(rounds):
                for t, read in zip(times, (stack, core)):
                    device.iodd.calls.clear()
                    t.append(timed(read, reads))
            ratios = [(a - b) / b for a, b in zip(*times)]
            rows.append((label, *(statistics.median(t) for t in times),
                         statistics.median(ratios)))
            device.disconnect()
        print("ISDU read of index 16, median of %d rounds of %d reads" % (rounds, reads))
        print("%-12s %12s %12s %12s %16s" % ("front end", "whole stack", "core alone",
                                             "layers above", "above / core"))
        for label, stack, core, ratio in rows:
            print("%-12s %9.2f us %9.2f us %9.2f us %15.2fx"
                  % (label, stack * 1e6, core * 1e6, (stack - core) * 1e6, ratio))


if __name__ == "__main__":
    main()
