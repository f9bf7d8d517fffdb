// A Python-visible function object backed by a plain C++ function.
//
// nanobind's own function objects have a fixed __doc__ (signature + text), no
// writable __qualname__ and no inspect-able signature. The classes of this
// package must look like ordinary Python classes: help() shows the argument
// names and the exact docstring, methods carry "Class.method" as qualified
// name, and calls bind arguments like Python does (positional, keyword,
// defaults, *args, **kwargs, keyword-only). This small type does that and
// nothing else:
//
//   * the signature is written in Python syntax ("self, msg, *args") and
//     parsed once by Python itself when the function is made;
//   * calls arrive through vectorcall; the binder fills one slot per
//     parameter and hands them to the C++ function;
//   * it is a method descriptor (like a Python function), so it binds to
//     instances, works as __init__ or any other dunder, and can be wrapped in
//     staticmethod, classmethod and property.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <structmember.h>

#include "compat.hpp"
#include "once.hpp"
#include "thread_end.hpp"
#include "types.hpp"

#include <bit>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vb {
namespace nb = nanobind;

// ---------------------------------------------------------------------------
// A function as the untyped pointer that the C API takes (PyType_Slot's
// pfunc, PyLong_FromVoidPtr), and such a pointer back as a function. A cast
// between the two kinds of pointer is only conditionally supported in C++
// (GCC warns of it under -Wconditionally-supported, which our sources make
// an error): the bits are copied instead, which POSIX platforms, whose
// function and object pointers are alike, make exact.
// ---------------------------------------------------------------------------
template <typename R, typename... A>
inline void *fn_ptr(R (*f)(A...)) noexcept {
    return std::bit_cast<void *>(f);
}
template <typename F>
inline F fn_from(void *p) noexcept {
    static_assert(std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>);
    return std::bit_cast<F>(p);
}

// ---------------------------------------------------------------------------
// Interned names: VB_STR("name") yields a borrowed, interned str that lives
// for the whole process; use it for attribute names on hot paths.
// ---------------------------------------------------------------------------
inline PyObject *intern(const char *s) {
    PyObject *o = PyUnicode_InternFromString(s);
    if (!o) throw nb::python_error();
    return o;
}
#define VB_STR(s)                                                              \
    ([]() -> PyObject * {                                                      \
        static PyObject *vb_interned_ = nullptr;                               \
        if (PyObject *vb_made_ = vb_interned_) [[likely]]                      \
            return vb_made_;                                                   \
        return ::vb::interned_once(vb_interned_, s);                           \
    }())

// A name given as a template argument, as written in the source:
// vb::kw<"noLock">(value), vb::Octet<"command">.
template <std::size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};

// ---------------------------------------------------------------------------
// Arguments of one call, bound to the parameters of the signature.
// ---------------------------------------------------------------------------
//
// Class files never index these: the toolkit's definition macros (spec.hpp)
// hand each parameter to the body under its own name, in the order of the
// Python signature, after checking the names against that signature when
// the function is made (at import).
class Args {
public:
    Args(PyObject *const *slots, Py_ssize_t n, PyObject *varargs,
         PyObject *varkw, PyObject *data, Py_ssize_t varargs_at, Py_ssize_t varkw_at)
        : slots_(slots), n_(n), varargs_(varargs), varkw_(varkw),
          data_(data), varargs_at_(varargs_at), varkw_at_(varkw_at) {}

    // Parameter `i` in the order of the Python signature: positional ones,
    // the *args tuple, keyword-only ones, the **kwargs dict. Never null.
    nb::handle param(Py_ssize_t i) const {
        if (i == varargs_at_) return varargs_;
        if (i == varkw_at_) return varkw_;
        return slots_[varargs_at_ >= 0 && i > varargs_at_ ? i - 1 : i];
    }
    Py_ssize_t size() const { return n_; }

    // The object given as `data` when the function was made (None if none).
    nb::handle data() const { return data_; }

private:
    PyObject *const *slots_;
    Py_ssize_t n_;
    PyObject *varargs_;
    PyObject *varkw_;
    PyObject *data_;
    Py_ssize_t varargs_at_, varkw_at_;
};

using Impl = nb::object (*)(Args &);
// The body of a function without *args and **kwargs, called with the bound
// slots (every parameter in signature order) and the function's data.
using FlatImpl = nb::object (*)(PyObject *data, PyObject *const *slots);
// What a parameter's converter takes (convert.hpp), for its __converters__.
using Describe = nb::object (*)();

