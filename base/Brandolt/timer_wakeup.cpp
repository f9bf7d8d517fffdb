// The wait of RepeatTimer's threads on their timer's event: the event's own
// wake-up (Brandolt._TimerWakeup) and the wait on it, in C++ with the
// interpreter lock released. A wait of at most 5 ms (a fast timer's) is a
// plain sleep to its deadline. A thread coming back from its wait takes the
// interpreter lock again through the gate of timer_gate.cpp.
#include "repeat_timer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#ifdef __linux__
#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#endif

namespace brandolt {
namespace {
namespace VB_UNIT {

// The wake-up of one timer's waits, kept by its `finished` event (attribute
// `_wakeup`, made by the timer's first wait): set() of that event
// advances the wake-up's generation and wakes the threads waiting on it, and
// no other. A cancel therefore costs the same however many timers run (a
// wake-up shared by all timers woke every one of them, and each took the
// interpreter lock to look at its own event: N cancels made N x N wake-ups).
// The generation is advanced after the event's flag is set and read before
// the flag is looked at, so that no wait misses a set().
//
// On Linux the generation is itself the word the threads wait on (a futex):
// there is no lock, so a child process that inherits a wake-up over a fork
// finds nothing held by a thread it does not have. Elsewhere a mutex and a
// condition wait on it, made anew in a child process at their first use
// there (the parent's may have been held by one of its threads at the fork).
#if defined(__linux__) && !defined(BRANDOLT_TIMER_NO_FUTEX)
#define BRANDOLT_TIMER_FUTEX 1
#endif

#ifndef BRANDOLT_TIMER_FUTEX
// The lock that guards making a wake-up's parking anew in a child process;
// itself made anew in the child.
std::mutex *&fork_guard() {
    static std::mutex *m = new std::mutex;
    return m;
}
void fork_guard_after_fork() { fork_guard() = new std::mutex; }
#endif

struct Wakeup {
    std::atomic<std::uint32_t> generation{0};
    // Returns of the threads from their waits on this wake-up (each return
    // from the kernel, whatever ended it); read by the tests.
    std::atomic<std::uint64_t> wakeups{0};

#ifdef BRANDOLT_TIMER_FUTEX
    void wake() {
        generation.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, &generation, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // Waits while the generation is `seen`, until `deadline` (monotonic
    // clock; none: no end); false when the deadline passed.
    bool wait(std::uint32_t seen, const timespec *deadline) {
        long rc = syscall(SYS_futex, &generation, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline,
                          nullptr, FUTEX_BITSET_MATCH_ANY);
        wakeups.fetch_add(1, std::memory_order_relaxed);
        return !(rc == -1 && errno == ETIMEDOUT);
    }
#else
    struct Parking {
        std::mutex mu;
        std::condition_variable cv;
    };
    std::atomic<Parking *> parking{new Parking};
    std::atomic<pid_t> owner{getpid()};

    Wakeup() {
        static const bool registered =
            pthread_atfork(nullptr, nullptr, fork_guard_after_fork) == 0;
        (void)registered;
    }
    ~Wakeup() {
        // A parking inherited over a fork may be held by a thread that this
        // process does not have: it is left alone.
        if (owner.load() == getpid()) delete parking.load();
    }

    Parking &parking_here() {
        const pid_t me = getpid();
        if (owner.load(std::memory_order_acquire) != me) {
            std::lock_guard<std::mutex> guard(*fork_guard());
            if (owner.load() != me) {
                parking.store(new Parking);
                owner.store(me, std::memory_order_release);
            }
        }
        return *parking.load(std::memory_order_acquire);
    }

    void wake() {
        Parking &p = parking_here();
        {
            std::lock_guard<std::mutex> lock(p.mu);
            generation.fetch_add(1, std::memory_order_release);
        }
        p.cv.notify_all();
    }

    // Waits while the generation is `seen`, until `deadline` (none: no
    // end); false when the deadline passed.
    bool wait(std::uint32_t seen, const std::chrono::steady_clock::time_point *deadline) {
        Parking &p = parking_here();
        std::unique_lock<std::mutex> lock(p.mu);
        auto changed = [&] { return generation.load() != seen; };
        bool woken = true;
        if (deadline)
            woken = p.cv.wait_until(lock, *deadline, changed);
        else
            p.cv.wait(lock, changed);
        wakeups.fetch_add(1, std::memory_order_relaxed);
        return woken;
    }
#endif
};

PyTypeObject *wakeup_type = nullptr;

nb::object wakeup_class() {
    nb::class_<Wakeup> cls(vb::this_module(), "_TimerWakeup",
                           "Wake-up of the waits on one repeat timer's event.");
    cls.def(nb::init<>())
        .def_prop_ro(
            "wakeups",
            [](const Wakeup &w) { return w.wakeups.load(std::memory_order_relaxed); },
            "Returns of the waiting threads from their waits on it.");
    wakeup_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return cls;
}

// The wake-up kept by a timer's event, made and kept there when `make` is
// true and there is none; an invalid object otherwise.
nb::object wakeup_of(nb::handle event, bool make) {
    nb::object w = vb::getattr_opt(event, VB_STR("_wakeup"));
    if (w.is_valid() && Py_TYPE(w.ptr()) == wakeup_type && nb::inst_ready(w)) return w;
    if (!make) return nb::object();
    w = vb::call(reinterpret_cast<PyObject *>(wakeup_type));
    vb::setattr(event, VB_STR("_wakeup"), w);
    return w;
}

VB_GLOBAL(_TimerWakeup, wakeup_class());

// The longest wait made as a plain sleep (wait_event).
constexpr double kShortWait = 0.005;

bool flag_of(nb::handle event) { return vb::truthy(vb::getattr(event, VB_STR("_flag"))); }

#ifdef __linux__
// The monotonic clock `seconds` from now (at most 1e9 s).
timespec monotonic_deadline(double seconds) {
    seconds = std::min(seconds, 1e9);
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const double whole = std::floor(seconds);
    deadline.tv_sec += static_cast<time_t>(whole);
    deadline.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    return deadline;
}
#endif

} // namespace VB_UNIT
} // namespace

namespace timer {

void wake_waiters(nb::handle event) {
    using namespace VB_UNIT; // this file's wake-up
    // A wait that has not made the wake-up yet sees the flag.
    nb::object w = wakeup_of(event, false);
    if (w.is_valid()) nb::inst_ptr<Wakeup>(w)->wake();
}

// The timer's own event, waited for on its wake-up (made by the first wait).
bool wait_event(nb::handle event, double seconds) {
    using namespace VB_UNIT; // this file's wake-up
    // Held while the thread waits without the GIL: the event may drop it.
    nb::object owner = wakeup_of(event, true);
    Wakeup &w = *nb::inst_ptr<Wakeup>(owner);
    std::uint32_t seen = w.generation.load(std::memory_order_acquire);
    // Read after the generation: a set() in between changes the generation.
    if (flag_of(event)) return true;
    if (!(seconds > 0)) return false;
#ifdef __linux__
    // A short wait (a fast timer's, up to kShortWait) is a plain sleep to
    // the deadline: the kernel's cheapest wait. A set() meanwhile is seen
    // when the sleep ends, at most kShortWait later, and no call is made
    // after it.
    const bool plainSleep = seconds <= kShortWait;
    const timespec deadline = monotonic_deadline(seconds);
#else
    const bool plainSleep = false;
#endif
#ifdef BRANDOLT_TIMER_FUTEX
    const timespec *until = &deadline;
#else
    const auto steadyDeadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(seconds, 1e9)));
    const auto *until = &steadyDeadline;
#endif
    for (;;) {
        bool inTime = false;
        PyThreadState *state = PyEval_SaveThread();
#ifdef __linux__
        if (plainSleep) {
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
            }
        } else
#endif
            inTime = w.wait(seen, until);
        std::uint32_t now = w.generation.load(std::memory_order_acquire);
        while (!retake(state, now != seen)) {
            // The interpreter ends: asleep until the event is set.
            w.wait(now, nullptr);
            now = w.generation.load(std::memory_order_acquire);
        }
        seen = now;
        // A set() that was cleared again, or an interrupted wait: the wait
        // goes on to the same deadline.
        if (flag_of(event)) return true;
        if (plainSleep || !inTime) return false;
    }
}

} // namespace timer
} // namespace brandolt

#undef BRANDOLT_TIMER_FUTEX
