// Attributes through Python's own look-up, so overriding, instance
// attributes and rebound class attributes are honoured. `name` is an
// interned str (VB_STR("...")).
#pragma once

#include "function.hpp"
#include "inline_values.hpp"

namespace vb {


// A plain module's attribute `name` (borrowed), read from its namespace, or
// null where the module's own look-up must decide. Neither the module type
// nor object has an attribute whose name does not begin with two
// underscores, and neither type can be changed: for any other name the
// module's look-up finds what its namespace holds, first. Anything else (a
// dunder name, a name the namespace lacks, which a module's __getattr__ may
// answer, a module of a subclass) is left to that look-up.
inline PyObject *module_member(PyObject *o, PyObject *name) {
    if (Py_TYPE(o) != &PyModule_Type || !PyUnicode_CheckExact(name)) return nullptr;
    if (PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
        PyUnicode_READ_CHAR(name, 1) == '_')
        return nullptr;
    PyObject *d = PyModule_GetDict(o);
    PyObject *v = d ? PyDict_GetItemWithError(d, name) : nullptr;
    if (!v && PyErr_Occurred()) PyErr_Clear(); // the module's look-up meets it again
    return v;
}

// o.name, or null with the error set (as PyObject_GetAttr).
inline PyObject *getattr_raw(PyObject *o, PyObject *name) {
    if (PyObject *v = module_member(o, name)) return Py_NewRef(v);
#ifdef VB_INLINE_VALUES
    Py_ssize_t ix = inline_values::slot_index(o, name);
    if (ix >= 0 || ix == inline_values::kPlain) {
        bool failed = false;
        if (PyObject *v = inline_values::held_value(o, name, ix, failed)) return Py_NewRef(v);
        return failed ? nullptr : PyObject_GetAttr(o, name);
    }
    PyObject *r = PyObject_GetAttr(o, name);
    if (r && ix == inline_values::kUnknown) inline_values::learn(o, name, r);
    return r;
#else
    return PyObject_GetAttr(o, name);
#endif
}

inline nb::object getattr(nb::handle o, PyObject *name) {
    PyObject *r = getattr_raw(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// The attribute, or an invalid object when it is missing. Asks without
// raising and clearing an AttributeError where the type allows it (a
// generic look-up), which costs a fraction of building the error.
// A name the class leaves to its instances and that no instance had when
// the class was last asked (kPlain) is missing where the instance does not
// hold it either: its values (which hold no name outside the class's key
// table) or its dict. So an optional attribute that is missing (one set only
// on some occasions) is known missing without the generic look-up, once a
// miss has been learnt as a read learns a value.
inline nb::object getattr_opt(nb::handle o, PyObject *name) {
    if (PyObject *v = module_member(o.ptr(), name)) return nb::borrow(v);
#ifdef VB_INLINE_VALUES
    Py_ssize_t ix = inline_values::slot_index(o.ptr(), name);
    if (ix >= 0 || ix == inline_values::kPlain) {
        bool failed = false;
        if (PyObject *v = inline_values::held_value(o.ptr(), name, ix, failed)) return nb::borrow(v);
        if (failed) throw nb::python_error();
        if (ix == inline_values::kPlain) return nb::object();
    }
#endif
    PyObject *r = nullptr;
    if (compat::get_optional_attr(o.ptr(), name, &r) < 0) throw nb::python_error();
#ifdef VB_INLINE_VALUES
    if (ix == inline_values::kUnknown) inline_values::learn(o.ptr(), name, r);
#endif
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
#ifdef VB_INLINE_VALUES
        auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
        PyObject *fn = nullptr;
        auto known = inline_values::known_static(type, name, fn);
        if (known == inline_values::StaticKnown::kStatic) return nb::borrow(fn);
#endif
        PyObject *r = PyType_Type.tp_getattro(cls.ptr(), name);
#ifdef VB_INLINE_VALUES
        if (r && known == inline_values::StaticKnown::kAsk) inline_values::learn_static(type, name, r);
#endif
        if (r) return nb::steal(r);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return getattr(cls, name);
}

// o.name = v. The name being interned already, the type's own setattr is
// called directly: PyObject_SetAttr would only intern it again.
inline void setattr(nb::handle o, PyObject *name, nb::handle v) {
#ifdef VB_INLINE_VALUES
    Py_ssize_t ix = v.ptr() ? inline_values::slot_index(o.ptr(), name) : inline_values::kGeneric;
    if (ix >= 0 || ix == inline_values::kPlain) {
        if (PyObject **values = inline_values::values_of(o.ptr())) {
            if (ix >= 0) {
                PyObject *old = values[ix];
                values[ix] = Py_NewRef(v.ptr());
                if (old)
                    Py_DECREF(old);
                else
                    inline_values::note_insertion(values, ix);
                return;
            }
        } else if (PyObject *dict = inline_values::dict_of(o.ptr())) {
            // Held while the old value goes: its finaliser may replace __dict__.
            Py_INCREF(dict);
            int r = PyDict_SetItem(dict, name, v.ptr());
            Py_DECREF(dict);
            if (r < 0) throw nb::python_error();
            return;
        }
    }
#endif
    setattrofunc set = Py_TYPE(o.ptr())->tp_setattro;
    int r = set && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)
                ? set(o.ptr(), name, v.ptr())
                : PyObject_SetAttr(o.ptr(), name, v.ptr());
    if (r < 0) throw nb::python_error();
#ifdef VB_INLINE_VALUES
    if (ix == inline_values::kUnknown) inline_values::learn(o.ptr(), name, v.ptr());
#endif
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
