// Shared by the files of the TMG USB master: the serial-port package as the
// module bound it, and the master's serial line.
#pragma once

#include "tmg/tmg.hpp"

namespace korvane::tmg::usb {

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
inline bool is_serial_error(const nb::python_error &e, PyObject *name) {
    nb::object serial = serial_module_opt();
    return serial.is_valid() && e.matches(vb::getattr(serial, name));
}

// The open serial line of the master; DriverException "TMG-USB <address>:
// serial port closed" while it has none.
inline nb::object line_of(nb::handle self) {
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    if (handle.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("TMG-USB %s: serial port closed"),
                              vb::items(vb::getattr(self, VB_STR("address")))));
    return handle;
}

} // namespace korvane::tmg::usb
