// Coroutine operations written in C++: a coroutine object driven by a C++
// step function, which asyncio accepts wherever it takes a coroutine
// (await, create_task, run_coroutine_threadsafe, gather ...).
//
// The step function is the body of the coroutine cut at its awaits. It is
// called first with None, and after each await with what the awaited object
// gave: its result, or the exception it raised (which the step may handle or
// raise again with get()). It answers with the next object to await, or
// with the coroutine's result; a Python error it throws ends the coroutine
// with that error. The Python objects it works on are the coroutine's
// `state` (any object, a tuple of the arguments for instance), which the
// cycle collector sees; the step function itself captures plain C++ values
// only (a stage counter).
//
//   nb::object sleep_then(nb::handle delay, nb::handle value) {
//       return vb::make_coroutine("sleep_then", [stage = 0](vb::Resume &r) mutable {
//           if (stage++ == 0)
//               return vb::Step::await(vb::call_method(vb::import("asyncio"),
//                                                      VB_STR("sleep"), vb::item(r.state, 0)));
//           r.get();                        // the sleep's result, or its error raised
//           return vb::Step::done(vb::item(r.state, 1));
//       }, vb::tuple_of({delay, value}));
//   }
//
// The object is its own awaitable iterator (like a generator-based
// coroutine): __await__ returns it, send / throw / close / __next__ drive it,
// and its type is registered as a collections.abc.Coroutine. It can be
// awaited once. When it ends, is closed or is lost while it waits, the
// awaited object is closed and the step function and the state are
// released.
#pragma once

#include "attr.hpp"
#include "function.hpp"

#include <functional>
#include <string>
#include <utility>

namespace vb {

// What the step function is resumed with.
struct Resume {
    nb::object value; // result of the awaited object (None at the first step)
    nb::object error; // the exception it raised instead; invalid when none
    nb::object state; // the coroutine's state

    bool failed() const { return error.is_valid(); }
    // The result, or the awaited object's exception raised again.
    nb::object get() const {
        if (failed()) {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
            throw nb::python_error();
        }
        return value;
    }
};

// What the step function asks for next.
struct Step {
    nb::object awaited; // await this object, then step again
    nb::object result;  // or end with this result

    static Step await(nb::handle awaitable) { return {nb::borrow(awaitable), nb::object()}; }
    static Step done(nb::handle value = nb::none()) { return {nb::object(), nb::borrow(value)}; }
};

using StepFn = std::function<Step(Resume &)>;

namespace detail {

enum CoroPhase { coro_new, coro_suspended, coro_running, coro_done };

struct CoroObject {
    PyObject_HEAD
    StepFn *step;    // null once finished
    PyObject *inner; // iterator of the object being awaited
    PyObject *state; // the objects the step function works on
    PyObject *name;
    PyObject *qualname;
    PyObject *weaklist;
    int phase; // CoroPhase
};

inline CoroObject *as_coro(PyObject *o) { return reinterpret_cast<CoroObject *>(o); }

// The pending error as a normalised exception instance, taken from the
// thread state.
inline nb::object fetch_error() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return nb::steal(v);
}

inline void raise_instance(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
}

// When the pending error is StopIteration: take it and its value (the
// awaited object returned). Otherwise leave the error pending.
inline bool take_stop_value(nb::object &value) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    nb::object e = fetch_error();
    value = vb::getattr(e, VB_STR("value"), nb::none());
    return true;
}

// Set StopIteration carrying `value`, as a returning generator does.
inline void set_stop_value(PyObject *value) {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
    if (!e) return;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
}

// Drop the awaited object, the step function and the state; a pending
// error stays.
inline void coro_finish(CoroObject *c) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    c->phase = coro_done;
    Py_CLEAR(c->inner);
    Py_CLEAR(c->state);
    delete c->step;
    c->step = nullptr;
    PyErr_Restore(t, v, tb);
}

// The iterator behind `await o`, with the checks and texts of the
// interpreter's own await.
inline nb::object awaitable_iter(nb::handle o) {
    PyTypeObject *tp = Py_TYPE(o.ptr());
    if (PyCoro_CheckExact(o.ptr())) return nb::borrow(o);
    if (PyGen_CheckExact(o.ptr())) {
        nb::object code = vb::getattr(o, VB_STR("gi_code"));
        nb::object flags = vb::getattr(code, VB_STR("co_flags"));
        if (PyLong_AsLong(flags.ptr()) & CO_ITERABLE_COROUTINE) return nb::borrow(o);
    }
    unaryfunc am_await = tp->tp_as_async ? tp->tp_as_async->am_await : nullptr;
    if (!am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     tp->tp_name);
        throw nb::python_error();
    }
    PyObject *it = am_await(o.ptr());
    if (!it) throw nb::python_error();
    if (PyCoro_CheckExact(it)) {
        Py_DECREF(it);
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        throw nb::python_error();
    }
    if (!PyIter_Check(it)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(it)->tp_name);
        Py_DECREF(it);
        throw nb::python_error();
    }
    return nb::steal(it);
}

