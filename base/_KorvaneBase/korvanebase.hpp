// Shared by the class files of the _KorvaneBase module.
#pragma once

#include "front_end.hpp"
#include "options.hpp"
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

// What a discovery asks, as a new list: `address` alone when it is a text,
// else its items; without an address (None or empty), the driver's own
// `_addresses`.
inline nb::list discovery_entries(nb::handle self, nb::handle address) {
    if (!vb::truthy(address)) return vb::list_of(vb::getattr(self, VB_STR("_addresses")));
    if (PyUnicode_Check(address.ptr())) {
        nb::list one;
        one.append(address);
        return one;
    }
    return vb::list_of(address);
}

// How often a caller waiting for the shared event loop checks that it still
// runs.
constexpr double kLoopWaitSlice = 0.25;

// Blocks until the future of a coroutine submitted to the shared event loop
// `loop` is done and returns its result (or raises its error). A loop that
// stops before then can no longer finish it: that is reported instead of
// waiting for ever.
inline nb::object wait_for_future(nb::handle future, nb::handle loop) {
    for (;;) {
        try {
            return vb::call_method(future, VB_STR("result"), kLoopWaitSlice);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            // A time-out of the operation itself is its result.
            if (vb::truthy(vb::call_method(future, VB_STR("done")))) throw;
            if (!vb::truthy(vb::call_method(loop, VB_STR("is_running"))))
                vb::fail(PyExc_RuntimeError,
                         "the shared event loop stopped before the operation finished");
        }
    }
}

} // namespace korvanebase
