// Moving statistics: Stat and its kinds StatMs, StatSec and StatMerge.
//
// The figures of a statistic (count, sum, extremes, history) live in an
// accumulator object kept as the instance attribute `_acc`; the class exposes
// them as the properties `_sum`, `min`, `max` and `hist`, and the count as
// the plain attribute `count`, kept in step with the accumulator. Integer
// and float samples (the durations and repeat counts the drivers feed) are
// summed and compared by the typed engine. Any other number (a bool, an
// integer beyond 64 bits, a Decimal, a numpy scalar ...) switches that
// statistic to figures held as Python objects and Python's own arithmetic, so
// every figure keeps the exact type and value the samples give: "%s" of an
// integer minimum stays "1", not "1.0". `clear` returns to the typed engine.
#include "statistics.hpp"

#include "engine/stat_engine.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brandolt {
namespace stats {
namespace {
namespace VB_UNIT {

using engine::Num;
using Lock = std::lock_guard<std::mutex>;

// ---------------------------------------------------------------------------
// Accumulator: the engine plus the object fallback.
//
// Samples arrive from any thread. The mutex guards the figures and is held
// only to copy them out or to store new ones, never while Python code runs:
// neither a sample's own arithmetic or comparison, nor the release of an
// object (a finaliser may run), nor the making of a container (a collection
// may start). A step in object mode therefore works on a copy, and stores
// its result only when no other change came in between (`version` tells);
// otherwise it starts over on the new figures. So the interpreter may switch
// threads in the middle of a step without losing another thread's samples.
// ---------------------------------------------------------------------------
struct StatCore {
    StatCore(std::size_t histSize, bool withHist)
        : acc(histSize, withHist), ghist(withHist ? histSize : 0) {}
    StatCore(const StatCore &o) : acc(0, false) {
        Lock l(o.mu);
        acc = o.acc;
        generic = o.generic;
        gsum = o.gsum;
        gmin = o.gmin;
        gmax = o.gmax;
        ghist = o.ghist;
    }
    // Only from an accumulator no other thread knows yet.
    StatCore(StatCore &&o) noexcept
        : acc(std::move(o.acc)), generic(o.generic), gsum(std::move(o.gsum)),
          gmin(std::move(o.gmin)), gmax(std::move(o.gmax)), ghist(std::move(o.ghist)) {}

    engine::StatAccumulator acc;
    // Object mode: sum, extremes and history as Python objects. `acc` keeps
    // the count and the minSet/maxSet flags in both modes.
    bool generic = false;
    nb::object gsum, gmin, gmax;
    engine::Ring<nb::object> ghist;
    std::uint64_t version = 0; // changes with every change of the figures
    // The int last stored in the statistic's `count` attribute (touched
    // with the GIL held only).
    nb::object shown;
    mutable std::mutex mu;

    // The cycle collector (vb/gc.hpp). It runs holding the GIL, which no
    // holder of `mu` gives up, so neither takes the lock.
    int gc_traverse(visitproc visit, void *arg) const {
        if (int r = vb::visit(gsum, visit, arg)) return r;
        if (int r = vb::visit(gmin, visit, arg)) return r;
        if (int r = vb::visit(gmax, visit, arg)) return r;
        int r = 0;
        ghist.forEach([&](const nb::object &o) {
            if (!r) r = vb::visit(o, visit, arg);
        });
        return r;
    }
    void gc_clear() {
        nb::object s = std::exchange(gsum, nb::object());
        nb::object lo = std::exchange(gmin, nb::object());
        nb::object hi = std::exchange(gmax, nb::object());
        std::vector<nb::object> h = ghist.take();
        generic = false;
        acc.clear();
        ++version;
    }
};

PyTypeObject *core_type = nullptr;

// A Python int or float as an engine number; false for anything else.
bool to_num(PyObject *v, Num &n) {
    if (PyFloat_CheckExact(v)) {
        n = Num::ofFloat(PyFloat_AS_DOUBLE(v));
        return true;
    }
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return false;
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        n = Num::ofInt(x);
        return true;
    }
    return false;
}

nb::object from_num(const Num &n) {
    return vb::checked(n.isInt() ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d));
}

// The figures of an accumulator, copied under its lock.
struct Figures {
    std::uint64_t version;
    std::int64_t count;
    bool generic, minSet, maxSet, hasHist;
    std::size_t histCap;
    Num sum, min, max;            // typed mode
    nb::object gsum, gmin, gmax;  // object mode
    std::vector<Num> hist;        // typed mode, when asked for
    std::vector<nb::object> ghist; // object mode, when asked for

