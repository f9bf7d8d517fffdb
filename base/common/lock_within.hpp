// A Python lock taken within a time-out: an operation that cannot get it in
// time fails with DriverException instead of hanging.
#pragma once

#include "clock.hpp"
#include "vb/vb.hpp"
#include "waits.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace common {

namespace nb = nanobind;

namespace detail {

// The host's own lock types (threading.Lock and RLock, not a subclass),
// looked up at first use (vb::once: threads meet here at once).
inline PyTypeObject *plain_lock_type() {
    return reinterpret_cast<PyTypeObject *>(
        VB_ONCE(vb::getattr(vb::import("_thread"), VB_STR("LockType"))).ptr());
}
inline PyTypeObject *rlock_type() {
    return reinterpret_cast<PyTypeObject *>(
        VB_ONCE(vb::getattr(vb::import("_thread"), VB_STR("RLock"))).ptr());
}

// The method `name` of the host lock type `type` as the type holds it (a
// method descriptor: called with the lock first, no look-up on the lock).
inline nb::object host_method(PyTypeObject *type, PyObject *name) {
    return vb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), name);
}

// lock.<method>(arg) (without an argument where `arg` is null) for a lock
// of the host's own type, through the type's method: the lock's type is
// fixed, its methods cannot be replaced on it. No Python code runs, and
// neither method waits (acquire is asked not to).
inline nb::object call_host_lock(PyObject *method, nb::handle lock, PyObject *arg = nullptr) {
    PyObject *v[2] = {lock.ptr(), arg};
    PyObject *r = PyObject_Vectorcall(method, v, arg ? 2 : 1, nullptr);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Deadlines of the waits for locks, on the system's steady clock (a wait's
// own time-outs count on it too).
using Steady = std::chrono::steady_clock;

inline Steady::duration steady_span(double seconds) {
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

inline double seconds_until(Steady::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Steady::now()).count());
}

} // namespace detail

// Whether `lock` is one of the host's own locks (threading.Lock or RLock,
// not a subclass): those take acquire(False) and acquire(True, seconds);
// another lock object (a tracing lock, a stand-in) is asked by the lock
// protocol's keyword, acquire(timeout=seconds).
inline bool host_lock(nb::handle lock) {
    PyTypeObject *type = Py_TYPE(lock.ptr());
    return type == detail::plain_lock_type() || type == detail::rlock_type();
}

// lock.release(): a lock of the host's own through its type's method (no
// look-up on the lock), another one as it answers the name.
inline void release_lock(nb::handle lock) {
    PyTypeObject *type = Py_TYPE(lock.ptr());
    if (type == detail::plain_lock_type()) {
        detail::call_host_lock(
            VB_ONCE(detail::host_method(detail::plain_lock_type(), VB_STR("release"))).ptr(),
            lock);
    } else if (type == detail::rlock_type()) {
        detail::call_host_lock(
            VB_ONCE(detail::host_method(detail::rlock_type(), VB_STR("release"))).ptr(), lock);
    } else {
        vb::call_method(lock, VB_STR("release"));
    }
}

namespace detail {

// lock.acquire(False) for a lock of the host's own whose type's method is
// `method`: the method's C function called with the one argument tuple
// (False,) made once, where the method takes its arguments as a tuple (the
// host's locks up to 3.12): the call builds no tuple for its argument, and
// the attempt costs no more than the with statement's blocking
// __enter__(); else the method called as any.
inline bool acquire_now_by(PyObject *method, nb::handle lock) {
    if (Py_TYPE(method) == &PyMethodDescr_Type) {
        PyMethodDef *def = reinterpret_cast<PyMethodDescrObject *>(method)->d_method;
        if (def->ml_flags == (METH_VARARGS | METH_KEYWORDS)) {
            PyObject *args = VB_CONST(PyTuple_Pack(1, Py_False)).ptr();
            auto f = reinterpret_cast<PyCFunctionWithKeywords>(
                reinterpret_cast<void (*)()>(def->ml_meth));
            PyObject *r = f(lock.ptr(), args, nullptr);
            if (!r) throw nb::python_error();
            const bool got = r == Py_True;
            Py_DECREF(r);
            return got;
        }
    }
    return call_host_lock(method, lock, Py_False).ptr() == Py_True;
}

} // namespace detail

// lock.acquire(False) for a lock of the host's own (host_lock): one attempt
// that does not wait, through its type's method; whether it was obtained.
inline bool acquire_host_now(nb::handle lock) {
    if (Py_TYPE(lock.ptr()) == detail::plain_lock_type())
        return detail::acquire_now_by(
            VB_ONCE(detail::host_method(detail::plain_lock_type(), VB_STR("acquire"))).ptr(),
            lock);
    return detail::acquire_now_by(
        VB_ONCE(detail::host_method(detail::rlock_type(), VB_STR("acquire"))).ptr(), lock);
}

// Runs body() while the caller holds `lock`, and releases the lock however
// body() ends.
template <typename F>
nb::object releasing(nb::handle lock, F &&body) {
    nb::object result;
    vb::on_error([&] {
        result = body();
    }, [&] {
        release_lock(lock);
    });
    release_lock(lock);
    return result;
}

// lock.acquire within `seconds`: whether the lock was obtained. The wait
// releases the GIL. A lock of the host's own that the main thread waits
// for is asked in slices (signal_slice), the signals heeded before each: a
// Ctrl-C that did not interrupt the wait (it went to another thread, or
// came just before the wait began) ends it at the next slice, not once
// its whole time-out has run out.
inline bool acquire_within(nb::handle lock, double seconds) {
    if (host_lock(lock)) {
        if (acquire_host_now(lock)) return true;
        const auto deadline = detail::Steady::now() + detail::steady_span(seconds);
        for (double left = seconds;;) {
            const double wait = signal_slice(left);
            if (vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                           nb::float_(wait))))
                return true;
            if (wait >= left) return false;
            heed_signals();
            left = detail::seconds_until(deadline);
        }
    }
    return vb::truthy(vb::call_method_kw(lock, VB_STR("acquire"),
                                         VB_CONST(vb::kwnames({"timeout"})), nb::float_(seconds)));
}

} // namespace common