// A fault of a declaration (found while the module is built): the module's
// init lets it through as an ImportError carrying this message.
struct DeclarationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Impl impl;
    FlatImpl flat; // when set, called instead of impl
    // The body a definition macro declares, taking every parameter in
    // signature order; called with the bound arguments where the body has
    // *args or **kwargs (flat is then unset) and there is no impl.
    FlatImpl body;
    PyObject *data;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *textsig;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *names;      // tuple: positional then keyword-only names
    PyObject *defaults;   // tuple or NULL: defaults of the last positionals
    PyObject *kwdefaults; // dict or NULL
    Py_ssize_t argcount;  // positional-or-keyword parameters
    Py_ssize_t kwonly;    // keyword-only parameters
    int has_varargs;
    int has_varkw;
    Py_ssize_t varargs_at; // position of *args among the C++ parameters (-1: none)
    Py_ssize_t varkw_at;   // position of **kwargs (-1: none)
    // A call of positional arguments only, at least `direct_min` and at most
    // `direct_max` of them, goes straight to `flat` (defaults filled in);
    // -1 and -1 where it cannot (set by set_flat).
    Py_ssize_t direct_min;
    Py_ssize_t direct_max;
    // The class the class builder made this function a member of, and the
    // name it has there (an interned str); null for a function made
    // otherwise (a module function, one attached after its class was made).
    // `static_member`: made a static method there.
    PyObject *owner;
    PyObject *member;
    int static_member;
};

// Give the function the body it calls with its slots (nullptr: none). Only
// for a function without *args and **kwargs.
inline void set_flat(FuncObject *f, FlatImpl flat) {
    f->flat = flat;
    const Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    const bool direct = flat && !f->has_varargs && !f->has_varkw && f->kwonly == 0;
    f->direct_min = direct ? f->argcount - ndef : -1;
    f->direct_max = direct ? f->argcount : -1;
}

// Turn a C++ exception escaping a function body into the Python error.
inline void set_error_from_current() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        if (PyErr_Occurred()) return;
        PyObject *t = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: t = PyExc_StopIteration; break;
            case nb::exception_type::index_error: t = PyExc_IndexError; break;
            case nb::exception_type::key_error: t = PyExc_KeyError; break;
            case nb::exception_type::value_error: t = PyExc_ValueError; break;
            case nb::exception_type::type_error: t = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: t = PyExc_BufferError; break;
            case nb::exception_type::import_error: t = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: t = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(t, e.what());
    } catch (const std::bad_cast &) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "unable to convert a value to the expected type");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } VB_CATCH_THREAD_EXIT catch (...) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

// Every call counts against the interpreter's recursion limit, as calls of
// CPython's own C functions do: bodies that reach each other through Python
// look-ups (a device asking its master asking the device ...) then end in
// RecursionError instead of overflowing the C stack.
//
// Under 3.11 the count is kept in place, as the interpreter's own inline
// check does: the thread's remaining depth taken down and put back, with
// Py_EnterRecursiveCall (which raises RecursionError) only where no depth is
// left.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
struct RecursionGuard {
    PyThreadState *ts;
    bool entered;
    RecursionGuard() : ts(PyThreadState_Get()), entered(true) {
        if (ts->recursion_remaining-- > 0) return;
        ++ts->recursion_remaining;
        entered = Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }
    ~RecursionGuard() {
        if (entered) ++ts->recursion_remaining;
    }
};
#else
struct RecursionGuard {
    bool entered;
    RecursionGuard() : entered(Py_EnterRecursiveCall(" while calling a Python object") == 0) {}
    ~RecursionGuard() {
        if (entered) Py_LeaveRecursiveCall();
    }
};
#endif

// A declared body with *args or **kwargs, called with every parameter in
// signature order (the tuple and the dictionary in their places). One
// function serves every such body: a body is instantiated once, in its
// flat form, and not again for the bound form.
[[gnu::noinline]] inline nb::object call_body_in_order(FuncObject *f, const Args &a) {
    const Py_ssize_t n = f->argcount + f->kwonly + f->has_varargs + f->has_varkw;
    PyObject *small[16];
    std::unique_ptr<PyObject *[]> big;
    PyObject **params = small;
    if (n > 16) {
        big.reset(new PyObject *[n]);
        params = big.get();
    }
    for (Py_ssize_t i = 0; i < n; ++i) params[i] = a.param(i).ptr();
    return f->body(f->data, params);
}

