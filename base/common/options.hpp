// The checks of a driver option's value, made where the option is taken (a
// base driver's constructor or refreshOptions, a master's constructor): a
// value of no use is refused at once with a ValueError naming the option and
// what it must be, instead of a raw error where it is used later (a socket's
// settimeout, int() in a retry loop, a comparison at discovery). Unknown
// option keys stay ignored; only the value of a key an operation reads is
// checked.
#pragma once

#include "numbers.hpp"
#include "vb/vb.hpp"

#include <climits>
#include <cmath>
#include <cstdio>

namespace common {

namespace nb = nanobind;

// The options given to an operation: None (no options) or a dictionary, a
// dict or any mapping offering get and items (the case-insensitive
// dictionaries of the front end). TypeError "<what> <value> is not a
// dictionary" for anything else, before any option is read.
inline void require_options(nb::handle options, const char *what = "options") {
    PyObject *o = options.ptr();
    if (options.is_none() || PyDict_Check(o)) return;
    if (!PyUnicode_Check(o) && !PyBytes_Check(o) && vb::hasattr(options, VB_STR("get")) &&
        vb::hasattr(options, VB_STR("items")))
        return;
    vb::fail(PyExc_TypeError, "%s %R is not a dictionary", what, o);
}

// The longest time-out a socket takes (its limit lies between 1e9 and 1e10
// seconds on a 64-bit host).
inline constexpr double kMaxOptionSeconds = 1e9;

// A time-out or duration in seconds: a real number (not a truth value, not
// text) above 0 and at most kMaxOptionSeconds; an int stays an int, any other
// number becomes a float. ValueError "<key> <value> is not a number of
// seconds above 0".
inline nb::object option_seconds(nb::handle value, const char *key) {
    PyObject *v = value.ptr();
    const bool number = !PyBool_Check(v) && !PyUnicode_Check(v) && !PyBytes_Check(v) &&
                        !PyComplex_Check(v) && PyNumber_Check(v);
    if (number) {
        nb::object f = nb::steal(PyNumber_Float(v));
        if (!f.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError) &&
                !PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_ValueError))
                throw nb::python_error();
            PyErr_Clear();
        } else {
            const double d = PyFloat_AS_DOUBLE(f.ptr());
            if (d > kMaxOptionSeconds && std::isfinite(d))
                vb::fail(PyExc_ValueError, "%s %R is more seconds than a time-out can be "
                                           "(at most 1e9)", key, v);
            if (d > 0 && std::isfinite(d))
                return PyLong_Check(v) ? vb::checked(PyNumber_Index(v)) : f;
        }
    }
    vb::fail(PyExc_ValueError, "%s %R is not a number of seconds above 0", key, v);
}

// A number of retries or repeats: int() of the value (TypeError or
// ValueError "<key> <value> is not an integer", int_converted), raised to `minimum`
// when below it (a count of no tries still tries `minimum` times).
inline nb::object option_count(nb::handle value, const char *key, long minimum) {
    nb::object n = int_converted(value, key, "an integer");
    nb::object least = nb::int_(minimum);
    return vb::compare(n, least, Py_LT) ? least : n;
}

// An integer from `lo` to `hi`: int() of the value; "<key> <value> is not an
// integer from <lo> to <hi>" (ValueError; TypeError for None or a list) for
// one outside or none.
inline nb::object option_integer(nb::handle value, const char *key, long long lo,
                                 long long hi = LLONG_MAX) {
    char what[96];
    if (hi == LLONG_MAX)
        std::snprintf(what, sizeof what, "an integer of at least %lld", lo);
    else
        std::snprintf(what, sizeof what, "an integer from %lld to %lld", lo, hi);
    nb::object n = int_converted(value, key, static_cast<const char *>(what));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || x < lo || x > hi)
        vb::fail(PyExc_ValueError, "%s %R is not %s", key, value.ptr(), static_cast<const char *>(what));
    return n;
}

// One entry of the option "interfaces" as a new interface record (without
// its "broadcast", which the caller computes): a text address becomes
// {"addr": entry, "netmask": netmask}, the value of the option "netmask"
// (a text: TypeError "netmask <value> is not a text"); a mapping, or a
// sequence of key and value pairs, is copied into a new dictionary, which
// must hold "addr" and "netmask" as texts. Refused, naming the entry:
// TypeError (ValueError where making a dictionary of it does so) "interfaces
// entry <entry> is neither an address text nor an interface record (a
// mapping with "addr" and "netmask")", KeyError "interfaces entry <entry>
// has no "netmask" (an interface record holds "addr" and "netmask")",
// TypeError "interfaces entry <entry>: "addr" <value> is not a text".
inline nb::object option_interface(nb::handle entry, nb::handle netmask) {
    if (PyUnicode_Check(entry.ptr())) {
        if (!PyUnicode_Check(netmask.ptr()))
            vb::fail(PyExc_TypeError, "netmask %R is not a text", netmask.ptr());
        nb::dict rec;
        vb::dict_set(rec, "addr", entry);
        vb::dict_set(rec, "netmask", netmask);
        return rec;
    }
    nb::object rec;
    if (vb::Caught e = vb::attempt([&] {
            rec = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)), entry);
        })) {
        const bool value = e.matches(PyExc_ValueError);
        if (!value && !e.matches(PyExc_TypeError)) e.rethrow();
        vb::fail(value ? PyExc_ValueError : PyExc_TypeError,
                 "interfaces entry %R is neither an address text nor an interface record "
                 "(a mapping with \"addr\" and \"netmask\")",
                 entry.ptr());
    }
    for (const char *key : {"addr", "netmask"}) {
        PyObject *v = PyDict_GetItemString(rec.ptr(), key);
        if (!v)
            vb::fail(PyExc_KeyError,
                     "interfaces entry %R has no \"%s\" (an interface record holds \"addr\" and "
                     "\"netmask\")",
                     entry.ptr(), key);
        if (!PyUnicode_Check(v))
            vb::fail(PyExc_TypeError, "interfaces entry %R: \"%s\" %R is not a text", entry.ptr(),
                     key, v);
    }
    return rec;
}

// The value of a text option: ValueError "<key> <value> is not a text
// (<choices>)" for a value of another kind (None, a truth value, a number, a
// list), before anything reads it as a text.
inline nb::object text_option_value(nb::object value, const char *key, const char *choices) {
    if (!PyUnicode_Check(value.ptr()))
        vb::fail(PyExc_ValueError, "%s %R is not a text (%s)", key, value.ptr(), choices);
    return value;
}

// A text option of `options` (None or a mapping offering get): its value
// (text_option_value), or `fallback` when the key is absent.
inline nb::object option_text(nb::handle options, const char *key, nb::handle fallback,
                              const char *choices) {
    if (options.is_none()) return nb::borrow(fallback);
    return text_option_value(vb::call_method(options, VB_STR("get"), nb::str(key), fallback),
                             key, choices);
}

} // namespace common
