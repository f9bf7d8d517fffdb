// Shared by the class files of the USB serial transport: the serial-port
// package, the clock, locks taken as a with statement takes them, and the
// error raised in place of a caught one.
#pragma once

#include "korvanebase.hpp"

namespace korvanebase::usb {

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

// time.time() and time.sleep(s), looked up on the module at each call.
inline nb::object now() { return vb::call_method(vb::global(VB_STR("time")), VB_STR("time")); }
inline void sleep(double seconds) {
    vb::call_method(vb::global(VB_STR("time")), VB_STR("sleep"), nb::float_(seconds));
}
inline nb::object seconds_since(nb::handle start) {
    return vb::checked(PyNumber_Subtract(now().ptr(), start.ptr()));
}

// Locks are taken as a with statement takes them.
using common::with_lock;

// Raise the Brandolt exception `name` with the text of the caught error,
// which becomes its context (as a raise inside an except clause makes it).
[[noreturn]] inline void raise_instead(const char *name, const nb::python_error &caught) {
    nb::object exc = vb::call(vb::exc_class(name), vb::str(caught.value()));
    PyException_SetContext(exc.ptr(), nb::borrow(caught.value()).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// Whether `e` is one of the errors that say a serial port could not be
// opened or answered too late: `name` of the serial-port package (nothing
// when the package is absent).
inline bool is_serial_error(const nb::python_error &e, PyObject *name) {
    nb::object serial = serial_module_opt();
    return serial.is_valid() && e.matches(vb::getattr(serial, name));
}

} // namespace korvanebase::usb
