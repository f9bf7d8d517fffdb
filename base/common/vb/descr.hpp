// Properties read at C level.
//
// A Python `property` whose getter is a function calls that function for
// every read: argument binding, a frame of the binder, the body. The
// properties made here are instances of a subclass of `property` (so
// `isinstance(p, property)`, `fget`, `fset`, `__doc__` and the error texts
// of a missing setter are those of a property) whose `__get__` goes straight
// to C++:
//   - a custom getter `nb::object (*)(nb::handle self)`;
//   - an alias: the value of another attribute of the instance;
//   - an item: `self.<attribute>[index]`, subscripted as Python does (so a
//     mapping with integer keys answers as well as a sequence).
// A custom setter `void (*)(nb::handle self, nb::handle value)` is called
// directly too; without one, assignment fails as for any read-only property.
//
// The toolkit's function type and this property type keep each instance's
// text in the instance and their own text on the type, as Python's function
// and property types do; their __doc__ is a property of this type that
// answers both (document_types).
#pragma once

#include "attr.hpp"
#include "function.hpp"

namespace vb {

using Getter = nb::object (*)(nb::handle self);
using Setter = void (*)(nb::handle self, nb::handle value);

namespace detail {

enum class PropKind : int { plain = 0, custom, alias, item };

// Stored behind the fields of `property` in each instance.
struct PropExtra {
    PropKind kind;
    Getter get;
    Setter set;
    PyObject *target;   // alias, item: the attribute's interned name
    PyObject *key;      // item: the index as an int
    PyObject *on_class; // what a read on the class answers (null: the property)
};

inline PropExtra *prop_extra(PyObject *self) {
    return reinterpret_cast<PropExtra *>(reinterpret_cast<char *>(self) +
                                         PyProperty_Type.tp_basicsize);
}

inline PyObject *prop_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    PropExtra *x = prop_extra(self);
    if (obj == nullptr || obj == Py_None) return Py_NewRef(x->on_class ? x->on_class : self);
    switch (x->kind) {
    case PropKind::custom: {
        RecursionGuard guard;
        if (!guard.entered) return nullptr;
        try {
            nb::object r = x->get(obj);
            if (!r.is_valid()) Py_RETURN_NONE;
            return r.release().ptr();
        } VB_CATCH_THREAD_EXIT catch (...) {
            set_error_from_current();
            return nullptr;
        }
    }
    case PropKind::alias:
        return getattr_raw(obj, x->target);
    case PropKind::item: {
        PyObject *seq = getattr_raw(obj, x->target);
        if (!seq) return nullptr;
        PyObject *r = PyObject_GetItem(seq, x->key);
        Py_DECREF(seq);
        return r;
    }
    default: // made by property.getter()/setter(): a plain property
        return PyProperty_Type.tp_descr_get(self, obj, type);
    }
}

inline int prop_descr_set(PyObject *self, PyObject *obj, PyObject *value) {
    PropExtra *x = prop_extra(self);
    if (value && x->kind == PropKind::custom && x->set) {
        try {
            x->set(obj, value);
            return 0;
        } VB_CATCH_THREAD_EXIT catch (...) {
            set_error_from_current();
            return -1;
        }
    }
    return PyProperty_Type.tp_descr_set(self, obj, value);
}

inline int prop_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    return PyProperty_Type.tp_traverse(self, visit, arg);
}

inline void prop_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    Py_CLEAR(prop_extra(self)->target);
    Py_CLEAR(prop_extra(self)->key);
    Py_CLEAR(prop_extra(self)->on_class);
    PyProperty_Type.tp_dealloc(self);
    Py_DECREF(tp);
}

// The descriptor of property's own field of text (what property.__doc__
// is on an instance), through which a property's text is read and written.
inline PyObject *property_doc_field() {
    static PyObject *field = nullptr;
    return once(field, [] {
        nb::object dict = nb::steal(compat::type_dict(&PyProperty_Type));
        if (!dict.is_valid()) throw nb::python_error();
        PyObject *d = PyDict_GetItemWithError(dict.ptr(), VB_STR("__doc__"));
        if (!d) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "property has no __doc__");
            throw nb::python_error();
        }
        return nb::borrow(d);
    }).ptr();
}

