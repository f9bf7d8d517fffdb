// Internal declarations shared by the statistics files: the moving statistics
// (statistics.cpp), the registry (statistics_registry.cpp) and its views
// (statistics_views.cpp).
#pragma once

#include "brandolt.hpp"

#include <initializer_list>

namespace brandolt::stats {

void def_moving(nb::module_ &m);   // _StatCore, Stat, StatMs, StatSec, StatMerge
void def_registry(nb::module_ &m); // BaseStatistics, Statistics
void def_views(nb::module_ &m);    // MasterStatistics, DevStatistics, ConnStatistics

// --- small helpers over the Python C API, shared by the three files --------

// A new tuple of the given objects.
inline nb::tuple tuple_of(std::initializer_list<nb::handle> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle h : items) PyTuple_SET_ITEM(t, i++, nb::borrow(h).release().ptr());
    return nb::steal<nb::tuple>(t);
}

// A new list made from any iterable.
inline nb::list list_of(nb::handle iterable) {
    PyObject *r = PySequence_List(iterable.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}
inline bool is_dict(nb::handle o) { return PyDict_Check(o.ptr()); }
inline bool is_nonempty_str(nb::handle o) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) > 0;
}

// Whether `o` is one of the items of `seq`, by identity.
inline bool is_one_of(nb::handle seq, nb::handle o) {
    for (nb::handle s : seq)
        if (s.is(o)) return true;
    return false;
}

// A one-item list of a non-empty string; anything else unchanged.
inline nb::object listify_str(nb::handle o) {
    if (is_nonempty_str(o)) {
        nb::list l;
        l.append(o);
        return l;
    }
    return nb::borrow(o);
}

// `prefix` followed by the string form of `o`.
inline nb::object text_with(const char *prefix, nb::handle o) {
    PyObject *r = PyUnicode_Concat(nb::str(prefix).ptr(), vb::str(o).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// obj.<name> for a statistic name given as C text.
inline nb::object attr(nb::handle o, const char *name) { return nb::getattr(o, name); }

// Statistics.<name>(args...), looked up on the class at each call.
template <typename... A>
nb::object registry_static(PyObject *name, A &&...args) {
    nb::object fn = vb::getattr(vb::global(VB_STR("Statistics")), name);
    return vb::call(fn, std::forward<A>(args)...);
}

// Names of the ten statistics filed by master selection, in the order in
// which the registry lists them.
inline constexpr const char *kDriverStatNames[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
    "receiveRepeats",       "sendRepeats",           "receiveDuration",
    "sendReceiveDuration"};
// The five master-level ones among them.
inline constexpr const char *kMasterLevelNames[] = {"discoveryAllDuration",
                                                    "discoveryAddrDuration",
                                                    "discoveryAllRepeats",
                                                    "discoveryAddrRepeats",
                                                    "masterConnectDuration"};
// The five per-port ones among them.
inline constexpr const char *kPortStatNames[] = {"drvConnectDuration", "receiveRepeats",
                                                 "sendRepeats", "receiveDuration",
                                                 "sendReceiveDuration"};

} // namespace brandolt::stats