    nb::object sumObj() const { return generic ? gsum : from_num(sum); }
    nb::object minObj() const { return generic ? gmin : from_num(min); }
    nb::object maxObj() const { return generic ? gmax : from_num(max); }
};

// `typedHist`, `objectHist`: copy the history too when in that mode.
Figures figures(const StatCore &c, bool typedHist, bool objectHist) {
    Figures f;
    Lock l(c.mu);
    f.version = c.version;
    f.count = c.acc.count;
    f.generic = c.generic;
    f.minSet = c.acc.minSet;
    f.maxSet = c.acc.maxSet;
    f.hasHist = c.acc.hasHist;
    f.histCap = c.acc.hist.capacity();
    if (c.generic) {
        f.gsum = c.gsum;
        f.gmin = c.gmin;
        f.gmax = c.gmax;
        if (objectHist) {
            f.ghist.reserve(c.ghist.size());
            c.ghist.forEach([&](const nb::object &o) { f.ghist.push_back(o); });
        }
    } else {
        f.sum = c.acc.sum;
        f.min = c.acc.min;
        f.max = c.acc.max;
        if (typedHist) {
            f.hist.reserve(c.acc.hist.size());
            c.acc.hist.forEach([&](const Num &n) { f.hist.push_back(n); });
        }
    }
    return f;
}

// One figure, the engine's number or the object.
nb::object read_figure(const StatCore &c, Num engine::StatAccumulator::*num,
                       nb::object StatCore::*obj) {
    Num n;
    nb::object o;
    {
        Lock l(c.mu);
        if (c.generic) o = c.*obj;
        else n = c.acc.*num;
    }
    return o.is_valid() ? o : from_num(n);
}
nb::object core_sum(const StatCore &c) {
    return read_figure(c, &engine::StatAccumulator::sum, &StatCore::gsum);
}
nb::object core_min(const StatCore &c) {
    return read_figure(c, &engine::StatAccumulator::min, &StatCore::gmin);
}
nb::object core_max(const StatCore &c) {
    return read_figure(c, &engine::StatAccumulator::max, &StatCore::gmax);
}

// The typed history of `f` as objects, in a ring of its capacity.
engine::Ring<nb::object> objects_of(const Figures &f) {
    engine::Ring<nb::object> h(f.hasHist ? f.histCap : 0);
    for (const Num &n : f.hist) h.push(from_num(n));
    return h;
}

// Moves a typed accumulator to object mode, with its figures made into
// `sum`, `lo`, `hi` and `hist` (no sample came in since they were copied).
// Under the lock; the caller's arguments receive what they replace.
void install_objects(StatCore &c, nb::object &sum, nb::object &lo, nb::object &hi,
                     engine::Ring<nb::object> &hist) {
    std::swap(c.gsum, sum);
    std::swap(c.gmin, lo);
    std::swap(c.gmax, hi);
    std::swap(c.ghist, hist);
    c.acc.hist.take();
    c.generic = true;
}

// A step starts over when another change came in while it worked on its
// copy. Python code of the step itself that changes the statistic every time
// (a sample whose __add__ adds to the same statistic) would never let it
// finish: the step gives up after this many attempts.
constexpr int kMaxAttempts = 10000;

void check_attempts(int &attempts) {
    if (++attempts > kMaxAttempts)
        vb::fail(PyExc_RuntimeError, "statistic changed during every attempt to update it");
}

// Moves the figures into Python objects (object mode lasts until clear).
void make_generic(StatCore &c) {
    for (int attempts = 0;;) {
        check_attempts(attempts);
        Figures f = figures(c, true, false);
        if (f.generic) return;
        nb::object sum = f.sumObj(), lo = f.minObj(), hi = f.maxObj();
        engine::Ring<nb::object> hist = objects_of(f);
        Lock l(c.mu);
        if (c.version != f.version) continue;
        install_objects(c, sum, lo, hi, hist);
        ++c.version;
        return;
    }
}

// Whether `v` may become an extreme: NaN never does (it compares false with
// everything, so it would stick). Asked with the operator itself, as
// `v != v`: the Bool form of the comparison takes an object as equal to
// itself without asking it, which would let every NaN through.
bool comparable(nb::handle v) {
    return !vb::truthy(vb::checked(PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE)));
}

