// Calls into Python: methods through attribute look-up on the object (a
// subclass override, an instance attribute or a rebound class attribute is
// honoured) and plain callables, both by vectorcall. A thread that the
// interpreter's end stops inside such a call is parked at the call
// (thread_end.hpp).
#pragma once

#include "attr.hpp"
#include "function.hpp"
#include "thread_end.hpp"

#include <initializer_list>
#include <tuple>
#include <type_traits>

namespace vb {

// A keyword argument of call() and call_method(), its name beside its
// value: vb::call_method(self, VB_STR("read"), port, vb::kw<"noLock">(noLock))
// is self.read(port, noLock=noLock). Keyword arguments follow the positional
// ones; the tuple of their names is made once per call site shape.
template <Name N, typename T>
struct Kw {
    T value;
};
template <Name N, typename T>
Kw<N, T &&> kw(T &&value) {
    return {std::forward<T>(value)};
}

namespace detail {
// An argument of call()/call_method(): a handle (or object) is passed as it
// is, borrowed for the call as the C API does (so is a PyObject*, such as
// VB_STR("name")); any other C++ value is
// converted to a new Python object that lives until the call returns.
template <typename T>
decltype(auto) hold(T &&v) {
    if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>> ||
                  std::is_same_v<std::decay_t<T>, PyObject *>)
        return nb::handle(v);
    else
        return nb::cast(std::forward<T>(v));
}

template <typename T>
struct kw_info {
    static constexpr bool is_kw = false;
    static constexpr const char *name = nullptr;
};
template <Name N, typename T>
struct kw_info<Kw<N, T>> {
    static constexpr bool is_kw = true;
    static constexpr const char *name = N.text;
};
template <typename A>
constexpr bool is_kw = kw_info<std::decay_t<A>>::is_kw;

// The value to pass: a keyword argument's value, or the argument itself.
template <typename A>
decltype(auto) hold_arg(A &&a) {
    if constexpr (is_kw<A>)
        return hold(std::forward<decltype(a.value)>(a.value));
    else
        return hold(std::forward<A>(a));
}

template <typename... A>
constexpr size_t keyword_count = (size_t(0) + ... + size_t(is_kw<A>));

template <typename... A>
constexpr bool keywords_last() {
    [[maybe_unused]] bool seen = false; // unused where A is empty
    bool ok = true;
    ((is_kw<A> ? void(seen = true) : void(ok = ok && !seen)), ...);
    return ok;
}

// The names of the keyword arguments among A, in order: a tuple of interned
// str made at the first call (nullptr without keywords).
template <typename... A>
PyObject *keyword_names() {
    if constexpr (keyword_count<A...> == 0) {
        return nullptr;
    } else {
        // Made once (vb::once: making a tuple may start a collection).
        static PyObject *names = nullptr;
        return once(names, [] {
                   const char *all[] = {kw_info<std::decay_t<A>>::name...};
                   nb::object t =
                       nb::steal(PyTuple_New(Py_ssize_t(keyword_count<A...>)));
                   if (!t.is_valid()) throw nb::python_error();
                   Py_ssize_t k = 0;
                   for (const char *n : all) {
                       if (!n) continue;
                       PyObject *s = PyUnicode_InternFromString(n);
                       if (!s) throw nb::python_error();
                       PyTuple_SET_ITEM(t.ptr(), k++, s);
                   }
                   return t;
               })
            .ptr();
    }
}
} // namespace detail

