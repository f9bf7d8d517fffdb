// The wait of RepeatTimer's threads on their timer's event: the event's own
// wake-up (Brandolt._TimerWakeup) and the wait on it, in C++ with the
// interpreter lock released. A wait of at most 5 ms (a fast timer's) is a
// plain sleep to its deadline. A thread coming back from its wait takes the
// interpreter lock again through the gate of timer_gate.cpp.
//
// The wake-up of one timer's waits is kept by its `finished` event
// (attribute `_wakeup`, made by the timer's first wait): set() of that event
// advances the wake-up's generation and wakes the threads waiting on it, and
// no other, so a cancel costs the same however many timers run. The
// generation is advanced after the event's flag is set and read before the
// flag is looked at, so that no wait misses a set().
//
// What differs between platforms is the wait itself: on Linux the
// generation is the word the threads wait on (a futex), with no lock at all,
// so a child process that inherits a wake-up over a fork finds nothing held
// by a thread it does not have, and a plain sleep is clock_nanosleep to an
// absolute time; elsewhere a mutex and a condition wait on the generation,
// made anew in a child process at their first use there.
#include "repeat_timer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include <unistd.h>

#if defined(__linux__) && !defined(BRANDOLT_TIMER_NO_FUTEX)
#define BRANDOLT_TIMER_FUTEX 1
#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#else
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>
#endif

namespace brandolt {
namespace {
namespace VB_UNIT {

using Clock = std::chrono::steady_clock;

// The clock `seconds` from now (at most 1e9 s).
Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
}

#ifdef BRANDOLT_TIMER_FUTEX
// ---- Linux: the generation is a futex word --------------------------------

// A time point of the steady clock (CLOCK_MONOTONIC) as the kernel takes it.
timespec to_timespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return {static_cast<time_t>(ns.count() / 1000000000),
            static_cast<long>(ns.count() % 1000000000)};
}

void sleep_until(Clock::time_point t) {
    const timespec until = to_timespec(t);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

struct Generation {
    std::atomic<std::uint32_t> value{0};

    void advance() {
        value.fetch_add(1, std::memory_order_release);
        syscall(SYS_futex, &value, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

    // Waits while the value is `seen`, until `deadline` (none: no end);
    // false when the deadline passed.
    bool wait(std::uint32_t seen, const Clock::time_point *deadline) {
        timespec until{};
        if (deadline) until = to_timespec(*deadline);
        long rc = syscall(SYS_futex, &value, FUTEX_WAIT_BITSET_PRIVATE, seen,
                          deadline ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
        return !(rc == -1 && errno == ETIMEDOUT);
    }
};
#else
// ---- Elsewhere: a mutex and a condition wait on the generation ------------

void sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

// The lock that guards making a generation's parking anew in a child
// process; itself made anew in the child.
std::mutex *&fork_guard() {
    static std::mutex *m = new std::mutex;
    return m;
}
void fork_guard_after_fork() { fork_guard() = new std::mutex; }

struct Generation {
    std::atomic<std::uint32_t> value{0};
    struct Parking {
        std::mutex mu;
        std::condition_variable cv;
    };
    std::atomic<Parking *> parking{new Parking};
    std::atomic<pid_t> owner{getpid()};

    Generation() {
        static const bool registered =
            pthread_atfork(nullptr, nullptr, fork_guard_after_fork) == 0;
        (void)registered;
    }
    ~Generation() {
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

    void advance() {
        Parking &p = parking_here();
        {
            std::lock_guard<std::mutex> lock(p.mu);
            value.fetch_add(1, std::memory_order_release);
        }
        p.cv.notify_all();
    }

    // Waits while the value is `seen`, until `deadline` (none: no end);
    // false when the deadline passed.
    bool wait(std::uint32_t seen, const Clock::time_point *deadline) {
        Parking &p = parking_here();
        std::unique_lock<std::mutex> lock(p.mu);
        auto changed = [&] { return value.load() != seen; };
        if (!deadline) {
            p.cv.wait(lock, changed);
            return true;
        }
        return p.cv.wait_until(lock, *deadline, changed);
    }
};
#endif

// ---- The wake-up of one timer's event, on every platform ------------------

struct Wakeup {
    Generation generation;
    // Returns of the threads from their waits on this wake-up (each return
    // from the kernel, whatever ended it); read by the tests.
    std::atomic<std::uint64_t> wakeups{0};

    std::uint32_t seen() const { return generation.value.load(std::memory_order_acquire); }
    void wake() { generation.advance(); }
    bool wait(std::uint32_t seen, const Clock::time_point *deadline) {
        const bool woken = generation.wait(seen, deadline);
        wakeups.fetch_add(1, std::memory_order_relaxed);
        return woken;
    }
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

// Seconds of the steady clock, as the gate orders urgency.
double clock_seconds(Clock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

} // namespace VB_UNIT
} // namespace

namespace timer {

void wake_waiters(nb::handle event) {
    using namespace VB_UNIT; // this file's wake-up
    // A wait that has not made the wake-up yet sees the flag.
    nb::object w = wakeup_of(event, false);
    if (w.is_valid()) nb::inst_ptr<Wakeup>(w)->wake();
}

bool wait_event(nb::handle event, double seconds, double slack) {
    using namespace VB_UNIT; // this file's wake-up
    // Held while the thread waits without the GIL: the event may drop it.
    nb::object owner = wakeup_of(event, true);
    Wakeup &w = *nb::inst_ptr<Wakeup>(owner);
    std::uint32_t seen = w.seen();
    // Read after the generation: a set() in between changes the generation.
    if (flag_of(event)) return true;
    if (!(seconds > 0)) return false;
    // A short wait (a fast timer's, up to kShortWait) is a plain sleep to
    // the deadline: the kernel's cheapest wait. A set() meanwhile is seen
    // when the sleep ends, at most kShortWait later, and no call is made
    // after it.
    const bool plainSleep = seconds <= kShortWait;
    const Clock::time_point deadline = deadline_in(seconds);
    const Urgency timely{slack, clock_seconds(deadline)};
    for (;;) {
        bool inTime = false;
        PyThreadState *state = PyEval_SaveThread();
        if (plainSleep)
            sleep_until(deadline);
        else
            inTime = w.wait(seen, &deadline);
        // Woken: the event was set since the wait began (a cancel).
        auto back = [&](std::uint32_t now) {
            const bool woken = now != seen;
            return retake(state, woken ? Urgency{0, clock_seconds(Clock::now())} : timely, woken);
        };
        std::uint32_t now = w.seen();
        while (!back(now)) {
            // The interpreter ends: asleep until the event is set.
            w.wait(now, nullptr);
            now = w.seen();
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
