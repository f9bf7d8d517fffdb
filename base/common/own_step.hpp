// A layer of the package that hands values it has converted to an operation
// of another layer runs that operation's C++ step with them, in place of a
// call of the declared Python method, whose converters would ask the values
// again: one conversion per argument, however many layers a call crosses.
// An operation that a subclass overrides, that is set on the instance or
// that is rebound on the class to a function of the caller's own stays a
// hook: it is called as before.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// Whether `bound`, obj.<name> as looked up on obj, is cls.<name> as the
// package made it: a method bound to obj, or a static method, whose function
// is the class's own (neither overridden by a subclass, nor set on the
// instance, nor rebound on the class to a function of Python code).
inline bool own_operation(nb::handle obj, nb::handle bound, nb::handle cls, PyObject *name) {
    nb::object own = vb::getattr(cls, name);
    if (!vb::package_function(own.ptr())) return false;
    PyObject *b = bound.ptr();
    if (PyMethod_Check(b))
        return PyMethod_GET_SELF(b) == obj.ptr() && PyMethod_GET_FUNCTION(b) == own.ptr();
    return b == own.ptr();
}

// Whether obj.<name>, a method, is cls.<name> as the package made it, asked
// without making the bound method: where the interpreter's layout is known
// (vb::inline_values), the function obj's class holds and the instance
// cannot shadow is compared with cls's (the same class without a look-up
// when obj is an instance of cls itself); elsewhere through own_operation.
inline bool own_method(nb::handle obj, nb::handle cls, PyObject *name) {
#ifdef VB_INLINE_VALUES
    if (PyObject *fn = vb::inline_values::method_of(obj.ptr(), name)) {
        if (!vb::package_function(fn)) return false;
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        if (Py_TYPE(obj.ptr()) == type) return true;
        return PyType_Check(cls.ptr()) && fn == vb::inline_values::class_member(type, name);
    }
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

// cls.<name>, a static method, run as `step()` when it is the package's
// own, else called with `args` (a function rebound in its place).
template <typename Step, typename... A>
nb::object own_static_or_call(nb::handle cls, PyObject *name, Step &&step, A &&...args) {
    nb::object fn = vb::class_attr(cls, name);
    if (vb::package_function(fn.ptr())) return step();
    return vb::call(fn, std::forward<A>(args)...);
}

} // namespace common