inline PyObject *invoke(FuncObject *f, PyObject *const *slots, PyObject *varargs,
                        PyObject *varkw) {
    RecursionGuard guard;
    if (!guard.entered) return nullptr;
    try {
        nb::object r;
        if (f->flat) {
            r = f->flat(f->data, slots);
        } else {
            Args a(slots, f->argcount + f->kwonly, varargs, varkw, f->data, f->varargs_at,
                   f->varkw_at);
            r = f->impl ? f->impl(a) : call_body_in_order(f, a);
        }
        if (!r.is_valid()) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NONE;
        }
        return r.release().ptr();
    } VB_CATCH_THREAD_EXIT catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// A body without *args and **kwargs called with the slots as they are.
inline PyObject *invoke_flat(FuncObject *f, PyObject *const *slots) {
    RecursionGuard guard;
    if (!guard.entered) return nullptr;
    try {
        PyObject *r = f->flat(f->data, slots).release().ptr();
        if (r || PyErr_Occurred()) return r;
        Py_RETURN_NONE;
    } VB_CATCH_THREAD_EXIT catch (...) {
        set_error_from_current();
        return nullptr;
    }
}

// The binding errors, with CPython's texts.
// "f() takes 2 positional arguments but 3 were given", with a note of the
// keyword-only arguments that were given.
inline PyObject *too_many_positional(FuncObject *f, PyObject *const *slots, Py_ssize_t given) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = f->argcount; i < f->argcount + f->kwonly; ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    nb::object sig = nb::steal(
        ndef ? PyUnicode_FromFormat("from %zd to %zd", f->argcount - ndef, f->argcount)
             : PyUnicode_FromFormat("%zd", f->argcount));
    nb::object kwsig = nb::steal(
        kwonly_given ? PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                            given != 1 ? "s" : "", kwonly_given,
                                            kwonly_given != 1 ? "s" : "")
                     : PyUnicode_FromString(""));
    if (!sig.is_valid() || !kwsig.is_valid()) return nullptr;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given",
                 f->qualname, sig.ptr(), (ndef || f->argcount != 1) ? "s" : "", given,
                 kwsig.ptr(), given == 1 && !kwonly_given ? "was" : "were");
    return nullptr;
}

// "f() missing 3 required positional arguments: 'a', 'b', and 'c'": every
// parameter in [start, end) without a value; kind is "positional" or
// "keyword-only".
inline PyObject *missing_arguments(FuncObject *f, PyObject *const *slots, Py_ssize_t start,
                                   Py_ssize_t end, const char *kind) {
    nb::object names = nb::steal(PyList_New(0));
    if (!names.is_valid()) return nullptr;
    for (Py_ssize_t i = start; i < end; ++i) {
        if (slots[i]) continue;
        nb::object r = nb::steal(PyObject_Repr(PyTuple_GET_ITEM(f->names, i)));
        if (!r.is_valid() || PyList_Append(names.ptr(), r.ptr()) < 0) return nullptr;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    PyObject *last = PyList_GET_ITEM(names.ptr(), n - 1);
    nb::object text;
    if (n == 1) {
        text = nb::borrow(last);
    } else {
        nb::object sep = nb::steal(PyUnicode_FromString(", "));
        nb::object head = nb::steal(PyList_GetSlice(names.ptr(), 0, n - 1));
        if (!sep.is_valid() || !head.is_valid()) return nullptr;
        nb::object joined = nb::steal(PyUnicode_Join(sep.ptr(), head.ptr()));
        if (!joined.is_valid()) return nullptr;
        text = nb::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U",
                                              joined.ptr(), last));
        if (!text.is_valid()) return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n,
                 kind, n == 1 ? "" : "s", text.ptr());
    return nullptr;
}

