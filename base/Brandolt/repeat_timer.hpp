// What the files of RepeatTimer share. The class (repeat_timer.cpp) waits
// on its event through the wake-up of timer_wakeup.cpp, whose threads take
// the interpreter lock again through the gate of timer_gate.cpp, and keeps
// the interpreter's record of its non-daemon threads through
// timer_thread_record.cpp. Not part of any other module's interface.
#pragma once

#include "brandolt.hpp"

namespace brandolt::timer {

// --- The wait on a timer's event (timer_wakeup.cpp) ---

// Wakes the threads waiting on `event`, a timer's own event whose flag has
// just been set; nothing when no wait has made the event's wake-up yet (a
// wait that makes it sees the flag).
void wake_waiters(nb::handle event);

// event.wait(seconds) of a timer's own event, in C++ with the interpreter
// lock released: whether the event is set. `slack`: how long after the end
// of the wait the timer's call may still start and keep its slot, which
// gives the thread its place at the gate.
bool wait_event(nb::handle event, double seconds, double slack);

// --- The gate and the interpreter's end (timer_gate.cpp) ---

// Takes the interpreter lock again for a timer thread after its wait (state:
// what PyEval_SaveThread gave), through the gate when many timer threads
// want it, in the gate's lane of its slack (the delay its timer makes up, in
// seconds). woken: the wait was ended by a set() of the event (a cancel,
// which has its own lane). False, without the lock, when the interpreter
// ends and the thread was not woken by a set; once the interpreter is
// finalized, the thread parks for good instead.
bool retake(PyThreadState *state, double slack, bool woken);

// The end of the thread's turn that a retake began (its call and report are
// done): it waits again, or ends. The interpreter's exit functions wait for
// the turns under way to end (at most a second) before the interpreter is
// finalized. Nothing where no turn is under way; no Python.
void turn_ends() noexcept;

// --- The interpreter's record of its non-daemon threads
//     (timer_thread_record.cpp) ---

// The set of their state locks (`threading._shutdown_locks`), the lock that
// guards it and threading's own upkeep of it.
struct ShutdownLocks {
    nb::object locks, guard, maintain;
};

// Finds the record in the threading module; false where it keeps none.
bool shutdown_locks(ShutdownLocks &out);

// Enters the state lock of a starting non-daemon thread in the record; the
// locks of ended threads are dropped first when the set has doubled since
// the last scan.
void enter_shutdown_lock(const ShutdownLocks &rec, nb::handle lock);

// Drops the state lock of a stopped non-daemon thread from the record.
void drop_shutdown_lock(const ShutdownLocks &rec, nb::handle lock);

} // namespace brandolt::timer
