"""Binding-library benchmark: one small class bound three ways, against the
same class written in pure Python, measured in one run.

The class has `describe(self, x)`, which calls the overridable hook
`self.hook(x)` and returns "%s: %s" % (hook result, x); the hook is
overridden by a Python subclass. For context also an empty method and a
method summing 1000 ints from a list.

    python bench/bench_binding.py [--build-dir DIR] [--repeat N] [--rounds N]

Builds bench/binding (CMake + Ninja) into DIR (default: a temporary folder),
checks that the toolkit's `%` formatting agrees with Python's, then prints
the build time and size of each module and a table of ns per call with the
ratio C++ / pure Python per binding library (markdown).
"""

import argparse
import importlib
import importlib.metadata
import os
import subprocess
import sys
import tempfile
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "binding")


def cmake_dir(package, flag):
    out = subprocess.run([sys.executable, "-m", package, flag], check=True,
                         capture_output=True, text=True)
    return out.stdout.strip()


def build(build_dir):
    """Configure and build; returns {target: seconds} (sequential builds)."""
    subprocess.run(
        ["cmake", "-S", SOURCE, "-B", build_dir, "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release",
         f"-DPython_EXECUTABLE={sys.executable}",
         f"-Dnanobind_DIR={cmake_dir('nanobind', '--cmake_dir')}",
         f"-Dpybind11_DIR={cmake_dir('pybind11', '--cmakedir')}"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", "clean"],
                   check=True, stdout=subprocess.DEVNULL)
    times = {}
    # The nanobind core library first, so each module's own time excludes it.
    for target in ("nanobind-static", "bench_vb", "bench_nb", "bench_pb"):
        t0 = time.perf_counter()
        subprocess.run(["cmake", "--build", build_dir, "--target", target],
                       check=True, stdout=subprocess.DEVNULL)
        times[target] = time.perf_counter() - t0
    return times


class PyThing:
    """The pure-Python twin."""

    def hook(self, x):
        return x

    def describe(self, x):
        return "%s: %s" % (self.hook(x), x)

    def empty(self):
        pass

    def sum(self, values):
        total = 0
        for v in values:
            total += v
        return total


def subclass(base):
    """A Python subclass overriding the hook, the same for every variant."""

    class Sub(base):
        def hook(self, x):
            return "item"

    return Sub()


# (key, method, label, statement); the ratio of a row is taken against the
# pure-Python row of the same key, or of `describe` where it has none.
OPS = [
    ("empty", "empty", "empty method call", "o.empty()"),
    ("describe", "describe", "`describe(42)`: `self.hook(x)`, `\"%s: %s\" %` format",
     "o.describe(42)"),
    ("describe_str", "describe", "same, `describe(\"word\")`", "o.describe('word')"),
    ("describe_tuple", "describe_tuple",
     "same as `describe(42)`, toolkit, `vb::percent(fmt, nb::make_tuple(h, x))`",
     "o.describe_tuple(42)"),
    ("describe_idiom", "describe_idiom", "same as `describe(42)`, library idiom "
     "`self.attr(\"hook\")(x)`", "o.describe_idiom(42)"),
    ("sum", "sum", "sum 1000 ints from a list", "o.sum(values)"),
]


class Text(str):
    def __str__(self):
        return "text!"


class Number(int):
    def __str__(self):
        return "number!"


class Broken:
    def __str__(self):
        raise KeyError("no text")


# Formats and arguments on which the toolkit's `%` must agree with Python's.
PERCENT_CASES = [
    ("%s: %s", ("item", 42)), ("%s%s", ("", "")), ("100%% %s", (1.5,)),
    ("%s %%", (None,)), ("%%%s%%", ("x",)), ("\xe9 %s", ("a",)), ("%s", ("\xe9",)),
    ("\u20ac %s %s", ("a", "\U0001f600")), ("%s \U0001f600", ("\u20ac",)),
    ("%s|%s", (Text("raw"), Text("x"))), ("%s", (Broken(),)), ("%s %s", ("a", Broken())),
    ("%s %s", ("a",)), ("%s", ("a", "b")), ("%d", (1,)), ("%(a)s", ({"a": 1},)),
    ("abc %", ("a",)), ("%s", "plain"), ("%(a)s", {"a": 1}), ("abc", ()),
    ("%s" * 9, tuple(range(9))), ("%s" * 8, tuple(range(8))), ("%s", ((1, 2),)),
    (Text("%s"), ("a",)), ("%%", ("a",)), ("%%s", ("a",)), ("%s%%%s", ("a", "b")),
    ("x\0%s", ("\0",)), ("\ud800%s", ("\U0001f600",)), ("%s", (b"x",)),
    ("%s %s %s", ("\xe9", "\u20ac", 3)), ("%S", ("a",)), ("%5s", ("a",)),
    ("%s %s %s %s", (0, -1, 2**63 - 1, -2**63)), ("%s|%s", (2**63, -2**63 - 1)),
    ("%s", (10**40,)), ("%s %s", (True, Number(5))), ("\u20ac%s", (-42,)),
    ("\U0001f600%s%s", (7, "\xe9")), ("%s", (-0,)),
]


def check_percent(vb):
    """The toolkit's `%` gives what Python's gives: text (and its storage
    width) or the same error."""
    def outcome(f, *a):
        try:
            return f(*a)
        except Exception as e:
            return (type(e), str(e))

    for fmt, args in PERCENT_CASES:
        want = outcome(lambda: fmt % args)
        got = [outcome(vb.percent, fmt, args)]
        if type(args) is tuple and args:
            got.append(outcome(vb.percent_items, fmt, *args))
        for g in got:
            same = g == want and type(g) is type(want)
            if same and isinstance(want, str):
                same = sys.getsizeof(g) == sys.getsizeof(want)
            if not same:
                raise SystemExit(f"toolkit %: {fmt!r} % {args!r} gave {g!r}, "
                                 f"Python gives {want!r}")


def timer(obj, stmt):
    """A timeit.Timer for `stmt` with `o` the object and `values` a list of
    1000 ints, both local names; and a loop count for about 50 ms."""
    t = timeit.Timer(stmt, setup="o = obj; values = vals",
                     globals={"obj": obj, "vals": list(range(1000))})
    number, elapsed = t.autorange()
    return t, max(1, int(number * 0.05 / elapsed))


def measure(cells, repeat, rounds):
    """Best ns per call of each (key, variant) -> (timer, number) cell.
    The cells are measured in turn, `rounds` times over, so that a burst of
    load on the machine does not hit one variant only."""
    best = {}
    for _ in range(rounds):
        for k, (t, number) in cells.items():
            ns = min(t.repeat(repeat=repeat, number=number)) / number * 1e9
            best[k] = min(best.get(k, ns), ns)
    return best


def fmt_ns(ns):
    return f"{ns / 1000:.1f} us" if ns >= 10000 else f"{ns:.0f} ns"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", help="build folder (default: temporary)")
    ap.add_argument("--repeat", type=int, default=5, help="timed runs per round")
    ap.add_argument("--rounds", type=int, default=3, help="rounds over all cells")
    args = ap.parse_args()

    tmp = None
    build_dir = args.build_dir
    if not build_dir:
        tmp = tempfile.TemporaryDirectory(prefix="bench_binding_")
        build_dir = tmp.name
    times = build(build_dir)
    sys.path.insert(0, build_dir)
    vb = importlib.import_module("bench_vb")
    nb = importlib.import_module("bench_nb")
    pb = importlib.import_module("bench_pb")

    check_percent(vb)
    variants = [
        ("pure Python", PyThing),
        ("toolkit", vb.Thing),
        ("nanobind `class_`", nb.Thing),
        ("nanobind `type()` + `cpp_function`", nb.ThingT),
        ("pybind11 `class_`", pb.Thing),
    ]
    objs = {name: subclass(cls) for name, cls in variants}
    for name, o in objs.items():  # same results everywhere
        if (o.describe(42), o.sum(list(range(1000)))) != ("item: 42", 499500):
            raise SystemExit(f"{name}: wrong result")

    print(f"Python {sys.version.split()[0]}, "
          f"nanobind {importlib.metadata.version('nanobind')}, "
          f"pybind11 {importlib.metadata.version('pybind11')}")
    print()
    print("Build (Release, Ninja, one target after the other, wall time; size of the module):")
    print()
    print("| target | build | size |")
    print("|---|---|---|")
    print(f"| nanobind core library (built once, shared) | {times['nanobind-static']:.1f} s | - |")
    for t, label, mod in (("bench_vb", "toolkit module", vb), ("bench_nb", "nanobind module", nb),
                          ("bench_pb", "pybind11 module", pb)):
        size = os.path.getsize(mod.__file__) / 1024
        print(f"| {label} | {times[t]:.1f} s | {size:.0f} KiB |")
    print()

    cells = {(key, name): timer(o, stmt)
             for key, method, _, stmt in OPS
             for name, o in objs.items() if hasattr(o, method)}
    results = measure(cells, args.repeat, args.rounds)

    names = [n for n, _ in variants]
    print(f"Time per call, best of {args.repeat} x {args.rounds} runs of about 50 ms; "
          "in brackets C++ / pure Python:")
    print()
    print("| operation | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for key, _, label, _ in OPS:
        base = results.get((key, "pure Python")) or results["describe", "pure Python"]
        row = []
        for n in names:
            ns = results.get((key, n))
            if ns is None:
                row.append("-")
            elif n == "pure Python":
                row.append(fmt_ns(ns))
            else:
                row.append(f"{fmt_ns(ns)} ({ns / base:.2f})")
        print(f"| {label} | " + " | ".join(row) + " |")
    if tmp:
        tmp.cleanup()


if __name__ == "__main__":
    main()
