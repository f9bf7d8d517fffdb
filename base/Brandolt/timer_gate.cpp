// The way back of RepeatTimer's threads from their waits (timer_wakeup.cpp):
// the gate through which they take the interpreter lock again once many of
// them want it at the same time, and the interpreter's end, after which a
// timer thread makes no further call (an exit function marks it).
#include "repeat_timer.hpp"
#include "timer_platform.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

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
// others wait behind the gate, asleep: one of them at a time, the holder of
// the pass, waits for the lock and hands the pass on as soon as it has it.
//
// The pass goes to the most urgent waiter first: the least slack (the
// shortest period), then the earliest due (timer::Urgency). A fast timer (a
// stream at 1 ms) beside thousands of slower ones therefore waits at most
// for the holder of the pass, never behind the slower timers however many
// wait; and where more timers come back than the process can serve, the
// slowest ones, which make up the longest delays, wait longest, and a
// backlog of slow timers long past their due times does not go first.
//
// The gate and its state are made anew in a child process (a thread of the
// parent may have held it at the fork).
constexpr int kUngated = 8;

using timer::Urgency;

bool more_urgent(const Urgency &a, const Urgency &b) {
    return a.slack != b.slack ? a.slack < b.slack : a.due < b.due;
}

// A gated thread waiting for the pass (on its own baton, so that handing
// the pass on wakes that thread alone).
struct Waiter {
    Urgency urgency;
    std::uint64_t order;
    timer::Baton baton;
};

// The heap's order: the most urgent first, then the earliest to come.
bool later(const Waiter *a, const Waiter *b) {
    if (more_urgent(a->urgency, b->urgency)) return false;
    if (more_urgent(b->urgency, a->urgency)) return true;
    return a->order > b->order;
}

struct Gate {
    std::mutex mu;
    // Whether a gated thread holds the pass; the waiters for it, a heap by
    // `later`; the count that orders equal urgencies. Under `mu`.
    bool passHeld = false;
    std::vector<Waiter *> waiting;
    std::uint64_t arrivals = 0;
    // Timer threads between the end of their wait and the interpreter lock.
    std::atomic<int> contenders{0};
    // The interpreter ends (set by timers_at_exit).
    std::atomic<bool> exiting{false};

    // Waits for the pass, in the order of urgency.
    void enter(Urgency u) {
        Waiter me{u, 0, {}};
        {
            std::lock_guard<std::mutex> lock(mu);
            if (!passHeld) {
                passHeld = true;
                return;
            }
            me.order = arrivals++;
            waiting.push_back(&me);
            std::push_heap(waiting.begin(), waiting.end(), later);
        }
        me.baton.wait();
    }

    // Hands the pass to the most urgent waiter, if any. The waiter is woken
    // after the gate's lock is let go, so that it does not wake only to wait
    // for that lock.
    void leave() {
        Waiter *next;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (waiting.empty()) {
                passHeld = false;
                return;
            }
            std::pop_heap(waiting.begin(), waiting.end(), later);
            next = waiting.back();
            waiting.pop_back();
        }
        next->baton.post();
    }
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
// to the lock through first (it gives up the lock for them, at most
// kExitWait seconds).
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

bool retake(PyThreadState *state, Urgency urgency, bool woken) {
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
        g.enter(urgency);
        vb::retake_gil(state);
        g.leave();
    }
    g.contenders.fetch_sub(1);
    return true;
}

} // namespace timer
} // namespace brandolt
