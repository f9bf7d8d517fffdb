// Unpacking a Python value the way `a, b = value` does, for the class files
// of the simulated device.
#pragma once

#include "pellune.hpp"

namespace pellune {

// The two items of a pair (any sequence or iterable of two); TypeError for
// a value that cannot be unpacked, ValueError for another number of items.
inline std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    nb::object seq = vb::checked(PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2)
        vb::fail(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got %zd)"
                                         : "too many values to unpack (expected 2)", n);
    PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
    return {nb::borrow(items[0]), nb::borrow(items[1])};
}

} // namespace pellune
