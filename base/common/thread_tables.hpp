// What the package keeps for each thread in the thread's state dictionary,
// under a text key of its own: the four modules reach the same entry, and it
// ends with its thread.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// The value under `key` in this thread's state dictionary, held; an invalid
// object where there is none (or no thread state). Raises nothing: the
// look-up of a text key runs no Python code, so a destructor may ask.
inline nb::object thread_value(const char *key) noexcept {
    PyObject *state = PyThreadState_GetDict();
    return nb::borrow(state ? PyDict_GetItemString(state, key) : nullptr);
}

// The dictionary under `key` in this thread's state dictionary, made at its
// first use; held.
inline nb::object thread_table(const char *key) {
    nb::object table = thread_value(key);
    if (table.is_valid()) return table;
    PyObject *state = PyThreadState_GetDict();
    if (!state) vb::fail(PyExc_RuntimeError, "no thread state");
    nb::object made = vb::checked(PyDict_New());
    if (PyDict_SetItemString(state, key, made.ptr()) < 0) throw nb::python_error();
    return made;
}

} // namespace common
