// What differs between the CPython versions the package runs on (3.11 to
// 3.14), in one place: each function here is the public C API where the
// version has it, and the older private function under a version guard only
// where 3.11 or 3.12 offers nothing public that does the job.
#pragma once

#include <Python.h>

namespace vb::compat {

// o.name as a new reference in *result: 1 found, 0 missing (no error set,
// *result null), -1 an error other than AttributeError. Asking this way costs
// a fraction of raising and clearing the AttributeError.
inline int get_optional_attr(PyObject *o, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    return _PyObject_LookupAttr(o, name, result);
#endif
}

// Whether the interpreter is being finalized (its exit functions have run
// and it tears itself down). Readable without the interpreter lock.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The object a weak reference refers to, as a new reference in *obj: 1 alive,
// 0 dead (*obj null), -1 an error (ref is no weak reference).
inline int weakref_get(PyObject *ref, PyObject **obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyWeakref_GetRef(ref, obj);
#else
    PyObject *o = PyWeakref_GetObject(ref);
    *obj = nullptr;
    if (!o) return -1;
    if (o == Py_None) return 0;
    *obj = Py_NewRef(o);
    return 1;
#endif
}

// A type's dictionary as a new reference. Static built-in types (property,
// int ...) keep theirs outside tp_dict from 3.12 on, where tp_dict is null.
inline PyObject *type_dict(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(tp);
#else
    return Py_NewRef(tp->tp_dict);
#endif
}

#if PY_VERSION_HEX < 0x030C0000
// What a class or one of its bases holds under `name` (borrowed; null where
// none has it, no error set), found through the interpreter's type cache:
// 3.11's layout-bound tables (inline_values.hpp), which ask it right after a
// generic access filled that cache, and which no later version builds.
// Nothing public looks a name up along the method resolution order without
// binding what it finds.
inline PyObject *type_lookup(PyTypeObject *tp, PyObject *name) { return _PyType_Lookup(tp, name); }
#endif

} // namespace vb::compat
