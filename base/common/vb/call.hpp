// Calls into Python: methods through attribute look-up on the object (a
// subclass override, an instance attribute or a rebound class attribute is
// honoured) and plain callables, both by vectorcall; and GIL release.
#pragma once

#include "function.hpp"

#include <tuple>
#include <type_traits>

namespace vb {

namespace detail {
// An argument of call()/call_method(): a handle (or object) is passed as it
// is, borrowed for the call as the C API does; any other C++ value is
// converted to a new Python object that lives until the call returns.
template <typename T>
decltype(auto) hold(T &&v) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>)
        return nb::handle(v);
    else
        return nb::cast(std::forward<T>(v));
}
} // namespace detail

// Call `obj.name(args...)` through normal attribute lookup: a subclass
// override, an instance attribute or a rebound class attribute is honoured.
// The caller keeps `obj` and handle arguments alive during the call.
template <typename... A>
nb::object call_method(nb::handle obj, PyObject *name, A &&...args) {
    auto held = std::make_tuple(detail::hold(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1];
    v[0] = obj.ptr();
    std::apply([&](auto &...h) { size_t i = 1; ((v[i++] = h.ptr()), ...); }, held);
    PyObject *r = PyObject_VectorcallMethod(
        name, v, (sizeof...(A) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Call any callable with positional arguments (handles borrowed as above).
template <typename... A>
nb::object call(nb::handle fn, A &&...args) {
    auto held = std::make_tuple(detail::hold(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1];
    v[0] = nullptr; // scratch slot the callee may use (ARGUMENTS_OFFSET)
    std::apply([&](auto &...h) { size_t i = 1; ((v[i++] = h.ptr()), ...); }, held);
    PyObject *r = PyObject_Vectorcall(fn.ptr(), v + 1,
                                      sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Call `fn(args..., **kwargs)`.
template <typename... A>
nb::object call_kw(nb::handle fn, nb::handle kwargs, A &&...args) {
    auto held = std::make_tuple(detail::hold(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1];
    std::apply([&](auto &...h) { size_t i = 0; ((v[i++] = h.ptr()), ...); }, held);
    PyObject *r = PyObject_VectorcallDict(fn.ptr(), v, sizeof...(A), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Release the GIL for the lifetime of the object (blocking waits, I/O).
using nogil = nb::gil_scoped_release;

} // namespace vb