std::int64_t add_count(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        vb::fail(PyExc_OverflowError, "sample count too large");
    return r;
}

// Adds `n` samples summing to `addend` with Python's arithmetic, offering
// `cmin`/`cmax` as extremes and `sample` to the history (each may be null:
// none). The new figures are worked out on a copy: a failure leaves the
// statistic as it was, in the mode it was; a change by another thread in the
// meantime starts the step over. The statistic is in object mode after.
void generic_step(StatCore &c, std::int64_t n, nb::handle addend, nb::handle cmin,
                  nb::handle cmax, nb::handle sample) {
    for (int attempts = 0;;) {
        check_attempts(attempts);
        Figures f = figures(c, true, false);
        nb::object sum = f.sumObj(), lo = f.minObj(), hi = f.maxObj();
        nb::object newSum = vb::add(sum, addend);
        nb::object newMin, newMax;
        if (cmin.is_valid() && comparable(cmin) && (!f.minSet || vb::compare(cmin, lo, Py_LT)))
            newMin = nb::borrow(cmin);
        if (cmax.is_valid() && comparable(cmax) && (!f.maxSet || vb::compare(cmax, hi, Py_GT)))
            newMax = nb::borrow(cmax);
        std::int64_t count = add_count(f.count, n);
        bool toHist = sample.is_valid() && f.hasHist;
        engine::Ring<nb::object> hist;
        if (!f.generic) {
            hist = objects_of(f);
            if (toHist) hist.push(nb::borrow(sample));
        }
        nb::object displaced; // released after the lock
        Lock l(c.mu);
        if (c.version != f.version) continue;
        if (c.generic) {
            if (toHist) displaced = c.ghist.push(nb::borrow(sample)); // may fail: first
        } else {
            install_objects(c, sum, lo, hi, hist);
        }
        c.acc.count = count;
        std::swap(c.gsum, newSum);
        if (newMin.is_valid()) {
            std::swap(c.gmin, newMin);
            c.acc.minSet = true;
        }
        if (newMax.is_valid()) {
            std::swap(c.gmax, newMax);
            c.acc.maxSet = true;
        }
        ++c.version;
        return;
    }
}

void core_add(StatCore &c, nb::handle v) {
    Num n;
    if (to_num(v.ptr(), n)) {
        Lock l(c.mu);
        if (!c.generic && c.acc.add(n)) {
            ++c.version;
            return;
        }
    }
    generic_step(c, 1, v, v, v, v);
}

// Adds every sample of an iterable, in order. Runs of samples the engine
// holds are stored under one lock each.
void core_extend(StatCore &c, nb::handle values) {
    constexpr std::size_t kRun = 64;
    nb::object objs[kRun];
    Num nums[kRun];
    std::size_t k = 0;
    auto flush = [&] {
        std::size_t i = 0;
        {
            Lock l(c.mu);
            if (!c.generic)
                while (i < k && c.acc.add(nums[i])) ++i;
            if (i) ++c.version;
        }
        for (; i < k; ++i) core_add(c, objs[i]); // what the engine could not hold
        for (std::size_t j = 0; j < k; ++j) objs[j] = nb::object();
        k = 0;
    };
    vb::on_error([&] {
        vb::for_each(values, [&](nb::handle v) {
            if (!to_num(v.ptr(), nums[k])) {
                flush();
                generic_step(c, 1, v, v, v, v);
                return;
            }
            objs[k++] = nb::borrow(v);
            if (k == kRun) flush();
        });
    }, [&] {
        flush(); // the samples before the failing one count, as one by one
    });
    flush();
}

