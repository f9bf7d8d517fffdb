// The turns of the threads waiting for a link lock: served in the order they
// came.
//
// A Python lock wakes whichever of its waiters the system picks, and a
// thread that lets go of it and asks again at once (a reader in a loop, a
// stream tick) mostly gets it back before a waiter woken by the release has
// the interpreter lock again: a read, or an event poll, could wait behind
// any number of exchanges that came after it. So the threads that wait for
// a lock stand in one line per lock, in the order they came: the first of a
// lock's line waits for the lock itself; each one behind it waits for its
// turn on a lock of its own (its ticket, a plain lock it holds and that the
// one before it releases as it leaves the line), so that no thread overtakes
// another. A free lock is taken at once only while nobody stands in its
// line; a thread that comes while others wait goes to the end of the line.
//
// Each waiter keeps its own bound: one that gives up leaves the line, and
// the turn goes to the next one. The waits are the lock protocol's own
// (`acquire` with a time-out): they release the interpreter lock, and a
// Ctrl-C in the main thread ends them as it ends `lock.acquire(timeout=...)`
// (the waiter leaves the line, and the KeyboardInterrupt goes on).
//
// The locks are Python lock objects that other code may take directly: the
// line orders only the waits made here. The four modules compile this
// header; the line they share lives in the interpreter's state dictionary,
// made by the first of them to need it, as the thread's marks live in the
// thread's (thread_tables.hpp). It holds no Python object and is changed
// only under the interpreter lock, with no Python code run in between; it
// lives as long as the process. At the interpreter's end a waiter's thread
// may be parked inside its wait and never leave the line: from then on a
// take does not stand in line (the thread that ends the interpreter is the
// only one that runs). A child process made by a fork starts with an empty
// line: the waiters of its parent's other threads do not exist there.
#pragma once

#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>
#include <chrono>
#include <unistd.h>
#include <vector>

namespace common {

namespace nb = nanobind;

namespace detail {

// A thread waiting for a lock in its line: an entry of the line, on the
// waiting thread's stack for as long as it stands there.
struct LinkWaiter {
    const void *lock;
    // The master whose own lock (its _threadLock) the waiter holds while it
    // waits (with_master_lock), null for none: a holder of that master's
    // link that waits for that lock tells it to give up (yield_link_to).
    const void *holding;
    // The waiter's ticket: a lock it holds, released once to wake it (its
    // turn, or the word to give up); null for a waiter first in its line.
    PyObject *ticket = nullptr;
    bool turn = false, give_up = false, woken = false;
};

// The line of every lock: the waiters in the order they came.
struct LinkLine {
    pid_t pid;
    std::vector<LinkWaiter *> waiters;
};

inline ThreadKey kLinkLine{"velmora.base link line"};
inline constexpr const char *kLinkLineName = "velmora.base link line";

// This module's look-up of the line, kept with the interpreter it serves.
inline LinkLine *kept_line = nullptr;
inline PyInterpreterState *kept_line_of = nullptr;

// The line the modules share, made at the first use of any of them.
inline LinkLine &link_line() {
    PyInterpreterState *interp = PyInterpreterState_Get();
    if (kept_line && kept_line_of == interp) [[likely]]
        return *kept_line;
    PyObject *dict = PyInterpreterState_GetDict(interp);
    PyObject *key = kLinkLine.str();
    if (!dict || !key) vb::fail(PyExc_RuntimeError, "no interpreter state for the link line");
    PyObject *found = PyDict_GetItemWithError(dict, key);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    if (!found) {
        // Never freed: the line lives as long as the process, and a waiter
        // parked at the interpreter's end still points into it.
        auto *made = new LinkLine{getpid(), {}};
        PyObject *capsule = PyCapsule_New(made, kLinkLineName, nullptr);
        if (!capsule) {
            delete made;
            throw nb::python_error();
        }
        // Another thread may have stored one meanwhile (making the capsule
        // may run a collection): that one stays.
        found = PyDict_SetDefault(dict, key, capsule);
        Py_DECREF(capsule);
        if (!found) {
            delete made;
            throw nb::python_error();
        }
        if (found != capsule) delete made;
    }
    auto *line = static_cast<LinkLine *>(PyCapsule_GetPointer(found, kLinkLineName));
    if (!line) throw nb::python_error();
    kept_line = line;
    kept_line_of = interp;
    return *line;
}

// Whether anybody stands in the line of `lock`. The waiters of a parent
// process's threads, which a child made by a fork does not have, are
// dropped first (only where there are waiters: the process is asked then).
inline bool anybody_waits(LinkLine &line, const void *lock) noexcept {
    if (line.waiters.empty()) [[likely]]
        return false;
    if (line.pid != getpid()) {
        line.waiters.clear();
        line.pid = getpid();
        return false;
    }
    return std::any_of(line.waiters.begin(), line.waiters.end(),
                       [&](const LinkWaiter *w) { return w->lock == lock; });
}

// Wakes `w` from the wait for its ticket (once).
inline void wake(LinkWaiter &w) {
    if (w.woken || !w.ticket) return;
    w.woken = true;
    // Held for the call: the waiter may leave the line and drop its ticket
    // while the release runs.
    nb::object ticket = nb::borrow(w.ticket);
    vb::call_method(ticket, VB_STR("release"));
}

// `me` leaves the line; the turn it had goes to the next one of its lock.
inline void leave_line(LinkWaiter &me) {
    LinkLine &line = link_line();
    erase_last_if(line.waiters, [&](const LinkWaiter *w) { return w == &me; });
    if (!me.turn) return;
    for (LinkWaiter *w : line.waiters)
        if (w->lock == me.lock) {
            w->turn = true;
            wake(*w);
            return;
        }
}

// How long the first of a line waits for a lock of the host's own at a time
// before it looks whether it was told to give up.
inline constexpr double kFrontSlice = 0.05;

using Steady = std::chrono::steady_clock;

inline Steady::duration steady_span(double seconds) {
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

inline double seconds_until(Steady::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Steady::now()).count());
}

} // namespace detail