// Pass a value or an exception on to the awaited iterator. Next: it yielded
// *out; Return: it ended with *out; Error: it raised (pending).
inline PySendResult inner_resume(CoroObject *c, Resume &r, PyObject **out) {
    if (!r.failed()) return PyIter_Send(c->inner, r.value.ptr(), out);
    nb::object meth = vb::getattr_opt(c->inner, VB_STR("throw"));
    if (!meth.is_valid()) {
        // Without throw the error is raised at the await, in the step.
        raise_instance(r.error);
        return PYGEN_ERROR;
    }
    PyObject *res = PyObject_CallOneArg(meth.ptr(), r.error.ptr());
    if (res) {
        *out = res;
        return PYGEN_NEXT;
    }
    nb::object value;
    if (take_stop_value(value)) {
        *out = value.release().ptr();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Run the coroutine from where it waits, sending `value` or throwing the
// exception `exc` in. Next: *out is yielded to the event loop; Return: the
// coroutine ended with *out; Error: it ended with the pending error.
inline PySendResult coro_resume(CoroObject *c, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (c->phase == coro_running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (c->phase == coro_done) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (c->phase == coro_new) {
        if (exc) {
            // Thrown in before it started: it ends without running.
            coro_finish(c);
            raise_instance(exc);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
    }
    c->phase = coro_running;
    nb::object state = nb::borrow(c->state);
    Resume r{nb::borrow(value ? value : Py_None), exc ? nb::borrow(exc) : nb::object(), state};
    try {
        for (;;) {
            if (c->inner) {
                PyObject *res = nullptr;
                PySendResult s = inner_resume(c, r, &res);
                if (s == PYGEN_NEXT) {
                    c->phase = coro_suspended;
                    *out = res;
                    return PYGEN_NEXT;
                }
                Py_CLEAR(c->inner);
                if (s == PYGEN_RETURN) r = Resume{nb::steal(res), nb::object(), state};
                else r = Resume{nb::none(), fetch_error(), state};
            }
            Step next = (*c->step)(r);
            if (next.awaited.is_valid()) {
                c->inner = awaitable_iter(next.awaited).release().ptr();
                r = Resume{nb::none(), nb::object(), state};
                continue;
            }
            coro_finish(c);
            *out = next.result.is_valid() ? next.result.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
    } VB_CATCH_THREAD_EXIT catch (...) {
        // C work only: the releases below may run Python code, which is
        // never run inside a handler (caught.hpp).
        set_error_from_current();
    }
    // The step failed, its error set. A StopIteration leaving a coroutine
    // would end whoever iterates it; it becomes a RuntimeError, as in
    // Python coroutines.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        nb::object cause = fetch_error();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        nb::object e = fetch_error();
        PyException_SetCause(e.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(e.ptr(), cause.release().ptr());
        raise_instance(e);
    }
    coro_finish(c);
    return PYGEN_ERROR;
}


// A result of coro_resume as the return of __next__ / send / throw.
inline PyObject *coro_result(PySendResult s, PyObject *out) {
    if (s == PYGEN_NEXT) return out;
    if (s == PYGEN_RETURN) {
        set_stop_value(out);
        Py_DECREF(out);
    }
    return nullptr;
}

inline PySendResult coro_am_send(PyObject *self, PyObject *arg, PyObject **out) {
    return coro_resume(as_coro(self), arg, nullptr, out);
}

inline PyObject *coro_iternext(PyObject *self) {
    PyObject *out = nullptr;
    PySendResult s = coro_resume(as_coro(self), Py_None, nullptr, &out);
    return coro_result(s, out);
}

inline PyObject *coro_send(PyObject *self, PyObject *value) {
    PyObject *out = nullptr;
    PySendResult s = coro_resume(as_coro(self), value, nullptr, &out);
    return coro_result(s, out);
}

// throw(exc) or the older throw(type[, value[, traceback]]).
inline PyObject *coro_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    nb::object exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = nb::borrow(typ);
    } else if (PyExceptionClass_Check(typ)) {
        PyObject *e;
        if (PyObject_IsInstance(val, typ) == 1) e = Py_NewRef(val);
        else if (val == Py_None) e = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val)) e = PyObject_Call(typ, val, nullptr);
        else e = PyObject_CallOneArg(typ, val);
        if (!e) return nullptr;
        exc = nb::steal(e);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, "
                     "not %.100s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None && PyException_SetTraceback(exc.ptr(), tb) < 0) return nullptr;
    PyObject *out = nullptr;
    PySendResult s = coro_resume(as_coro(self), Py_None, exc.ptr(), &out);
    return coro_result(s, out);
}

// close(): a waiting coroutine closes what it awaits and ends; the step
// function is not run again.
inline PyObject *coro_close(PyObject *self, PyObject *) {
    CoroObject *c = as_coro(self);
    if (c->phase == coro_running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    PyObject *inner = c->inner;
    c->inner = nullptr;
    coro_finish(c);
    if (inner) {
        PyObject *close = nullptr;
        int found = compat::get_optional_attr(inner, VB_STR("close"), &close);
        PyObject *r = found > 0 ? PyObject_CallNoArgs(close) : nullptr;
        Py_XDECREF(close);
        Py_DECREF(inner);
        if (found < 0 || (found > 0 && !r)) return nullptr;
        Py_XDECREF(r);
    }
    Py_RETURN_NONE;
}

inline PyObject *coro_await(PyObject *self) { return Py_NewRef(self); }

inline void coro_finalize(PyObject *self) {
    CoroObject *c = as_coro(self);
    if (c->phase != coro_suspended) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject *r = coro_close(self, nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(self);
    PyErr_Restore(t, v, tb);
}

inline int coro_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_coro(self)->inner);
    Py_VISIT(as_coro(self)->state);
    return 0;
}

// Garbage in a cycle: the coroutine is over.
inline int coro_clear(PyObject *self) {
    coro_finish(as_coro(self));
    return 0;
}

inline void coro_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return; // resurrected
    CoroObject *c = as_coro(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (c->weaklist) PyObject_ClearWeakRefs(self);
    coro_finish(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject *coro_repr(PyObject *self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

inline PyObject *coro_get_running(PyObject *self, void *) {
    return PyBool_FromLong(as_coro(self)->phase == coro_running);
}

inline PyTypeObject *&coro_type_slot() {
    static PyTypeObject *t = nullptr;
    return t;
}

} // namespace detail

// The coroutine type of this extension module, created (and registered as
// a collections.abc.Coroutine) on first use, named after the module
// ("velmora.base._KorvaneBase.velmora_coroutine", types.hpp).
inline PyTypeObject *coroutine_type() {
    using namespace detail;
    PyTypeObject *&t = coro_type_slot();
    if (t) return t;
    static PyMemberDef members[] = {
        {"__name__", T_OBJECT, offsetof(CoroObject, name), READONLY, nullptr},
        {"__qualname__", T_OBJECT, offsetof(CoroObject, qualname), READONLY, nullptr},
        {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weaklist), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyGetSetDef getset[] = {
        {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {
        {"send", (PyCFunction)coro_send, METH_O, nullptr},
        {"throw", (PyCFunction)(void (*)())coro_throw, METH_FASTCALL, nullptr},
        {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, vb::fn_ptr(coro_dealloc)},
        {Py_tp_finalize, vb::fn_ptr(coro_finalize)},
        {Py_tp_traverse, vb::fn_ptr(coro_traverse)},
        {Py_tp_clear, vb::fn_ptr(coro_clear)},
        {Py_tp_repr, vb::fn_ptr(coro_repr)},
        {Py_tp_iter, vb::fn_ptr(PyObject_SelfIter)},
        {Py_tp_iternext, vb::fn_ptr(coro_iternext)},
        {Py_am_await, vb::fn_ptr(coro_await)},
        {Py_am_send, vb::fn_ptr(coro_am_send)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr}};
    static PyType_Spec spec = {"velmora_coroutine", sizeof(CoroObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    nb::object type = nb::steal(new_type(spec));
    if (!type.is_valid()) throw nb::python_error();
    nb::object abc = nb::module_::import_("collections.abc");
    nb::getattr(abc, "Coroutine").attr("register")(type);
    // The import and the registration may let another thread make the type
    // meanwhile: the first one made stays.
    if (!t) t = reinterpret_cast<PyTypeObject *>(type.release().ptr());
    return t;
}

// A new coroutine object named `qualname` (its __name__ is the part after
// the last dot) that runs `step` on `state` (None when not given).
inline nb::object make_coroutine(const std::string &qualname, StepFn step,
                                 nb::handle state = nb::none()) {
    using namespace detail;
    size_t dot = qualname.rfind('.');
    nb::object name = nb::str(dot == std::string::npos ? qualname.c_str()
                                                        : qualname.c_str() + dot + 1);
    nb::object qual = nb::str(qualname.c_str());
    auto *fn = new StepFn(std::move(step));
    CoroObject *c = PyObject_GC_New(CoroObject, coroutine_type());
    if (!c) {
        delete fn;
        throw nb::python_error();
    }
    c->step = fn;
    c->inner = nullptr;
    c->state = Py_NewRef(state.ptr());
    c->name = name.release().ptr();
    c->qualname = qual.release().ptr();
    c->weaklist = nullptr;
    c->phase = coro_new;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(c));
    return nb::steal(reinterpret_cast<PyObject *>(c));
}

} // namespace vb
