// The turns of the threads waiting for a link lock: served in the order they
// came; and the one take of such a lock (take_lock, at the end), the only
// door into the line, with the guard it gives (Take): the mark of the hold,
// and the lock given back however its holder ends.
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
// (`acquire` with a time-out, which releases the interpreter lock); the
// signals pending are asked for before each (heed_signals, waits.hpp), and
// the main thread waits in slices (signal_slice), so that a Ctrl-C ends the
// wait at once or at the next slice: the waiter leaves the line, and the
// KeyboardInterrupt goes on.
//
// A signal handler runs in its thread's wait, which cannot move before the
// handler returns. A take the handler makes enters the line before that
// wait and any other of its thread (a free lock that only its own thread
// waits for is taken at once); and a waiter whose thread stands in the line
// again so, inside its wait, is passed over (parked): the turn goes to the
// one behind it as well, so that a holder of the lock the handler waits for
// that asks again for the lock of the interrupted wait (between two
// exchanges of a sequence) does not wait for that wait, nor it for itself.
//
// The locks are Python lock objects that other code may take directly: the
// line orders only the waits made here. The four modules compile this
// header; the line they share lives in the interpreter's state dictionary,
// made by the first of them to need it, as the thread's marks live in the
// thread's (thread_tables.hpp), and with it the holds of every thread. It
// holds no Python object and is changed only under the interpreter lock,
// with no Python code run in between. At the interpreter's end a waiter's
// thread may be parked inside its wait and never leave the line: from then
// on a take does not stand in line (the thread that ends the interpreter is
// the only one that runs). A child process made by a fork starts with an
// empty line (emptied at the fork, pthread_atfork): the waiters and holds of
// its parent's other threads do not exist there.
#pragma once

#include "lock_within.hpp"
#include "thread_tables.hpp"
#include "waits.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <pthread.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

namespace nb = nanobind;

