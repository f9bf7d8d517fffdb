// RepeatTimer: a threading.Timer whose thread calls its function once per
// period until cancelled. The period runs from the start of one call to the
// start of the next (measured on the monotonic clock); a call that takes
// longer than the period is followed by the next one almost at once.
//
// The calls are due on a grid of one period: the wait before a call ends at
// the time the call is due, not one period after the previous call began.
// A wait never ends exactly when asked (the thread wakes a little later and
// may wait for the interpreter lock); counted from the actual start of each
// call, those delays would add up and a 1 ms timer would run at 0.8 to
// 0.9 kHz. Calls missed by a late wake-up are made up at once, as long as
// the timer is behind by at most one period or 10 ms (the usual jitter of a
// thread's wake-up, which spans several periods of a fast timer), or by up
// to five periods within 50 ms (a GUI thread drawing a live plot holds the
// interpreter lock for 10 to 50 ms at times, which would otherwise cost a
// 10 ms timer one to four slots each time). A timer further behind (a
// stalled process) takes up the grid from its current call instead of
// making up the missed calls in a burst; a call that takes longer than the
// period is followed by the next one almost at once.
//
// The waits cost no Python work: the timer's `finished` event is a
// threading.Event whose set() also wakes the threads waiting on that event,
// and no other, in C++ with the GIL released. A wait of at most 5 ms (a fast
// timer's) is a plain sleep to its deadline, the kernel's cheapest wait, and
// sees a set() when it ends. A `finished` replaced by another event is
// waited on through its own wait(). Slots of the grid that the timer could
// not serve (it was behind by more than its make-up window) are counted in
// `_missedSlots`, so that the owner of the timer can tell what was lost.
//
// A host may run thousands of timers in one process (an event timer per
// master), so nothing a timer does costs more the more timers run: a
// cancel wakes its own thread, the threads coming back from their waits
// take the GIL through a gate once many want it at the same time, and a
// thread's start and stop keep the interpreter's record of its non-daemon
// threads without a pass over all of them. Once the interpreter ends (its
// exit functions run), a timer makes no further call; it still ends when
// cancelled.
#include "brandolt.hpp"
#include "clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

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

nb::object timer_class() {
    return vb::getattr(vb::global(VB_STR("threading")), VB_STR("Timer"));
}

// time.monotonic(), looked up at each use (common/clock.hpp).
double monotonic() { return common::monotonic_clock(); }

// How far behind its grid a timer makes up missed calls, in seconds: one
// period, at least 10 ms, and up to five periods within 50 ms.
double catch_up_window(double period) {
    return std::max({period, 0.01, std::min(5 * period, 0.05)});
}

