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
// flag is looked at, so that no wait misses a set(). How a thread waits on
// each platform is timer_platform.hpp's.
#include "repeat_timer.hpp"
#include "timer_platform.hpp"

#include <atomic>
#include <cstdint>

namespace brandolt {
namespace {
namespace VB_UNIT {

using namespace timer; // the platform's waits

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
    for (;;) {
        bool inTime = false;
        turn_ends();
        PyThreadState *state = PyEval_SaveThread();
        if (plainSleep)
            sleep_until(deadline);
        else
            inTime = w.wait(seen, &deadline);
        // Woken (now != seen): the event was set since the wait began.
        std::uint32_t now = w.seen();
        while (!retake(state, slack, now != seen)) {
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
