// What every HTTP carrier keeps per master on its base driver: the lock
// that serialises the requests to one master (made once, on first use), and
// the test of a urllib3 error by its class name. urllib3 is looked up on the
// module at each use, so a substitute bound there takes effect.
#pragma once

#include "vb/vb.hpp"

#include <initializer_list>

namespace common {

namespace nb = nanobind;

// The lock of the master at `address` in the dict `_masterThreadLocks` of
// `self`, made with IoddBaseDriver.getThreadingLock on first use. Two first
// calls for one address may both get here before either has stored its lock
// (the look-up and getThreadingLock run Python code, where threads switch);
// the entry is therefore read again just before the store, and a lock stored
// meanwhile wins. For a dict with a text key that second read and the store
// run no Python code, so no thread can come between them: every caller
// leaves with the one stored lock.
inline nb::object master_lock(nb::handle self, nb::handle address) {
    nb::object locks = vb::getattr(self, VB_STR("_masterThreadLocks"));
    const bool plain = PyDict_CheckExact(locks.ptr()) && PyUnicode_CheckExact(address.ptr());
    nb::object lock = plain ? nb::borrow(vb::dict_get(locks, address))
                            : vb::call_method(locks, VB_STR("get"), address);
    if (lock.is_valid() && vb::truthy(lock)) return lock;
    nb::object fresh =
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("getThreadingLock"));
    if (plain) {
        nb::handle current = vb::dict_get(locks, address);
        if (current.is_valid() && vb::truthy(current)) return nb::borrow(current);
        vb::dict_set(locks, address, fresh);
        return fresh;
    }
    // Another kind of mapping: the same re-read, through its own methods.
    lock = vb::call_method(locks, VB_STR("get"), address);
    if (vb::truthy(lock)) return lock;
    vb::setitem(locks, address, fresh);
    return fresh;
}

// The request lock of the master at `address` where the base driver `base`
// keeps one (an HTTP carrier's, in its `_masterThreadLocks`), without making
// it; an invalid handle where there is none.
inline nb::object request_lock_kept(nb::handle base, nb::handle address) {
    nb::object locks = vb::getattr_opt(base, VB_STR("_masterThreadLocks"));
    if (!locks.is_valid() || locks.is_none()) return nb::object();
    nb::object lock = vb::call_method(locks, VB_STR("get"), address);
    return lock.is_none() ? nb::object() : lock;
}

// Whether the error is one of the urllib3 exceptions named (interned
// names, VB_STR).
inline bool urllib3_error(const vb::Caught &e, std::initializer_list<PyObject *> names) {
    nb::object exceptions = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    for (PyObject *name : names)
        if (e.matches(vb::getattr(exceptions, name))) return true;
    return false;
}

} // namespace common