// The masters whose own lock this thread holds through with_master_lock, the
// innermost last: a wait of this thread for a link names the innermost
// one in its entry of the line.
class HoldingMasterLock {
public:
    explicit HoldingMasterLock(nb::handle master)
        : entries_(thread_marks_made().master_locks), master_(master.ptr()) {
        entries_.push_back(master_);
    }
    ~HoldingMasterLock() {
        erase_last_if(entries_, [&](const void *e) { return e == master_; });
    }
    HoldingMasterLock(const HoldingMasterLock &) = delete;
    HoldingMasterLock &operator=(const HoldingMasterLock &) = delete;

private:
    std::vector<const void *> &entries_;
    const void *master_;
};

// How a wait in turn ended.
enum class TurnEnd { got, timed_out, given_up };

// `lock` (a lock of the host's own or another lock object) taken in turn
// within `seconds` (see the head of the file): got, timed out, or given up
// because a holder of the link waits for the master's lock this thread
// holds (yield_link_to). `host`: whether `lock` is one of the host's own
// (host_lock), for which the first of the line waits in slices, and calls
// eachSlice() before each; another lock object is asked once, by the lock
// protocol's keyword.
template <typename EachSlice>
TurnEnd acquire_in_turn(nb::handle lock, double seconds, bool host, EachSlice &&eachSlice) {
    // At the interpreter's end a parked waiter may stand in the line for
    // good: only the thread that ends the interpreter still runs.
    if (vb::compat::is_finalizing())
        return acquire_within(lock, seconds) ? TurnEnd::got : TurnEnd::timed_out;
    detail::LinkLine &line = detail::link_line();
    const ThreadMarks *marks = thread_marks();
    detail::LinkWaiter me{lock.ptr(),
                          marks && !marks->master_locks.empty() ? marks->master_locks.back()
                                                                : nullptr};
    const auto deadline = detail::Steady::now() + detail::steady_span(seconds);
    // The ticket is made and held before the look at the line: between that
    // look and the entry no Python code runs (another thread's entry, or the
    // leave of the first one, which hands the turn on, cannot come between).
    // Its maker is looked up at each use, as the clock and the sleeps are.
    nb::object ticket = vb::call_method(vb::import("_thread"), VB_STR("allocate_lock"));
    vb::call_method(ticket, VB_STR("acquire"));
    if (detail::anybody_waits(line, me.lock)) me.ticket = ticket.ptr();
    else me.turn = true;
    line.waiters.push_back(&me);
    TurnEnd end = TurnEnd::timed_out;
    vb::Caught e = vb::attempt([&] {
        if (!me.turn)
            vb::call_method(ticket, VB_STR("acquire"), nb::handle(Py_True),
                            nb::float_(detail::seconds_until(deadline)));
        for (;;) {
            if (me.give_up) {
                end = TurnEnd::given_up;
                return;
            }
            if (!me.turn) return;
            eachSlice();
            // Another lock object first in the line from the start is asked
            // once, for all its seconds.
            const double left =
                !host && !me.ticket ? seconds : detail::seconds_until(deadline);
            if (!host) {
                if (acquire_within(lock, left)) end = TurnEnd::got;
                return;
            }
            if (vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                           nb::float_(std::min(left, detail::kFrontSlice))))) {
                end = TurnEnd::got;
                return;
            }
            if (left <= detail::kFrontSlice) return;
        }
    });
    // A lock obtained by a waiter told to give up meanwhile is kept: the
    // exchange goes on.
    detail::leave_line(me);
    if (e) e.rethrow();
    return end;
}

inline TurnEnd acquire_in_turn(nb::handle lock, double seconds, bool host) {
    return acquire_in_turn(lock, seconds, host, [] {});
}

// This thread holds `link`, the link of `master`, and is about to wait for
// the master's own lock (a close, disconnect or stop of the master made from
// a stream's call-back on that link): a waiter for the link that holds that
// lock waits for this thread, which would wait for it. Such waiters give up
// their wait (their exchange is refused as one whose link did not come), so
// that the master's lock comes free.
inline void yield_link_to(nb::handle master, nb::handle link) {
    if (vb::compat::is_finalizing()) return;
    detail::LinkLine &line = detail::link_line();
    // Copied: a wake-up runs a release, and the line may change meanwhile.
    std::vector<detail::LinkWaiter *> told;
    for (detail::LinkWaiter *w : line.waiters)
        if (w->lock == link.ptr() && w->holding == master.ptr() && !w->give_up) {
            w->give_up = true;
            told.push_back(w);
        }
    for (detail::LinkWaiter *w : told)
        // Still in the line (it may have left while another was woken).
        if (std::find(line.waiters.begin(), line.waiters.end(), w) != line.waiters.end())
            detail::wake(*w);
}

} // namespace common