// Merge the figures of a series of `n` samples (n > 0); an extreme whose
// flag is false was never set in the source and is not a candidate.
void core_merge(StatCore &c, std::int64_t n, nb::handle sum, nb::handle lo, nb::handle hi,
                bool loSet, bool hiSet) {
    Num s, a, b;
    if (to_num(sum.ptr(), s) && to_num(lo.ptr(), a) && to_num(hi.ptr(), b)) {
        Lock l(c.mu);
        if (!c.generic && c.acc.merge(n, s, a, b, loSet, hiSet)) {
            ++c.version;
            return;
        }
    }
    generic_step(c, n, sum, loSet ? lo : nb::handle(), hiSet ? hi : nb::handle(), nb::handle());
}

void core_clear(StatCore &c) {
    nb::object s, lo, hi;
    std::vector<nb::object> h;
    Lock l(c.mu);
    c.acc.clear();
    c.generic = false;
    s = std::exchange(c.gsum, nb::object());
    lo = std::exchange(c.gmin, nb::object());
    hi = std::exchange(c.gmax, nb::object());
    h = c.ghist.take();
    ++c.version;
}

nb::list core_hist_list(const StatCore &c) {
    Figures f = figures(c, true, true);
    std::size_t n = f.generic ? f.ghist.size() : f.hist.size();
    nb::list l = nb::steal<nb::list>(vb::checked(PyList_New(Py_ssize_t(n))).release());
    for (std::size_t i = 0; i < n; ++i) {
        nb::object o = f.generic ? f.ghist[i] : from_num(f.hist[i]);
        PyList_SET_ITEM(l.ptr(), Py_ssize_t(i), o.release().ptr());
    }
    return l;
}

// Setting a figure directly: kept typed when the engine can hold it.
// `num`/`obj`: the figure in either mode; `flag`: its "set" flag, if any.
void core_set(StatCore &c, nb::handle v, Num engine::StatAccumulator::*num,
              nb::object StatCore::*obj, bool engine::StatAccumulator::*flag) {
    Num n;
    bool typed = to_num(v.ptr(), n);
    for (int attempts = 0;;) {
        check_attempts(attempts);
        nb::object old; // released after the lock
        {
            Lock l(c.mu);
            if (typed || c.generic) {
                if (c.generic) old = std::exchange(c.*obj, nb::borrow(v));
                else c.acc.*num = n;
                if (flag) c.acc.*flag = true;
                ++c.version;
                return;
            }
        }
        make_generic(c);
    }
}
void core_set_sum(StatCore &c, nb::handle v) {
    core_set(c, v, &engine::StatAccumulator::sum, &StatCore::gsum, nullptr);
}
void core_set_extreme(StatCore &c, nb::handle v, bool isMin) {
    if (isMin)
        core_set(c, v, &engine::StatAccumulator::min, &StatCore::gmin,
                 &engine::StatAccumulator::minSet);
    else
        core_set(c, v, &engine::StatAccumulator::max, &StatCore::gmax,
                 &engine::StatAccumulator::maxSet);
}

std::int64_t to_int64(nb::handle v) {
    nb::object io = vb::checked(PyNumber_Index(v.ptr()));
    long long x = PyLong_AsLongLong(io.ptr());
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    return x;
}

// The accumulator of a statistic, held alive for the call.
struct CoreRef {
    nb::object holder;
    StatCore *p;
    StatCore *operator->() const { return p; }
    StatCore &operator*() const { return *p; }
};
bool is_core(nb::handle o) { return Py_TYPE(o.ptr()) == core_type && nb::inst_ready(o); }
CoreRef core_of(nb::handle self) {
    nb::object h = vb::getattr(self, VB_STR("_acc"));
    if (!is_core(h)) vb::fail(PyExc_TypeError, "statistic has no sample accumulator");
    return CoreRef{h, nb::inst_ptr<StatCore>(h)};
}

// A new accumulator for Stat(histSize=...): none of history when histSize is
// false, otherwise a bounded one (a negative or non-integer size fails as a
// bounded deque does).
nb::object new_core(nb::handle histSize) {
    bool withHist = vb::truthy(histSize);
    std::int64_t n = 0;
    if (withHist) {
        common::require_integer(histSize, "histSize");
        n = to_int64(histSize);
        if (n < 0) vb::fail(PyExc_ValueError, "histSize %R is negative", histSize.ptr());
    }
    return nb::cast(new StatCore(static_cast<std::size_t>(n), withHist),
                    nb::rv_policy::take_ownership);
}

