// The interpreter's record of its non-daemon threads, which it joins at its
// end: the set of their state locks (`threading._shutdown_locks`) with the
// lock that guards it. threading.Thread drops the locks of ended threads
// from it by a scan of the whole set at every start and every stop of such a
// thread, so that starting or stopping one of N timers cost a pass over N
// locks. A timer (RepeatTimer._set_tstate_lock and _stop) does the same
// book-keeping with a scan only when the set has doubled since the last one
// (its own lock it drops at once): the set stays within twice the threads
// that run, at a constant cost per thread. CPython 3.11 and 3.12 keep this
// record in the threading module; later versions keep it in C, where
// threading.Thread keeps it for the timers as for any thread and calls
// neither of these methods. Where the threading module keeps no such record,
// the methods leave the book-keeping to threading.Thread.
#include "repeat_timer.hpp"
#include "with_lock.hpp"

#include <algorithm>

namespace brandolt {
namespace {
namespace VB_UNIT {

// The size of the set after the last scan made by a timer.
Py_ssize_t scanned_size = 0;
constexpr Py_ssize_t kFewestToScan = 64;

} // namespace VB_UNIT
} // namespace

namespace timer {

bool shutdown_locks(ShutdownLocks &out) {
    nb::object threading = vb::global(VB_STR("threading"));
    out.locks = vb::getattr_opt(threading, VB_STR("_shutdown_locks"));
    out.guard = vb::getattr_opt(threading, VB_STR("_shutdown_locks_lock"));
    out.maintain = vb::getattr_opt(threading, VB_STR("_maintain_shutdown_locks"));
    return out.locks.is_valid() && PySet_CheckExact(out.locks.ptr()) && out.guard.is_valid() &&
           out.maintain.is_valid();
}

void enter_shutdown_lock(const ShutdownLocks &rec, nb::handle lock) {
    using namespace VB_UNIT; // this file's helpers
    common::with_lock(rec.guard, [&] {
        if (PySet_GET_SIZE(rec.locks.ptr()) >= std::max(kFewestToScan, 2 * scanned_size)) {
            vb::call(rec.maintain);
            scanned_size = PySet_GET_SIZE(rec.locks.ptr());
        }
        if (PySet_Add(rec.locks.ptr(), lock.ptr()) < 0) throw nb::python_error();
    });
}

void drop_shutdown_lock(const ShutdownLocks &rec, nb::handle lock) {
    common::with_lock(rec.guard, [&] {
        if (PySet_Discard(rec.locks.ptr(), lock.ptr()) < 0) throw nb::python_error();
    });
}

} // namespace timer
} // namespace brandolt
