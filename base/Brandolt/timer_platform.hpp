// The waits of RepeatTimer's threads as each platform makes them, for
// timer_wakeup.cpp (a timer's wait on its event and the wake-up of the
// threads waiting on it). Not part of any other module's interface.
//   sleep_until  a plain sleep to a time of the steady clock
//   Generation   a counter that threads wait on until it moves (advance()
//                wakes them all); many waits, many advances
// On Linux the counters are futex words the threads wait on, with no lock at
// all, so a child process that inherits one over a fork finds nothing held
// by a thread it does not have, and a plain sleep is clock_nanosleep to an
// absolute time; elsewhere a mutex and a condition wait on them, made anew
// in a child process at their first use there.
#pragma once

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

namespace brandolt::timer {

using Clock = std::chrono::steady_clock;

// The clock `seconds` from now (at most 1e9 s).
inline Clock::time_point deadline_in(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(std::min(seconds, 1e9)));
}

#ifdef BRANDOLT_TIMER_FUTEX
// ---- Linux: futex words -----------------------------------------------------

// A time point of the steady clock (CLOCK_MONOTONIC) as the kernel takes it.
inline timespec to_timespec(Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    return {static_cast<time_t>(ns.count() / 1000000000),
            static_cast<long>(ns.count() % 1000000000)};
}

inline void sleep_until(Clock::time_point t) {
    const timespec until = to_timespec(t);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

inline long futex(std::atomic<std::uint32_t> &word, int op, std::uint32_t value,
                  const timespec *until = nullptr, std::uint32_t mask = 0) {
    return syscall(SYS_futex, &word, op, value, until, nullptr, mask);
}

struct Generation {
    std::atomic<std::uint32_t> value{0};

    void advance() {
        value.fetch_add(1, std::memory_order_release);
        futex(value, FUTEX_WAKE_PRIVATE, INT_MAX);
    }

    // Waits while the value is `seen`, until `deadline` (none: no end);
    // false when the deadline passed. It may also return early.
    bool wait(std::uint32_t seen, const Clock::time_point *deadline) {
        timespec until{};
        if (deadline) until = to_timespec(*deadline);
        long rc = futex(value, FUTEX_WAIT_BITSET_PRIVATE, seen, deadline ? &until : nullptr,
                        FUTEX_BITSET_MATCH_ANY);
        return !(rc == -1 && errno == ETIMEDOUT);
    }
};
#else
// ---- Elsewhere: a mutex and a condition -----------------------------------

inline void sleep_until(Clock::time_point t) { std::this_thread::sleep_until(t); }

// The lock that guards making a generation's parking anew in a child
// process; itself made anew in the child.
inline std::mutex *&fork_guard() {
    static std::mutex *m = new std::mutex;
    return m;
}
inline void fork_guard_after_fork() { fork_guard() = new std::mutex; }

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

} // namespace brandolt::timer

#undef BRANDOLT_TIMER_FUTEX