namespace detail {

// A thread waiting for a lock in its line: an entry of the line, on the
// waiting thread's stack for as long as it stands there.
struct LinkWaiter {
    const void *lock;
    // The master whose own lock (its _threadLock) the waiter holds while it
    // waits (its innermost hold of a master's own lock), null for none: a
    // holder of that master's link that waits for that lock has it give up
    // (yield_link_to).
    const void *holding;
    // The waiting thread (PyThread_get_thread_ident).
    unsigned long thread;
    // Where the waiter holds the link `yields_link` of the master
    // `yields_master` and waits for the master's own lock (take_master_lock),
    // each; null for none: a waiter for that link that holds that lock gives
    // its wait up, whenever it comes.
    const void *yields_master = nullptr, *yields_link = nullptr;
    // The waiter's ticket: a lock it holds, released once to wake it (its
    // turn, or the word to give up); null for a waiter whose turn it was
    // from the start.
    PyObject *ticket = nullptr;
    // When it entered the line (the line's count of entries): a later entry
    // of its thread is a take made inside its wait.
    std::uint64_t entered = 0;
    bool turn = false, give_up = false, woken = false;
};

// A hold of a lock made through the one take: the lock, the master whose
// step holds it (null for a base driver's own exchange), the holding thread
// and whether the lock is that master's own lock.
struct Hold {
    const void *lock, *master;
    unsigned long thread;
    bool own;
};

// The line of every lock: the waiters in the order they came; and the holds
// the one take gave, of every thread, in the order they were made (a
// thread's holds nest). The holds are kept here rather than among the
// thread's marks: the line is at hand in every take already, and a free
// take's mark costs a push and an erase, not a look-up of the thread's
// state.
struct LinkLine {
    std::vector<LinkWaiter *> waiters;
    std::vector<Hold> holds;
    std::uint64_t entries = 0;
};

inline ThreadKey kLinkLine{"velmora.base link line"};
inline constexpr const char *kLinkLineName = "velmora.base link line";

// This module's look-up of the line, kept with the interpreter it serves.
inline LinkLine *kept_line = nullptr;
inline PyInterpreterState *kept_line_of = nullptr;

// The lines this module made (one per interpreter that asked it first),
// emptied in a child process at the fork: the waiters and holds of the
// parent's threads do not exist there (the forking thread goes on in the
// child, in the holds it made). Only plain memory is touched then.
inline std::vector<LinkLine *> lines_made;

inline void empty_lines_in_child() noexcept {
    const auto me = static_cast<unsigned long>(pthread_self());
    for (LinkLine *line : lines_made) {
        line->waiters.clear();
        auto &holds = line->holds;
        holds.erase(std::remove_if(holds.begin(), holds.end(),
                                   [&](const Hold &h) { return h.thread != me; }),
                    holds.end());
    }
}

// The line where some module has made it; null where none has (nothing is
// held through the take then). Raises nothing, and keeps an error under way.
inline LinkLine *line_if_made() noexcept {
    PyInterpreterState *interp = PyInterpreterState_Get();
    if (kept_line && kept_line_of == interp) [[likely]]
        return kept_line;
    PyObject *dict = PyInterpreterState_GetDict(interp);
    PyObject *key = kLinkLine.str();
    if (!dict || !key) return nullptr;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *found = PyDict_GetItemWithError(dict, key);
    auto *line = found ? static_cast<LinkLine *>(PyCapsule_GetPointer(found, kLinkLineName))
                       : nullptr;
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (line) {
        kept_line = line;
        kept_line_of = interp;
    }
    return line;
}

// The line the modules share, made at the first use of any of them. Never
// freed: it lives as long as the process, and a waiter parked at the
// interpreter's end still points into it.
inline LinkLine &link_line() {
    if (LinkLine *line = line_if_made()) [[likely]]
        return *line;
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject *key = kLinkLine.str();
    if (!dict || !key) vb::fail(PyExc_RuntimeError, "no interpreter state for the link line");
    auto *made = new LinkLine{};
    lines_made.reserve(lines_made.size() + 1);
    PyObject *capsule = PyCapsule_New(made, kLinkLineName, nullptr);
    // Another thread may have stored one meanwhile (making the capsule may
    // run a collection): that one stays.
    PyObject *found = capsule ? PyDict_SetDefault(dict, key, capsule) : nullptr;
    Py_XDECREF(capsule);
    if (!found || found != capsule) delete made;
    if (!found) throw nb::python_error();
    if (found == capsule) {
        if (lines_made.empty()) pthread_atfork(nullptr, nullptr, &empty_lines_in_child);
        lines_made.push_back(made);
    }
    LinkLine *line = line_if_made();
    if (!line) vb::fail(PyExc_RuntimeError, "no link line in the interpreter's state");
    return *line;
}

// This thread's innermost hold that `is_it` takes, null for none.
template <typename P>
const Hold *innermost_hold(P &&is_it) noexcept {
    LinkLine *line = line_if_made();
    if (!line || line->holds.empty()) [[likely]]
        return nullptr;
    const unsigned long me = PyThread_get_thread_ident();
    for (auto e = line->holds.rbegin(); e != line->holds.rend(); ++e)
        if (e->thread == me && is_it(*e)) return &*e;
    return nullptr;
}

// This thread's holds (copied: what runs while the caller looks at them may
// end some of them).
inline std::vector<Hold> holds_here() {
    std::vector<Hold> mine;
    LinkLine *line = line_if_made();
    if (!line) return mine;
    const unsigned long me = PyThread_get_thread_ident();
    for (const Hold &h : line->holds)
        if (h.thread == me) mine.push_back(h);
    return mine;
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

// Whether `w` cannot move: its thread stands in the line again, with a take
// made inside w's wait (a signal handler's, run in that wait).
inline bool parked(const LinkLine &line, const LinkWaiter &w) noexcept {
    return std::any_of(line.waiters.begin(), line.waiters.end(), [&](const LinkWaiter *v) {
        return v->thread == w.thread && v->entered > w.entered;
    });
}

// `me` enters the line of its lock: at its end, or before the first wait of
// its own thread for that lock (a take made by a signal handler inside that
// wait). Its turn is its own at once where no wait for its lock that can
// move stands before it. A waiter that holds a master's lock, for a link
// whose holder waits for that lock (yields_master, yields_link), gives its
// wait up at once.
inline void enter_line(LinkLine &line, LinkWaiter &me) noexcept {
    auto &waiters = line.waiters;
    me.entered = ++line.entries;
    auto at = std::find_if(waiters.begin(), waiters.end(), [&](const LinkWaiter *w) {
        return w->lock == me.lock && w->thread == me.thread;
    });
    me.turn = std::all_of(waiters.begin(), at, [&](const LinkWaiter *w) {
        return w->lock != me.lock || parked(line, *w);
    });
    if (me.holding)
        me.give_up = std::any_of(waiters.begin(), waiters.end(), [&](const LinkWaiter *w) {
            return w->yields_master == me.holding && w->yields_link == me.lock;
        });
    waiters.insert(at, &me);
}

// Wakes `w` from the wait for its ticket (once), where it still stands in
// the line (it may have left while another was woken).
inline void wake(LinkLine &line, LinkWaiter *w) {
    if (std::find(line.waiters.begin(), line.waiters.end(), w) == line.waiters.end()) return;
    if (w->woken || !w->ticket) return;
    w->woken = true;
    // Held for the call: the waiter may leave the line and drop its ticket
    // while the release runs.
    nb::object ticket = nb::borrow(w->ticket);
    vb::call_method(ticket, VB_STR("release"));
}

// The turn in the line of `lock`: the first waiter's, and each one's behind
// waiters that cannot move (parked) too; each one whose turn has come is
// woken. (A wake-up runs a release, and the line may change meanwhile.)
inline void hand_turns(LinkLine &line, const void *lock) {
    std::vector<LinkWaiter *> due;
    for (LinkWaiter *w : line.waiters) {
        if (w->lock != lock) continue;
        if (!w->turn) due.push_back(w);
        w->turn = true;
        if (!parked(line, *w)) break;
    }
    for (LinkWaiter *w : due) wake(line, w);
}

// `me` leaves the line; the turn it had goes on to those of its lock whose
// turn has come.
inline void leave_line(LinkWaiter &me) {
    LinkLine &line = link_line();
    erase_last_if(line.waiters, [&](const LinkWaiter *w) { return w == &me; });
    if (me.turn) hand_turns(line, me.lock);
}

// How long the first of a line waits for a lock of the host's own at a time
// before it looks whether it was told to give up (and a wait that heeds a
// stop, TakeTerms::stopped, for its turn).
inline constexpr double kFrontSlice = 0.05;

} // namespace detail

// Whether this thread holds `lock` through the one take, still (the mark
// of its Take). Only the mark counts, never the thread's name or function:
// code that runs on a stream's thread outside its tick's hold (a logger
// called when the tick could not get the link) waits for the link as any
// other thread does. Raises nothing.
inline bool held_here(nb::handle lock) noexcept {
    return detail::innermost_hold([&](const detail::Hold &h) { return h.lock == lock.ptr(); }) !=
           nullptr;
}

// This thread's waits for a lock in line heed the cancel of the timer whose
// step it runs for `master` (its event polling step) for the life of the
// object: where this thread is a timer (a Brandolt.RepeatTimer), a wait ends
// (Took::stopped) once that timer is cancelled, so that a step of a timer
// that a disconnect stops gives up its waits instead of holding the
// disconnect (an event polling step waiting for the link). Asked only
// where a wait begins; the step made from any other thread waits as any.
class HeedingCancel : detail::Mark {
public:
    explicit HeedingCancel(nb::handle master) : Mark(&ThreadMarks::heeds, master) {}
};

// How a take ended: taken; held here already through the take (the caller
// decides: a link goes on as its holder, a master's own lock is refused);
// not come within its bound (or not free, take_free); given up because a
// holder of the link waits for the master's lock this thread holds
// (yield_link_to); stopped (a stop it heeds came).
enum class Took { taken, held_here, timed_out, given_up, stopped };

// What a take heeds besides its bound (asked only where it waits), and the
// look it makes once the lock is taken.
struct TakeTerms {
    // The master whose own lock the take is: where this thread holds the
    // master's link (a stream's call-back on that link), a holder of the
    // lock may wait for that link, which this thread lets go of only once
    // the wait is over, so the waiters for the link that hold the lock give
    // their wait up (yield_link_to), those in the line as the wait begins
    // and those that come while it lasts.
    nb::handle own_of{};
    // Asked of `stopped_of` before each wait (of the lock, or of the turn,
    // both then in slices) where given: true ends the wait (stopped). A
    // wait without a stop of its own heeds the cancel of the timer whose
    // step this thread runs (HeedingCancel).
    bool (*stopped)(nb::handle) = nullptr;
    nb::handle stopped_of{};
    // Whether the wait stands in line; else the lock is asked directly
    // within the bound (see take_master_lock).
    bool in_turn = true;
    // Asked of the take's master once the lock is taken (not where it was
    // held here already), inside the hold: the gate's second look
    // (link_gate.hpp), whose refusal gives the lock back.
    void (*look)(nb::handle) = nullptr;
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
    for (detail::LinkWaiter *w : told) detail::wake(line, w);
}

namespace detail {

// The master whose own lock this thread holds innermost (null for none).
inline const void *own_lock_held_of() noexcept {
    const Hold *own = innermost_hold([](const Hold &h) { return h.own; });
    return own ? own->master : nullptr;
}

// Whether this thread's waits heed the cancel of its timer (HeedingCancel).
inline bool heeds_cancel() noexcept {
    const ThreadMarks *marks = thread_marks();
    return marks && !marks->heeds.empty();
}

// The thread that runs this, where it is a timer (a thread with a
// `cancelled` flag, a Brandolt.RepeatTimer), and that timer cancelled.
inline bool this_timer_cancelled(nb::handle) {
    nb::object thread =
        vb::call_method(vb::import("threading"), VB_STR("current_thread"));
    nb::object flag = vb::getattr_opt(thread, VB_STR("cancelled"));
    return flag.is_valid() && vb::truthy(flag);
}

// `lock` (a lock of the host's own or another lock object) taken in turn
// within `seconds` (see the head of the file). `host`: whether `lock` is
// one of the host's own (host_lock), which the first of the line waits for
// in slices; another lock object is asked by the lock protocol's keyword,
// once for all its seconds (its own acquire is the only wait it offers, and
// may answer for its whole bound at once), in slices where the wait heeds a
// stop. Signals are asked for before each wait.
inline Took acquire_in_turn(nb::handle lock, double seconds, bool host, const TakeTerms &terms) {
    // At the interpreter's end a parked waiter may stand in the line for
    // good: only the thread that ends the interpreter still runs.
    if (vb::compat::is_finalizing())
        return acquire_within(lock, seconds) ? Took::taken : Took::timed_out;
    // What the wait heeds, asked once as it begins.
    nb::object yieldLink;
    if (terms.own_of.is_valid()) {
        nb::object link = vb::getattr_opt(terms.own_of, VB_STR("_commThreadLock"));
        if (link.is_valid() && !link.is_none() && held_here(link)) yieldLink = link;
    }
    bool (*stopped)(nb::handle) = terms.stopped;
    if (!stopped && heeds_cancel()) stopped = &this_timer_cancelled;
    LinkLine &line = link_line();
    LinkWaiter me{lock.ptr(), own_lock_held_of(), PyThread_get_thread_ident(),
                  yieldLink.is_valid() ? terms.own_of.ptr() : nullptr, yieldLink.ptr()};
    const auto deadline = Steady::now() + steady_span(seconds);
    // The ticket is made and held before the look at the line: between that
    // look and the entry no Python code runs (another thread's entry, or the
    // leave of the first one, which hands the turn on, cannot come between).
    // Its maker is looked up at each use, as the clock and the sleeps are.
    nb::object ticket = vb::call_method(vb::import("_thread"), VB_STR("allocate_lock"));
    vb::call_method(ticket, VB_STR("acquire"));
    enter_line(line, me);
    if (!me.turn) me.ticket = ticket.ptr();
    // The other waits of this thread (a signal handler's take is made inside
    // them) cannot move from now on: those behind them get their turn.
    std::vector<const void *> parkedLocks;
    for (const LinkWaiter *w : line.waiters)
        if (w != &me && w->thread == me.thread) parkedLocks.push_back(w->lock);
    const bool sliced = stopped != nullptr;
    Took end = Took::timed_out;
    vb::Caught e = vb::attempt([&] {
        for (const void *parkedLock : parkedLocks) hand_turns(line, parkedLock);
        if (me.yields_master) yield_link_to(terms.own_of, yieldLink);
        for (;;) {
            heed_signals();
            if (me.give_up) {
                end = Took::given_up;
                return;
            }
            if (sliced && stopped(terms.stopped_of)) {
                end = Took::stopped;
                return;
            }
            const double left = seconds_until(deadline);
            if (!me.turn) {
                const double wait = sliced ? std::min(left, kFrontSlice) : signal_slice(left);
                if (!vb::truthy(vb::call_method(ticket, VB_STR("acquire"), nb::handle(Py_True),
                                                nb::float_(wait))) &&
                    wait >= left)
                    return;
                continue;
            }
            if (!host && !sliced) {
                // Another lock object first in the line from the start is
                // asked once, for all its seconds.
                if (acquire_within(lock, me.ticket ? left : seconds)) end = Took::taken;
                return;
            }
            const double wait = std::min(left, kFrontSlice);
            if (host ? vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                                  nb::float_(wait)))
                     : acquire_within(lock, wait)) {
                end = Took::taken;
                return;
            }
            if (left <= kFrontSlice) return;
        }
    });
    // A lock obtained by a waiter told to give up meanwhile is kept: the
    // exchange goes on.
    leave_line(me);
    if (e) e.rethrow();
    return end;
}

