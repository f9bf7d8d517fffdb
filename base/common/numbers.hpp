// The checks of a number given to a public operation as a duration, delay,
// period or sample time, or as a size or count, made before anything
// changes: a value of the wrong kind or of no use is refused with an error
// naming the argument, instead of a comparison error from deep inside, an
// overflow in a timer thread or a wait without end.
//   - TypeError "<what> <value> is not a number" for a value that is none:
//     text (numeric text too), bytes, None, a list;
//   - ValueError "<what> <value> is not a finite number" for NaN and the
//     infinities;
//   - ValueError "<what> <value> is negative" for a negative value, where
//     the operation gives a negative one no meaning.
// A number is anything Python takes as one: int, bool, float, an integer
// enumeration member, Decimal, Fraction, numpy's scalars.
#pragma once

#include "vb/vb.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace common {

namespace nb = nanobind;

enum class Negative { allowed, refused };

// The longest duration a timer or a wait of the package takes, in seconds
// (about 31 years); a larger one is refused where it is given, instead of
// an overflow in a timer thread or a wait without end.
inline constexpr double kMaxSeconds = 1e9;

// TypeError "<what> <value> is not a number" for a value that is no real
// number (None, a text, a list, a complex number); its code is not run.
[[gnu::noinline]] inline void require_number_other(nb::handle value, const char *what) {
    if (!PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
        vb::fail(PyExc_TypeError, "%s %R is not a number", what, value.ptr());
}
// An exact float or int where the call is written, anything else by
// require_number_other.
[[gnu::always_inline]] inline void require_number(nb::handle value, const char *what) {
    if (PyFloat_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) [[likely]]
        return;
    require_number_other(value, what);
}

namespace detail {

inline double finite(nb::handle value, const char *what, Negative negative,
                     double most = std::numeric_limits<double>::infinity()) {
    nb::object f = nb::steal(PyNumber_Float(value.ptr()));
    if (!f.is_valid()) {
        // A number beyond the range of a float (a huge int) is no finite
        // duration either; any other conversion failure stays as it is.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        vb::fail(PyExc_ValueError, "%s %R is not a finite number", what, value.ptr());
    }
    const double d = PyFloat_AS_DOUBLE(f.ptr());
    if (!std::isfinite(d))
        vb::fail(PyExc_ValueError, "%s %R is not a finite number", what, value.ptr());
    if (negative == Negative::refused && d < 0)
        vb::fail(PyExc_ValueError, "%s %R is negative", what, value.ptr());
    if (d > most) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", most);
        vb::fail(PyExc_ValueError, "%s %R is more than a timer can wait (at most %s)", what,
                 value.ptr(), static_cast<const char *>(text));
    }
    return d;
}

} // namespace detail

// `value` checked as a real number (seconds, milliseconds) and returned as a
// double. The caller passes the caller's own object on where it hands the
// value to Python. `most`: the largest value taken (ValueError "<what>
// <value> is more than a timer can wait (at most <most>)" above it): a
// duration in seconds is at most kMaxSeconds, in milliseconds 1000 times
// that.
inline double real_value(nb::handle value, const char *what, Negative negative,
                         double most = std::numeric_limits<double>::infinity()) {
    require_number(value, what);
    return detail::finite(value, what, negative, most);
}

// `value` checked as real_value checks it and handed back as a plain
// number: an int as an exact int, any other number as a float. An
// operation that takes a lock converts its number so before it takes the
// lock: what is stored or compared under the lock then runs none of the
// caller's code (its __float__, __lt__ ...).
inline nb::object real_number(nb::handle value, const char *what, Negative negative,
                              double most = std::numeric_limits<double>::infinity()) {
    const double d = real_value(value, what, negative, most);
    if (PyLong_Check(value.ptr())) return vb::checked(PyNumber_Index(value.ptr()));
    // An exact float is that plain number already; a float of a subclass,
    // or any other real number, is made one.
    if (PyFloat_CheckExact(value.ptr())) return nb::borrow(value);
    return vb::checked(PyFloat_FromDouble(d));
}

// A duration in seconds given to a public operation (a time-out, a delay,
// a period): real_number, not negative, at most kMaxSeconds; None, where
// `none` allows it (the operation's default), is handed back as it is.
inline nb::object seconds_value(nb::handle value, const char *what, bool none = false) {
    if (none && value.is_none()) return nb::none();
    return real_number(value, what, Negative::refused, kMaxSeconds);
}

// `value` checked as a count and converted as int() converts a number (a
// real number cut towards zero), the caller's object asked once: an int is
// taken as the exact int it is, an integer of another kind (an object with
// __index__) by its __index__, any other number by its __float__, and the
// checks and the cut are made on that one answer. `real`, where given, gets
// the real number asked (NaN for an integer), for a caller that checks its
// fraction.
inline nb::object count_value(nb::handle value, const char *what, Negative negative,
                              double *real = nullptr) {
    require_number(value, what);
    PyObject *v = value.ptr();
    nb::object n;
    if (PyLong_Check(v) || PyIndex_Check(v)) {
        n = vb::checked(PyNumber_Index(v));
        if (real) *real = std::numeric_limits<double>::quiet_NaN();
    } else {
        const double d = detail::finite(value, what, negative);
        if (real) *real = d;
        n = vb::checked(PyLong_FromDouble(d));
    }
    if (negative == Negative::refused && vb::compare(n, nb::int_(0), Py_LT))
        vb::fail(PyExc_ValueError, "%s %R is negative", what, v);
    return n;
}

// The error class that names a failed int() or float() of a caller's value,
// its own error cleared: TypeError where the conversion raised TypeError,
// ValueError where it raised ValueError or OverflowError. Any other error
// (a KeyboardInterrupt, a MemoryError) passes on as it is.
inline PyObject *failed_conversion_kind() {
    PyObject *kind = PyErr_ExceptionMatches(PyExc_TypeError)       ? PyExc_TypeError
                     : PyErr_ExceptionMatches(PyExc_ValueError)    ? PyExc_ValueError
                     : PyErr_ExceptionMatches(PyExc_OverflowError) ? PyExc_ValueError
                                                                   : nullptr;
    if (!kind) throw nb::python_error();
    PyErr_Clear();
    return kind;
}

// int() of `value` (a number cut toward zero, the text of an integer), its
// refusals named: TypeError where int() raises TypeError (None, a list),
// ValueError where it raises ValueError or OverflowError (text that is no
// number, NaN, an infinity), each "<name> <value> is not <what>".
inline nb::object int_converted(nb::handle value, const char *name, const char *what) {
    PyObject *v = value.ptr();
    nb::object n = nb::steal(PyNumber_Long(v));
    if (n.is_valid()) return n;
    vb::fail(failed_conversion_kind(), "%s %R is not %s", name, v, what);
}

} // namespace common
