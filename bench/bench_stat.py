"""Adds one million duration samples to a millisecond statistic in four ways
and prints the times and their ratios against pure Python, measured in one run:

  python      the same accumulation written in plain Python (count, sum,
              extremes, bounded deque history)
  StatMs.add  the statistic's Python face, one call per sample
  engine.add  the sample accumulator alone (private class _StatCore), one call
              per sample
  engine.ext  the sample accumulator fed the whole list in one call

Run: python bench/bench_stat.py [samples]
"""
import sys
import time
from collections import deque

import _common  # noqa: F401 (first: one thread for the numerical library)
from velmora.base import Brandolt as B


class PyStat:
    def __init__(self, scale=1, strformat="%s", histSize=10):
        self.count = 0
        self.min = 1000000.0
        self.max = -1000000.0
        self._sum = 0
        self.scale = scale
        self.format = strformat
        self.hist = deque(maxlen=histSize) if histSize else None

    def add(self, value):
        s = self._sum + value
        first = self.count == 0
        self.count += 1
        self._sum = s
        if first or value < self.min:
            self.min = value
        if first or value > self.max:
            self.max = value
        if self.hist is not None:
            self.hist.append(value)


class PyStatMs(PyStat):
    def __init__(self, histSize=10):
        super().__init__(1000, "%.3f ms", histSize)


def run_loop(stat, samples):
    add = stat.add
    t = time.perf_counter()
    for v in samples:
        add(v)
    return time.perf_counter() - t, stat


def run_extend(core, samples):
    t = time.perf_counter()
    core.extend(samples)
    return time.perf_counter() - t, core


def best(fn, make, samples, rounds=3):
    results = [fn(make(), samples) for _ in range(rounds)]
    return min(results, key=lambda r: r[0])


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    samples = [((i * 7919) % 1000 + 1) * 1e-5 for i in range(n)]

    cases = [
        ("python", run_loop, PyStatMs),
        ("StatMs.add", run_loop, B.StatMs),
        ("engine.add", run_loop, B._StatCore),
        ("engine.ext", run_extend, B._StatCore),
    ]
    results = {name: best(fn, make, samples) for name, fn, make in cases}

    # all four must agree on the figures
    ref = results["python"][1]
    for name, (_, s) in results.items():
        total = s._sum if hasattr(s, "_sum") else s.sum
        assert (s.count, s.min, s.max, total, list(s.hist)) == (
            ref.count, ref.min, ref.max, ref._sum, list(ref.hist)), name

    base = results["python"][0]
    print(f"{n} samples, best of 3 rounds")
    print(f"{'way':<12}{'total s':>10}{'ns/sample':>12}{'x python':>10}")
    for name, (dt, _) in results.items():
        print(f"{name:<12}{dt:>10.3f}{dt / n * 1e9:>12.1f}{base / dt:>10.2f}")


if __name__ == "__main__":
    main()