// `lock` taken at once where it is a free lock of the host's own that no
// other thread waits for (one attempt that does not wait).
inline bool free_now(LinkLine &line, nb::handle lock, bool host) {
    return host && !anybody_waits(line, lock.ptr()) && acquire_host_now(lock);
}

} // namespace detail

// The guard a take gives (take_lock, take_free): from the moment of the take
// (taken, or held here already) it holds the lock's reference and the mark
// of the hold, kept with the line (detail::LinkLine::holds), and it gives
// back the lock it took however its holder ends: after run(), or when it
// goes where its holder ended before (an error between the take and the
// body). The mark names the master whose step holds the lock (invalid: a
// base driver's own exchange) and whether the lock is that master's own
// (its _threadLock). Holds nest; the innermost names the master whose
// exchange runs (exchange_master), and a wait of this thread for a link the
// master whose own lock it holds innermost (yield_link_to). Handed on by
// moving.
class Take;
template <typename Wait>
Take take_lock(nb::handle lock, nb::handle master, bool own, Wait &&wait,
               const TakeTerms &terms = {});
inline Take take_free(nb::handle lock, nb::handle master, bool own = false);

class [[nodiscard]] Take {
public:
    Take(Take &&o) noexcept
        : line_(o.line_), lock_(std::move(o.lock_)), thread_(o.thread_), took_(o.took_),
          owned_(std::exchange(o.owned_, false)), marked_(std::exchange(o.marked_, false)) {}
    Take &operator=(Take &&) = delete;
    // A holder that ended before its body ran: the lock goes back here, an
    // error of that release to the interpreter's report.
    ~Take() {
        unmark();
        if (!owned_) return;
        owned_ = false;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        vb::Caught e = vb::attempt([&] { release_lock(lock_); });
        if (e) e.discard_as_unraisable("velmora.base: giving a lock back");
        PyErr_Restore(type, value, traceback);
    }

