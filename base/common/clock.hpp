// The clocks of the driver modules: time.time() and time.monotonic() of the
// module's `time`, looked up at each call so that a test substituting the
// module or its functions is seen.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// time_module.time(): the value as the module answers it.
inline nb::object wall_time_of(nb::handle time_module) {
    return vb::call_method(time_module, VB_STR("time"));
}

// time.time() of the module's `time`.
inline nb::object wall_time() { return wall_time_of(vb::global(VB_STR("time"))); }

// A Python float (or int) as a C double; a TypeError for anything else.
inline double float_value(nb::handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// time.time() in seconds.
inline double wall_clock() { return float_value(wall_time()); }

// time.monotonic() in seconds: a clock that never goes back, for deadlines
// and durations.
inline double monotonic_clock() {
    return float_value(vb::call_method(vb::global(VB_STR("time")), VB_STR("monotonic")));
}

} // namespace common