// ---------------------------------------------------------------------------
// Pickling: the figures as plain Python values, so a pickled statistic is
// restored with the same numbers of the same types.
// ---------------------------------------------------------------------------
nb::tuple core_getstate(const StatCore &c) {
    Figures f = figures(c, true, true);
    nb::object cap = vb::checked(PyLong_FromSize_t(f.histCap));
    nb::object count = vb::checked(PyLong_FromLongLong(f.count));
    nb::list hist;
    if (f.generic)
        for (const nb::object &o : f.ghist) hist.append(o);
    else
        for (const Num &n : f.hist) hist.append(from_num(n));
    return vb::tuple_of({nb::bool_(f.hasHist), cap, count, f.sumObj(), f.minObj(), f.maxObj(),
                         nb::bool_(f.minSet), nb::bool_(f.maxSet), hist});
}

// `c` is raw storage (pickle's __setstate__): the state is built and checked
// in a local accumulator first and moved in last, so a refused state leaves
// nothing behind that would never be destroyed.
void core_setstate(StatCore &c, nb::tuple st) {
    if (st.size() != 9) vb::fail(PyExc_ValueError, "invalid statistic state");
    bool withHist = vb::truthy(st[0]);
    std::int64_t cap = to_int64(st[1]);
    if (cap < 0) vb::fail(PyExc_ValueError, "invalid statistic state");
    StatCore t(static_cast<std::size_t>(cap), withHist);
    t.acc.count = to_int64(st[2]);
    t.acc.minSet = vb::truthy(st[6]);
    t.acc.maxSet = vb::truthy(st[7]);
    nb::list hist = vb::list_of(st[8]);
    Num sum, lo, hi;
    bool typed = to_num(st[3].ptr(), sum) && to_num(st[4].ptr(), lo) && to_num(st[5].ptr(), hi);
    std::vector<Num> nums;
    for (nb::handle v : hist) {
        Num n;
        if (!typed || !to_num(v.ptr(), n)) {
            typed = false;
            break;
        }
        nums.push_back(n);
    }
    if (typed) {
        t.acc.sum = sum;
        t.acc.min = lo;
        t.acc.max = hi;
        if (withHist)
            for (const Num &n : nums) t.acc.hist.push(n);
    } else {
        t.generic = true;
        t.gsum = nb::borrow(st[3]);
        t.gmin = nb::borrow(st[4]);
        t.gmax = nb::borrow(st[5]);
        if (withHist)
            for (nb::handle v : hist) t.ghist.push(nb::borrow(v));
    }
    new (&c) StatCore(std::move(t));
}

// ---------------------------------------------------------------------------
// The accumulator as a private class, for measuring the engine without the
// Stat object around it.
// ---------------------------------------------------------------------------
nb::object core_class() {
    nb::class_<StatCore> cls(vb::this_module(), "_StatCore",
                             "Sample accumulator of a moving statistic.",
                             nb::type_slots(vb::gc_slots<StatCore>()));
    cls.def(
           "__init__",
           [](StatCore *self, nb::handle histSize) {
               bool withHist = vb::truthy(histSize);
               std::int64_t n = withHist ? to_int64(histSize) : 0;
               if (n < 0) vb::fail(PyExc_ValueError, "maxlen must be non-negative");
               new (self) StatCore(static_cast<std::size_t>(n), withHist);
           },
           nb::arg("histSize") = 10)
        .def("add", [](StatCore &c, nb::handle v) { core_add(c, v); }, nb::arg("value"))
        .def(
            "extend",
            [](StatCore &c, nb::handle values) { core_extend(c, values); },
            nb::arg("values"))
        .def("clear", [](StatCore &c) { core_clear(c); })
        .def_prop_ro("count",
                     [](const StatCore &c) {
                         Lock l(c.mu);
                         return c.acc.count;
                     })
        .def_prop_ro("sum", [](const StatCore &c) { return core_sum(c); })
        .def_prop_ro("min", [](const StatCore &c) { return core_min(c); })
        .def_prop_ro("max", [](const StatCore &c) { return core_max(c); })
        .def_prop_ro("hist", [](const StatCore &c) { return core_hist_list(c); })
        .def("__getstate__", core_getstate)
        .def("__setstate__", core_setstate)
        .def("__copy__", [](const StatCore &c) { return new StatCore(c); })
        .def("__deepcopy__", [](const StatCore &c, nb::handle) { return new StatCore(c); },
             nb::arg("memo"));
    core_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return cls;
}