    Took took() const noexcept { return took_; }
    // Whether this thread holds the lock through this take: taken here, or
    // held here already.
    explicit operator bool() const noexcept { return marked_; }

    // body() in the hold; the lock this take took is given back once body()
    // has ended, however it ends (an error of the release goes on instead
    // of body's). A body that returns a value gives it back.
    template <typename F>
    auto run(F &&body) {
        if constexpr (std::is_void_v<decltype(body())>) {
            vb::on_error(std::forward<F>(body), [&] { give_back(); });
            give_back();
        } else {
            auto result = vb::on_error(std::forward<F>(body), [&] { give_back(); });
            give_back();
            return result;
        }
    }

    // The mark ended and the lock this take took given back now.
    void give_back() {
        unmark();
        if (std::exchange(owned_, false)) release_lock(lock_);
    }

private:
    template <typename Wait>
    friend Take take_lock(nb::handle, nb::handle, bool, Wait &&, const TakeTerms &);
    friend Take take_free(nb::handle, nb::handle, bool);
    Take(detail::LinkLine &line, nb::handle lock, nb::handle master, bool own, Took took)
        : line_(&line), lock_(nb::borrow(lock)), thread_(PyThread_get_thread_ident()),
          took_(took), owned_(took == Took::taken) {
        if (took != Took::taken && took != Took::held_here) return;
        line.holds.push_back({lock.ptr(), master.ptr(), thread_, own});
        marked_ = true;
    }

