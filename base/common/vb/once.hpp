// A Python value made once per process, at its first use, without a C++
// guard around its making.
//
// A function-local static with a dynamic initialiser is guarded by the C++
// runtime: a second thread that reaches it while the first is still making
// it waits for the first. Making a Python value may run Python (an import,
// a call, a collection started by an allocation and the finalisers it
// runs), and the interpreter may hand its lock to another thread there; if
// that thread reaches the same static, it waits on the guard with the
// interpreter lock held, and the first waits for the lock: both for ever.
//
// vb::once keeps the value in a plain pointer that is read and written
// under the interpreter lock only (a static of constant initialisation, so
// no guard): the first to find it empty makes the value; a thread that
// made one while another stored its own first drops its value and answers
// the stored one. The value lives until the process ends.
//
//   nb::handle table() {
//       static PyObject *made = nullptr;
//       return vb::once(made, [] { return make_table(); });
//   }
//
// VB_ONCE(expr) is the same for an expression answering an nb::object;
// VB_CONST (ops.hpp) and VB_STR (function.hpp) are made this way too.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace vb {

namespace nb = nanobind;

// `slot`: a static PyObject * initialised to nullptr; `make`: a callable
// answering the value as an nb::object (it may throw; then nothing is
// stored and the next use tries again). A use that finds the value is a
// load and a test where it is written; the making (once_made) is out of
// its line. A maker without captures (every VB_ONCE and VB_CONST) is handed
// over as a plain function, so one making serves them all; a maker with
// captures gets a making of its own.
using Maker = nb::object (*)();
[[gnu::noinline, gnu::cold]] inline nb::handle once_made_by(PyObject *&slot, Maker make) {
    nb::object made = make();
    if (!slot) slot = made.release().ptr(); // else a racing thread's value stays
    return slot;
}
template <typename Make>
[[gnu::noinline, gnu::cold]] nb::handle once_made(PyObject *&slot, Make &&make) {
    nb::object made = std::forward<Make>(make)();
    if (!slot) slot = made.release().ptr(); // else a racing thread's value stays
    return slot;
}
template <typename Make>
[[gnu::always_inline]] inline nb::handle once(PyObject *&slot, Make &&make) {
    if (slot) [[likely]] return slot;
    if constexpr (std::is_convertible_v<Make, Maker>) return once_made_by(slot, make);
    else return once_made(slot, std::forward<Make>(make));
}

// The interned str of `text` made once into `slot` (VB_STR): one making
// for every name.
[[gnu::noinline, gnu::cold]] inline PyObject *interned_once(PyObject *&slot, const char *text) {
    PyObject *made = PyUnicode_InternFromString(text);
    if (!made) throw nb::python_error();
    if (!slot) slot = made; // else a racing thread's value stays
    else Py_DECREF(made);
    return slot;
}

// The same for a C++ object whose constructor may call Python (one holding
// Python values it looks up): `slot` a static T * initialised to nullptr;
// the object is made with new and never freed.
template <typename T>
const T &once_new(T *&slot) {
    if (!slot) {
        auto made = std::make_unique<T>();
        if (!slot) slot = made.release(); // else a racing thread's object stays
    }
    return *slot;
}

} // namespace vb

#define VB_ONCE(expr)                                                          \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *vb_once_ = nullptr;                                   \
        return ::vb::once(vb_once_, [] { return ::nanobind::object(expr); });  \
    }())
