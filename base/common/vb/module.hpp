// The module namespaces: each extension module records itself at start-up
// so that its code can find its own globals; library modules are looked up
// when used, so a test that substitutes one sees the substitute.
#pragma once

#include "function.hpp"

namespace vb {

inline nb::handle &this_module_slot() {
    static nb::handle m;
    return m;
}
// Called first by each module's init. Objects that the process still holds
// when the interpreter ends (a statistic in a class attribute, a driver in
// the registry) are not freed by CPython at exit, as for any extension; the
// binding library would report each such instance as a leak on standard
// error, so that report is turned off.
inline void set_this_module(nb::handle m) {
    this_module_slot() = m;
    nb::set_leak_warnings(false);
}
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
    PyObject *name = VB_STR("velmora.base.Brandolt");
    PyObject *m = PyImport_GetModule(name);
    if (m) return nb::steal(m);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::module_::import_("velmora.base.Brandolt");
}

} // namespace vb