namespace detail {
// The result of `call()`, a call into Python: Python code may wait there
// and give up the interpreter lock, and where the interpreter ends
// meanwhile, the thread is parked at this place, before any frame of ours
// is unwound.
template <typename F>
PyObject *into_python(F &&call) {
#if defined(__GLIBCXX__)
    try {
        return call();
    } VB_CATCH_THREAD_EXIT
#else
    return call();
#endif
}

// obj.name(*args) as PyObject_VectorcallMethod makes it (args[0] is obj),
// the method taken from the table of attr.hpp where it knows it.
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
#ifdef VB_INLINE_VALUES
    if (PyObject *fn = inline_values::method_of(args[0], name)) {
        Py_INCREF(fn);  // the call may rebind the class's attribute
        PyObject *r = into_python([&] {
            return PyObject_Vectorcall(fn, args, nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       kwnames);
        });
        Py_DECREF(fn);
        return r;
    }
#endif
    return into_python([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}
} // namespace detail

// Call `obj.name(args...)` through normal attribute lookup: a subclass
// override, an instance attribute or a rebound class attribute is honoured.
// The caller keeps `obj` and handle arguments alive during the call. The
// last arguments may be keyword arguments (vb::kw<"name">(value)).
template <typename... A>
nb::object call_method(nb::handle obj, PyObject *name, A &&...args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    auto held = std::make_tuple(detail::hold_arg(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1] = {};
    v[0] = obj.ptr();
    std::apply([&](auto &...h) { size_t i = 1; ((v[i++] = h.ptr()), ...); }, held);
    constexpr size_t npos = sizeof...(A) + 1 - detail::keyword_count<A...>;
    PyObject *r = detail::vectorcall_method(name, v, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            detail::keyword_names<A...>());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The older form of keyword calls, names apart from their values (sites not
// yet moved to vb::kw). The keyword names of call_method_kw, made once:
// VB_CONST(vb::kwnames({"sort", "matlabNaming"})). A new tuple of interned str.
inline PyObject *kwnames(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) return nullptr;
    Py_ssize_t i = 0;
    for (const char *n : names) {
        PyObject *s = PyUnicode_InternFromString(n);
        if (!s) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

// Call `obj.name(args...)` as call_method does, the last len(kwnames) of the
// arguments passed by keyword under the names in the tuple `kwnames`:
// call_method_kw(o, VB_STR("read"), VB_CONST(vb::kwnames({"sort"})), 2, true)
// is o.read(2, sort=True).
template <typename... A>
nb::object call_method_kw(nb::handle obj, PyObject *name, nb::handle kwnames, A &&...args) {
    auto held = std::make_tuple(detail::hold(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1] = {};
    v[0] = obj.ptr();
    std::apply([&](auto &...h) { size_t i = 1; ((v[i++] = h.ptr()), ...); }, held);
    const size_t npos = sizeof...(A) + 1 - size_t(PyTuple_GET_SIZE(kwnames.ptr()));
    PyObject *r = detail::vectorcall_method(name, v, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            kwnames.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Call any callable with positional arguments (handles borrowed as above),
// the last ones possibly keyword arguments (vb::kw<"name">(value)).
template <typename... A>
nb::object call(nb::handle fn, A &&...args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    auto held = std::make_tuple(detail::hold_arg(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1] = {};
    v[0] = nullptr; // scratch slot the callee may use (ARGUMENTS_OFFSET)
    std::apply([&](auto &...h) { size_t i = 1; ((v[i++] = h.ptr()), ...); }, held);
    constexpr size_t npos = sizeof...(A) - detail::keyword_count<A...>;
    PyObject *kwnames = detail::keyword_names<A...>();
    PyObject *r = detail::into_python([&] {
        return PyObject_Vectorcall(fn.ptr(), v + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   kwnames);
    });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Call `fn(args..., **kwargs)`.
template <typename... A>
nb::object call_kw(nb::handle fn, nb::handle kwargs, A &&...args) {
    auto held = std::make_tuple(detail::hold(std::forward<A>(args))...);
    PyObject *v[sizeof...(A) + 1] = {};
    std::apply([&](auto &...h) { size_t i = 0; ((v[i++] = h.ptr()), ...); }, held);
    PyObject *r = detail::into_python(
        [&] { return PyObject_VectorcallDict(fn.ptr(), v, sizeof...(A), kwargs.ptr()); });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Call `fn(*args, **kwargs)`: `args` a tuple, `kwargs` a dict or invalid.
inline nb::object call_object(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    PyObject *r =
        detail::into_python([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); });
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

} // namespace vb
