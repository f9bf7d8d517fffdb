"""Moving statistics: Stat, StatMs, StatSec and StatMerge."""
import copy
import gc
import json
import os
import pickle
import subprocess
import sys
import threading
import weakref
from collections import deque
from decimal import Decimal
from fractions import Fraction

import pytest

from fakes.child import WHOLE_LIMIT
from velmora.base import Brandolt as B


class ReferenceStat:
    """The accumulation written out in plain Python: every sample counts, the
    first sample is both extremes, NaN never becomes one, and a sample that
    cannot be summed or compared changes nothing."""

    def __init__(self, histSize=10):
        self.count, self.min, self.max, self._sum = 0, 1000000.0, -1000000.0, 0
        self.hist = deque(maxlen=histSize) if histSize else None

    def add(self, v):
        s = self._sum + v
        ok = not (v != v)
        takeMin = ok and (self.count == 0 or v < self.min)
        takeMax = ok and (self.count == 0 or v > self.max)
        self.count += 1
        self._sum = s
        if takeMin:
            self.min = v
        if takeMax:
            self.max = v
        if self.hist is not None:
            self.hist.append(v)


class FloatSample(float):
    """A float that is not exactly a float (as numpy's float64 is)."""


def figures(s):
    return (s.count, s._sum, s.min, s.max, None if s.hist is None else list(s.hist))


def same(a, b):
    """Equal values of the same type (NaN equal to NaN)."""
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if type(a) is not type(b):
        return False
    if a != a:  # NaN, of whatever number type
        return b != b
    return a == b


def filled(factory, samples):
    s = factory()
    for v in samples:
        s.add(v)
    return s


# --- figures: kept exactly as Python numbers give them ----------------------

@pytest.mark.parametrize("samples", [
    [1, 2, 3],
    [0.1, 0.2, 0.3],
    [1, 2.5, 0],
    # integer beyond the exact range of a double against a double
    [2**53 + 1, float(2**53)],
    [float(2**53), 2**53 + 1],
    [-(2**53) - 1, -float(2**53)],
    # integer sums beyond 64 bits continue exactly
    [2**62, 2**62, 2**62],
    [-(2**63), -1],
    [2**70, 1],
    # NaN counts and sums but never becomes an extreme
    [float("nan"), 5, 7],
    [3, float("nan"), 1],
    [float("inf"), 1, -float("inf")],
    # ... also when it is not a plain float, and as the very first sample
    [Decimal("NaN"), Decimal("1"), Decimal("3")],
    [FloatSample("nan"), 5, 2],
    [2**70, FloatSample("nan"), 1],
    # numbers other than int and float keep their type and arithmetic
    [True, False, 2],
    [Decimal("1.5"), Decimal("2.5")],
    [Fraction(1, 3), 1, 0.5],
    [1, Decimal("2.5")],
    # extremes beyond the start values of min and max
    [2000000, 3000000],
    [-2000000, -3000000],
], ids=repr)
def test_figures_follow_python_arithmetic(samples):
    s, ref = B.Stat(), ReferenceStat()
    for v in samples:
        s.add(v)
        ref.add(v)
    assert same(figures(s), figures(ref))
    if s.min != s.max:
        assert same(s.mean, ref._sum / ref.count)


def test_fresh_and_cleared_figures():
    s = B.Stat()
    assert same(figures(s), (0, 0, 1000000.0, -1000000.0, []))
    s.add(Decimal("1"))  # object figures
    s.clear()
    # cleared: the sum is a float zero; the history keeps its size
    assert same(figures(s), (0, 0.0, 1000000.0, -1000000.0, []))
    assert s.hist.maxlen == 10
    s.add(4)
    s.add(6)
    assert same(figures(s), (2, 10.0, 4, 6, [4, 6]))


# --- reports -----------------------------------------------------------------

