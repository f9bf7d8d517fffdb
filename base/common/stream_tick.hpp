// A master's stream tick as the steps it runs see it: whether this thread
// runs the master's stream timer, whether that timer has been cancelled, and
// the wait of a tick's exchange for the master's own lock.
#pragma once

#include "link_gate.hpp"
#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>

namespace common {

namespace nb = nanobind;

// Whether this thread is the thread of the master's stream timer: a stop, a
// last read or an exchange made here runs inside one of the stream's ticks
// (its read, its call-back, its decoder), which holds the communication lock.
inline bool on_stream_thread(nb::handle master) {
    nb::object timer = vb::getattr(master, VB_STR("_pdTimer"));
    if (timer.is_none()) return false;
    return vb::call_method(vb::import("threading"), VB_STR("current_thread")).is(timer);
}

// Whether the master's stream timer has been cancelled: a stop under way (or
// a disconnect that could not get the lock) has ended its ticks.
inline bool timer_cancelled(nb::handle master) {
    nb::object timer = vb::getattr(master, VB_STR("_pdTimer"));
    if (timer.is_none()) return true;
    nb::object finished = vb::getattr_opt(timer, VB_STR("finished"));
    return finished.is_valid() && vb::truthy(vb::call_method(finished, VB_STR("is_set")));
}

// Runs body() (answering an object) holding `lock`, the master's own lock
// that a whole exchange on its connection holds (a TCP master's
// `_threadLock`: its exchanges, its reconnect and a change of its socket's
// time-out): taken through the one take (take_lock: in turn), within what
// is left of the link's bound (link_wait: from the start of the master's
// call, the rest of a close, disconnect or stop of it), DriverException
// "<driver> <address>: time-out waiting for the lock" when it does not
// come; a lock this thread holds already is refused at once
// (refuse_held_twice: a signal handler's exchange inside one that awaits
// its answer). Made in one of the master's stream ticks, which holds the
// communication lock already: a stop of the stream holds the master's lock
// and waits for that tick's thread, so the tick waits for the lock (and
// for its turn, keeping its place in the line) in slices and gives up once
// the stream's timer is cancelled (DriverException "PD stream (<address>):
// stopped while waiting for the master's lock"). The tick then ends without
// a read and without counting a failure (ended_by_stop), and the stop goes
// on at once instead of waiting out its bound with the tick's thread still
// alive.
template <typename F>
nb::object exchange_lock_held(nb::handle master, nb::handle lock, F &&body) {
    Take own = take_own_lock(
        master, lock, [&] { return link_wait(master, kLinkWaitLimit); },
        [&] { return lock_timeout_text(master); },
        {.stopped = on_stream_thread(master) ? &timer_cancelled : nullptr, .stopped_of = master});
    if (own.took() == Took::stopped) {
        thread_marks_made().ticks_given_up.push_back(master.ptr());
        vb::raise("DriverException",
                  vb::percent(nb::str("PD stream (%s): stopped while waiting for the "
                                      "master's lock"),
                              vb::items(vb::getattr(master, VB_STR("address")))));
    }
    return own.run(std::forward<F>(body));
}

// Whether the tick of `master` that this thread runs gave up its exchange
// because a stop of the stream was under way (exchange_lock_held); the mark
// is taken back. Raises nothing.
inline bool ended_by_stop(nb::handle master) noexcept {
    ThreadMarks *marks = thread_marks();
    return marks && erase_last_if(marks->ticks_given_up,
                                  [&](const void *m) { return m == master.ptr(); });
}

} // namespace common