// A period in seconds (int or float) as a double.
double to_seconds(nb::handle interval) {
    double v = PyFloat_AsDouble(interval.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Traceback text of a caught error, as the interpreter prints it.
nb::object traceback_text(nb::python_error &e) {
    nb::object lines = vb::call_method(
        vb::global(VB_STR("traceback")), VB_STR("format_exception"), e.type(), e.value(),
        e.traceback().is_valid() ? nb::object(e.traceback()) : nb::object(nb::none()));
    nb::object text = vb::checked(PyUnicode_Join(VB_STR(""), lines.ptr()));
    return vb::call_method(text, VB_STR("rstrip"));
}

void write_stderr(nb::handle text) {
    nb::object err = vb::getattr(vb::global(VB_STR("sys")), VB_STR("stderr"), nb::none());
    if (err.is_none()) return;
    try {
        vb::call_method(err, VB_STR("write"), text);
        vb::call_method(err, VB_STR("flush"));
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

// An exception of the timer's function (or of its logger) is reported
// through the timer's logger at error level, or on standard error when the
// timer has no logger or the logger fails; the timer keeps running.
void report(nb::handle self, nb::python_error &e) {
    nb::object name = vb::getattr(self, VB_STR("name"), VB_STR("RepeatTimer"));
    nb::object text = traceback_text(e);
    nb::object logger = vb::getattr(self, VB_STR("_logger"), nb::none());
    if (vb::truthy(logger)) {
        try {
            vb::call_method(logger, VB_STR("error"),
                            VB_CONST(PyUnicode_FromString("%s callback raised an exception: %s")),
                            name, text);
            return;
        } catch (nb::python_error &le) {
            if (!le.matches(PyExc_Exception)) throw;
            write_stderr(
                vb::percent(VB_CONST(PyUnicode_FromString("Logger of timer %s failed: %s\n")),
                            vb::items(name, traceback_text(le))));
        }
    }
    write_stderr(vb::percent(
        VB_CONST(PyUnicode_FromString("Exception in timer %s (timer keeps running):\n%s\n")),
        vb::items(name, text)));
}

// The bookkeeping of a call starting at t0: it serves the earliest open slot
// of the grid, unless that slot lies further back than the make-up window;
// the slots behind the latest one due by t0 are then missed, added to
// `_missedSlots` (written only when it changes).
void count_missed(nb::handle self, double t0, double &slot, double period) {
    if (!(period > 0)) return;
    const double late = t0 - slot;
    if (late > catch_up_window(period)) {
        const double missed = std::floor(late / period + 1e-9);
        slot += missed * period;
        nb::object count = vb::getattr(self, VB_STR("_missedSlots"), nb::int_(0));
        vb::setattr(self, VB_STR("_missedSlots"),
                    vb::add(count, nb::int_(static_cast<long long>(missed))));
    }
    slot += period;
}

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

// Takes the interpreter lock again for a timer thread after its wait (state:
// what PyEval_SaveThread gave), through the gate when many timer threads
// want it. woken: the wait was ended by a set() of the event. False, without
// the lock, when the interpreter ends and the thread was not woken by a set.
bool retake(PyThreadState *state, bool woken) {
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

VB_CLASS(RepeatTimer, "RepeatTimer", "threading.Timer", R"(Repeat timer class.)");

VB_CLASS(Finished, "RepeatTimer._Finished", "threading.Event",
R"(The event that ends a repeat timer (threading.Event); its set() also wakes the timer's thread.)");

VB_METHOD(Finished, set, "self", (self), R"(Set the flag and wake every thread waiting for it (a timer's wait of at most 5 ms sees it when it ends).)") {
    vb::call(vb::getattr(vb::getattr(vb::global(VB_STR("threading")), VB_STR("Event")),
                         VB_STR("set")),
             self);
    // A wait that has not made the wake-up yet sees the flag.
    nb::object w = wakeup_of(self, false);
    if (w.is_valid()) nb::inst_ptr<Wakeup>(w)->wake();
    return nb::none();
}

// The longest wait made as a plain sleep (wait_finished).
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

// finished.wait(seconds): whether the event is set. The timer's own event is
// waited for in C++ with the GIL released, on the event's wake-up; any other
// event through its wait(), given seconds_obj, or the seconds as a float
// where that is invalid.
bool wait_finished(nb::handle finished, nb::handle seconds_obj, double seconds) {
    if (Py_TYPE(finished.ptr()) != reinterpret_cast<PyTypeObject *>(VB_THIS_CLASS(Finished).ptr()))
        return vb::truthy(vb::call_method(
            finished, VB_STR("wait"),
            seconds_obj.is_valid() ? nb::borrow(seconds_obj)
                                   : vb::checked(PyFloat_FromDouble(seconds))));
    // Held while the thread waits without the GIL: the event may drop it.
    nb::object owner = wakeup_of(finished, true);
    Wakeup &w = *nb::inst_ptr<Wakeup>(owner);
    std::uint32_t seen = w.generation.load(std::memory_order_acquire);
    // Read after the generation: a set() in between changes the generation.
    if (flag_of(finished)) return true;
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
        if (flag_of(finished)) return true;
        if (plainSleep || !inTime) return false;
    }
}

VB_METHOD(RepeatTimer, __init__, "self, name, interval, function, logger=None, *args, **kwargs",
          (self, name, interval, function, logger, args, kwargs),
R"(Timer thread calling function(*args, **kwargs) every interval seconds.

    The thread is named name when that is not empty; logger (or None)
    receives a warning when a call takes longer than the interval.
    )") {
    vb::setattr(self, VB_STR("_logger"), logger);
    vb::call(vb::getattr(timer_class(), VB_STR("__init__")), self, interval, function, args,
             kwargs);
    if (vb::truthy(name)) vb::setattr(self, VB_STR("name"), name);
    vb::setattr(self, VB_STR("cancelled"), Py_False);
    vb::setattr(self, VB_STR("finished"), vb::call(VB_THIS_CLASS(Finished)));
    vb::setattr(self, VB_STR("_missedSlots"), nb::int_(0));
    return nb::none();
}

// The interpreter's record of its non-daemon threads, which it joins at its
// end: the set of their state locks (`threading._shutdown_locks`) with the
// lock that guards it. threading.Thread drops the locks of ended threads
// from it by a scan of the whole set at every start and every stop of such a
// thread, so that starting or stopping one of N timers cost a pass over N
// locks. A timer does the same book-keeping with a scan only when the set
// has doubled since the last one (its own lock it drops at once): the set
// stays within twice the threads that run, at a constant cost per thread.
// Where the threading module keeps no such record, the timer leaves the
// book-keeping to threading.Thread.
struct ShutdownLocks {
    nb::object locks, guard, maintain;
};

bool shutdown_locks(ShutdownLocks &out) {
    nb::object threading = vb::global(VB_STR("threading"));
    out.locks = vb::getattr_opt(threading, VB_STR("_shutdown_locks"));
    out.guard = vb::getattr_opt(threading, VB_STR("_shutdown_locks_lock"));
    out.maintain = vb::getattr_opt(threading, VB_STR("_maintain_shutdown_locks"));
    return out.locks.is_valid() && PySet_CheckExact(out.locks.ptr()) && out.guard.is_valid() &&
           out.maintain.is_valid();
}

// body() with the record's lock held.
template <typename F> void with_guard(nb::handle guard, F &&body) {
    vb::call_method(guard, VB_STR("acquire"));
    try {
        body();
    } catch (...) {
        vb::call_method(guard, VB_STR("release"));
        throw;
    }
    vb::call_method(guard, VB_STR("release"));
}

// The size of the set after the last scan made by a timer.
Py_ssize_t scanned_size = 0;
constexpr Py_ssize_t kFewestToScan = 64;

nb::object thread_class() {
    return vb::getattr(vb::global(VB_STR("threading")), VB_STR("Thread"));
}

VB_METHOD(RepeatTimer, _set_tstate_lock, "self", (self),
R"(Set the lock that the interpreter releases when the thread's state is deleted, and enter it among the locks of the threads the interpreter waits for at its end (a non-daemon thread); the locks of ended threads are dropped when their set has doubled.)") {
    ShutdownLocks rec;
    nb::object sentinel = vb::getattr_opt(vb::global(VB_STR("threading")), VB_STR("_set_sentinel"));
    if (!sentinel.is_valid() || !shutdown_locks(rec))
        return vb::call(vb::getattr(thread_class(), VB_STR("_set_tstate_lock")), self);
    nb::object lock = vb::call(sentinel);
    vb::setattr(self, VB_STR("_tstate_lock"), lock);
    vb::call_method(lock, VB_STR("acquire"));
    if (vb::truthy(vb::getattr(self, VB_STR("daemon")))) return nb::none();
    with_guard(rec.guard, [&] {
        if (PySet_GET_SIZE(rec.locks.ptr()) >= std::max(kFewestToScan, 2 * scanned_size)) {
            vb::call(rec.maintain);
            scanned_size = PySet_GET_SIZE(rec.locks.ptr());
        }
        if (PySet_Add(rec.locks.ptr(), lock.ptr()) < 0) throw nb::python_error();
    });
    return nb::none();
}

VB_METHOD(RepeatTimer, _stop, "self", (self),
R"(Mark the thread stopped once its state lock is released, and drop that lock from the locks the interpreter waits for at its end.)") {
    ShutdownLocks rec;
    if (!shutdown_locks(rec)) return vb::call(vb::getattr(thread_class(), VB_STR("_stop")), self);
    nb::object lock = vb::getattr(self, VB_STR("_tstate_lock"));
    vb::setattr(self, VB_STR("_is_stopped"), Py_True);
    vb::setattr(self, VB_STR("_tstate_lock"), nb::none());
    if (lock.is_none() || vb::truthy(vb::getattr(self, VB_STR("daemon")))) return nb::none();
    with_guard(rec.guard, [&] {
        if (PySet_Discard(rec.locks.ptr(), lock.ptr()) < 0) throw nb::python_error();
    });
    return nb::none();
}

VB_METHOD(RepeatTimer, cancel, "self", (self),
R"(Stop the timer; a call in progress completes, no further call starts.)") {
    vb::setattr(self, VB_STR("cancelled"), Py_True);
    vb::call(vb::getattr(timer_class(), VB_STR("cancel")), self);
    return nb::none();
}

VB_METHOD(RepeatTimer, run, "self", (self),
R"(Thread body: call the function once per interval.)") {
    // The first wait is `interval` itself; later ones are waitSeconds (an
    // event other than the timer's own is handed them as a float).
    nb::object wait = vb::getattr(self, VB_STR("interval"));
    double period = to_seconds(wait);
    // The time the next call is due; the first one interval from now.
    double due = monotonic() + period;
    // The earliest slot of the grid neither served nor counted as missed,
    // and the period it was reckoned with.
    double slot = due, slotPeriod = period;
    double waitSeconds = period;
    for (;;) {
        nb::object finished = vb::getattr(self, VB_STR("finished"));
        if (wait_finished(finished, wait, waitSeconds)) break;
        wait = nb::object();
        // The clock is read before `cancelled`, so that nothing that may run
        // Python code (and let a cancel() slip in) stands between the check
        // and the call.
        const double t0 = monotonic();
        if (vb::truthy(vb::getattr(self, VB_STR("cancelled")))) break;
        count_missed(self, t0, slot, slotPeriod);
        try {
            nb::object function = vb::getattr(self, VB_STR("function"));
            nb::object args = vb::tuple_from(vb::getattr(self, VB_STR("args")));
            nb::object kwargs = vb::getattr(self, VB_STR("kwargs"));
            if (!PyDict_Check(kwargs.ptr()))
                kwargs = vb::call(reinterpret_cast<PyObject *>(&PyDict_Type), kwargs);
            vb::checked(PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr()));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report(self, e);
        }
        const double t1 = monotonic();
        const double dt = t1 - t0;

        // interval - dt < 0: in doubles for a float or int interval (what
        // Python's arithmetic does with them), else by the interval's own.
        nb::object interval = vb::getattr(self, VB_STR("interval"));
        const bool plain = PyFloat_CheckExact(interval.ptr()) || PyLong_CheckExact(interval.ptr());
        if (plain) period = to_seconds(interval);
        nb::object dt_obj;
        bool overrun;
        if (plain) {
            overrun = period - dt < 0;
        } else {
            dt_obj = vb::checked(PyFloat_FromDouble(dt));
            nb::object rest = vb::checked(PyNumber_Subtract(interval.ptr(), dt_obj.ptr()));
            overrun = vb::compare(rest, VB_CONST(PyLong_FromLong(0)), Py_LT);
        }
        if (overrun) {
            // The call itself took longer than the period.
            waitSeconds = 0.0001;
            due = t1 + 0.0001;
            if (!dt_obj.is_valid()) dt_obj = vb::checked(PyFloat_FromDouble(dt));
            nb::object logger = vb::getattr(self, VB_STR("_logger"));
            if (vb::truthy(logger)) {
                try {
                    vb::call_method(logger, VB_STR("debugPeriodic"),
                                    VB_CONST(PyUnicode_FromString(
                                        "WARNING: %s callback took longer than timer period: "
                                        "per %ss, dt %.4fs")),
                                    vb::getattr(self, VB_STR("name")), interval, dt_obj);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    report(self, e);
                }
            }
            continue;
        }
        if (!plain) period = to_seconds(interval);
        if (period != slotPeriod) {
            // A new period: its grid starts at this call.
            slotPeriod = period;
            slot = t0 + period;
        }
        due += period;
        // Too far behind the grid to make up the missed calls: the grid
        // starts anew at this call.
        if (t1 - due > catch_up_window(period)) due = t0 + period;
        // Behind the grid: the next call at once.
        waitSeconds = std::clamp(due - t1, 0.0, period);
    }
    return nb::none();
}

VB_GLOBAL(_TimerWakeup, wakeup_class());

} // namespace VB_UNIT
} // namespace
} // namespace brandolt

#undef BRANDOLT_TIMER_FUTEX
