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

// The gate through which the timer threads take the interpreter lock again
// after a wait, once many of them want it at the same time. A thread that
// waits for the interpreter lock wakes every 5 ms to ask for it; with
// thousands of timers (a host driving its masters from one process) many
// wake while one thread holds the lock (cancelling all timers at once wakes
// all their threads together), and their asking cost more the more timers
// ran, up to a process that spent its cores on it. Up to kUngated timer
// threads wait for the lock as any thread does (so a few fast timers hand
// it over directly, without a second wake-up); the others wait behind the
// gate, asleep until they are let through: a thread holds the gate only
// while it waits for the interpreter lock and lets it go as soon as it has
// it. The gate and its state are made anew in a child process (a thread of
// the parent may have held the gate at the fork).
constexpr int kUngated = 8;

struct Gate {
    std::mutex mu;
    // Timer threads between the end of their wait and the interpreter lock.
    std::atomic<int> contenders{0};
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

// The interpreter ends: from its exit functions on, a timer thread that comes
// back from its wait makes no further call and waits, without the
// interpreter lock, until its event is set (a cancel), and only then takes
// the lock to end. Taking the lock once the interpreter tears itself down
// ends a daemon thread from inside the interpreter, through the timer's C++
// frames, which the C++ runtime answers by aborting the process: every
// process that ended with a daemon timer running (a timer made by a daemon
// thread) ended in an abort. A timer cancelled by an exit function still
// ends, and one that joins it returns.
//
// timers_at_exit runs among the interpreter's exit functions (registered
// when the module is imported, after the non-daemon threads have ended): it
// marks the end, and lets the timer threads already on their way to the
// lock through first (it gives up the lock for them, at most kExitWait
// seconds).
constexpr double kExitWait = 1.0;

void timers_at_exit() {
    Gate &g = gate();
    g.exiting.store(true);
    vb::nogil released;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(kExitWait));
    while (g.contenders.load() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

VB_MODULE_STEP(timer_exit_hook) {
    vb::call_method(vb::import("atexit"), VB_STR("register"), nb::cpp_function(timers_at_exit));
}

} // namespace VB_UNIT
} // namespace

namespace timer {

bool retake(PyThreadState *state, bool woken) {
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
    if (before < kUngated) {
        PyEval_RestoreThread(state);
    } else {
        std::lock_guard<std::mutex> pass(g.mu);
        PyEval_RestoreThread(state);
    }
    g.contenders.fetch_sub(1);
    return true;
}

} // namespace timer
} // namespace brandolt