// Every call but the commonest (func_vectorcall). Binds the arguments of a
// call to the parameters in CPython's order (so a call with several faults
// reports the one Python would): positionals, the *args tuple, keywords,
// then too many positionals, then missing ones and defaults.
[[gnu::noinline]] inline PyObject *bind_and_call(FuncObject *f, PyObject *const *args,
                                                 Py_ssize_t nargs, PyObject *kwnames) {
    // Positional arguments only, some parameters left to their defaults, to
    // a body taking its slots: the defaults filled in, nothing to bind.
    if (!kwnames && nargs <= f->direct_max && nargs >= f->direct_min && f->direct_max <= 8) {
        PyObject *filled[8];
        const Py_ssize_t first_default = f->argcount - PyTuple_GET_SIZE(f->defaults);
        for (Py_ssize_t i = 0; i < nargs; ++i) filled[i] = args[i];
        for (Py_ssize_t i = nargs; i < f->argcount; ++i)
            filled[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        return invoke_flat(f, filled);
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t nparams = f->argcount + f->kwonly;

    // Exactly the positional parameters, nothing else, to a body taking the
    // bound arguments (*args and **kwargs given empty).
    if (nkw == 0 && nargs == f->argcount && f->kwonly == 0) {
        if (!f->has_varargs && !f->has_varkw) return invoke(f, args, nullptr, nullptr);
        nb::object va = nb::steal(PyTuple_New(0));
        nb::object vk;
        if (f->has_varkw) vk = nb::steal(PyDict_New());
        if (!va.is_valid() || (f->has_varkw && !vk.is_valid())) return nullptr;
        return invoke(f, args, va.ptr(), vk.ptr());
    }

    PyObject *small[16];
    std::unique_ptr<PyObject *[]> big;
    PyObject **slots = small;
    if (nparams > 16) {
        big.reset(new (std::nothrow) PyObject *[nparams]);
        if (!big) return PyErr_NoMemory();
        slots = big.get();
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) slots[i] = nullptr;

    Py_ssize_t npos = nargs < f->argcount ? nargs : f->argcount;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];

    nb::object va, vk;
    if (f->has_varargs) {
        va = nb::steal(PyTuple_New(nargs - npos));
        if (!va.is_valid()) return nullptr;
        for (Py_ssize_t i = npos; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(va.ptr(), i - npos, args[i]);
        }
    }
    if (f->has_varkw) {
        vk = nb::steal(PyDict_New());
        if (!vk.is_valid()) return nullptr;
    }

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        PyObject *value = args[nargs + k];
        Py_ssize_t idx = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i)
            if (PyTuple_GET_ITEM(f->names, i) == key) { idx = i; break; }
        if (idx < 0) {
            for (Py_ssize_t i = 0; i < nparams; ++i) {
                int eq = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key);
                if (eq == 0) { idx = i; break; }
            }
        }
        if (idx < 0) {
            if (!f->has_varkw) {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                             f->qualname, key);
                return nullptr;
            }
            if (PyDict_SetItem(vk.ptr(), key, value) < 0) return nullptr;
            continue;
        }
        if (slots[idx]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                         f->qualname, key);
            return nullptr;
        }
        slots[idx] = value;
    }

    if (nargs > f->argcount && !f->has_varargs) return too_many_positional(f, slots, nargs);

    // Defaults of positional parameters, then keyword-only ones.
    Py_ssize_t ndef = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    Py_ssize_t first_default = f->argcount - ndef;
    for (Py_ssize_t i = 0; i < first_default; ++i)
        if (!slots[i]) return missing_arguments(f, slots, 0, first_default, "positional");
    for (Py_ssize_t i = first_default; i < f->argcount; ++i)
        if (!slots[i]) slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
    bool missing = false;
    for (Py_ssize_t i = f->argcount; i < nparams; ++i) {
        if (slots[i]) continue;
        PyObject *d = f->kwdefaults ? PyDict_GetItemWithError(f->kwdefaults,
                                                              PyTuple_GET_ITEM(f->names, i))
                                    : nullptr;
        if (d) slots[i] = d;
        else if (PyErr_Occurred()) return nullptr;
        else missing = true;
    }
    if (missing) return missing_arguments(f, slots, f->argcount, nparams, "keyword-only");
    return invoke(f, slots, va.ptr(), vk.ptr());
}

// The entry of every call. The commonest, every parameter given by position
// to a body taking its slots, goes straight to the body: nothing can be
// wrong with it, so it needs no binding. Everything else is bound first.
inline PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == f->direct_max) return invoke_flat(f, args);
    return bind_and_call(f, args, nargs, kwnames);
}

inline PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Every field that may hold an arbitrary object (__module__ and __doc__ are
// writable) takes part in garbage collection; the others hold only str.
inline int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->data);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->owner);
    return 0;
}

inline int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_CLEAR(f->data);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->owner);
    return 0;
}

inline void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weaklist) PyObject_ClearWeakRefs(self);
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->textsig);
    Py_CLEAR(f->names);
    Py_CLEAR(f->member);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// __name__ and __qualname__: always a str, as for Python functions (the
// call binder and repr format them as text). The closure is the name.
template <PyObject *FuncObject::*Field>
PyObject *func_get_text(PyObject *self, void *) {
    PyObject *v = reinterpret_cast<FuncObject *>(self)->*Field;
    Py_INCREF(v);
    return v;
}
template <PyObject *FuncObject::*Field>
int func_set_text(PyObject *self, PyObject *value, void *closure) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object",
                     static_cast<const char *>(closure));
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<FuncObject *>(self)->*Field, value);
    return 0;
}

