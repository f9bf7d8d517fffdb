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

// Runs body() holding `lock`, acquired within `seconds` (a float object);
// when it is not obtained, DriverException with the text refusal() (made
// only then).
template <typename Refusal, typename F>
nb::object with_lock_within(nb::handle lock, nb::handle seconds, Refusal &&refusal, F &&body) {
    nb::object got = vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True), seconds);
    if (!vb::truthy(got)) vb::raise("DriverException", refusal());
    return releasing(lock, std::forward<F>(body));
}

// Whether this thread holds `lock` while it runs the caller's code as the
// tick of a stream: the stream timer's thread reads the stream, and runs the
// stream's call-back and decoder, holding its master's communication lock
// (_commThreadLock; on a shared link, the base driver's _threadLock). A
// disconnect or close made there (by the call-back) that waited for that
// lock would wait for itself; it goes on as the lock's holder instead. Told
// by the thread alone (its function is a master's stream tick), whatever the
// registry still holds of the master.
inline bool stream_tick_holds(nb::handle lock) {
    nb::object current = vb::call_method(vb::import("threading"), VB_STR("current_thread"));
    nb::object step = vb::getattr_opt(current, VB_STR("function"));
    if (!step.is_valid()) return false;
    nb::object name = vb::getattr_opt(step, VB_STR("__name__"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr()) ||
        PyUnicode_CompareWithASCIIString(name.ptr(), "_pdStreamTimerCallback") != 0)
        return false;
    nb::object owner = vb::getattr_opt(step, VB_STR("__self__"));
    if (!owner.is_valid()) return false;
    nb::object theirs = vb::getattr_opt(owner, VB_STR("_commThreadLock"));
    return theirs.is_valid() && theirs.is(lock);
}

} // namespace common
