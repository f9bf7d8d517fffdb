// Checked one-line wrappers of the Python C API: each returns a new
// reference (or a plain C++ value) and turns a Python error into
// nb::python_error, so object-model code stays free of null checks.
#pragma once

#include "function.hpp"

#include <initializer_list>

namespace vb {

// Steal a new reference from a C API call, or throw its error.
inline nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
inline void checked(int status) {
    if (status < 0) throw nb::python_error();
}

// A constant made once per process, checked: VB_CONST(PyLong_FromLong(9)).
// The object lives until the process ends.
#define VB_CONST(expr)                                                         \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *vb_const_ = ::vb::checked(expr).release().ptr();      \
        return vb_const_;                                                      \
    }())

// ---- numbers and comparisons ----------------------------------------------
inline nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// Rich comparison with op Py_EQ, Py_LT, ...
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// str(o), repr(o)
inline nb::str str(nb::handle o) { return nb::steal<nb::str>(checked(PyObject_Str(o.ptr())).release()); }
inline nb::str repr(nb::handle o) { return nb::steal<nb::str>(checked(PyObject_Repr(o.ptr())).release()); }

// ---- containers -------------------------------------------------------------
// key in container
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// container[key], container[key] = value, del container[key]
inline nb::object getitem(nb::handle container, nb::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline void setitem(nb::handle container, nb::handle key, nb::handle value) {
    checked(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}
inline void delitem(nb::handle container, nb::handle key) {
    checked(PyObject_DelItem(container.ptr(), key.ptr()));
}

// d[key] for a dict: a borrowed value or an invalid handle when missing.
inline nb::handle dict_get(nb::handle d, nb::handle key) {
    PyObject *r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!r && PyErr_Occurred()) throw nb::python_error();
    return r;
}
inline void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    checked(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
}
inline void dict_set(nb::handle d, const char *key, nb::handle value) {
    checked(PyDict_SetItemString(d.ptr(), key, value.ptr()));
}

// len(o)
inline Py_ssize_t len(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// seq[i] for a sequence (negative i counts from the end)
inline nb::object item(nb::handle seq, Py_ssize_t i) {
    return checked(PySequence_GetItem(seq.ptr(), i));
}

// A new tuple of the given objects.
inline nb::tuple tuple_of(std::initializer_list<nb::handle> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle h : items) PyTuple_SET_ITEM(t, i++, nb::borrow(h).release().ptr());
    return nb::steal<nb::tuple>(t);
}

// list(iterable), tuple(iterable)
inline nb::list list_of(nb::handle iterable) {
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}
inline nb::tuple tuple_from(nb::handle iterable) {
    return nb::steal<nb::tuple>(checked(PySequence_Tuple(iterable.ptr())).release());
}

// Call f(item) for each item of any iterable; f may throw.
template <typename F>
void for_each(nb::handle iterable, F &&f) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        f(nb::handle(item));
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

} // namespace vb
