// Attributes through Python's own look-up, so overriding, instance
// attributes and rebound class attributes are honoured. `name` is an
// interned str (VB_STR("...")).
#pragma once

#include "function.hpp"

namespace vb {

inline nb::object getattr(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The attribute, or an invalid object when it is missing. Asks without
// raising and clearing an AttributeError where the type allows it (a
// generic look-up), which costs a fraction of building the error.
inline nb::object getattr_opt(nb::handle o, PyObject *name) {
    PyObject *r = nullptr;
    if (_PyObject_LookupAttr(o.ptr(), name, &r) < 0) throw nb::python_error();
    return nb::steal(r);
}

// The attribute, or `dflt` when it is missing.
inline nb::object getattr(nb::handle o, PyObject *name, nb::handle dflt) {
    nb::object r = getattr_opt(o, name);
    return r.is_valid() ? r : nb::borrow(dflt);
}

inline bool hasattr(nb::handle o, PyObject *name) { return getattr_opt(o, name).is_valid(); }

// An attribute of a class, such as a member of an enumeration. The
// enumerations' metaclass (3.11) has a Python __getattr__, which makes every
// attribute read of an enumeration class go through a Python-level call;
// the type's own look-up finds what the class has without it, and the hook
// is asked only for what that does not find.
inline nb::object class_attr(nb::handle cls, PyObject *name) {
    if (PyType_Check(cls.ptr())) {
        PyObject *r = PyType_Type.tp_getattro(cls.ptr(), name);
        if (r) return nb::steal(r);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return getattr(cls, name);
}

// o.name = v. The name being interned already, the type's own setattr is
// called directly: PyObject_SetAttr would only intern it again.
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
    setattrofunc set = Py_TYPE(o.ptr())->tp_setattro;
    int r = set && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)
                ? set(o.ptr(), name, v.ptr())
                : PyObject_SetAttr(o.ptr(), name, v.ptr());
    if (r < 0) throw nb::python_error();
}

inline void delattr(nb::handle o, PyObject *name) {
    if (PyObject_SetAttr(o.ptr(), name, nullptr) < 0) throw nb::python_error();
}

// super(cls, obj): the classes after `cls` in the method resolution order of
// obj's type, for reaching the operation an override replaces.
inline nb::object super(nb::handle cls, nb::handle obj) {
    PyObject *args[] = {cls.ptr(), obj.ptr()};
    PyObject *r = PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), args, 2,
                                      nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

} // namespace vb
