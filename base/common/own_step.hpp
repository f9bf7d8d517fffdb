// A layer of the package that hands values it has converted to an operation
// of another layer runs that operation's C++ step with them, in place of a
// call of the declared Python method, whose converters would ask the values
// again: one conversion per argument, however many layers a call crosses.
// An operation that a subclass overrides or that is set on the instance
// stays a hook: it is called as before.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// Whether `bound`, obj.<name> as looked up on obj, is cls.<name> as the
// package made it: a method bound to obj, or a static method, whose function
// is the class's own (neither overridden by a subclass nor set on the
// instance), and is still the package's (a function written in Python is
// one the caller rebound on the class itself: a hook too).
inline bool own_operation(nb::handle obj, nb::handle bound, nb::handle cls, PyObject *name) {
    nb::object own = vb::getattr(cls, name);
    if (PyFunction_Check(own.ptr())) return false;
    PyObject *b = bound.ptr();
    if (PyMethod_Check(b))
        return PyMethod_GET_SELF(b) == obj.ptr() && PyMethod_GET_FUNCTION(b) == own.ptr();
    return b == own.ptr();
}

// obj.<name> run as `step()` when it is cls.<name> as the package made it,
// else called with `args` (an override, with the converted values).
template <typename Step, typename... A>
nb::object own_or_call(nb::handle obj, nb::handle cls, PyObject *name, Step &&step, A &&...args) {
    nb::object bound = vb::getattr(obj, name);
    if (own_operation(obj, bound, cls, name)) return step();
    return vb::call(bound, std::forward<A>(args)...);
}

} // namespace common
