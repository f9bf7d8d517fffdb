// This extension module, and the toolkit's own types made for it.
//
// The toolkit's types (its function, property, coroutine and iterator
// types) are made once in each extension module that compiles the toolkit,
// with that module's code in their slots, so each module has its own. Each
// is named after its module and bound in the module's namespace, where the
// module's build places it before anything else (vb::build_module):
// "velmora.base._Korvane.velmora_function" is what
// velmora.base._Korvane.velmora_function is, so that pydoc.locate, pickle and
// a stub generator that follow a type's name find the type there.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace vb {

namespace nb = nanobind;

// The extension module this code is compiled into: recorded first by its
// init (set_this_module, module.hpp), held for the process.
inline nb::handle &this_module_slot() {
    static nb::handle m;
    return m;
}
inline nb::handle this_module() { return this_module_slot(); }

// A type of the toolkit for this module: `spec` with its name the type's
// own ("velmora_function"), made as "<module>.<name>" (the bare name where
// no module is recorded). CPython copies the name it is given.
inline PyObject *new_type(const PyType_Spec &spec, PyObject *bases = nullptr) {
    std::string full = spec.name;
    if (nb::handle m = this_module()) {
        PyObject *module_name = PyModule_GetNameObject(m.ptr());
        if (!module_name) return nullptr;
        const char *text = PyUnicode_AsUTF8(module_name);
        if (text) full = std::string(text) + "." + spec.name;
        Py_DECREF(module_name);
        if (!text) return nullptr;
    }
    PyType_Spec named = spec;
    named.name = full.c_str();
    return PyType_FromSpecWithBases(&named, bases);
}

} // namespace vb
