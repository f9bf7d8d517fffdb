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

namespace common {

namespace nb = nanobind;

enum class Negative { allowed, refused };

namespace detail {

inline void require_number(nb::handle value, const char *what) {
    if (!PyNumber_Check(value.ptr()) || PyComplex_Check(value.ptr()))
        vb::fail(PyExc_TypeError, "%s %R is not a number", what, value.ptr());
}

inline double finite(nb::handle value, const char *what, Negative negative) {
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
    return d;
}

} // namespace detail

// `value` checked as a real number (seconds, milliseconds) and returned as a
// double. The caller passes the caller's own object on where it hands the
// value to Python.
inline double real_value(nb::handle value, const char *what, Negative negative) {
    detail::require_number(value, what);
    return detail::finite(value, what, negative);
}

// `value` checked as real_value checks it and handed back as a plain
// number: an int as an exact int, any other number as a float. An
// operation that takes a lock converts its number so before it takes the
// lock: what is stored or compared under the lock then runs none of the
// caller's code (its __float__, __lt__ ...).
inline nb::object real_number(nb::handle value, const char *what, Negative negative) {
    const double d = real_value(value, what, negative);
    if (PyLong_Check(value.ptr())) return vb::checked(PyNumber_Index(value.ptr()));
    return vb::checked(PyFloat_FromDouble(d));
}

// `value` checked as a count and converted as int() converts a number (a
// real number cut towards zero).
inline nb::object count_value(nb::handle value, const char *what, Negative negative) {
    detail::require_number(value, what);
    if (!PyLong_Check(value.ptr())) detail::finite(value, what, negative);
    nb::object n = vb::checked(PyNumber_Long(value.ptr()));
    if (negative == Negative::refused && vb::compare(n, nb::int_(0), Py_LT))
        vb::fail(PyExc_ValueError, "%s %R is negative", what, value.ptr());
    return n;
}

} // namespace common
