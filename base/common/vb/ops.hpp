// Checked one-line wrappers of the Python C API: each returns a new
// reference (or a plain C++ value) and turns a Python error into
// nb::python_error, so object-model code stays free of null checks.
#pragma once

#include "function.hpp"

namespace vb {

// Steal a new reference from a C API call, or throw its error.
inline nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}

// a + b
inline nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// Rich comparison with op Py_EQ, Py_LT, ...
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// key in container
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// container[key], container[key] = value
inline nb::object getitem(nb::handle container, nb::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline void setitem(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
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

} // namespace vb
