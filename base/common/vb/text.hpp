// Text through Python's own rules: printf-style `%` formatting (with a
// direct join for plain "%s" formats) and the JSON text forms of records.
#pragma once

#include "function.hpp"

#include <charconv>
#include <cstring>

namespace vb {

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
// JSON text forms through Python's json: indent 4, non-ASCII written out.
// ---------------------------------------------------------------------------
inline nb::str json_dumps(nb::handle obj) {
    nb::handle dumps = VB_ONCE(nb::module_::import_("json").attr("dumps"));
    nb::dict kw;
    kw["indent"] = 4;
    kw["ensure_ascii"] = false;
    PyObject *args[] = {obj.ptr()};
    PyObject *r = PyObject_VectorcallDict(dumps.ptr(), args, 1, kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

} // namespace vb
