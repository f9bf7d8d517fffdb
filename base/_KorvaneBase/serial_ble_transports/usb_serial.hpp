// Shared by the class files of the USB serial transport: the serial-port
// package, the clock, locks taken as a with statement takes them, and the
// error raised in place of a caught one.
#pragma once

#include "korvanebase.hpp"
#include "ports.hpp"
#include "serial_port.hpp"

namespace korvanebase::usb {

using common::serial_module;
using common::serial_module_opt;

// time.time(), looked up on the module at each call (the pauses are
// common::pause's).
inline nb::object now() { return vb::call_method(vb::global(VB_STR("time")), VB_STR("time")); }
inline nb::object seconds_since(nb::handle start) {
    return vb::checked(PyNumber_Subtract(now().ptr(), start.ptr()));
}

// Locks are taken as a with statement takes them.
using common::with_lock;

// Raise the Brandolt exception `name` with the text of the caught error,
// which becomes its context (as a raise inside an except clause makes it).
[[noreturn]] inline void raise_instead(const char *name, const vb::Caught &caught) {
    nb::object exc = vb::call(vb::exc_class(name), vb::str(caught.value()));
    PyException_SetContext(exc.ptr(), nb::borrow(caught.value()).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// Whether `e` is one of the errors that say a serial port could not be
// opened or answered too late: `name` of the serial-port package (nothing
// when the package is absent).
using common::is_serial_error;

} // namespace korvanebase::usb
