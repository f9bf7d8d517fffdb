"""The calls of bench_sim_paths.py and bench_call_costs.py timed in two
builds of the package side by side: this one (the package this Python
imports, as the path given it decides) and another one, OTHER, a folder
holding ``velmora/base`` with its compiled modules (another checkout's
``python/`` after ``tools/devbuild``, or a ``site-packages``).

Each build runs in a child process of its own (this script with
``--child``; the other one with OTHER first on its path), both pinned to
the same single CPU, the first one this process may use unless ``--cpu``
names one. Both children make the same sets of calls (SETS: those of
bench_sim_paths.sim_path_calls and bench_call_costs.CALL_SETS, from this
checkout), one set at a time (the simulator takes one base driver at a
time), and time only what both builds have; ``--only`` keeps the calls
whose name holds one of the texts given. They take turns run by run: a
run is one child timing calls of one kind (as many as take about half a
millisecond, unless ``calls`` is given: a short run is seldom interrupted
by another process) while the other waits on its pipe, and each kind's
runs alternate between the two, the order swapped every run, so that both
builds meet the same load of the machine. A pair of children makes
``runs`` runs of each kind in each build, set after set; then the next
pair starts (``--pairs``, 5 unless given): from one process to the next,
a call's time moves by more than from run to run (the layout of its
memory differs), so the figures come from several.

Per call it prints the best run of each build (ns per call) and their
ratio this / other, the median and the quartiles of the ratios of all the
runs made in pairs (the figure to read on a loaded machine: a run that
another process interrupts spoils its pair, not the median), and the
lowest and highest median of one pair of processes.

Run: python bench/bench_against.py OTHER [calls per run] [runs] [--pairs N] [--cpu N]
         [--only TEXT ...]
(runs of about 0.5 ms, 101 runs per pair of processes unless given)
"""
import argparse
import contextlib
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")
RUN_NS = 500000  # the length of a run unless the calls per run are given


def call_sets():
    """The sets of calls timed, in order: (name, context giving its calls
    by name)."""
    from bench_call_costs import CALL_SETS
    from bench_sim_paths import sim_path_calls

    return [("paths", sim_path_calls)] + CALL_SETS


def child(cpu, only):
    """Pinned to ``cpu``, makes each set of calls in turn, answers on its
    first line the package's folder and, by set, the ns per call of each of
    its calls (those ``only`` keeps) after a warm-up (JSON), then for each
    line "name<TAB>n" of its input the time in ns per call of one run of n
    calls of that name, with the set of that name open (the one open before
    is left first); it ends when its input closes."""
    os.sched_setaffinity(0, {cpu})
    sys.path.insert(0, HERE)
    sys.path.insert(0, TESTS)
    from _common import best_per_call

    import velmora.base

    sets = call_sets()
    warm, set_of = {}, {}
    for set_name, calls in sets:
        with calls() as kinds:
            kept = {name: kinds[name] for name in kinds if kept_name(name, only)}
            warm[set_name] = best_per_call(kept, 200, 3)
            set_of.update((name, calls) for name in kept)
    print(json.dumps([os.path.dirname(velmora.base.__file__), warm]), flush=True)
    with contextlib.ExitStack() as open_set:
        calls, kinds = None, None
        for line in sys.stdin:
            name, n = line.rstrip("\n").split("\t")
            if set_of[name] is not calls:
                open_set.close()
                calls = set_of[name]
                kinds = open_set.enter_context(calls())
            print(best_per_call({name: kinds[name]}, int(n), 1)[name], flush=True)


def kept_name(name, only):
    """Whether the call ``name`` is timed: ``only`` is empty, or one of its
    texts is in the name."""
    return not only or any(text in name for text in only)


