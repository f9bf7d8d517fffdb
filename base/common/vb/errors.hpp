// Raising and matching errors. One style for every class file:
//   vb::raise("DriverException", msg)            a class of the Brandolt tree
//   vb::raise_from(e, "DriverException", msg)    the same, raised from the
//                                                caught error e
//   vb::fail(PyExc_ValueError, "bad %R", obj)    a built-in error, with
//                                                PyErr_Format's conversions
//   vb::fail_overflow("%s %S does not fit", ...)  a value that does not fit
//                                                its field (OverflowError and
//                                                ValueError at once)
//   vb::matches(e, "NotSupportedError")          test a caught nb::python_error
// The raisers throw nb::python_error, which the function type turns back
// into the Python error.
#pragma once

#include "call.hpp"
#include "module.hpp"

#include <cstdarg>

namespace vb {

inline nb::object exc_class(const char *name) { return nb::getattr(brandolt(), name); }

// Raise `cls(args...)` as a Python exception.
template <typename... A>
[[noreturn]] void raise_cls(nb::handle cls, A &&...args) {
    nb::object e = call(cls, std::forward<A>(args)...);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw nb::python_error();
}
// Raise the Brandolt exception `name` built from `args`.
template <typename... A>
[[noreturn]] void raise(const char *name, A &&...args) {
    raise_cls(exc_class(name), std::forward<A>(args)...);
}
// Raise the Brandolt exception `name` built from `args` with the caught
// error `cause` as its __cause__, as `raise ... from cause` does.
template <typename... A>
[[noreturn]] void raise_from(const nb::python_error &cause, const char *name, A &&...args) {
    nb::object e = call(exc_class(name), std::forward<A>(args)...);
    PyException_SetCause(e.ptr(), nb::borrow(cause.value()).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw nb::python_error();
}

// Raise a built-in exception: `fmt` with PyErr_Format's conversions (%s for
// C text, %R and %S for objects, %zd ...), or an object as the message.
[[noreturn]] inline void fail(PyObject *type, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyErr_FormatV(type, fmt, va);
    va_end(va);
    throw nb::python_error();
}
[[noreturn]] inline void fail(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

// Raise the package's error of a value that does not fit its field
// (Brandolt._FieldOverflowError, an OverflowError that is also a
// ValueError): `fmt` with PyErr_Format's conversions, or an object as the
// message.
[[noreturn]] inline void fail_overflow(const char *fmt, ...) {
    nb::object cls = exc_class("_FieldOverflowError");
    va_list va;
    va_start(va, fmt);
    PyErr_FormatV(cls.ptr(), fmt, va);
    va_end(va);
    throw nb::python_error();
}
[[noreturn]] inline void fail_overflow(nb::handle msg) {
    fail(exc_class("_FieldOverflowError").ptr(), msg);
}

// Whether a caught Python error is an instance of `cls`.
inline bool matches(const nb::python_error &e, nb::handle cls) { return e.matches(cls); }
// Whether a caught Python error is of the Brandolt exception `name`.
inline bool matches(const nb::python_error &e, const char *name) {
    return e.matches(exc_class(name));
}

} // namespace vb