// __module__ and __doc__: each function's own, kept in its fields (None
// when deleted), as for Python's functions. The type answers its own too,
// a module name and a docstring, as Python's function types do: a type made
// from a spec keeps them in its dictionary, under the names a member
// descriptor for the fields would take (and then answer in their place), so
// the function's two are answered here, before the generic look-up. A look-up
// that passes this one by (object.__getattribute__, as pydoc reads a text)
// finds the type's __doc__ a property answering the function's own text
// (and, on the type, the type's: function_doc below, set up by descr.hpp);
// the type's __module__ it finds as the type's, since CPython reads a type's
// module name from its dictionary as it stands.
inline PyObject **func_own_field(PyObject *self, PyObject *name) {
    if (!PyUnicode_Check(name)) return nullptr;
    auto *f = reinterpret_cast<FuncObject *>(self);
    // Names written in code are interned: the identity test decides; a name
    // made at run time is compared by its text.
    if (name == VB_STR("__module__")) return &f->module;
    if (name == VB_STR("__doc__")) return &f->doc;
    if (PyUnicode_CHECK_INTERNED(name)) return nullptr;
    if (!PyUnicode_CompareWithASCIIString(name, "__module__")) return &f->module;
    if (!PyUnicode_CompareWithASCIIString(name, "__doc__")) return &f->doc;
    return nullptr;
}

inline PyObject *func_getattro(PyObject *self, PyObject *name) {
    if (PyObject **field = func_own_field(self, name)) {
        PyObject *v = *field ? *field : Py_None;
        Py_INCREF(v);
        return v;
    }
    return PyObject_GenericGetAttr(self, name);
}

inline int func_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (PyObject **field = func_own_field(self, name)) {
        Py_XINCREF(value);
        Py_XSETREF(*field, value);
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

inline PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return PyUnicode_FromFormat("<function %U>", f->qualname);
}

inline PyObject *func_reduce(PyObject *self, PyObject *) {
    // Pickled by reference, like a Python function: the module's namespace
    // is searched for the qualified name.
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

inline PyTypeObject *&func_type_slot() {
    static PyTypeObject *t = nullptr;
    return t;
}

// The function's text as its __doc__ property reads and writes it (None
// when it has none); TypeError for an object that is no function of this
// type, in the words of CPython's own descriptors.
inline FuncObject *doc_owner(nb::handle self) {
    PyTypeObject *tp = func_type_slot();
    if (Py_TYPE(self.ptr()) != tp) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '__doc__' for '%s' objects doesn't apply to a '%s' object",
                     tp->tp_name, Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    return reinterpret_cast<FuncObject *>(self.ptr());
}
inline nb::object function_doc(nb::handle self) {
    PyObject *doc = doc_owner(self)->doc;
    return nb::borrow(doc ? doc : Py_None);
}
inline void set_function_doc(nb::handle self, nb::handle value) {
    FuncObject *f = doc_owner(self);
    Py_INCREF(value.ptr());
    Py_XSETREF(f->doc, value.ptr());
}

} // namespace detail

