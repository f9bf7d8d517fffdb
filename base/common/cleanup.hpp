// Calls made on the way out of an error (closing a file, removing a file of
// ours): their own failure is dropped so that it does not hide the error
// being reported.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// obj.name(), any error it raises dropped.
inline void call_quietly(nb::handle obj, PyObject *name) {
    PyObject *r = PyObject_CallMethodNoArgs(obj.ptr(), name);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

// obj.name(arg), any error it raises dropped.
inline void call_quietly(nb::handle obj, PyObject *name, nb::handle arg) {
    PyObject *r = PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr());
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

} // namespace common