VB_GLOBAL(_StatCore, core_class());

// ---------------------------------------------------------------------------
// Stat
// ---------------------------------------------------------------------------
VB_CLASS(Stat, "Stat", "", R"(Moving statistics)");

// `count` is a plain attribute of the statistic, read at the speed of one:
// the accumulator's count is copied into it after every change, and a count
// assigned by the owner is taken into the accumulator before the next one.
// The accumulator keeps the int object it last stored there (`shown`), so
// an unchanged attribute is recognised by identity.

// The count the attribute shows when it is not the one last stored: the
// owner's assignment, to be taken into the accumulator (nothing for
// anything but an int).
std::optional<std::int64_t> assigned_count(nb::handle self, const StatCore &c) {
    nb::object shown = vb::getattr_opt(self, VB_STR("count"));
    if (!shown.is_valid() || shown.is(c.shown) || !PyLong_Check(shown.ptr()))
        return std::nullopt;
    return to_int64(shown);
}

void take_count(StatCore &c, std::optional<std::int64_t> n) {
    if (!n) return;
    Lock l(c.mu);
    if (c.acc.count != *n) {
        c.acc.count = *n;
        ++c.version;
    }
}

// Stores the count `n` read from the accumulator in the attribute. A change
// that Python arithmetic let another thread make meanwhile is stored after
// it: the last writer leaves the newest count. (An add of the engine's own
// numbers runs no Python code between its store and this one, so no other
// thread can come between: `recheck` false.)
void publish_count(nb::handle self, StatCore &c, std::int64_t n, bool recheck = true) {
    for (;;) {
        nb::object value = vb::checked(PyLong_FromLongLong(n));
        vb::setattr(self, VB_STR("count"), value);
        c.shown = std::move(value);
        if (!recheck) return;
        Lock l(c.mu);
        if (c.acc.count == n) return;
        n = c.acc.count;
    }
}

void publish_count(nb::handle self, StatCore &c) {
    std::int64_t n;
    {
        Lock l(c.mu);
        n = c.acc.count;
    }
    publish_count(self, c, n);
}

using HistSize = args::HistorySize<"histSize">;

VB_METHOD(Stat, __init__, "self, scale=1, strformat='%s', histSize=10",
          (self, (vb::AsGiven<"a number every displayed sample, extreme and mean is multiplied by">) scale,
           (common::Text<"strformat">) strformat, (HistSize) histSize),
          nullptr) {
    vb::setattr(self, VB_STR("_acc"), new_core(histSize));
    vb::setattr(self, VB_STR("count"), nb::int_(0));
    vb::setattr(self, VB_STR("scale"), scale);
    vb::setattr(self, VB_STR("format"), strformat);
    return nb::none();
}

VB_METHOD(Stat, add, "self, value", (self, (common::Number<"value">) value),
          R"(Add new value for statistics)") {
    CoreRef c = core_of(self);
    std::optional<std::int64_t> assigned = assigned_count(self, *c);
    Num n;
    if (to_num(value.ptr(), n)) {
        // The engine's sample: the owner's count, the sample and the new
        // count under one lock.
        std::int64_t count = 0;
        bool added = false;
        {
            Lock l(c->mu);
            if (!c->generic) {
                if (assigned && c->acc.count != *assigned) c->acc.count = *assigned;
                added = c->acc.add(n);
                if (added) {
                    ++c->version;
                    count = c->acc.count;
                }
            }
        }
        if (added) {
            publish_count(self, *c, count, false);
            return nb::none();
        }
    }
    take_count(*c, assigned);
    core_add(*c, value);
    publish_count(self, *c);
    return nb::none();
}