    void unmark() noexcept {
        if (!std::exchange(marked_, false)) return;
        auto &holds = line_->holds;
        // Mostly the last hold made (holds of one thread nest).
        if (!holds.empty() && holds.back().lock == lock_.ptr() && holds.back().thread == thread_)
            holds.pop_back();
        else
            erase_last_if(holds, [&](const detail::Hold &h) {
                return h.lock == lock_.ptr() && h.thread == thread_;
            });
    }

    detail::LinkLine *line_;
    nb::object lock_;
    unsigned long thread_;
    Took took_;
    bool owned_, marked_ = false;
};

// The one take of a lock of a link (a link lock; a master's own lock, which
// the exchanges of the USB masters, IQ2 and the TCP masters hold whole, and
// what it guards besides), for a step of `master` (invalid: a base
// driver's own), `own`: the master's own lock: every take of such a lock in
// the package is made here, so that the lock is taken one way everywhere,
// its waiters are served in the order they came, a thread never waits for
// itself, and the guard it answers (Take) gives it back however its holder
// ends.
// - A free lock of the host's own (threading.Lock, RLock) that no other
//   thread waits for is taken at once, by one attempt that does not wait
//   (which needs neither a bound nor a look at who holds it: nobody does,
//   this thread neither, or it would not be free).
// - A reentrant lock of the host's own that this thread holds is taken once
//   more, as its holder.
// - A lock this thread holds through the take already is not waited for:
//   Took::held_here, answered at once (the caller goes on as the link's
//   holder, or refuses: refuse_held_twice).
// - Else it is waited for in turn (acquire_in_turn) within wait() seconds,
//   asked only then; with `terms.in_turn` false the lock is asked directly
//   within them instead.
// Once taken, the terms' look is asked of the master inside the hold; where
// it raises, the lock goes back first.
template <typename Wait>
Take take_lock(nb::handle lock, nb::handle master, bool own, Wait &&wait,
               const TakeTerms &terms) {
    detail::LinkLine &line = detail::link_line();
    const bool host = host_lock(lock);
    Took took = Took::taken;
    if (detail::free_now(line, lock, host)) {
        // taken at once
    } else if (Py_TYPE(lock.ptr()) == detail::rlock_type() &&
               vb::truthy(vb::call_method(lock, VB_STR("_is_owned")))) {
        vb::call_method(lock, VB_STR("acquire"));
    } else if (held_here(lock)) {
        took = Took::held_here;
    } else if (!terms.in_turn) {
        took = acquire_within(lock, wait()) ? Took::taken : Took::timed_out;
    } else {
        took = detail::acquire_in_turn(lock, wait(), host, terms);
    }
    Take take(line, lock, master, own, took);
    if (took == Took::taken && terms.look && master.is_valid())
        vb::on_error([&] { terms.look(master); }, [&] { take.give_back(); });
    return take;
}

// The take's first step alone: `lock` taken at once where it is a free lock
// of the host's own that no other thread waits for; else nothing is taken
// (Took::timed_out) and nothing waited for.
inline Take take_free(nb::handle lock, nb::handle master, bool own) {
    detail::LinkLine &line = detail::link_line();
    const bool got = detail::free_now(line, lock, host_lock(lock));
    return Take(line, lock, master, own, got ? Took::taken : Took::timed_out);
}

} // namespace common