inline PyTypeObject *property_type() {
    static PyObject *made = nullptr;
    return reinterpret_cast<PyTypeObject *>(once(made, [] {
        static PyType_Slot slots[] = {{Py_tp_descr_get, vb::fn_ptr(prop_descr_get)},
                                      {Py_tp_descr_set, vb::fn_ptr(prop_descr_set)},
                                      {Py_tp_traverse, vb::fn_ptr(prop_traverse)},
                                      {Py_tp_dealloc, vb::fn_ptr(prop_dealloc)},
                                      {Py_tp_doc, const_cast<char *>(
                                          "A property of velmora.base read at C level: a property "
                                          "whose getter and setter are C++ functions.")},
                                      {0, nullptr}};
        static PyType_Spec spec = {
            "velmora_property",
            int(PyProperty_Type.tp_basicsize + sizeof(PropExtra)), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
        nb::object bases = nb::make_tuple(nb::handle((PyObject *)&PyProperty_Type));
        nb::object made_type = nb::steal(new_type(spec, bases.ptr()));
        if (!made_type.is_valid()) throw nb::python_error();
        auto *tp = reinterpret_cast<PyTypeObject *>(made_type.ptr());
        // A new type gets its own text as __doc__ in its dict, which would
        // hide the docstring each instance keeps in the fields of property:
        // take property's own descriptor of that field instead (until
        // document_types gives it one that answers the type's text too).
        nb::object dict = nb::steal(compat::type_dict(tp));
        if (!dict.is_valid() ||
            PyDict_SetItem(dict.ptr(), VB_STR("__doc__"), property_doc_field()) < 0)
            throw nb::python_error();
        PyType_Modified(tp);
        return made_type;
    }).ptr());
}

// fget/fset of the properties, for callers that use them as functions:
// `data` holds the C++ getter or setter, or the attribute name (and index).
inline nb::object fget_custom(Args &a) {
    return fn_from<Getter>(PyLong_AsVoidPtr(a.data().ptr()))(a.param(0));
}
inline nb::object fset_custom(Args &a) {
    fn_from<Setter>(PyLong_AsVoidPtr(a.data().ptr()))(a.param(0), a.param(1));
    return nb::none();
}
inline nb::object fget_alias(Args &a) {
    PyObject *r = getattr_raw(a.param(0).ptr(), a.data().ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object fget_item(Args &a) {
    nb::handle d = a.data();
    PyObject *seq = getattr_raw(a.param(0).ptr(), PyTuple_GET_ITEM(d.ptr(), 0));
    if (!seq) throw nb::python_error();
    PyObject *r = PyObject_GetItem(seq, PyTuple_GET_ITEM(d.ptr(), 1));
    Py_DECREF(seq);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline nb::object new_property(const PropExtra &x, nb::handle fget, nb::handle fset,
                               const char *doc) {
    nb::object d = doc ? nb::object(nb::str(doc)) : nb::none();
    PyObject *p = PyObject_CallFunctionObjArgs((PyObject *)property_type(), fget.ptr(),
                                               fset.is_valid() ? fset.ptr() : Py_None,
                                               Py_None, d.ptr(), nullptr);
    if (!p) throw nb::python_error();
    PropExtra *e = prop_extra(p);
    *e = x;
    Py_XINCREF(e->target);
    Py_XINCREF(e->key);
    Py_XINCREF(e->on_class);
    return nb::steal(p);
}

} // namespace detail

// A property with a C++ getter (and setter). `qualname` is the owner's.
inline nb::object make_property(const char *name, const std::string &qualname,
                                nb::handle module, Getter get, Setter set, const char *doc) {
    using namespace detail;
    std::string q = qualname + "." + name;
    nb::object g = make_function(name, q, module, "self", fget_custom, doc,
                                 nb::steal(PyLong_FromVoidPtr(fn_ptr(get))));
    nb::object s;
    if (set)
        s = make_function(name, q, module, "self, value", fset_custom, nullptr,
                          nb::steal(PyLong_FromVoidPtr(fn_ptr(set))));
    return new_property({PropKind::custom, get, set, nullptr, nullptr, nullptr}, g, s, doc);
}

// A read-only property answering the instance's attribute `target`.
inline nb::object make_alias(const char *name, const std::string &qualname, nb::handle module,
                             const char *target, const char *doc) {
    using namespace detail;
    nb::object t = nb::steal(intern(target));
    nb::object g = make_function(name, qualname + "." + name, module, "self", fget_alias, doc, t);
    return new_property({PropKind::alias, nullptr, nullptr, t.ptr(), nullptr, nullptr}, g,
                        nb::handle(), doc);
}

// A read-only property answering `self.<target>[index]`.
inline nb::object make_item(const char *name, const std::string &qualname, nb::handle module,
                            const char *target, Py_ssize_t index, const char *doc) {
    using namespace detail;
    nb::object t = nb::steal(intern(target));
    nb::object key = nb::steal(PyLong_FromSsize_t(index));
    if (!key.is_valid()) throw nb::python_error();
    nb::object g = make_function(name, qualname + "." + name, module, "self", fget_item, doc,
                                 nb::make_tuple(t, key));
    return new_property({PropKind::item, nullptr, nullptr, t.ptr(), key.ptr(), nullptr}, g,
                        nb::handle(), doc);
}

namespace detail {

// A property's own text, read and written through that descriptor.
inline nb::object property_doc(nb::handle self) {
    PyObject *field = property_doc_field();
    PyObject *r = Py_TYPE(field)->tp_descr_get(field, self.ptr(), (PyObject *)Py_TYPE(self.ptr()));
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline void set_property_doc(nb::handle self, nb::handle value) {
    PyObject *field = property_doc_field();
    if (Py_TYPE(field)->tp_descr_set(field, self.ptr(), value.ptr()) < 0)
        throw nb::python_error();
}

// Make `tp`'s __doc__ a property answering each instance's text (get, set)
// and, on the type, the type's own (its tp_doc). Done once: a type whose
// __doc__ is such a property already keeps it.
inline void document_type(PyTypeObject *tp, Getter get, Setter set) {
    nb::object dict = nb::steal(compat::type_dict(tp));
    if (!dict.is_valid()) throw nb::python_error();
    PyObject *now = PyDict_GetItemWithError(dict.ptr(), VB_STR("__doc__"));
    if (!now && PyErr_Occurred()) throw nb::python_error();
    if (now && Py_TYPE(now) == property_type()) return;
    nb::object own = tp->tp_doc ? nb::object(nb::str(tp->tp_doc)) : nb::none();
    nb::object type_name = nb::steal(PyType_GetQualName(tp));
    if (!type_name.is_valid()) throw nb::python_error();
    nb::object module = nb::steal(PyObject_GetAttrString((PyObject *)tp, "__module__"));
    if (!module.is_valid()) throw nb::python_error();
    nb::object doc = make_property("__doc__", nb::cast<std::string>(type_name), module, get, set,
                                   "The object's own text (docstring).");
    Py_XSETREF(prop_extra(doc.ptr())->on_class, own.release().ptr());
    if (PyDict_SetItem(dict.ptr(), VB_STR("__doc__"), doc.ptr()) < 0) throw nb::python_error();
    PyType_Modified(tp);
}

} // namespace detail

// The function type's and the property type's __doc__: each function's and
// each property's own text, and on the type the type's (so pydoc, which
// reads an object's text past its type's attribute look-up and drops one
// equal to its type's, shows each one's own). Done where the module places
// its types (build_module).
inline void document_types() {
    detail::document_type(function_type(), detail::function_doc, detail::set_function_doc);
    detail::document_type(detail::property_type(), detail::property_doc, detail::set_property_doc);
}

} // namespace vb
