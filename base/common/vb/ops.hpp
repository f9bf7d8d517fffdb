// Checked one-line wrappers of the Python C API: each returns a new
// reference (or a plain C++ value) and turns a Python error into
// nb::python_error, so object-model code stays free of null checks; and a
// lazy iterator over the items of a stored sequence (iter_indexed).
#pragma once

#include "function.hpp"

#include <cstring>
#include <initializer_list>
#include <unordered_map>
#include <type_traits>

namespace vb {

// Steal a new reference from a C API call, or throw its error.
inline nb::object checked(PyObject *o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
inline void checked(int status) {
    if (status < 0) throw nb::python_error();
}

// A constant made once per process, checked: VB_CONST(PyLong_FromLong(9)).
// The object lives until the process ends. Made through vb::once (once.hpp),
// so `expr` may run Python.
#define VB_CONST(expr)                                                         \
    ([]() -> ::nanobind::handle {                                              \
        static PyObject *vb_const_ = nullptr;                                  \
        return ::vb::once(vb_const_, [] { return ::vb::checked(expr); });      \
    }())

// ---- numbers and comparisons ----------------------------------------------
inline nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

// Rich comparison with op Py_EQ, Py_LT, ...
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// Two str of equal contents: same length, same storage width, same code
// units (how the interpreter compares str).
inline bool str_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), std::size_t(n) * kind) == 0;
}

// a == b; two exact str are compared in place, as the interpreter's own
// specialised comparison of str does.
inline bool equal(nb::handle a, nb::handle b) {
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return str_equal(a.ptr(), b.ptr());
    return compare(a, b, Py_EQ);
}

// The value of an exact int or a bool that fits in 64 bits; false (and `v`
// undefined) for any other object or a larger int. Ints of one internal
// digit (below 2**30 in size) are read in place, without a call: the fast
// path of loops over lists of small numbers.
inline bool int64_of(PyObject *o, long long &v) {
    if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return false;
    PyLongObject *l = reinterpret_cast<PyLongObject *>(o);
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(l)) {
        v = static_cast<long long>(PyUnstable_Long_CompactValue(l));
        return true;
    }
#else
    const Py_ssize_t size = Py_SIZE(o);
    if (size >= -1 && size <= 1) {
        v = size * static_cast<long long>(l->ob_digit[0]);
        return true;
    }
#endif
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    return !overflow;
}

