// Shared by the class files of the _KorvaneBase module.
#pragma once

#include "front_end.hpp"
#include "vb/vb.hpp"
#include "with_lock.hpp"

namespace nb = nanobind;

namespace korvanebase {

// The integer value of an int (an integer enumeration member) as a C long;
// a value out of range or not an int raises Python's error.
inline long int_value(nb::handle v) {
    long r = PyLong_AsLong(v.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

inline nb::object truth(bool b) { return nb::bool_(b); }

} // namespace korvanebase
