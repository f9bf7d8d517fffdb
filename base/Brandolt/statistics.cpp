// Moving statistics: Stat and its kinds StatMs, StatSec and StatMerge.
//
// The figures of a statistic (count, sum, extremes, history) live in an
// accumulator object kept as the instance attribute `_acc`; the class exposes
// them as the properties `count`, `_sum`, `min`, `max` and `hist`. Integer
// and float samples (the durations and repeat counts the drivers feed) are
// summed and compared by the typed engine. Any other number (a bool, an
// integer beyond 64 bits, a Decimal, a numpy scalar ...) switches that
// statistic to figures held as Python objects and Python's own arithmetic, so
// every figure keeps the exact type and value the samples give: "%s" of an
// integer minimum stays "1", not "1.0". `clear` returns to the typed engine.
#include "statistics.hpp"

#include "engine/stat_engine.hpp"

#include <cstdint>
#include <vector>

namespace brandolt {
namespace stats {
namespace {

using engine::Num;

// ---------------------------------------------------------------------------
// Accumulator: the engine plus the object fallback.
// ---------------------------------------------------------------------------
struct StatCore {
    StatCore(std::size_t histSize, bool withHist)
        : acc(histSize, withHist), ghist(withHist ? histSize : 0) {}

    engine::StatAccumulator acc;
    // Object mode: sum, extremes and history as Python objects. `acc` keeps
    // the count and the minSet/maxSet flags in both modes.
    bool generic = false;
    nb::object gsum, gmin, gmax;
    engine::Ring<nb::object> ghist;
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
    PyObject *r = n.isInt() ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.d);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Move the figures into Python objects (done once, before the first sample
// the engine cannot hold).
void to_generic(StatCore &c) {
    if (c.generic) return;
    nb::object s = from_num(c.acc.sum), lo = from_num(c.acc.min), hi = from_num(c.acc.max);
    engine::Ring<nb::object> h(c.ghist.capacity());
    c.acc.hist.forEach([&](const Num &n) { h.push(from_num(n)); });
    c.gsum = s;
    c.gmin = lo;
    c.gmax = hi;
    c.ghist = std::move(h);
    c.acc.hist.clear();
    c.generic = true;
}

nb::object core_sum(const StatCore &c) { return c.generic ? c.gsum : from_num(c.acc.sum); }
nb::object core_min(const StatCore &c) { return c.generic ? c.gmin : from_num(c.acc.min); }
nb::object core_max(const StatCore &c) { return c.generic ? c.gmax : from_num(c.acc.max); }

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

// One step in object mode: the figures are copied first, the new sum and the
// comparisons are worked out on the copies (Python code may run there, and a
// failure leaves the statistic as it was, in the mode it was), then the
// statistic moves to object mode and everything is stored at once.
struct GenericStep {
    explicit GenericStep(StatCore &c) : c(c) {
        sum = core_sum(c);
        lo = core_min(c);
        hi = core_max(c);
        minSet = c.acc.minSet;
        maxSet = c.acc.maxSet;
    }
    // `cmin`/`cmax` may be null: no candidate.
    void offer(nb::handle addend, nb::handle cmin, nb::handle cmax) {
        newSum = vb::add(sum, addend);
        if (cmin.is_valid() && comparable(cmin) && (!minSet || vb::compare(cmin, lo, Py_LT)))
            newMin = nb::borrow(cmin);
        if (cmax.is_valid() && comparable(cmax) && (!maxSet || vb::compare(cmax, hi, Py_GT)))
            newMax = nb::borrow(cmax);
    }
    void commit(std::int64_t n) {
        std::int64_t count = add_count(c.acc.count, n);
        to_generic(c);
        c.acc.count = count;
        c.gsum = newSum;
        if (newMin.is_valid()) {
            c.gmin = newMin;
            c.acc.minSet = true;
        }
        if (newMax.is_valid()) {
            c.gmax = newMax;
            c.acc.maxSet = true;
        }
    }

    StatCore &c;
    nb::object sum, lo, hi, newSum, newMin, newMax;
    bool minSet, maxSet;
};

void core_add(StatCore &c, nb::handle v) {
    if (!c.generic) {
        Num n;
        if (to_num(v.ptr(), n) && c.acc.add(n)) return;
    }
    GenericStep step(c);
    step.offer(v, v, v);
    step.commit(1);
    if (c.acc.hasHist) c.ghist.push(nb::borrow(v));
}

// Merge the figures of a series of `n` samples (n > 0); an extreme whose
// flag is false was never set in the source and is not a candidate.
void core_merge(StatCore &c, std::int64_t n, nb::handle sum, nb::handle lo, nb::handle hi,
                bool loSet, bool hiSet) {
    if (!c.generic) {
        Num s, a, b;
        if (to_num(sum.ptr(), s) && to_num(lo.ptr(), a) && to_num(hi.ptr(), b) &&
            c.acc.merge(n, s, a, b, loSet, hiSet))
            return;
    }
    GenericStep step(c);
    step.offer(sum, loSet ? lo : nb::handle(), hiSet ? hi : nb::handle());
    step.commit(n);
}

void core_clear(StatCore &c) {
    c.acc.clear();
    c.generic = false;
    c.gsum = nb::object();
    c.gmin = nb::object();
    c.gmax = nb::object();
    c.ghist.clear();
}

nb::list core_hist_list(const StatCore &c) {
    nb::list l;
    if (c.generic)
        c.ghist.forEach([&](const nb::object &o) { l.append(o); });
    else
        c.acc.hist.forEach([&](const Num &n) { l.append(from_num(n)); });
    return l;
}

// Setting a figure directly: kept typed when the engine can hold it.
void core_set_sum(StatCore &c, nb::handle v) {
    Num n;
    if (!c.generic && to_num(v.ptr(), n)) {
        c.acc.sum = n;
        return;
    }
    to_generic(c);
    c.gsum = nb::borrow(v);
}
void core_set_extreme(StatCore &c, nb::handle v, bool isMin) {
    Num n;
    if (!c.generic && to_num(v.ptr(), n)) {
        (isMin ? c.acc.min : c.acc.max) = n;
    } else {
        to_generic(c);
        (isMin ? c.gmin : c.gmax) = nb::borrow(v);
    }
    (isMin ? c.acc.minSet : c.acc.maxSet) = true;
}

std::int64_t to_int64(nb::handle v) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw nb::python_error();
    nb::object io = nb::steal(i);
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
        n = to_int64(histSize);
        if (n < 0) vb::fail(PyExc_ValueError, "maxlen must be non-negative");
    }
    return nb::cast(new StatCore(static_cast<std::size_t>(n), withHist),
                    nb::rv_policy::take_ownership);
}

// ---------------------------------------------------------------------------
// Stat
// ---------------------------------------------------------------------------
nb::object Stat_init(vb::Args &a) {
    nb::handle self = a.self();
    vb::setattr(self, VB_STR("_acc"), new_core(a[3]));
    vb::setattr(self, VB_STR("scale"), a[1]);
    vb::setattr(self, VB_STR("format"), a[2]);
    return nb::none();
}

nb::object Stat_add(vb::Args &a) {
    CoreRef c = core_of(a.self());
    core_add(*c, a[1]);
    return nb::none();
}

nb::object Stat_clear(vb::Args &a) {
    core_clear(*core_of(a.self()));
    return nb::none();
}

// format % (value * scale)
nb::object scaled(nb::handle fmt, nb::handle value, nb::handle scale) {
    PyObject *m = PyNumber_Multiply(value.ptr(), scale.ptr());
    if (!m) throw nb::python_error();
    nb::object v = nb::steal(m);
    return vb::percent(fmt, tuple_of({v}));
}

nb::object Stat_getStat(vb::Args &a) {
    nb::handle self = a.self();
    nb::object count = vb::getattr(self, VB_STR("count"));
    if (!vb::truthy(count)) return nb::none();
    nb::object scale = vb::getattr(self, VB_STR("scale"));
    nb::object fmt = vb::getattr(self, VB_STR("format"));
    nb::object lo = vb::getattr(self, VB_STR("min"));
    nb::object hi = vb::getattr(self, VB_STR("max"));
    nb::dict d;
    d["count"] = count;
    d["min"] = scaled(fmt, lo, scale);
    d["max"] = scaled(fmt, hi, scale);
    if (vb::compare(lo, hi, Py_NE)) {
        d["mean"] = scaled(fmt, vb::getattr(self, VB_STR("mean")), scale);
        nb::object hist = vb::getattr(self, VB_STR("hist"));
        if (!hist.is_none() && vb::truthy(hist)) {
            nb::list l;
            for (nb::handle s : hist) l.append(scaled(fmt, s, scale));
            d["hist"] = l;
        }
    }
    return d;
}

nb::object Stat_repr(vb::Args &a) {
    return vb::json_dumps(vb::call_method(a.self(), VB_STR("getStat")));
}

nb::object Stat_mean(vb::Args &a) {
    CoreRef c = core_of(a.self());
    nb::object sum = core_sum(*c);
    nb::object n = nb::steal(PyLong_FromLongLong(c->acc.count));
    PyObject *r = PyNumber_TrueDivide(sum.ptr(), n.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object Stat_count(vb::Args &a) {
    return nb::steal(PyLong_FromLongLong(core_of(a.self())->acc.count));
}
nb::object Stat_set_count(vb::Args &a) {
    std::int64_t n = to_int64(a[1]);
    core_of(a.self())->acc.count = n;
    return nb::none();
}
nb::object Stat_sum(vb::Args &a) { return core_sum(*core_of(a.self())); }
nb::object Stat_set_sum(vb::Args &a) {
    core_set_sum(*core_of(a.self()), a[1]);
    return nb::none();
}
nb::object Stat_min(vb::Args &a) { return core_min(*core_of(a.self())); }
nb::object Stat_set_min(vb::Args &a) {
    core_set_extreme(*core_of(a.self()), a[1], true);
    return nb::none();
}
nb::object Stat_max(vb::Args &a) { return core_max(*core_of(a.self())); }
nb::object Stat_set_max(vb::Args &a) {
    core_set_extreme(*core_of(a.self()), a[1], false);
    return nb::none();
}

// The history as a bounded deque (a snapshot), or None without history.
nb::object Stat_hist(vb::Args &a) {
    CoreRef c = core_of(a.self());
    if (!c->acc.hasHist) return nb::none();
    nb::object deque = vb::global(VB_STR("deque"));
    nb::object maxlen = nb::steal(PyLong_FromSize_t(c->acc.hist.capacity()));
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

nb::object StatMs_init(vb::Args &a) {
    call_stat_init(a.self(), nb::int_(1000), nb::str("%.3f ms"), a[1]);
    return nb::none();
}

nb::object StatSec_init(vb::Args &a) {
    call_stat_init(a.self(), nb::int_(1), nb::str("%.3f s"), a[1]);
    return nb::none();
}

nb::object StatMerge_init(vb::Args &a) {
    nb::handle self = a.self();
    call_stat_init(self, nb::int_(1), nb::str("%s"), nb::int_(10));
    vb::setattr(self, VB_STR("_inited"), Py_False);
    nb::object it = nb::steal(PyObject_GetIter(a[1].ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (is_dict(item)) {
            for (nb::handle v : list_of(vb::call_method(item, VB_STR("values"))))
                vb::call_method(self, VB_STR("_addStat"), v);
        } else {
            vb::call_method(self, VB_STR("_addStat"), item);
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::none();
}

// Merges one statistic. The first one merged decides scale and format even
// when it holds no samples; one without samples adds nothing, so its start
// values never pose as extremes.
nb::object StatMerge_addStat(vb::Args &a) {
    nb::handle self = a.self(), stat = a[1];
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
    nb::object srcAcc = vb::getattr(stat, VB_STR("_acc"), nb::handle());
    if (srcAcc.is_valid() && is_core(srcAcc)) {
        const StatCore &src = *nb::inst_ptr<StatCore>(srcAcc);
        loSet = src.acc.minSet;
        hiSet = src.acc.maxSet;
    }
    CoreRef c = core_of(self);
    core_merge(*c, n, sum, lo, hi, loSet, hiSet);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Pickling: the figures as plain Python values, so a pickled statistic is
// restored with the same numbers of the same types.
// ---------------------------------------------------------------------------
nb::tuple core_getstate(const StatCore &c) {
    nb::object cap = nb::steal(PyLong_FromSize_t(c.acc.hist.capacity()));
    nb::object count = nb::steal(PyLong_FromLongLong(c.acc.count));
    return tuple_of({nb::bool_(c.acc.hasHist), cap, count, core_sum(c), core_min(c),
                     core_max(c), nb::bool_(c.acc.minSet), nb::bool_(c.acc.maxSet),
                     core_hist_list(c)});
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
    nb::list hist = list_of(st[8]);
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
void def_core(nb::module_ &m) {
    nb::class_<StatCore> cls(m, "_StatCore", "Sample accumulator of a moving statistic.");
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
            [](StatCore &c, nb::handle values) {
                nb::object it = nb::steal(PyObject_GetIter(values.ptr()));
                if (!it.is_valid()) throw nb::python_error();
                while (PyObject *raw = PyIter_Next(it.ptr())) {
                    nb::object v = nb::steal(raw);
                    core_add(c, v);
                }
                if (PyErr_Occurred()) throw nb::python_error();
            },
            nb::arg("values"))
        .def("clear", [](StatCore &c) { core_clear(c); })
        .def_prop_ro("count", [](const StatCore &c) { return c.acc.count; })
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
}

} // namespace

void def_moving(nb::module_ &m) {
    def_core(m);

    vb::Class stat(m, "Stat", {}, "Moving statistics");
    stat.def("__init__", "self, scale=1, strformat='%s', histSize=10", Stat_init);
    stat.def("add", "self, value", Stat_add, "Add new value for statistics");
    stat.def("getStat", "self", Stat_getStat, "Get statistics (dict)");
    stat.def("clear", "self", Stat_clear, "Clear");
    stat.property("mean", Stat_mean, nullptr, "Get mean value");
    stat.def("__repr__", "self", Stat_repr, "Returns the object data in JSON format");
    stat.property("count", Stat_count, Stat_set_count, "Number of samples added");
    stat.property("min", Stat_min, Stat_set_min, "Smallest sample added");
    stat.property("max", Stat_max, Stat_set_max, "Largest sample added");
    stat.property("_sum", Stat_sum, Stat_set_sum, "Sum of all samples added");
    stat.property("hist", Stat_hist, nullptr,
                  "The last samples, oldest first (None without history)");
    nb::object Stat = stat.finish();

    vb::Class ms(m, "StatMs", {Stat}, "Moving statistics for milliseconds");
    ms.def("__init__", "self, histSize=10", StatMs_init);
    ms.finish();

    vb::Class sec(m, "StatSec", {Stat}, "Moving statistics for seconds");
    sec.def("__init__", "self, histSize=10", StatSec_init);
    sec.finish();

    vb::Class merge(m, "StatMerge", {Stat}, "Merged statistics");
    merge.def("__init__", "self, stats", StatMerge_init);
    merge.def("_addStat", "self, stat", StatMerge_addStat, "Add statistics to merge");
    merge.finish();
}

} // namespace stats

void def_statistics(nb::module_ &m) {
    stats::def_moving(m);
    stats::def_registry(m);
    stats::def_views(m);
}

} // namespace brandolt