class Build:
    """A child process timing the calls in one build: ``folder`` its
    package's folder, ``names`` its calls, ``warm`` their ns per call after
    the warm-up, ``sets`` the same by set of calls."""

    def __init__(self, cpu, only, other=None):
        env = dict(os.environ)
        if other is not None:
            env["PYTHONPATH"] = os.path.abspath(other)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--child", str(cpu), "--only", *only],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.label = other or "this build"
        self.folder, self.sets = json.loads(self._answer("its set-up was done"))
        self.warm = {name: t for warm in self.sets.values() for name, t in warm.items()}
        self.names = list(self.warm)

    def run(self, name, n):
        """The ns per call of one run of ``n`` calls of ``name``."""
        self.proc.stdin.write("%s\t%d\n" % (name, n))
        self.proc.stdin.flush()
        return float(self._answer("it timed %s" % name))

    def _answer(self, what):
        """The child's next line; its end (its error is on the standard
        error) ends the bench."""
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise SystemExit("the child of %s ended before %s" % (self.label, what))
        return line

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def time_pair(cpu, other, runs, calls, fixed, only):
    """One pair of children (this build, the build in ``other``) on ``cpu``,
    ``runs`` runs of each call in each, in turn, set after set: (this,
    other, calls per run by name, {name: (this build's ns per run, the
    other's)}). Unless ``calls`` gives them, the calls per run are
    ``fixed``, or as many as take RUN_NS in this build's warm-up."""
    this = that = None
    try:
        this = Build(cpu, only)
        that = Build(cpu, only, other)
        if not os.path.samefile(that.folder, os.path.join(other, "velmora", "base")):
            raise SystemExit("the package imported with %s first on the path was %s"
                             % (other, that.folder))
        if os.path.samefile(this.folder, that.folder):
            raise SystemExit("both children import the package in %s" % this.folder)
        names = [name for name in this.names if name in that.names]
        if calls is None:
            calls = {name: fixed or max(10, round(RUN_NS / this.warm[name])) for name in names}
        times = {name: ([], []) for name in names}
        for warm in this.sets.values():
            in_set = [name for name in warm if name in times]
            for r in range(runs):
                for i, name in enumerate(in_set):
                    pair = ((0, this), (1, that)) if (r + i) % 2 == 0 else ((1, that), (0, this))
                    for k, build in pair:
                        times[name][k].append(build.run(name, calls[name]))
    finally:
        for build in (this, that):
            if build is not None:
                build.close()
    return this, that, calls, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("other", nargs="?")
    parser.add_argument("calls", nargs="?", type=int)
    parser.add_argument("runs", nargs="?", type=int, default=101)
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--cpu", type=int)
    parser.add_argument("--only", nargs="*", default=[], metavar="TEXT")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        return child(args.child, args.only)
    if args.other is None:
        parser.error("the folder of the other build is needed")
    if not os.path.isdir(os.path.join(args.other, "velmora", "base")):
        parser.error("%s holds no velmora/base" % args.other)
    if args.runs < 2 or args.pairs < 1:
        parser.error("the quartiles need at least 2 runs of at least 1 pair")
    cpu = args.cpu if args.cpu is not None else min(os.sched_getaffinity(0))
    calls = None
    ratios, medians, best = {}, {}, {}
    for _ in range(args.pairs):
        this, other, calls, times = time_pair(cpu, args.other, args.runs, calls, args.calls,
                                              args.only)
        for name, (mine, theirs) in times.items():
            pairs = [a / b for a, b in zip(mine, theirs)]
            ratios.setdefault(name, []).extend(pairs)
            medians.setdefault(name, []).append(statistics.median(pairs))
            low = best.setdefault(name, [float("inf"), float("inf")])
            low[:] = min(low[0], min(mine)), min(low[1], min(theirs))
    print("Python %s, both builds pinned to CPU %d; %d pairs of processes, each making %d runs of "
          "each call in each build, in turn" % (sys.version.split()[0], cpu, args.pairs, args.runs))
    print("this:  %s" % this.folder)
    print("other: %s" % other.folder)
    for name in this.names + other.names:
        if name not in calls:
            print("not in both builds, not timed: %s" % name)
    print()
    print("| call | calls per run | this ns | other ns | this / other | paired runs: median "
          "| quartiles | medians of the process pairs |")
    print("|---|---|---|---|---|---|---|---|")
    for name in calls:
        mine, theirs = best[name]
        low, median, high = statistics.quantiles(ratios[name], n=4)
        print("| %s | %d | %.0f | %.0f | %.3f | %.3f | %.3f to %.3f | %.3f to %.3f |"
              % (name, calls[name], mine, theirs, mine / theirs, median, low, high,
                 min(medians[name]), max(medians[name])))


if __name__ == "__main__":
    main()
