// Shared by the class files of the _Pellune module.
#pragma once

#include "vb/vb.hpp"

namespace nb = nanobind;

namespace pellune {

// An integer argument (an int, a bool or an integer enumeration member) as
// a C++ integer; anything else raises Python's TypeError, a value beyond 64
// bits its OverflowError.
inline long long as_int64(nb::handle v) {
    nb::object i = vb::checked(PyNumber_Index(v.ptr()));
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// The text "undefined" for None, else the value itself.
inline nb::object undef_if_none(nb::handle v) {
    if (v.is_none()) return nb::str("undefined");
    return nb::borrow(v);
}

// Whether a caught Python error is an ordinary error: anything short of a
// request to interrupt or end the interpreter (KeyboardInterrupt,
// SystemExit, GeneratorExit).
inline bool is_error(const nb::python_error &e) { return e.matches(PyExc_Exception); }

// The result of call(), or the text of the ordinary error it raises.
template <typename F>
nb::object result_or_error_text(F &&call) {
    try {
        return call();
    } catch (nb::python_error &e) {
        if (!is_error(e)) throw;
        return vb::str(e.value());
    }
}

} // namespace pellune
