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
// (`acquire` with a time-out): they release the interpreter lock. A Ctrl-C
// in the main thread ends them as it ends `lock.acquire(timeout=...)`: a
// signal that interrupts the wait is handled inside it, and one that came
// while the thread was not inside a wait (it waited for the interpreter
// lock between two slices, or the signal went to another thread) is asked
// for before each wait (PyErr_CheckSignals): the waiter leaves the line,
// and the KeyboardInterrupt goes on. A signal handler runs in its thread's
// wait; a take it makes does not stand behind that wait (which cannot move
// before the handler returns), nor behind any other wait of its thread: it
// enters the line before the first of them, and a free lock that only its
// own thread waits for is taken at once.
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
// line (emptied at the fork, pthread_atfork): the waiters of its parent's
// threads do not exist there.
#pragma once

#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>
#include <chrono>
#include <pthread.h>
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
    // link that waits for that lock has it give up (yield_link_to).
    const void *holding;
    // The waiting thread (PyThread_get_thread_ident).
    unsigned long thread;
    // Where the waiter holds the link `yields_link` of the master
    // `yields_master` and waits for the master's own lock (acquire_master_lock),
    // each; null for none: a waiter for that link that holds that lock gives
    // its wait up, whenever it comes.
    const void *yields_master = nullptr, *yields_link = nullptr;
    // The waiter's ticket: a lock it holds, released once to wake it (its
    // turn, or the word to give up); null for a waiter whose turn it was
    // from the start.
    PyObject *ticket = nullptr;
    bool turn = false, give_up = false, woken = false;
};

// The line of every lock: the waiters in the order they came.
struct LinkLine {
    std::vector<LinkWaiter *> waiters;
};

inline ThreadKey kLinkLine{"velmora.base link line"};
inline constexpr const char *kLinkLineName = "velmora.base link line";

// This module's look-up of the line, kept with the interpreter it serves.
inline LinkLine *kept_line = nullptr;
inline PyInterpreterState *kept_line_of = nullptr;

// The lines this module made (one per interpreter that asked it first),
// emptied in a child process at the fork: the waiters of the parent's
// threads do not exist there. Only plain memory is touched then.
inline std::vector<LinkLine *> lines_made;

inline void empty_lines_in_child() noexcept {
    for (LinkLine *line : lines_made) line->waiters.clear();
}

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
        auto *made = new LinkLine{};
        lines_made.reserve(lines_made.size() + 1);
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
        else {
            if (lines_made.empty()) pthread_atfork(nullptr, nullptr, &empty_lines_in_child);
            lines_made.push_back(made);
        }
    }
    auto *line = static_cast<LinkLine *>(PyCapsule_GetPointer(found, kLinkLineName));
    if (!line) throw nb::python_error();
    kept_line = line;
    kept_line_of = interp;
    return *line;
}

// Whether a thread other than this one stands in the line of `lock` (a
// wait of this thread there is one a signal handler of it interrupted).
inline bool anybody_waits(LinkLine &line, const void *lock) noexcept {
    if (line.waiters.empty()) [[likely]]
        return false;
    const unsigned long me = PyThread_get_thread_ident();
    return std::any_of(line.waiters.begin(), line.waiters.end(), [&](const LinkWaiter *w) {
        return w->lock == lock && w->thread != me;
    });
}

// `me` enters the line of its lock: at its end, or before the first wait of
// its own thread for that lock (a take made by a signal handler inside that
// wait, which cannot move before the handler returns). Its turn is its own
// at once where no wait for its lock stands before it. A waiter that holds
// a master's lock, for a link whose holder waits for that lock
// (yields_master, yields_link), gives its wait up at once.
inline void enter_line(LinkLine &line, LinkWaiter &me) noexcept {
    auto &waiters = line.waiters;
    auto at = std::find_if(waiters.begin(), waiters.end(), [&](const LinkWaiter *w) {
        return w->lock == me.lock && w->thread == me.thread;
    });
    me.turn = std::none_of(waiters.begin(), at,
                           [&](const LinkWaiter *w) { return w->lock == me.lock; });
    if (me.holding)
        me.give_up = std::any_of(waiters.begin(), waiters.end(), [&](const LinkWaiter *w) {
            return w->yields_master == me.holding && w->yields_link == me.lock;
        });
    waiters.insert(at, &me);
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
// before it looks whether it was told to give up (and a wait that heeds a
// stop, TurnTerms::stopped, for its turn).
inline constexpr double kFrontSlice = 0.05;

using Steady = std::chrono::steady_clock;

inline Steady::duration steady_span(double seconds) {
    return std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
}

inline double seconds_until(Steady::time_point deadline) {
    return std::max(0.0, std::chrono::duration<double>(deadline - Steady::now()).count());
}

// `lock` taken at once where it is a free lock of the host's own that no
// other thread waits for (one attempt that does not wait); false otherwise.
inline bool take_free(nb::handle lock, bool host) {
    return host && !anybody_waits(link_line(), lock.ptr()) &&
           vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_False)));
}

} // namespace detail

// Whether `lock`, a reentrant lock of the host's own (threading.RLock),
// is held by this thread: it takes it once more at once, as its holder.
inline bool rlock_owned_here(nb::handle lock) {
    PyObject *rlock = VB_ONCE(vb::getattr(vb::import("_thread"), VB_STR("RLock"))).ptr();
    return Py_TYPE(lock.ptr()) == reinterpret_cast<PyTypeObject *>(rlock) &&
           vb::truthy(vb::call_method(lock, VB_STR("_is_owned")));
}

