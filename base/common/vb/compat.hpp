// What differs between the CPython versions the package runs on (3.11 to
// 3.14), in one place: each function here is the public C API where the
// version has it; where 3.11 or 3.12 has no such function, the same answer
// made of public calls under a version guard, and the older private
// function (under its guard) only where the public calls cost measurably
// more. CI runs the tests of these on every version (.ci/run).
#pragma once

#include <Python.h>

namespace vb::compat {

// o.name as a new reference in *result: 1 found, 0 missing (no error set,
// *result null), -1 an error other than AttributeError. Asking this way
// costs a fraction of raising and clearing the AttributeError, which is all
// the public API of 3.11 and 3.12 offers: made of public calls, the close
// of a simulated base driver (optional attributes asked and missing) took
// 7 % longer on 3.11, so the private function stays under its guard.
inline int get_optional_attr(PyObject *o, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, result);
#else
    return _PyObject_LookupAttr(o, name, result);
#endif
}

// Whether the interpreter is being finalized (its exit functions have run
// and it tears itself down). Readable without the interpreter lock. Before
// 3.13, the interpreter marks itself finalizing and uninitialized in one
// step, holding its lock, once its exit functions have run, and never the
// other way back while the package runs: not initialized is the same answer.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return Py_IsInitialized() == 0;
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
// none has it, no error set): the entry of the first type of the method
// resolution order whose dictionary has it, unbound, as the attribute
// protocol finds it. An error while looking (a key whose comparison raises)
// is cleared and taken for none, as the interpreter's own look-up does (no
// error may be set before the call). For 3.11's layout-bound tables
// (inline_values.hpp), which ask it on a miss only and which no later
// version builds.
inline PyObject *type_lookup(PyTypeObject *tp, PyObject *name) {
    PyObject *mro = tp->tp_mro;
    if (!mro) return nullptr;
    // A comparison of keys may run code that changes the class's bases.
    Py_INCREF(mro);
    PyObject *found = nullptr;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n && !found; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        found = PyDict_GetItemWithError(dict, name);
        if (!found && PyErr_Occurred()) {
            PyErr_Clear();
            break;
        }
    }
    Py_DECREF(mro);
    return found;
}
#endif

} // namespace vb::compat