@pytest.mark.parametrize("factory, samples, expected", [
    (B.Stat, [1, 2, 3],
     {"count": 3, "min": "1", "max": "3", "mean": "2.0", "hist": ["1", "2", "3"]}),
    (B.Stat, [3, 3, 3], {"count": 3, "min": "3", "max": "3"}),
    (B.Stat, [1, 2.5], {"count": 2, "min": "1", "max": "2.5", "mean": "1.75",
                        "hist": ["1", "2.5"]}),
    (B.StatMs, [0.25], {"count": 1, "min": "250.000 ms", "max": "250.000 ms"}),
    (B.StatMs, [0.0123], {"count": 1, "min": "12.300 ms", "max": "12.300 ms"}),
    (B.StatSec, [0.5, 1.5], {"count": 2, "min": "0.500 s", "max": "1.500 s",
                             "mean": "1.000 s", "hist": ["0.500 s", "1.500 s"]}),
    (lambda: B.Stat(histSize=0), [1, 2], {"count": 2, "min": "1", "max": "2", "mean": "1.5"}),
    (lambda: B.Stat(2, "%d"), [1, 4], {"count": 2, "min": "2", "max": "8", "mean": "5",
                                       "hist": ["2", "8"]}),
    (B.Stat, range(12), {"count": 12, "min": "0", "max": "11", "mean": "5.5",
                         "hist": [str(i) for i in range(2, 12)]}),
    # a first sample beyond the start values still becomes the extremes
    (B.Stat, [2000000], {"count": 1, "min": "2000000", "max": "2000000"}),
    (B.Stat, [-2000000, -3000000], {"count": 2, "min": "-3000000", "max": "-2000000",
                                    "mean": "-2500000.0",
                                    "hist": ["-2000000", "-3000000"]}),
], ids=["ints", "equal", "mixed", "ms-one", "ms-12.3", "sec", "no-hist", "scale-format",
        "window", "above-start", "below-start"])
def test_report(factory, samples, expected):
    s = filled(factory, samples)
    report = s.getStat()
    assert report == expected
    assert list(report) == list(expected)
    assert json.loads(repr(s)) == expected


@pytest.mark.parametrize("factory", [B.Stat, B.StatMs, B.StatSec, lambda: B.StatMerge([])])
def test_empty_statistic(factory):
    s = factory()
    assert s.getStat() is None
    assert repr(s) == "null"
    with pytest.raises(ZeroDivisionError):
        s.mean


def test_json_text_is_indented_and_keeps_non_ascii():
    s = filled(lambda: B.Stat(1, "%s µs"), [1, 2])
    text = repr(s)
    assert '"min": "1 µs"' in text
    assert text.splitlines()[1] == '    "count": 2,'
    assert text.splitlines()[6] == '        "1 µs",'


def test_bad_format_fails_in_report():
    s = filled(lambda: B.Stat(1, "%s and %s"), [1])
    with pytest.raises(TypeError):
        s.getStat()
    with pytest.raises(TypeError):
        repr(s)


# --- failed samples change nothing ------------------------------------------

@pytest.mark.parametrize("start", [[1, 2.5], [Decimal("1"), Decimal("3")]], ids=["typed", "object"])
@pytest.mark.parametrize("bad", [None, "text", [1], 1j], ids=repr)
def test_failed_add_changes_nothing(start, bad):
    s = filled(B.Stat, start)
    before = figures(s)
    with pytest.raises(TypeError):
        s.add(bad)
    assert same(figures(s), before)
    s.add(2)
    assert s.count == 3


# --- history and clear -------------------------------------------------------

def test_without_history():
    s = B.Stat(histSize=0)
    assert s.hist is None
    s.add(1)
    s.add(2)
    s.clear()
    assert s.hist is None and s.getStat() is None


def test_history_size_must_be_a_count():
    with pytest.raises(ValueError):
        B.Stat(histSize=-1)
    with pytest.raises(TypeError):
        B.Stat(histSize=2.5)


def test_clear_starts_a_new_series_with_the_same_display():
    s = filled(lambda: B.StatMs(histSize=3), [0.001, 0.002, 0.003, 0.004])
    s.clear()
    assert s.getStat() is None
    s.add(0.005)
    s.add(0.007)
    assert s.getStat() == {"count": 2, "min": "5.000 ms", "max": "7.000 ms",
                           "mean": "6.000 ms", "hist": ["5.000 ms", "7.000 ms"]}
    assert (s.scale, s.format, s.hist.maxlen) == (1000, "%.3f ms", 3)


def test_history_is_a_snapshot():
    s = filled(B.Stat, [1, 2])
    s.hist.append(99)
    assert list(s.hist) == [1, 2]


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda s: pickle.loads(pickle.dumps(s))],
                         ids=["deepcopy", "pickle"])
@pytest.mark.parametrize("factory, samples", [
    (lambda: B.StatMs(histSize=2), [0.1, 0.3, 0.2]),
    (B.Stat, [1, Decimal("2.5"), 2**70]),
    (B.Stat, []),
], ids=["typed", "object", "empty"])
def test_duplicates_are_equal_and_independent(duplicate, factory, samples):
    s = filled(factory, samples)
    c = duplicate(s)
    assert type(c) is type(s)
    assert same(figures(c), figures(s)) and c.getStat() == s.getStat()
    assert c.hist.maxlen == s.hist.maxlen
    before = figures(s)
    c.add(5)
    c.add(-5)
    assert same(figures(s), before)
    assert (c.count, c.min, c.max) == (len(samples) + 2, -5, max([5, *samples]))


