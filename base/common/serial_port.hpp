// The serial-port package as a driver module bound it at import, for the
// USB serial transports.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// The serial-port package as the module bound it at import (a test may
// substitute its members, which are read at each use); an invalid object
// when the package is not installed.
inline nb::object serial_module_opt() {
    PyObject *d = PyModule_GetDict(vb::this_module().ptr());
    PyObject *r = PyDict_GetItemWithError(d, VB_STR("serial"));
    if (r) return nb::borrow(r);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::object();
}

// The serial-port package; without it, the import error that names it.
inline nb::object serial_module() {
    nb::object m = serial_module_opt();
    return m.is_valid() ? m : vb::import("serial");
}

// Whether `e` is the serial-port package's error `name` (never when the
// package is absent).
inline bool is_serial_error(const vb::Caught &e, PyObject *name) {
    nb::object serial = serial_module_opt();
    return serial.is_valid() && e.matches(vb::getattr(serial, name));
}

} // namespace common
