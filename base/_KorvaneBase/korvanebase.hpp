// Shared by the class files of the _KorvaneBase module.
#pragma once

#include "arguments.hpp"
#include "byte_view.hpp"
#include "converters.hpp"
#include "front_end.hpp"
#include "link_gate.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "ports.hpp"
#include "vb/vb.hpp"
#include "waits.hpp"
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

// The traceback text of a kept error, by Brandolt's format_exception (which
// formats the error being handled, set for the call); where formatting it
// fails (the error's __notes__ or text raise), the error's stand-in
// "<class> (unprintable)", so that a step reporting a call-back's error
// never fails on the report.
inline nb::object error_text(const vb::Caught &e) {
    PyObject *previous = PyErr_GetHandledException();
    PyErr_SetHandledException(e.value().ptr());
    auto restore = [&] {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
    };
    nb::object text;
    const bool failed = vb::on_error(
        [&] {
            return bool(vb::attempt([&] {
                text = vb::call_method(vb::global(VB_STR("Brandolt")),
                                       VB_STR("format_exception"), e.value());
            }));
        },
        restore);
    restore();
    return failed ? vb::unprintable(e) : text;
}

// The text of a kept error for a log line, str() of it; where str() fails
// (an error of the user's whose __str__ raises), its stand-in "<class>
// (unprintable)": a report of a call-back's error never fails itself.
inline nb::object error_str(const vb::Caught &e) {
    nb::object text;
    if (vb::attempt([&] { text = vb::str(e.value()); })) return vb::unprintable(e);
    return text;
}

} // namespace korvanebase
