// A layer of the package that hands values it has converted to an operation
// of another layer runs that operation's C++ step with them, in place of a
// call of the declared Python method, whose converters would ask the values
// again: one conversion per argument, however many layers a call crosses.
// An operation that a subclass overrides, that is set on the instance or
// that is rebound on the class (to a function of the caller's own, or to
// another of the package's) stays a hook: it is called as before.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// Whether `fn`, the function obj.<name> or cls.<name> resolves to, is
// cls.<name> as the package built it: the very function the class was made
// with under that name, which the step stands for. Python's rule decides
// what runs, the class's attribute as it stands: an override of a
// subclass, a function set on the instance, and a function rebound on the
// class, whether of Python code or another of the package's own
// (cls.getPortConfig = cls.getPortMode), is called instead.
// `cls` is the class whose member the step is, or a class of the caller's
// bound in its place (a subclass defining nothing of that name).
[[gnu::cold]] inline bool inherited_member(PyObject *cls, PyObject *owner, PyObject *name);
inline bool built_step(PyObject *fn, nb::handle cls, PyObject *name) {
    if (!vb::package_function(fn) || !vb::built_member_named(fn, name)) return false;
    PyObject *owner = vb::built_owner(fn);
    return owner == cls.ptr() || (owner && inherited_member(cls.ptr(), owner, name));
}

// Whether `cls` has the member `name` from `owner` as the package built it:
// `owner` is in its method resolution order, and each class before it is
// one of the caller's that holds nothing of that name (a class of the
// package's there may have been built with it, the member since deleted).
inline bool inherited_member(PyObject *cls, PyObject *owner, PyObject *name) {
    if (!PyType_Check(cls)) return false;
    PyObject *mro = reinterpret_cast<PyTypeObject *>(cls)->tp_mro;
    if (!mro) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i) {
        PyObject *k = PyTuple_GET_ITEM(mro, i);
        if (k == owner) return true;
        nb::object dict = nb::steal(vb::compat::type_dict(reinterpret_cast<PyTypeObject *>(k)));
        PyObject *module =
            dict.is_valid() ? PyDict_GetItemWithError(dict.ptr(), VB_STR("__module__")) : nullptr;
        if (!dict.is_valid() || vb::package_module(module) ||
            PyDict_Contains(dict.ptr(), name) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    return false;
}

// Whether `bound`, obj.<name> as looked up on obj, is cls.<name> as the
// package built it: a method bound to obj, or a static method.
inline bool own_operation(nb::handle obj, nb::handle bound, nb::handle cls, PyObject *name) {
    PyObject *b = bound.ptr();
    if (PyMethod_Check(b))
        return PyMethod_GET_SELF(b) == obj.ptr() &&
               built_step(PyMethod_GET_FUNCTION(b), cls, name) &&
               !vb::built_static(PyMethod_GET_FUNCTION(b));
    return built_step(b, cls, name) && vb::built_static(b);
}

// Whether obj.<name>, a method, is cls.<name> as the package built it,
// asked without making the bound method where the interpreter's layout is
// known (vb::inline_values: the function obj's class holds, which the
// instance does not shadow); elsewhere through own_operation.
inline bool own_method(nb::handle obj, nb::handle cls, PyObject *name) {
#ifdef VB_INLINE_VALUES
    if (PyObject *fn = vb::inline_values::method_of(obj.ptr(), name))
        return built_step(fn, cls, name) && !vb::built_static(fn);
#endif
    return own_operation(obj, vb::getattr(obj, name), cls, name);
}

// obj.<name> run as `step()` when it is cls.<name> as the package made it,
// else called with `args` (an override, with the converted values).
template <typename Step, typename... A>
nb::object own_or_call(nb::handle obj, nb::handle cls, PyObject *name, Step &&step, A &&...args) {
    if (own_method(obj, cls, name)) return step();
    return vb::call_method(obj, name, std::forward<A>(args)...);
}

// cls.<name>, a static method, run as `step()` when it is the one the
// package built, else called with `args` (a function rebound in its place).
template <typename Step, typename... A>
nb::object own_static_or_call(nb::handle cls, PyObject *name, Step &&step, A &&...args) {
    nb::object fn = vb::class_attr(cls, name);
    if (built_step(fn.ptr(), cls, name)) return step();
    return vb::call(fn, std::forward<A>(args)...);
}

} // namespace common
