// A Python lock taken within a time-out: an operation that cannot get it in
// time fails with DriverException instead of hanging.
#pragma once

#include "vb/vb.hpp"

#include <utility>

namespace common {

namespace nb = nanobind;

// Runs body() while the caller holds `lock`, and releases the lock however
// body() ends.
template <typename F>
nb::object releasing(nb::handle lock, F &&body) {
    nb::object result;
    vb::on_error([&] {
        result = body();
    }, [&] {
        vb::call_method(lock, VB_STR("release"));
    });
    vb::call_method(lock, VB_STR("release"));
    return result;
}

// Whether `lock` is one of the host's own locks (threading.Lock or RLock,
// not a subclass): those take acquire(False) and acquire(True, seconds);
// another lock object (a tracing lock, a stand-in) is asked by the lock
// protocol's keyword, acquire(timeout=seconds).
inline bool host_lock(nb::handle lock) {
    // Looked up at first use (vb::once: threads meet here at once).
    PyObject *plain = VB_ONCE(vb::getattr(vb::import("_thread"), VB_STR("LockType"))).ptr();
    PyObject *rlock = VB_ONCE(vb::getattr(vb::import("_thread"), VB_STR("RLock"))).ptr();
    PyTypeObject *type = Py_TYPE(lock.ptr());
    return type == reinterpret_cast<PyTypeObject *>(plain) ||
           type == reinterpret_cast<PyTypeObject *>(rlock);
}

// lock.acquire within `seconds`: whether the lock was obtained. The wait
// releases the GIL.
inline bool acquire_within(nb::handle lock, double seconds) {
    nb::float_ timeout(seconds);
    if (host_lock(lock))
        return vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True), timeout));
    return vb::truthy(vb::call_method_kw(lock, VB_STR("acquire"),
                                         VB_CONST(vb::kwnames({"timeout"})), timeout));
}

// Runs body() holding `lock`, acquired within `seconds` (a float object);
// when it is not obtained, DriverException with the text refusal() (made
// only then).
template <typename Refusal, typename F>
nb::object with_lock_within(nb::handle lock, nb::handle seconds, Refusal &&refusal, F &&body) {
    nb::object got = vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True), seconds);
    if (!vb::truthy(got)) vb::raise("DriverException", refusal());
    return releasing(lock, std::forward<F>(body));
}

} // namespace common
