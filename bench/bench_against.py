"""The calls of bench_sim_paths.py timed in two builds of the package side
by side: this one (the package this Python imports, as the path given it
decides) and another one, OTHER, a folder holding ``velmora/base`` with
its compiled modules (another checkout's ``python/`` after
``tools/devbuild``, or a ``site-packages``).

Each build runs in a child process of its own (this script with
``--child``; the other one with OTHER first on its path), both pinned to
the same single CPU, the first one this process may use unless ``--cpu``
names one. The children take turns run by run: a run is one child timing
``calls`` calls of one kind while the other waits on its pipe, and each
kind's runs alternate between the two, the order swapped every run, so
that both builds meet the same load of the machine. Both children make
the same set-up (bench_sim_paths.sim_path_calls, from this checkout) and
time only what both builds have.

Per call it prints the best run of each build (ns per call) and their
ratio this / other, and the median and the range of the ratios of the
runs made in pairs.

Run: python bench/bench_against.py OTHER [calls per run] [runs] [--cpu N]
(2000 calls per run, 15 runs unless given)
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def child(cpu):
    """Pinned to ``cpu``, makes the calls of bench_sim_paths, answers on its
    first line the package's folder and the names of its calls (JSON), then
    for each line "name<TAB>n" of its input the time in ns per call of one
    run of n calls of that name; it ends when its input closes."""
    os.sched_setaffinity(0, {cpu})
    sys.path.insert(0, HERE)
    sys.path.insert(0, TESTS)
    from _common import best_per_call
    from bench_sim_paths import sim_path_calls

    import velmora.base

    with sim_path_calls() as kinds:
        best_per_call(kinds, 200, 1)  # warm up
        print(json.dumps([os.path.dirname(velmora.base.__file__), list(kinds)]), flush=True)
        for line in sys.stdin:
            name, n = line.rstrip("\n").split("\t")
            print(best_per_call({name: kinds[name]}, int(n), 1)[name], flush=True)


class Build:
    """A child process timing the calls in one build: ``folder`` its
    package's folder, ``names`` its calls."""

    def __init__(self, cpu, other=None):
        env = dict(os.environ)
        if other is not None:
            env["PYTHONPATH"] = os.path.abspath(other)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", str(cpu)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        first = self.proc.stdout.readline()
        if not first:
            self.proc.wait()
            raise SystemExit("the child of %s ended before its set-up was done"
                             % (other or "this build"))
        self.folder, self.names = json.loads(first)

    def run(self, name, n):
        """The ns per call of one run of ``n`` calls of ``name``."""
        self.proc.stdin.write("%s\t%d\n" % (name, n))
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", nargs="?")
    parser.add_argument("calls", nargs="?", type=int, default=2000)
    parser.add_argument("runs", nargs="?", type=int, default=15)
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        return child(args.child)
    if args.other is None:
        parser.error("the folder of the other build is needed")
    cpu = args.cpu if args.cpu is not None else min(os.sched_getaffinity(0))
    this = other = None
    try:
        this = Build(cpu)
        other = Build(cpu, args.other)
        if os.path.samefile(this.folder, other.folder):
            raise SystemExit("both children import the package in %s" % this.folder)
        names = [name for name in this.names if name in other.names]
        times = {name: ([], []) for name in names}
        for r in range(args.runs):
            for i, name in enumerate(names):
                pair = ((0, this), (1, other)) if (r + i) % 2 == 0 else ((1, other), (0, this))
                for k, build in pair:
                    times[name][k].append(build.run(name, args.calls))
    finally:
        for build in (this, other):
            if build is not None:
                build.close()
    print("Python %s, both builds pinned to CPU %d; %d runs of %d calls each, in turn"
          % (sys.version.split()[0], cpu, args.runs, args.calls))
    print("this:  %s" % this.folder)
    print("other: %s" % other.folder)
    for name in this.names + other.names:
        if name not in names:
            print("not in both builds, not timed: %s" % name)
    print()
    print("| call | this ns | other ns | this / other | paired runs: median | range |")
    print("|---|---|---|---|---|---|")
    for name in names:
        mine, theirs = times[name]
        ratios = [a / b for a, b in zip(mine, theirs)]
        print("| %s | %.0f | %.0f | %.3f | %.3f | %.3f to %.3f |"
              % (name, min(mine), min(theirs), min(mine) / min(theirs),
                 statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