// format % (value * scale)
nb::object scaled(nb::handle fmt, nb::handle value, nb::handle scale) {
    nb::object v = vb::checked(PyNumber_Multiply(value.ptr(), scale.ptr()));
    return vb::percent(fmt, vb::tuple_of({v}));
}

VB_METHOD(Stat, getStat, "self", (self), R"(Get statistics (dict))") {
    nb::object count = vb::getattr(self, VB_STR("count"));
    if (!vb::truthy(count)) return nb::none();
    nb::object scale = vb::getattr(self, VB_STR("scale"));
    nb::object fmt = vb::getattr(self, VB_STR("format"));
    nb::object lo = vb::getattr(self, VB_STR("min"));
    nb::object hi = vb::getattr(self, VB_STR("max"));
    nb::dict d;
    vb::dict_set(d, "count", count);
    vb::dict_set(d, "min", scaled(fmt, lo, scale));
    vb::dict_set(d, "max", scaled(fmt, hi, scale));
    if (vb::compare(lo, hi, Py_NE)) {
        vb::dict_set(d, "mean", scaled(fmt, vb::getattr(self, VB_STR("mean")), scale));
        nb::object hist = vb::getattr(self, VB_STR("hist"));
        if (!hist.is_none() && vb::truthy(hist)) {
            nb::list l;
            for (nb::handle s : hist) l.append(scaled(fmt, s, scale));
            vb::dict_set(d, "hist", l);
        }
    }
    return d;
}

VB_METHOD(Stat, clear, "self", (self), R"(Clear)") {
    CoreRef c = core_of(self);
    core_clear(*c);
    publish_count(self, *c);
    return nb::none();
}

VB_GETTER(Stat, mean, R"(Get mean value)") {
    CoreRef c = core_of(self);
    Num s;
    nb::object sum;
    {
        Lock l(c->mu);
        if (c->generic) sum = c->gsum;
        else s = c->acc.sum;
    }
    nb::object n = vb::getattr(self, VB_STR("count"));
    if (!sum.is_valid()) {
        // Both exact in a double (below 2**53): the quotient rounded once,
        // as Python's true division of the two numbers rounds it.
        constexpr double kExact = 9007199254740992.0;
        if (PyLong_CheckExact(n.ptr())) {
            int overflow = 0;
            long long count = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
            const double num = s.kind == Num::Kind::Int ? static_cast<double>(s.i) : s.d;
            if (!overflow && count != 0 && std::fabs(static_cast<double>(count)) < kExact &&
                (s.kind == Num::Kind::Float || std::fabs(num) < kExact))
                return vb::checked(PyFloat_FromDouble(num / static_cast<double>(count)));
        }
        sum = from_num(s);
    }
    return vb::checked(PyNumber_TrueDivide(sum.ptr(), n.ptr()));
}

VB_METHOD(Stat, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return vb::json_dumps(vb::call_method(self, VB_STR("getStat")));
}

VB_GETTER(Stat, min, R"(Smallest sample added)") { return core_min(*core_of(self)); }
VB_SETTER(Stat, min) {
    // A sample or an extreme that is no number is refused before the
    // statistic changes, instead of a sum that fails halfway or a report
    // that fails later.
    common::require_number(value, "min");
    core_set_extreme(*core_of(self), value, true);
}

VB_GETTER(Stat, max, R"(Largest sample added)") { return core_max(*core_of(self)); }
VB_SETTER(Stat, max) {
    common::require_number(value, "max");
    core_set_extreme(*core_of(self), value, false);
}

VB_GETTER(Stat, _sum, R"(Sum of all samples added)") { return core_sum(*core_of(self)); }
VB_SETTER(Stat, _sum) { core_set_sum(*core_of(self), value); }

// The history as a bounded deque (a snapshot), or None without history.
VB_GETTER(Stat, hist, R"(The last samples, oldest first (None without history))") {
    CoreRef c = core_of(self);
    if (!c->acc.hasHist) return nb::none();
    nb::object deque = vb::global(VB_STR("deque"));
    nb::object maxlen = vb::checked(PyLong_FromSize_t(c->acc.hist.capacity()));
    return vb::call(deque, core_hist_list(*c), maxlen);
}

