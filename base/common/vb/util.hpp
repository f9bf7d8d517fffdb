// Small helpers shared by the object model of all four modules: attribute
// access and calls through Python (so overriding and rebinding work),
// exceptions of the Brandolt tree by name, Python's own JSON and
// %-formatting, and GIL release.
#pragma once

#include "function.hpp"

#include <array>
#include <tuple>
#include <type_traits>
#include <charconv>

namespace vb {

// ---------------------------------------------------------------------------
// Attributes and calls. `name` is an interned str (VB_STR("...")).
// ---------------------------------------------------------------------------
inline nb::object getattr(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
// Attribute or `dflt` when missing (AttributeError only).
inline nb::object getattr(nb::handle o, PyObject *name, nb::handle dflt) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::borrow(dflt);
}
inline bool hasattr(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    if (PyObject_SetAttr(o.ptr(), name, v.ptr()) < 0) throw nb::python_error();
}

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

inline bool truthy(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// str(o), as Python's plain text conversion.
inline nb::str str(nb::handle o) {
    PyObject *r = PyObject_Str(o.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

namespace detail {
// `fmt % (items...)` for the common case: `fmt` an exact str whose
// conversions are all plain "%s" (and "%%"), one item per "%s".
// Python's compiler turns such expressions into string joins as well; the
// text is the same as str.__mod__ gives (each item through str(), left to
// right), without the general formatter, and exact ints are written as
// digits without a temporary str. Returns false when the case does not
// apply; otherwise sets `*out` to the text (nullptr with a Python error set
// on failure) and returns true.
inline bool percent_simple(PyObject *fmt, PyObject *const *items, Py_ssize_t n,
                           PyObject **out) {
    constexpr Py_ssize_t max_items = 8;
    if (n == 0 || n > max_items) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (!PyUnicode_IS_READY(fmt)) return false; // legacy string: general path
#endif
    const Py_ssize_t flen = PyUnicode_GET_LENGTH(fmt);
    const int fkind = PyUnicode_KIND(fmt);
    const void *fdata = PyUnicode_DATA(fmt);
    // Where the conversions are: "%s" and "%%" at spec[0..nspec).
    Py_ssize_t spec[2 * max_items];
    int nspec = 0;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < flen; ++i) {
        if (PyUnicode_READ(fkind, fdata, i) != '%') continue;
        if (i + 1 >= flen || nspec == 2 * max_items) return false;
        Py_UCS4 c = PyUnicode_READ(fkind, fdata, i + 1);
        if (c == 's') ++count;
        else if (c != '%') return false;
        spec[nspec++] = i++;
    }
    if (count != n) return false;

    // The text of each item: a str, or for an exact int that fits in 64
    // bits its decimal digits (str() of such an int, without making one).
    PyObject *parts[max_items];
    char digits[max_items][24];
    Py_ssize_t ndigits[max_items];
    auto release = [&](Py_ssize_t upto) {
        for (Py_ssize_t j = 0; j < upto; ++j) Py_XDECREF(parts[j]);
    };
    Py_ssize_t len = flen - count - nspec; // "%s" drops 2 characters, "%%" 1
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(fmt);
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject *v = items[k];
        PyObject *s = nullptr;
        if (PyLong_CheckExact(v)) {
            int overflow;
            long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (value == -1 && PyErr_Occurred()) {
                release(k);
                *out = nullptr;
                return true;
            }
            if (!overflow) {
                auto res = std::to_chars(digits[k], digits[k] + sizeof digits[k], value);
                parts[k] = nullptr;
                ndigits[k] = res.ptr - digits[k];
                len += ndigits[k];
                continue;
            }
        }
        if (PyUnicode_CheckExact(v)) {
            Py_INCREF(v);
            s = v;
        } else {
            s = PyObject_Str(v);
        }
#if PY_VERSION_HEX < 0x030C0000
        if (s && PyUnicode_READY(s) < 0) Py_CLEAR(s);
#endif
        if (!s) {
            release(k);
            *out = nullptr;
            return true;
        }
        parts[k] = s;
        len += PyUnicode_GET_LENGTH(s);
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(s);
        if (m > maxchar) maxchar = m;
    }
    // Every character of the literal parts and of the items is copied, so
    // the widest of their kinds is the kind of the result.
    PyObject *r = PyUnicode_New(len, maxchar);
    if (r) {
        const int kind = PyUnicode_KIND(r);
        char *data = static_cast<char *>(PyUnicode_DATA(r));
        Py_ssize_t at = 0;
        auto put = [&](PyObject *src, Py_ssize_t from, Py_ssize_t size) {
            if (size <= 0) return;
            if (PyUnicode_KIND(src) == kind)
                std::memcpy(data + at * kind,
                            static_cast<const char *>(PyUnicode_DATA(src)) + from * kind,
                            size_t(size * kind));
            else
                PyUnicode_CopyCharacters(r, at, src, from, size); // widens
            at += size;
        };
        Py_ssize_t lit = 0, k = 0;
        for (int j = 0; j < nspec; ++j) {
            Py_ssize_t i = spec[j];
            put(fmt, lit, i - lit);
            if (PyUnicode_READ(fkind, fdata, i + 1) == 's') {
                if (parts[k]) {
                    put(parts[k], 0, PyUnicode_GET_LENGTH(parts[k]));
                } else if (kind == PyUnicode_1BYTE_KIND) {
                    std::memcpy(data + at, digits[k], size_t(ndigits[k]));
                    at += ndigits[k];
                } else {
                    for (Py_ssize_t d = 0; d < ndigits[k]; ++d)
                        PyUnicode_WRITE(kind, data, at++, Py_UCS4(digits[k][d]));
                }
                ++k;
                lit = i + 2;
            } else {
                lit = i + 1; // "%%": the second '%' starts the next literal
            }
        }
        put(fmt, lit, flen - lit);
    }
    release(n);
    *out = r;
    return true;
}
} // namespace detail

// `fmt % args` with Python's own printf-style formatting.
inline nb::object percent(nb::handle fmt, nb::handle args) {
    PyObject *r;
    if (!(PyUnicode_CheckExact(fmt.ptr()) && PyTuple_CheckExact(args.ptr()) &&
          detail::percent_simple(fmt.ptr(), &PyTuple_GET_ITEM(args.ptr(), 0),
                                 PyTuple_GET_SIZE(args.ptr()), &r)))
        r = PyNumber_Remainder(fmt.ptr(), args.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The items of a `%` format given one by one, for use in the call only:
// vb::percent(fmt, vb::items(a, b)) gives fmt % (a, b) and builds the tuple
// only when the general formatter needs it.
template <size_t N>
struct Items {
    static_assert(N > 0, "vb::items needs at least one item");
    PyObject *v[N];
};
template <typename... H>
Items<sizeof...(H)> items(const H &...h) {
    return {{nb::handle(h).ptr()...}};
}
template <size_t N>
nb::object percent(nb::handle fmt, const Items<N> &it) {
    PyObject *r;
    if (!(PyUnicode_CheckExact(fmt.ptr()) && detail::percent_simple(fmt.ptr(), it.v, N, &r))) {
        PyObject *args = PyTuple_New(N);
        if (!args) throw nb::python_error();
        for (size_t i = 0; i < N; ++i) {
            Py_INCREF(it.v[i]);
            PyTuple_SET_ITEM(args, i, it.v[i]);
        }
        r = PyNumber_Remainder(fmt.ptr(), args);
        Py_DECREF(args);
    }
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---------------------------------------------------------------------------
// Modules. Each extension module records itself at start-up so that its code
// can find its own namespace; library modules are looked up when used, so a
// test that substitutes one sees the substitute.
// ---------------------------------------------------------------------------
inline nb::handle &this_module_slot() {
    static nb::handle m;
    return m;
}
inline void set_this_module(nb::handle m) { this_module_slot() = m; }
inline nb::handle this_module() { return this_module_slot(); }

// A global of this module's namespace (a class, function or library module
// bound there), read at each call so rebinding takes effect.
inline nb::object global(PyObject *name) {
    PyObject *d = PyModule_GetDict(this_module().ptr());
    PyObject *r = PyDict_GetItemWithError(d, name);
    if (!r) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(r);
}

inline nb::object import(const char *name) { return nb::module_::import_(name); }

// The Brandolt module, the home of the exception tree.
inline nb::object brandolt() {
    static PyObject *name = intern("velmora.base.Brandolt");
    PyObject *m = PyImport_GetModule(name);
    if (m) return nb::steal(m);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_("velmora.base.Brandolt");
}

// ---------------------------------------------------------------------------
// Exceptions of the Brandolt tree, by name.
// ---------------------------------------------------------------------------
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
// Raise a built-in exception with a message.
[[noreturn]] inline void raise_builtin(PyObject *type, nb::handle msg) {
    PyErr_SetObject(type, msg.ptr());
    throw nb::python_error();
}
[[noreturn]] inline void raise_builtin(PyObject *type, const char *msg) {
    PyErr_SetString(type, msg);
    throw nb::python_error();
}

// Whether a caught Python error is an instance of `cls`.
inline bool matches(const nb::python_error &e, nb::handle cls) { return e.matches(cls); }
// Whether a caught Python error is of the Brandolt exception `name`.
inline bool matches(const nb::python_error &e, const char *name) {
    return e.matches(exc_class(name));
}

// ---------------------------------------------------------------------------
// JSON text forms through Python's json: indent 4, non-ASCII written out.
// ---------------------------------------------------------------------------
inline nb::str json_dumps(nb::handle obj) {
    static PyObject *dumps = [] {
        nb::object f = nb::module_::import_("json").attr("dumps");
        return f.release().ptr();
    }();
    nb::dict kw;
    kw["indent"] = 4;
    kw["ensure_ascii"] = false;
    PyObject *args[] = {obj.ptr()};
    PyObject *r = PyObject_VectorcallDict(dumps, args, 1, kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// Release the GIL for the lifetime of the object (blocking waits, I/O).
using nogil = nb::gil_scoped_release;

} // namespace vb
