// Imports as a module's set-up makes them: `from module import name` with
// Python's error for a missing name, relative imports of a sibling module,
// and the test that tells an optional package's absence from other errors.
#pragma once

#include "vb/vb.hpp"

#include <initializer_list>

namespace common {

namespace nb = nanobind;

// A name read from a module that a `from ... import` statement imported. A
// missing name raises ImportError with Python's text ("cannot import name
// 'x' from 'package.module' (location)").
inline nb::object name_from(nb::handle mod, PyObject *name) {
    nb::object value = vb::getattr_opt(mod, name);
    if (value.is_valid()) return value;
    nb::object modname = vb::getattr_opt(mod, VB_STR("__name__"));
    if (!modname.is_valid() || !PyUnicode_Check(modname.ptr())) modname = nb::str("<unknown module name>");
    nb::object file = vb::getattr_opt(mod, VB_STR("__file__"));
    nb::object where = file.is_valid() && !file.is_none() ? file : nb::str("unknown location");
    nb::object msg = vb::checked(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                                      modname.ptr(), where.ptr()));
    PyErr_SetImportError(msg.ptr(), modname.ptr(), file.is_valid() ? file.ptr() : nullptr);
    throw nb::python_error();
}

// The module of `from module import a, b, ...`, imported with the names in
// its fromlist (so a submodule of such a name is imported too). With
// `level` 1 the import is relative to the package of the module whose
// namespace is `globals`, as `from .module import ...` in that module.
inline nb::object module_for(const char *module, std::initializer_list<const char *> names,
                             nb::handle globals = nb::handle(), int level = 0) {
    nb::list keys;
    for (const char *n : names) keys.append(nb::str(n));
    return vb::checked(PyImport_ImportModuleLevel(module, globals.ptr(), nullptr,
                                                  vb::tuple_from(keys).ptr(), level));
}

// `from module import name`.
inline nb::object import_from(const char *module, const char *name) {
    return name_from(module_for(module, {name}), nb::str(name).ptr());
}

// Whether an import failed because the package is missing or cannot load
// (ImportError and its subclasses), as an optional package is tested.
inline bool is_import_error(const vb::Caught &e) { return e.matches(PyExc_ImportError); }

} // namespace common
