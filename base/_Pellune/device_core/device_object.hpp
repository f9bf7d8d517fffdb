// What a simulated device needs of the front end's per-device object and
// does not get, reported as such: a DriverException that names the call of
// the device object (or its attribute) and what was missing or malformed,
// instead of a bare KeyError, TypeError or IndexError from deep inside the
// simulator, or a front-end error that says nothing of why it was asked.
#pragma once

#include "pellune.hpp"

#include <utility>

namespace pellune {

// DriverException "<call> of the device object <what>", the front end's
// error (when given) as its cause.
inline nb::object device_object_error(nb::handle call, nb::handle what,
                                      nb::handle cause = nb::handle()) {
    nb::object error = vb::call(
        vb::exc_class("DriverException"),
        vb::percent(nb::str("%s of the device object %s"), vb::items(call, what)));
    if (cause.is_valid()) {
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
    }
    return error;
}

// Raises device_object_error(call, what, cause).
[[noreturn]] inline void device_object_fault(nb::handle call, nb::handle what,
                                             nb::handle cause = nb::handle()) {
    nb::object error = device_object_error(call, what, cause);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// "failed (<purpose>): <Type>: <message>" of a caught error.
inline nb::object failure_text(nb::handle purpose, const nb::python_error &e) {
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())));
    return vb::percent(nb::str("failed (%s): %s: %s"),
                       vb::items(purpose, vb::getattr(type, VB_STR("__name__")),
                                 vb::str(e.value())));
}

// Whether a caught error belongs to the system's exception tree: one the
// front end raises on purpose (an IOLinkException for a refused value, a
// DriverException), which passes unchanged.
inline bool is_system_error(const nb::python_error &e) {
    return e.matches(vb::exc_class("QuenlixException"));
}

// Runs `call`, a call of the device object; an ordinary error it raises
// that is not of the system's tree becomes DriverException "<call text>
// of the device object failed (<purpose>): <Type>: <message>", the error
// as its cause. `text` and `purpose` give texts, made only on failure.
template <typename Text, typename Purpose, typename F>
nb::object asking(Text &&text, Purpose &&purpose, F &&call) {
    try {
        return call();
    } catch (nb::python_error &e) {
        if (!is_error(e) || is_system_error(e)) throw;
        device_object_fault(text(), failure_text(purpose(), e), e.value());
    }
}

} // namespace pellune