// The function type of this extension module, created on first use, named
// after the module ("velmora.base.Brandolt.velmora_function", types.hpp).
inline PyTypeObject *function_type() {
    using namespace detail;
    PyTypeObject *&t = func_type_slot();
    if (t) return t;
    static PyMemberDef members[] = {
        {"__text_signature__", T_OBJECT, offsetof(FuncObject, textsig), READONLY, nullptr},
        {"__defaults__", T_OBJECT, offsetof(FuncObject, defaults), READONLY, nullptr},
        {"__kwdefaults__", T_OBJECT, offsetof(FuncObject, kwdefaults), READONLY, nullptr},
        {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weaklist), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"__name__", func_get_text<&FuncObject::name>, func_set_text<&FuncObject::name>,
         nullptr, const_cast<char *>("__name__")},
        {"__qualname__", func_get_text<&FuncObject::qualname>,
         func_set_text<&FuncObject::qualname>, nullptr, const_cast<char *>("__qualname__")},
        {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {
        {"__reduce__", (PyCFunction)func_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, vb::fn_ptr(func_dealloc)},
        {Py_tp_traverse, vb::fn_ptr(func_traverse)},
        {Py_tp_clear, vb::fn_ptr(func_clear)},
        {Py_tp_call, vb::fn_ptr(PyVectorcall_Call)},
        {Py_tp_descr_get, vb::fn_ptr(func_descr_get)},
        {Py_tp_repr, vb::fn_ptr(func_repr)},
        {Py_tp_getattro, vb::fn_ptr(func_getattro)},
        {Py_tp_setattro, vb::fn_ptr(func_setattro)},
        {Py_tp_doc, const_cast<char *>("A function of velmora.base, its body written in C++: called "
                                       "as a Python function is, and bound as a method when it "
                                       "is a class's attribute.")},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr}};
    // Immutable, like Python's own function type: the interpreter only
    // specialises attribute and method loads (obj.method(...) without a
    // bound-method object and without a full lookup on every call) when the
    // descriptor's type is immutable.
    static PyType_Spec spec = {
        "velmora_function", sizeof(FuncObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE,
        slots};
    t = reinterpret_cast<PyTypeObject *>(new_type(spec));
    if (!t) throw nb::python_error();
    return t;
}

namespace detail {
// Whether `tp` is the function type of another of the package's modules:
// each module makes its own from this toolkit, all alike in their layout
// and named "velmora.base.<module>.velmora_function".
inline bool other_function_type(PyTypeObject *tp) {
    constexpr std::string_view package = "velmora.base.", type = ".velmora_function";
    if (tp->tp_basicsize != Py_ssize_t(sizeof(FuncObject)) ||
        tp->tp_vectorcall_offset != Py_ssize_t(offsetof(FuncObject, vectorcall)))
        return false;
    std::string_view name = tp->tp_name;
    return name.size() > package.size() + type.size() &&
           name.substr(0, package.size()) == package &&
           name.substr(name.size() - type.size()) == type;
}
} // namespace detail

// Whether `fn` is a function the package made (its body in C++), of this
// module or of another of the package's modules. A function of Python code
// is not.
inline bool package_function(PyObject *fn) {
    PyTypeObject *tp = Py_TYPE(fn);
    return tp == detail::func_type_slot() || detail::other_function_type(tp);
}

// Of `fn`, a function of the package (package_function): whether the class
// builder made it the member `name` (interned) of a class, and of which
// (null: none). Identity decides: another function of the package bound
// in its place (cls.a = cls.b, or another class's function of the same
// name) is not that member.
inline bool built_member_named(PyObject *fn, PyObject *name) {
    return reinterpret_cast<detail::FuncObject *>(fn)->member == name;
}
inline PyObject *built_owner(PyObject *fn) {
    return reinterpret_cast<detail::FuncObject *>(fn)->owner;
}
// Whether `fn`, a function of the package, was made a static method of the
// class it is a member of.
inline bool built_static(PyObject *fn) {
    return reinterpret_cast<detail::FuncObject *>(fn)->static_member != 0;
}

// Record that the class builder made `fn` (a staticmethod or classmethod
// wrapping one too) the member `name` of `cls`. Only a function of this
// module without a record yet takes it: one the builder places in a second
// class or under a second name keeps its first.
inline void record_member(nb::handle fn, nb::handle cls, const char *name) {
    PyObject *f = fn.ptr();
    const bool wrapped =
        Py_TYPE(f) == &PyStaticMethod_Type || Py_TYPE(f) == &PyClassMethod_Type;
    nb::object inner;
    if (wrapped) {
        inner = nb::steal(PyObject_GetAttrString(f, "__func__"));
        if (!inner.is_valid()) throw nb::python_error();
    }
    PyObject *made = wrapped ? inner.ptr() : f;
    if (Py_TYPE(made) != detail::func_type_slot()) return;
    auto *o = reinterpret_cast<detail::FuncObject *>(made);
    if (o->owner) return;
    o->member = intern(name);
    o->owner = Py_NewRef(cls.ptr());
    o->static_member = Py_TYPE(f) == &PyStaticMethod_Type;
}

namespace detail {

// The C++ parameter names of a definition as written in its macro,
// "(self, msg, args)", split at the commas. A parameter declared with a
// converter, "(vb::Octet<\"command\">) cmd", counts by its name: what
// stands in parentheses (commas and quoted text included) is skipped.
inline std::vector<std::string> split_params(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        size_t a = cur.find_first_not_of(" \t\n"), b = cur.find_last_not_of(" \t\n");
        if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
        cur.clear();
    };
    int depth = 0;
    bool quoted = false;
    for (const char *p = text; *p; ++p) {
        if (quoted) {
            if (*p == '\\' && p[1]) ++p;
            else if (*p == '"') quoted = false;
            continue;
        }
        if (*p == '"') quoted = true;
        else if (*p == '(') ++depth;
        else if (*p == ')') --depth;
        else if (depth <= 1 && *p == ',') flush();
        else if (depth <= 1) cur.push_back(*p);
    }
    flush();
    return out;
}

// Whether the C++ names follow the signature's names. A parameter named
// after a C++ keyword ("new", "class") is received under the name with an
// underscore appended ("new_").
inline bool same_params(const std::vector<std::string> &cpp, const std::vector<std::string> &py) {
    if (cpp.size() != py.size()) return false;
    for (size_t i = 0; i < cpp.size(); ++i)
        if (cpp[i] != py[i] && cpp[i] != py[i] + "_") return false;
    return true;
}

inline std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

} // namespace detail