def test_figures_can_be_set():
    s = filled(B.Stat, [5, 7])
    s.count, s._sum, s.min, s.max = 1, 4, 4, 4
    assert s.getStat() == {"count": 1, "min": "4", "max": "4"}
    s.min = Decimal("0.5")
    s.add(1)
    assert same((s.count, s._sum, s.min, s.max), (2, 5, Decimal("0.5"), 4))


@pytest.mark.parametrize("cls", [B.Stat, B.StatMs, B.StatSec])
def test_count_is_a_plain_attribute_in_step_with_the_samples(cls):
    s = cls()
    assert vars(s)["count"] == 0 and "count" not in vars(cls)
    s.add(1)
    s.add(2)
    assert vars(s)["count"] == 2 and s.mean == 1.5
    s.count = 4  # counts on from what the owner set
    s.add(3)
    assert s.count == 5 and s.mean == 6 / 5
    s.clear()
    assert vars(s)["count"] == 0


# --- merges ------------------------------------------------------------------

def ms(*samples):
    return filled(B.StatMs, samples)


def plain(*samples):
    return filled(B.Stat, samples)


@pytest.mark.parametrize("sources, expected, display", [
    (lambda: [{0: ms(0.1, 0.3)}, ms(0.2)],
     {"count": 3, "min": "100.000 ms", "max": "300.000 ms", "mean": "200.000 ms"},
     (1000, "%.3f ms")),
    (lambda: [], None, (1, "%s")),
    # the first source decides the display, even without samples
    (lambda: [plain(1), ms(0.5)], {"count": 2, "min": "0.5", "max": "1", "mean": "0.75"},
     (1, "%s")),
    (lambda: [ms(), plain(5)], {"count": 1, "min": "5000.000 ms", "max": "5000.000 ms"},
     (1000, "%.3f ms")),
    # sources beyond the start values of the extremes; empty ones are skipped
    (lambda: [B.Stat(), plain(2000000), plain(3000000)],
     {"count": 2, "min": "2000000", "max": "3000000", "mean": "2500000.0"}, (1, "%s")),
    (lambda: [{}, {1: B.Stat(), 2: plain(-5000000)}],
     {"count": 1, "min": "-5000000", "max": "-5000000"}, (1, "%s")),
    # a source whose samples were all NaN has no extremes to give
    (lambda: [plain(float("nan")), plain(2000000)],
     {"count": 2, "min": "2000000", "max": "2000000"}, (1, "%s")),
    (lambda: [plain(2000000), plain(Decimal("NaN")), plain(3000000)],
     {"count": 3, "min": "2000000", "max": "3000000", "mean": "NaN"}, (1, "%s")),
    (lambda: [plain(-2000000), plain(float("nan"))],
     {"count": 2, "min": "-2000000", "max": "-2000000"}, (1, "%s")),
    (lambda: [plain(Decimal("1.5")), plain(2)],
     {"count": 2, "min": "1.5", "max": "2", "mean": "1.75"}, (1, "%s")),
], ids=["dict-and-stat", "empty", "plain-first", "empty-first", "beyond-start",
        "dict-empty-sources", "nan-first", "nan-between", "nan-last", "objects"])
def test_merge(sources, expected, display):
    srcs = sources()
    m = B.StatMerge(srcs)
    assert m.getStat() == expected
    assert (m.scale, m.format) == display
    assert m._inited is bool(srcs)
    assert len(m.hist) == 0


def test_merge_keeps_integer_sums_and_skips_empty_sources():
    cleared = plain(1)
    cleared.clear()  # its sum is the float 0.0
    m = B.StatMerge([plain(1, 2), cleared, plain(4)])
    assert same((m.count, m._sum, m.min, m.max), (3, 7, 1, 4))


def test_merge_rejects_what_is_not_a_statistic():
    with pytest.raises(AttributeError):
        B.StatMerge([plain(1), object()])
    with pytest.raises(AttributeError):
        B.StatMerge([{0: {1: plain(1)}}])  # only one level of dictionaries


def test_merged_statistic_takes_samples():
    m = B.StatMerge([ms(0.1)])
    m.add(0.3)
    assert m.getStat() == {"count": 2, "min": "100.000 ms", "max": "300.000 ms",
                           "mean": "200.000 ms", "hist": ["300.000 ms"]}


# --- class shape -------------------------------------------------------------