// ---------------------------------------------------------------------------
// Kinds
// ---------------------------------------------------------------------------
nb::object call_stat_init(nb::handle self, nb::handle scale, nb::handle fmt,
                          nb::handle histSize) {
    nb::object init = vb::getattr(vb::global(VB_STR("Stat")), VB_STR("__init__"));
    return vb::call(init, self, scale, fmt, histSize);
}

VB_CLASS(StatMs, "StatMs", "Stat", R"(Moving statistics for milliseconds)");

VB_METHOD(StatMs, __init__, "self, histSize=10", (self, (HistSize) histSize), nullptr) {
    call_stat_init(self, VB_CONST(PyLong_FromLong(1000)), VB_CONST(PyUnicode_FromString("%.3f ms")),
                   histSize);
    return nb::none();
}

VB_CLASS(StatSec, "StatSec", "Stat", R"(Moving statistics for seconds)");

VB_METHOD(StatSec, __init__, "self, histSize=10", (self, (HistSize) histSize), nullptr) {
    call_stat_init(self, VB_CONST(PyLong_FromLong(1)), VB_CONST(PyUnicode_FromString("%.3f s")),
                   histSize);
    return nb::none();
}

VB_CLASS(StatMerge, "StatMerge", "Stat", R"(Merged statistics)");

VB_METHOD(StatMerge, __init__, "self, stats",
          (self, (vb::AsGiven<"an iterable of statistics or dictionaries of them, merged in its order">) stats),
          nullptr) {
    require_iterable(stats, "stats", "a list of statistics");
    call_stat_init(self, VB_CONST(PyLong_FromLong(1)), VB_CONST(PyUnicode_FromString("%s")),
                   VB_CONST(PyLong_FromLong(10)));
    vb::setattr(self, VB_STR("_inited"), Py_False);
    vb::for_each(stats, [&](nb::handle item) {
        if (PyDict_Check(item.ptr())) {
            for (nb::handle v : vb::list_of(vb::call_method(item, VB_STR("values"))))
                vb::call_method(self, VB_STR("_addStat"), v);
        } else {
            vb::call_method(self, VB_STR("_addStat"), item);
        }
    });
    return nb::none();
}

// Merges one statistic. The first one merged decides scale and format even
// when it holds no samples; one without samples adds nothing, so its start
// values never pose as extremes.
VB_METHOD(StatMerge, _addStat, "self, stat",
          (self, (vb::AsGiven<"a statistic, read for its scale, format and figures">) stat),
          R"(Add statistics to merge)") {
    if (!vb::truthy(vb::getattr(self, VB_STR("_inited")))) {
        vb::setattr(self, VB_STR("scale"), vb::getattr(stat, VB_STR("scale")));
        vb::setattr(self, VB_STR("format"), vb::getattr(stat, VB_STR("format")));
        vb::setattr(self, VB_STR("_inited"), Py_True);
    }
    nb::object count = vb::getattr(stat, VB_STR("count"));
    nb::object sum = vb::getattr(stat, VB_STR("_sum"));
    nb::object lo = vb::getattr(stat, VB_STR("min"));
    nb::object hi = vb::getattr(stat, VB_STR("max"));
    std::int64_t n = to_int64(count);
    if (n == 0) return nb::none();
    // A Stat knows whether its extremes were ever set (samples that were all
    // NaN leave them at their start values); anything else that offers the
    // fields is taken at its word.
    bool loSet = true, hiSet = true;
    nb::object srcAcc = vb::getattr_opt(stat, VB_STR("_acc"));
    if (srcAcc.is_valid() && is_core(srcAcc)) {
        const StatCore &src = *nb::inst_ptr<StatCore>(srcAcc);
        Lock l(src.mu);
        loSet = src.acc.minSet;
        hiSet = src.acc.maxSet;
    }
    CoreRef c = core_of(self);
    take_count(*c, assigned_count(self, *c));
    core_merge(*c, n, sum, lo, hi, loSet, hiSet);
    publish_count(self, *c);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
} // namespace stats
} // namespace brandolt
