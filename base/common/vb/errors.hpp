// Raising and matching errors. One style for every class file:
//   vb::raise("DriverException", msg)            a class of the Brandolt tree
//   vb::raise_from(e, "DriverException", msg)    the same, raised from the
//                                                caught error e
//   vb::fail(PyExc_ValueError, "bad %R", obj)    a built-in error, with
//                                                PyErr_Format's conversions
//   vb::fail_overflow("%s %S does not fit", ...)  a value that does not fit
//                                                its field (OverflowError and
//                                                ValueError at once)
//   vb::matches(e, "NotSupportedError")          test an error kept by
//                                                vb::attempt (caught.hpp)
// The raisers throw nb::python_error, which the function type turns back
// into the Python error.
#pragma once

#include "call.hpp"
#include "caught.hpp"
#include "module.hpp"

#include <type_traits>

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
// Raise the Brandolt exception `name` built from `args` with the kept
// error `cause` as its __cause__, as `raise ... from cause` does.
template <typename... A>
[[noreturn]] void raise_from(const Caught &cause, const char *name, A &&...args) {
    nb::object e = call(exc_class(name), std::forward<A>(args)...);
    PyException_SetCause(e.ptr(), nb::borrow(cause.value()).release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
    throw nb::python_error();
}

namespace detail {
// One argument of PyErr_Format's conversions as its C varargs take it: an
// object or handle as its pointer (for %R, %S, %U, %A, %V), any other value
// as it is where it is a number, an enumerator or a pointer (%s, %d, %zd,
// %p, ...). Anything else is refused when it compiles: a class such as
// std::string, std::string_view or an attribute accessor would reach the
// varargs as its bytes (or its address, as GCC passes it) and be read as
// whatever the conversion expects.
template <typename T>
auto format_arg(T &&a) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<nb::handle, D>) {
        return a.ptr();
    } else {
        static_assert(std::is_scalar_v<D>,
                      "vb::fail/vb::fail_overflow: pass an object as nb::handle or nb::object "
                      "(or its ptr()), a text as const char *, or a number");
        return static_cast<D>(a);
    }
}
} // namespace detail

// Raise a built-in exception: `fmt` with PyErr_Format's conversions (%s for
// C text, %R and %S for objects, %zd ...), or an object as the message.
// Objects and handles among `args` are passed as their pointers.
template <typename... A>
[[noreturn]] void fail(PyObject *type, const char *fmt, A &&...args) {
    PyErr_Format(type, fmt, detail::format_arg(std::forward<A>(args))...);
    throw nb::python_error();
}
[[noreturn]] inline void fail(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}

// Raise the package's error of a value that does not fit its field
// (Brandolt._FieldOverflowError, an OverflowError that is also a
// ValueError): `fmt` with PyErr_Format's conversions, as for vb::fail, or an
// object as the message.
template <typename... A>
[[noreturn]] void fail_overflow(const char *fmt, A &&...args) {
    nb::object cls = exc_class("_FieldOverflowError");
    PyErr_Format(cls.ptr(), fmt, detail::format_arg(std::forward<A>(args))...);
    throw nb::python_error();
}
[[noreturn]] inline void fail_overflow(nb::handle msg) {
    fail(exc_class("_FieldOverflowError").ptr(), msg);
}

// Whether a kept Python error is an instance of `cls`.
inline bool matches(const Caught &e, nb::handle cls) { return e.matches(cls); }
// Whether a kept Python error is of the Brandolt exception `name`.
inline bool matches(const Caught &e, const char *name) {
    return e.matches(exc_class(name));
}

} // namespace vb