def test_classes_and_parameters():
    assert B.Stat.__bases__ == (object,)
    for cls in (B.StatMs, B.StatSec, B.StatMerge):
        assert cls.__bases__ == (B.Stat,)
    assert [B.Stat.__doc__, B.StatMs.__doc__, B.StatSec.__doc__, B.StatMerge.__doc__] == [
        "Moving statistics", "Moving statistics for milliseconds",
        "Moving statistics for seconds", "Merged statistics"]
    s = B.Stat(scale=2, strformat="%d", histSize=1)
    assert (s.scale, s.format, s.hist.maxlen) == (2, "%d", 1)
    assert B.StatSec(histSize=0).hist is None
    assert B.StatMerge(stats=[]).count == 0


def test_refused_state_keeps_no_reference():
    class Refused:
        def __bool__(self):
            raise ValueError("refused")

    d = Decimal("1.5")
    before = sys.getrefcount(d)
    core = B._StatCore.__new__(B._StatCore)
    with pytest.raises(ValueError, match="refused"):
        core.__setstate__((True, 10, 1, d, d, d, Refused(), True, [d]))
    assert sys.getrefcount(d) == before


# --- threads -------------------------------------------------------------------

class PySample(float):
    """A float whose arithmetic and comparisons are Python code, so the
    interpreter may switch threads in the middle of an add."""

    def __add__(self, other):
        return float.__add__(self, other)

    __radd__ = __add__

    def __lt__(self, other):
        return float.__lt__(self, other)

    def __gt__(self, other):
        return float.__gt__(self, other)


@pytest.mark.parametrize("kinds", [
    [PySample],
    [PySample, int],       # threads on the typed engine compete with Python arithmetic
    [PySample, Fraction],
], ids=["python", "python+int", "python+fraction"])
def test_threads_lose_no_sample(busy_switching, kinds):
    threads, per_thread = 8, 1500
    s = B.Stat(histSize=4)
    errors = []

    def work(k):
        kind = kinds[k % len(kinds)]
        try:
            for i in range(per_thread):
                s.add(kind(k * per_thread + i))
        except Exception as e:
            errors.append(e)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
        assert not w.is_alive()
    assert errors == []
    total = threads * per_thread
    assert s.count == total
    assert s._sum == sum(range(total))
    assert (s.min, s.max) == (0, total - 1)
    assert len(s.hist) == 4


def test_sample_that_adds_to_its_own_statistic_fails_instead_of_hanging():
    s = B.Stat()

    class Meddling(float):
        def __radd__(self, other):
            s.add(1)  # changes the statistic while its update is worked out
            return float.__radd__(self, other)

    with pytest.raises(RuntimeError, match="changed during every attempt"):
        s.add(Meddling(0.5))
    assert s._sum == s.count  # only the meddler's own samples went in


# --- the cycle collector -------------------------------------------------------

class Owned(float):
    """A sample that refers back to what holds it."""


def into_sum(s, v):
    s._sum = v


def into_min(s, v):
    s.min = v


@pytest.mark.parametrize("factory, put", [
    (B.Stat, B.Stat.add),                        # sum, extremes and history
    (lambda: B.Stat(histSize=0), B.Stat.add),    # sum and extremes
    (B.Stat, into_sum),
    (B.Stat, into_min),
    (B._StatCore, B._StatCore.add),
], ids=["add", "add-no-history", "set-sum", "set-min", "accumulator"])
def test_statistic_in_a_cycle_is_freed(factory, put):
    s = factory()
    v = Owned(5)
    v.owner = s
    put(s, v)
    gone = weakref.ref(v)
    del s, v
    gc.collect()
    assert gone() is None


def test_statistic_in_a_cycle_at_exit_is_no_leak():
    script = (
        "from velmora.base import Brandolt as B\n"
        "class Owned(int): pass\n"
        "s = B.Stat(); n = Owned(5); n.owner = s; s.add(n)\n"
        "c = B._StatCore(); m = Owned(6); m.owner = c; c.add(m)\n"
        "m.more = B.StatMerge([s])\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=WHOLE_LIMIT)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""


def test_statistics_held_by_a_class_at_exit_print_nothing():
    # A statistic that lives until the interpreter ends (the global
    # statistics object in a class attribute) is no error.
    import subprocess
    import sys
    code = ("from velmora.base import Brandolt, _KorvaneBase as K\n"
            "s = Brandolt.StatMs(); s.add(1.0)\n"
            "K.IoddBaseDriver.globalStat = Brandolt.Statistics([])\n"
            "K.IoddBaseDriver.keep = s\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=WHOLE_LIMIT)
    assert done.returncode == 0 and done.stderr == ""
