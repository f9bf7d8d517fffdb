// The items of a caller's sequence, each held by a reference of ours.
//
// A list's own item array (PySequence_Fast_ITEMS, PyList_GET_ITEM) holds
// its items only as long as nobody changes the list: an item's __index__,
// __eq__ or __bool__, a finaliser run by a release, another thread let in
// by any call into Python may empty it, and the array and the items read
// from it are freed under the loop. HeldItems takes the items in one step,
// before any item's code runs: a tuple (immutable) is held as it is, a list
// is copied into a tuple of ours, any other iterable is read into a list of
// ours. Indexing then answers an item that stays alive as long as the
// HeldItems does, whatever the caller's sequence does meanwhile.
#pragma once

#include <nanobind/nanobind.h>

namespace vb {

namespace nb = nanobind;

class HeldItems {
public:
    // `what`: the TypeError's text for an object that is no iterable.
    explicit HeldItems(nb::handle seq, const char *what = "expected a sequence") {
        PyObject *fast = PySequence_Fast(seq.ptr(), what);
        if (!fast) throw nb::python_error();
        held_ = nb::steal(fast);
        if (fast == seq.ptr() && PyList_Check(fast)) { // the caller's own list
            held_ = nb::steal(PyList_AsTuple(fast));
            if (!held_.is_valid()) throw nb::python_error();
        }
        size_ = PySequence_Fast_GET_SIZE(held_.ptr());
    }

    Py_ssize_t size() const { return size_; }
    // Item i (0 <= i < size()), borrowed from our own container.
    nb::handle operator[](Py_ssize_t i) const {
        return PySequence_Fast_GET_ITEM(held_.ptr(), i);
    }
    PyObject *const *begin() const { return PySequence_Fast_ITEMS(held_.ptr()); }
    PyObject *const *end() const { return begin() + size_; }

private:
    nb::object held_; // a tuple, or a list nobody else refers to
    Py_ssize_t size_ = 0;
};

} // namespace vb
