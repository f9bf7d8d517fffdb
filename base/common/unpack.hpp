// Python's unpacking of a fixed number of values (`a, b, c = values`) with
// the errors and texts of that statement.
#pragma once

#include "vb/vb.hpp"

#include <array>
#include <cstddef>

namespace common {

namespace nb = nanobind;

// The N values of `values`: a TypeError for a non-iterable, a ValueError for
// too few or too many (an iterator is read one item beyond N, no further).
template <std::size_t N>
std::array<nb::object, N> unpack(nb::handle values) {
    PyObject *it = PyObject_GetIter(values.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            vb::fail(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(values.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    std::array<nb::object, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            vb::fail(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)",
                     static_cast<int>(N), static_cast<int>(i));
        }
        out[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        vb::fail(PyExc_ValueError, "too many values to unpack (expected %d)",
                 static_cast<int>(N));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

} // namespace common
