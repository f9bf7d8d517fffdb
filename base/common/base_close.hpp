// The close of a base driver: one close of a driver at a time, and the
// masters before the transport they use (a UDP socket, an HTTP pool, the
// shared BLE event loop, push listeners).
#pragma once

#include "lock_within.hpp"

namespace common {

namespace nb = nanobind;

// The driver's close lock, made at its first close: a reentrant lock, since
// the close of a family calls the closes of its bases in the same thread.
inline nb::object close_lock(nb::handle self) {
    nb::object state = vb::getattr(self, VB_STR("__dict__"));
    PyObject *kept = PyDict_GetItemWithError(state.ptr(), VB_STR("_closeLock"));
    if (kept) return nb::borrow(kept);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object fresh = vb::call(vb::getattr(vb::import("threading"), VB_STR("RLock")));
    // Of two first closes at once, both take the lock stored first.
    return vb::call_method(state, VB_STR("setdefault"), nb::handle(VB_STR("_closeLock")), fresh);
}

// Runs body() as the one close of the base driver `self` under way: a close
// that another thread runs (an event call-back closing its driver while the
// program closes it too) is waited for, at most `seconds` (a float object;
// past it DriverException "<driver>: time-out waiting for the close under
// way"), and body() then finds what that close left.
template <typename F>
void one_close_at_a_time(nb::handle self, nb::handle seconds, F &&body) {
    with_lock_within(
        close_lock(self), seconds,
        [&] {
            return vb::percent(nb::str("%s: time-out waiting for the close under way"),
                               vb::items(vb::call_method(self, VB_STR("driverName"))));
        },
        [&] {
            body();
            return nb::object();
        });
}

// The first step of a close of a driver that owns its masters' transport:
// the framework's close (IoddBaseDriver.close), which disconnects the
// driver's masters (their streams stopped, the masters told so) while the
// transport still carries their commands, and takes them and the driver out
// of the registry. When it fails a master is still connected on the
// transport: the error passes on before the driver's own steps close
// anything, and the driver stays open (a later close goes on).
inline void close_masters_first(nb::handle self) {
    vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("close"), self);
}

} // namespace common