// Whether every default (a tuple, a dict's values, or null) is a literal
// that inspect reads back from the text signature.
inline bool is_literal(PyObject *o) {
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
        PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
        return true;
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!is_literal(PyTuple_GET_ITEM(o, i))) return false;
        return true;
    }
    return false;
}
inline bool literal_defaults(PyObject *d) {
    if (!d) return true;
    if (PyTuple_Check(d)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(d); ++i)
            if (!is_literal(PyTuple_GET_ITEM(d, i))) return false;
        return true;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!is_literal(value)) return false;
    return true;
}

// Make a function object.
//   name, qualname, module: as Python shows them;
//   signature: the parameter list in Python syntax, e.g. "self, msg, *args"
//     or "url, method='GET', **kwargs"; default expressions are evaluated by
//     Python in `scope` (builtins plus the given names), once;
//   doc: the docstring (None when null);
//   params: the names under which the C++ body receives the parameters, as
//     its definition macro spells them ("(self, msg, args)"). They must be
//     the signature's names in the signature's order (*args and **kwargs by
//     their names; a C++ keyword with "_" appended, "new_" for "new"); a
//     mismatch fails here, so the import of the module that makes the
//     function fails with a message naming both lists;
//   declared: one entry per parameter of `params` (null where it has no
//     converter): what each declared converter takes, made into the
//     function's __converters__ (name -> text).
inline nb::object make_function(const char *name, const std::string &qualname,
                                nb::handle module, const char *signature, Impl impl,
                                const char *doc = nullptr, nb::handle data = nb::handle(),
                                nb::handle scope = nb::handle(), const char *params = nullptr,
                                FlatImpl flat = nullptr, const Describe *declared = nullptr) {
    using namespace detail;
    // Let Python parse the parameter list. A signature without defaults
    // (nor names from a scope) is parsed once: its code object is all the
    // parse gives, so a function made at every call (a callable handed out
    // on attribute access) skips the compiler.
    static PyObject *parsedDict = nullptr; // signature text -> code object
    PyObject *parsed = once(parsedDict, [] { return nb::steal(PyDict_New()); }).ptr();
    if (!parsed) throw nb::python_error();
    const bool scoped = scope.is_valid() && nb::len(nb::borrow<nb::dict>(scope)) > 0;
    nb::object code, pyf, defaults = nb::none(), kwdefaults = nb::none();
    nb::object sig_text = nb::str(signature);
    if (!scoped) {
        PyObject *hit = PyDict_GetItemWithError(parsed, sig_text.ptr());
        if (hit) code = nb::borrow(hit);
        else if (PyErr_Occurred()) throw nb::python_error();
    }
    if (!code.is_valid()) {
        nb::dict ns;
        if (scope.is_valid())
            ns.update(nb::borrow<nb::dict>(scope));
        ns["__builtins__"] = nb::module_::import_("builtins");
        std::string src = std::string("def __vb_sig__(") + signature + "): pass\n";
        PyObject *r = PyRun_String(src.c_str(), Py_file_input, ns.ptr(), ns.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
        pyf = ns["__vb_sig__"];
        code = pyf.attr("__code__");
        defaults = pyf.attr("__defaults__");
        kwdefaults = pyf.attr("__kwdefaults__");
        if (!scoped && defaults.is_none() && kwdefaults.is_none() &&
            PyDict_SetItem(parsed, sig_text.ptr(), code.ptr()) < 0)
            throw nb::python_error();
    }
    Py_ssize_t argcount = nb::cast<Py_ssize_t>(code.attr("co_argcount"));
    Py_ssize_t kwonly = nb::cast<Py_ssize_t>(code.attr("co_kwonlyargcount"));
    int flags = nb::cast<int>(code.attr("co_flags"));
    // The binder knows no positional-only parameters: refuse them here
    // rather than bind them by keyword.
    if (nb::cast<Py_ssize_t>(code.attr("co_posonlyargcount")) != 0)
        throw nb::value_error("positional-only parameters are not supported");
    // Parameter names, positional then keyword-only. The compiler interns
    // them, so keyword matching is mostly a pointer compare.
    nb::object varnames = code.attr("co_varnames");
    nb::object names = nb::steal(PyTuple_GetSlice(varnames.ptr(), 0, argcount + kwonly));
    if (!names.is_valid()) throw nb::python_error();
    const bool has_varargs = flags & CO_VARARGS, has_varkw = flags & CO_VARKEYWORDS;

    // The signature's names in its own order: positional, *args,
    // keyword-only, **kwargs (co_varnames keeps *args after the
    // keyword-only names).
    Py_ssize_t varargs_at = -1, varkw_at = -1;
    nb::object converters;
    if (params) {
        std::vector<std::string> py;
        auto name_at = [&](Py_ssize_t i) {
            return nb::cast<std::string>(nb::borrow(PyTuple_GET_ITEM(varnames.ptr(), i)));
        };
        for (Py_ssize_t i = 0; i < argcount; ++i) py.push_back(name_at(i));
        Py_ssize_t extra = argcount + kwonly;
        if (has_varargs) {
            varargs_at = Py_ssize_t(py.size());
            py.push_back(name_at(extra++));
        }
        for (Py_ssize_t i = argcount; i < argcount + kwonly; ++i) py.push_back(name_at(i));
        if (has_varkw) {
            varkw_at = Py_ssize_t(py.size());
            py.push_back(name_at(extra));
        }
        std::vector<std::string> cpp = split_params(params);
        if (!same_params(cpp, py))
            throw DeclarationError(qualname + ": the C++ parameters (" + join(cpp) +
                                   ") do not match the signature (" + join(py) + ")");
        if (declared) {
            nb::dict table;
            for (size_t i = 0; i < py.size(); ++i)
                if (declared[i]) table[nb::str(py[i].c_str())] = declared[i]();
            converters = std::move(table);
        }
    }

    nb::object data_o = nb::borrow(data.is_valid() ? data : nb::none());
    nb::object name_o = nb::str(name);
    nb::object qualname_o = nb::str(qualname.c_str());
    nb::object module_o = nb::borrow(module.is_valid() ? module : nb::none());
    nb::object doc_o = doc ? nb::object(nb::str(doc)) : nb::none();
    nb::object textsig_o = nb::str((std::string("(") + signature + ")").c_str());

    if (!impl && !flat) throw DeclarationError(qualname + ": a function without a body");

    // Every field is ready: from here on nothing can fail but the
    // allocation, and the new object owns all its references.
    PyTypeObject *tp = function_type();
    auto *f = PyObject_GC_New(FuncObject, tp);
    if (!f) throw nb::python_error();
    f->vectorcall = func_vectorcall;
    f->impl = impl;
    f->flat = nullptr;
    f->body = flat;
    f->data = data_o.release().ptr();
    f->name = name_o.release().ptr();
    f->qualname = qualname_o.release().ptr();
    f->module = module_o.release().ptr();
    f->doc = doc_o.release().ptr();
    f->textsig = textsig_o.release().ptr();
    f->dict = nullptr;
    f->weaklist = nullptr;
    f->names = names.release().ptr();
    f->defaults = defaults.is_none() ? nullptr : defaults.release().ptr();
    f->kwdefaults = kwdefaults.is_none() ? nullptr : kwdefaults.release().ptr();
    f->argcount = argcount;
    f->kwonly = kwonly;
    f->has_varargs = has_varargs ? 1 : 0;
    f->has_varkw = has_varkw ? 1 : 0;
    f->varargs_at = varargs_at;
    f->varkw_at = varkw_at;
    f->owner = nullptr;
    f->member = nullptr;
    f->static_member = 0;
    set_flat(f, has_varargs || has_varkw ? nullptr : flat);
    PyObject_GC_Track(reinterpret_cast<PyObject *>(f));
    nb::object result = nb::steal(reinterpret_cast<PyObject *>(f));
    // Defaults that are objects (named in `scope`, or made by an expression
    // such as range(16, 25)) have no text form that inspect could parse
    // back; give it the parsed signature instead.
    if (scoped || !literal_defaults(f->defaults) || !literal_defaults(f->kwdefaults))
        nb::setattr(result, "__signature__",
                    nb::module_::import_("inspect").attr("signature")(pyf));
    if (converters.is_valid()) nb::setattr(result, "__converters__", converters);
    return result;
}

} // namespace vb