// The masters whose own lock this thread holds through with_master_lock, the
// innermost last: a wait of this thread for a link names the innermost
// one in its entry of the line.
class HoldingMasterLock : detail::Mark {
public:
    explicit HoldingMasterLock(nb::handle master) : Mark(&ThreadMarks::master_locks, master) {}
};

// How a wait in turn ended.
enum class TurnEnd { got, timed_out, given_up, stopped };

// What a wait in turn heeds besides its bound.
struct TurnTerms {
    // This thread holds `yield_link`, the link of `yield_master`, and waits
    // for that master's own lock (acquire_master_lock): the waiters for
    // that link that hold that lock give their wait up, those in the line
    // and those that come while this one waits (yield_link_to).
    nb::handle yield_master, yield_link;
    // Asked before each wait (of the lock, or of the turn, both then in
    // slices) where given: true ends the wait (stopped).
    bool (*stopped)(nb::handle) = nullptr;
    nb::handle stopped_of;
};

// This thread holds `link`, the link of `master`, and waits for the master's
// own lock (a close, disconnect or stop of the master made from a stream's
// call-back on that link): a waiter for the link that holds that lock waits
// for this thread, which would wait for it. Such waiters give up their wait
// (their exchange is refused as one whose link did not come), wherever they
// stand in the line, so that the master's lock comes free.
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

// `lock` (a lock of the host's own or another lock object) taken in turn
// within `seconds` (see the head of the file): got, timed out, given up
// because a holder of the link waits for the master's lock this thread
// holds (yield_link_to), or stopped (terms.stopped). `host`: whether `lock`
// is one of the host's own (host_lock), which the first of the line waits
// for in slices; another lock object is asked by the lock protocol's
// keyword, once for all its seconds (its own acquire is the only wait it
// offers, and may answer for its whole bound at once), in slices where the
// wait heeds a stop. Signals are asked for before each wait.
inline TurnEnd acquire_in_turn(nb::handle lock, double seconds, bool host,
                               const TurnTerms &terms = {}) {
    // At the interpreter's end a parked waiter may stand in the line for
    // good: only the thread that ends the interpreter still runs.
    if (vb::compat::is_finalizing())
        return acquire_within(lock, seconds) ? TurnEnd::got : TurnEnd::timed_out;
    detail::LinkLine &line = detail::link_line();
    const ThreadMarks *marks = thread_marks();
    detail::LinkWaiter me{lock.ptr(),
                          marks && !marks->master_locks.empty() ? marks->master_locks.back()
                                                                : nullptr,
                          PyThread_get_thread_ident(), terms.yield_master.ptr(),
                          terms.yield_link.ptr()};
    const auto deadline = detail::Steady::now() + detail::steady_span(seconds);
    // The ticket is made and held before the look at the line: between that
    // look and the entry no Python code runs (another thread's entry, or the
    // leave of the first one, which hands the turn on, cannot come between).
    // Its maker is looked up at each use, as the clock and the sleeps are.
    nb::object ticket = vb::call_method(vb::import("_thread"), VB_STR("allocate_lock"));
    vb::call_method(ticket, VB_STR("acquire"));
    detail::enter_line(line, me);
    if (!me.turn) me.ticket = ticket.ptr();
    const bool sliced = terms.stopped != nullptr;
    TurnEnd end = TurnEnd::timed_out;
    vb::Caught e = vb::attempt([&] {
        if (me.yields_master) yield_link_to(terms.yield_master, terms.yield_link);
        for (;;) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
            if (me.give_up) {
                end = TurnEnd::given_up;
                return;
            }
            if (sliced && terms.stopped(terms.stopped_of)) {
                end = TurnEnd::stopped;
                return;
            }
            const double left = detail::seconds_until(deadline);
            if (!me.turn) {
                const double wait = sliced ? std::min(left, detail::kFrontSlice) : left;
                if (!vb::truthy(vb::call_method(ticket, VB_STR("acquire"), nb::handle(Py_True),
                                                nb::float_(wait))) &&
                    wait >= left)
                    return;
                continue;
            }
            if (!host && !sliced) {
                // Another lock object first in the line from the start is
                // asked once, for all its seconds.
                if (acquire_within(lock, me.ticket ? left : seconds))
                    end = TurnEnd::got;
                return;
            }
            const double wait = std::min(left, detail::kFrontSlice);
            if (host ? vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                                  nb::float_(wait)))
                     : acquire_within(lock, wait)) {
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

// take_lock past its free take (a lock that was not free, or not the
// host's): this thread's reentrant lock once more, else in turn.
template <typename Wait>
TurnEnd take_lock_waiting(nb::handle lock, bool host, Wait &&wait, const TurnTerms &terms = {}) {
    if (host && rlock_owned_here(lock)) {
        vb::call_method(lock, VB_STR("acquire"));
        return TurnEnd::got;
    }
    return acquire_in_turn(lock, wait(), host, terms);
}

// The one take of a lock of a link (a link lock, a master's own lock that
// its exchanges hold): a free lock of the host's own (threading.Lock,
// RLock) that no other thread waits for at once, by one attempt that does
// not wait (which needs neither a bound nor a look at who holds it: nobody
// does, this thread neither, or it would not be free); a reentrant lock of
// the host's own that this thread holds once more, as its holder; else in
// turn (acquire_in_turn) within wait() seconds, asked only then.
template <typename Wait>
TurnEnd take_lock(nb::handle lock, Wait &&wait, const TurnTerms &terms = {}) {
    const bool host = host_lock(lock);
    if (detail::take_free(lock, host)) return TurnEnd::got;
    return take_lock_waiting(lock, host, std::forward<Wait>(wait), terms);
}

} // namespace common