// The truth of a value, as Python's `if` asks it: True, False and None
// where the call is written, anything else by truthy_other.
[[gnu::noinline]] inline bool truthy_other(PyObject *p) {
    // The built-in containers' truth is their size, read directly.
    if (PyDict_CheckExact(p)) return PyDict_GET_SIZE(p) != 0;
    if (PyList_CheckExact(p)) return PyList_GET_SIZE(p) != 0;
    if (PyTuple_CheckExact(p)) return PyTuple_GET_SIZE(p) != 0;
    int r = PyObject_IsTrue(p);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
[[gnu::always_inline]] inline bool truthy(nb::handle o) {
    PyObject *p = o.ptr();
    if (p == Py_True) return true;
    if (p == Py_False || p == Py_None) return false;
    return truthy_other(p);
}

// str(o), repr(o)
inline nb::str str(nb::handle o) { return nb::steal<nb::str>(checked(PyObject_Str(o.ptr())).release()); }
inline nb::str repr(nb::handle o) { return nb::steal<nb::str>(checked(PyObject_Repr(o.ptr())).release()); }

// ---- containers -------------------------------------------------------------
// key in container
inline bool contains(nb::handle container, nb::handle key) {
    int r = PyDict_CheckExact(container.ptr()) ? PyDict_Contains(container.ptr(), key.ptr())
                                               : PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// container[key], container[key] = value, del container[key]
inline nb::object getitem(nb::handle container, nb::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline void setitem(nb::handle container, nb::handle key, nb::handle value) {
    checked(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}
inline void delitem(nb::handle container, nb::handle key) {
    checked(PyObject_DelItem(container.ptr(), key.ptr()));
}

// d[key] for a dict: a borrowed value or an invalid handle when missing.
inline nb::handle dict_get(nb::handle d, nb::handle key) {
    PyObject *r = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!r && PyErr_Occurred()) throw nb::python_error();
    return r;
}
inline void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    checked(PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()));
}
// A str for a C text key, interned once per distinct text: d["key"] = v
// from C++ costs a dict store, not a new str and its interning each time.
// The cache is keyed by the text's address and checked against its
// content, so a reused buffer holding another text is never confused.
inline PyObject *key_str(const char *key) {
    static std::unordered_map<const char *, PyObject *> cache; // under the GIL
    auto it = cache.find(key);
    if (it != cache.end() && std::strcmp(PyUnicode_AsUTF8(it->second), key) == 0)
        return it->second;
    PyObject *s = intern(key);
    if (it != cache.end()) {
        Py_DECREF(it->second);
        it->second = s;
    } else {
        cache.emplace(key, s);
    }
    return s;
}
inline void dict_set(nb::handle d, const char *key, nb::handle value) {
    checked(PyDict_SetItem(d.ptr(), key_str(key), value.ptr()));
}

// len(o)
inline Py_ssize_t len(nb::handle o) {
    Py_ssize_t n = PyObject_Size(o.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// seq[i] for a sequence (negative i counts from the end)
inline nb::object item(nb::handle seq, Py_ssize_t i) {
    return checked(PySequence_GetItem(seq.ptr(), i));
}

// A new tuple of the given objects.
inline nb::tuple tuple_of(std::initializer_list<nb::handle> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle h : items) PyTuple_SET_ITEM(t, i++, nb::borrow(h).release().ptr());
    return nb::steal<nb::tuple>(t);
}

// list(iterable), tuple(iterable)
inline nb::list list_of(nb::handle iterable) {
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}
inline nb::tuple tuple_from(nb::handle iterable) {
    return nb::steal<nb::tuple>(checked(PySequence_Tuple(iterable.ptr())).release());
}

// Call f(item) for each item of any iterable; f may throw. An f returning
// bool stops the iteration by returning false (no further item is fetched);
// for_each returns whether every item was visited.
template <typename F>
bool for_each(nb::handle iterable, F &&f) {
    nb::object it = checked(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if constexpr (std::is_same_v<std::invoke_result_t<F &, nb::handle>, bool>) {
            if (!f(nb::handle(item))) return false;
        } else {
            f(nb::handle(item));
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return true;
}

// ---- iteration --------------------------------------------------------------
namespace detail {

// The iterator of iter_indexed().
struct IndexedIter {
    PyObject_HEAD
    PyObject *obj;  // null once exhausted
    PyObject *name; // interned attribute name
    Py_ssize_t next, count;
};

inline PyObject *indexed_iter_next(PyObject *self) {
    auto *it = reinterpret_cast<IndexedIter *>(self);
    if (!it->obj) return nullptr;
    PyObject *r = nullptr;
    if (it->next < it->count) {
        PyObject *seq = PyObject_GetAttr(it->obj, it->name);
        if (seq) {
            PyObject *key = PyLong_FromSsize_t(it->next);
            if (key) {
                r = PyObject_GetItem(seq, key);
                Py_DECREF(key);
            }
            Py_DECREF(seq);
        }
    }
    if (r) ++it->next;
    else Py_CLEAR(it->obj); // done, or failed: finished like a generator
    return r;
}

inline int indexed_iter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<IndexedIter *>(self)->obj);
    return 0;
}

inline int indexed_iter_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<IndexedIter *>(self)->obj);
    return 0;
}

inline void indexed_iter_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    indexed_iter_clear(self);
    Py_CLEAR(reinterpret_cast<IndexedIter *>(self)->name);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyTypeObject *indexed_iter_type() {
    static PyObject *made = nullptr;
    return reinterpret_cast<PyTypeObject *>(once(made, [] {
        static PyType_Slot slots[] = {{Py_tp_iter, vb::fn_ptr(PyObject_SelfIter)},
                                      {Py_tp_iternext, vb::fn_ptr(indexed_iter_next)},
                                      {Py_tp_traverse, vb::fn_ptr(indexed_iter_traverse)},
                                      {Py_tp_clear, vb::fn_ptr(indexed_iter_clear)},
                                      {Py_tp_dealloc, vb::fn_ptr(indexed_iter_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"velmora_indexed_iterator", int(sizeof(IndexedIter)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                       Py_TPFLAGS_IMMUTABLETYPE |
                                       Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                   slots};
        return checked(new_type(spec));
    }).ptr());
}

} // namespace detail

// An iterator yielding obj.<name>[0], ..., obj.<name>[n - 1], lazily, as the
// generator `(obj.name[i] for i in range(n))` does: the attribute is read
// anew and subscripted as Python does at each step; an error ends it.
// `name` is an interned str (VB_STR("...")).
inline nb::object iter_indexed(nb::handle obj, PyObject *name, Py_ssize_t n) {
    using namespace detail;
    auto *it = PyObject_GC_New(IndexedIter, indexed_iter_type());
    if (!it) throw nb::python_error();
    it->obj = nb::borrow(obj).release().ptr();
    it->name = nb::borrow(name).release().ptr();
    it->next = 0;
    it->count = n;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(it));
    return nb::steal(reinterpret_cast<PyObject *>(it));
}

} // namespace vb
