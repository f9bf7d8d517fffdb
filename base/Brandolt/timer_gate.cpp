// The way back of RepeatTimer's threads from their waits (timer_wakeup.cpp):
// the gate through which they take the interpreter lock again once many of
// them want it at the same time, and the interpreter's end, after which a
// timer thread makes no further call (an exit function marks it).
#include "repeat_timer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace brandolt {
namespace {
namespace VB_UNIT {

// The gate. A thread that waits for the interpreter lock wakes every 5 ms to
// ask for it; with thousands of timers (a host driving its masters from one
// process) many come back from their waits while one thread holds the lock
// (cancelling all timers at once wakes all their threads together), and
// their asking would cost more the more timers run, up to a process that
// spends its cores on it. So up to kUngated timer threads wait for the lock
// as any thread does (a few fast timers hand it over directly), and the
// others wait behind the gate, asleep: one of them at a time per lane, the
// holder of the lane, waits for the lock and lets the lane go as soon as it
// has it.
//
// The gate has a lane for each class of slack (the delay a timer makes up
// and still keeps its slot, in powers of two of a millisecond: its period's
// class; a thread woken by a cancel has none). A fast timer (a stream at
// 1 ms) beside thousands of slower ones therefore waits only behind timers
// of its own class, never behind the slower timers however many wait, and
// comes back about as a plain thread would; timers of one class (the event
// timers of many masters) pass through their lane as through one mutex. The
// threads waiting for the lock are at most kUngated and one a lane in use.
//
// The gate and its state are made anew in a child process (a thread of the
// parent may have held it at the fork).
constexpr int kUngated = 8;
constexpr int kLanes = 24;

// The lane of a slack in seconds: the power of two of a millisecond at or
// above it (lane 0: a millisecond or none), the last lane for anything
// longer than it holds.
int lane_of(double slack) {
    int lane = 0;
    for (double ms = 1; lane < kLanes - 1 && ms < slack * 1000; ms *= 2) ++lane;
    return lane;
}

struct Gate {
    std::mutex lanes[kLanes];
    // Timer threads between the end of their wait and the interpreter lock.
    std::atomic<int> contenders{0};
    // Timer threads past the lock and not yet back in a wait: in their call
    // or its report (turn_begins, turn_ends).
    std::atomic<int> busy{0};
    // The interpreter ends (set by timers_at_exit).
    std::atomic<bool> exiting{false};
};

Gate *&gate_ptr() {
    static Gate *g = new Gate;
    return g;
}
void gate_after_fork() { gate_ptr() = new Gate; }
Gate &gate() {
    static const bool registered = pthread_atfork(nullptr, nullptr, gate_after_fork) == 0;
    (void)registered;
    return *gate_ptr();
}

// The interpreter's end. From its exit functions on (timers_at_exit), a
// timer thread that comes back from its wait makes no further call and
// waits, without the interpreter lock, until its event is set (a cancel),
// and only then takes the lock to end; a timer cancelled by an exit function
// still ends, and one that joins it returns. Once the interpreter is
// finalized (after every exit function), the lock is no longer given to
// other threads: a timer thread that comes back then parks for good, as
// does one that a cancel woke too late to end before (thread_end.hpp).
//
// timers_at_exit runs among the interpreter's exit functions (registered
// when the module is imported; they run after the non-daemon threads have
// ended): it marks the end, and lets the timer threads already on their way
// to the lock through first, and those in their call finish it (it gives up
// the lock for them, at most kExitWait seconds together). A daemon timer
// still inside its call when the interpreter is finalized could be stopped
// there for good in the middle of a write to sys.stderr (a report of its
// function's error gives up the lock while the stream's buffer is held),
// and the interpreter's last flush of that stream would then end the
// process ("could not acquire lock ... at interpreter shutdown").
constexpr double kExitWait = 1.0;

// This thread's turn: it holds the interpreter lock (or gave it up inside
// its call) between a retake and its next wait.
thread_local bool in_turn = false;

void timers_at_exit() {
    Gate &g = gate();
    g.exiting.store(true);
    vb::nogil released;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(kExitWait));
    while ((g.contenders.load() != 0 || g.busy.load() != 0) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

VB_MODULE_STEP(timer_exit_hook) {
    vb::call_method(vb::import("atexit"), VB_STR("register"), nb::cpp_function(timers_at_exit));
}

} // namespace VB_UNIT
} // namespace

namespace timer {

bool retake(PyThreadState *state, double slack, bool woken) {
    using namespace VB_UNIT; // this file's gate
    Gate &g = gate();
    // Counted before the end is looked at (and timers_at_exit marks the end
    // before it counts): either this thread sees the end or the exit
    // function waits for it.
    const int before = g.contenders.fetch_add(1);
    if (!woken && g.exiting.load()) {
        g.contenders.fetch_sub(1);
        return false;
    }
    // A timer thread is never the one that finalizes the interpreter.
    if (vb::compat::is_finalizing()) vb::park_thread();
    if (before < kUngated) {
        vb::retake_gil(state);
    } else {
        std::lock_guard<std::mutex> pass(g.lanes[lane_of(woken ? 0 : slack)]);
        vb::retake_gil(state);
    }
    // Counted busy before it stops contending, so that the exit function
    // never sees the thread in neither count.
    if (!in_turn) {
        g.busy.fetch_add(1);
        in_turn = true;
    }
    g.contenders.fetch_sub(1);
    return true;
}

void turn_ends() noexcept {
    using namespace VB_UNIT;
    if (!in_turn) return;
    in_turn = false;
    gate().busy.fetch_sub(1);
}

} // namespace timer
} // namespace brandolt
