// The gate before a master's link. Every operation that reaches a master's
// link, and every tick of a stream, passes it, in this order:
//
// 1. its arguments are converted (by the converters its declaration names,
//    before its body runs);
// 2. `Gate`: the master is connected (its connection made and not ended, or
//    connected() says so) and its base driver open, or one of
//    the master's own life steps runs in this thread (its connect or first
//    contact, marked by `ConnectingHere`; a close, disconnect or stop of it,
//    whose bound `MasterLockBound` keeps); otherwise the operation is refused
//    with the answer of a master that is not connected,
//    MasterNotConnectedException "Master not connected" (DriverException "No
//    driver registered for <driver>." for a connected master of a closed base
//    driver), or, where the operation's contract gives a master that is not
//    connected a value (getMasterInfo, getDeviceInfo: None), that value;
// 3. `on_link`: each exchange holds the master's link lock (its
//    `_commThreadLock`) for the whole exchange, so that one exchange at a
//    time runs on a link, a stream tick's included; a thread that holds the
//    link already (a tick reading the port, a data-storage transfer, an
//    exchange made inside another one) goes on as its holder.
//
// Nothing is sent and nothing is started (no thread, no timer) before the
// gate has said yes. Every wait for the link counts from the call's start:
// the outermost gate of a master in a thread notes when its call began, and
// the waits of its exchanges together keep the link's time-out from then
// (inside a close, disconnect or stop: what is left of that bound).
//
// A free link lock is taken at once, without a bound or a look at who holds
// it. The marks live in the thread's state dictionary (thread_tables.hpp),
// so that the four modules see each other's: a stream tick of the framework
// holds the link a family's exchange then runs in.
#pragma once

#include "accessors.hpp"
#include "clock.hpp"
#include "disconnect_bound.hpp"
#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace common {

namespace nb = nanobind;

namespace detail {

using MarkList = std::vector<const void *> ThreadMarks::*;

// Whether this thread has marked `obj` in `list`. Raises nothing.
inline bool marked(MarkList list, nb::handle obj) noexcept {
    const ThreadMarks *marks = thread_marks();
    if (!marks) return false;
    const auto &entries = marks->*list;
    return std::find(entries.begin(), entries.end(), obj.ptr()) != entries.end();
}

// A mark of this thread on `obj` in `list` for the life of the object (an
// object of this thread's stack: the thread's marks outlive it).
class Mark {
public:
    Mark(MarkList list, nb::handle obj)
        : entries_(thread_marks_made().*list), obj_(obj.ptr()) {
        entries_.push_back(obj_);
    }
    ~Mark() {
        erase_last_if(entries_, [&](const void *e) { return e == obj_; });
    }
    Mark(const Mark &) = delete;
    Mark &operator=(const Mark &) = delete;

private:
    std::vector<const void *> &entries_;
    const void *obj_;
};

} // namespace detail

// This thread runs the connect of `master` (or its constructor's first
// contact) for the life of the object: the master's operations that the
// connect makes pass the gate before the master counts as connected.
class ConnectingHere : detail::Mark {
public:
    explicit ConnectingHere(nb::handle master) : Mark(&ThreadMarks::connects, master) {}
};

// This thread holds `lock`, a master's link lock, for the life of the object
// (it has taken it: a stream tick, an exchange, a data-storage transfer, the
// last read of a stream's stop).
class HoldingLink : detail::Mark {
public:
    explicit HoldingLink(nb::handle lock) : Mark(&ThreadMarks::links, lock) {}
};

// Whether this thread holds `lock` as a master's link: it has taken it
// through a hold (HoldingLink), or it runs the tick of a stream (its
// function is a master's _pdStreamTimerCallback, which holds its master's
// communication lock for the whole tick and runs the stream's call-back and
// decoder there) whose master's link it is, whatever the registry still
// holds of the master. A disconnect or close made there, by the stream's
// call-back say, goes on as the lock's holder instead of waiting for itself.
inline bool link_held_here(nb::handle lock) {
    if (detail::marked(&ThreadMarks::links, lock)) return true;
    nb::object current = vb::call_method(vb::import("threading"), VB_STR("current_thread"));
    nb::object step = vb::getattr_opt(current, VB_STR("function"));
    if (!step.is_valid()) return false;
    nb::object name = vb::getattr_opt(step, VB_STR("__name__"));
    if (!name.is_valid() || !PyUnicode_Check(name.ptr()) ||
        PyUnicode_CompareWithASCIIString(name.ptr(), "_pdStreamTimerCallback") != 0)
        return false;
    nb::object owner = vb::getattr_opt(step, VB_STR("__self__"));
    if (!owner.is_valid()) return false;
    nb::object theirs = vb::getattr_opt(owner, VB_STR("_commThreadLock"));
    return theirs.is_valid() && theirs.is(lock);
}

// What the gate finds of a master.
enum class GateState { open, not_connected, closed };

// A master counts as connected when its connection was made and not ended
// (its _connected flag: a link lost under it, a TCP master's connection
// that a reset closed, is made again by its next exchange while it reports
// not connected) or when connected() says so (a transport's own notion).
inline GateState gate_state(nb::handle master) {
    nb::object flag = vb::getattr_opt(master, VB_STR("_connected"));
    if ((flag.is_valid() && vb::truthy(flag)) ||
        vb::truthy(vb::call_method(master, VB_STR("connected")))) {
        nb::object base = vb::getattr_opt(master, VB_STR("baseDrv"));
        if (base.is_valid() && !base.is_none() &&
            !vb::truthy(vb::getattr(base, VB_STR("_active"), Py_True)))
            return GateState::closed;
        return GateState::open;
    }
    // The master's own life steps in this thread: its connect, or a close,
    // disconnect or stop of it.
    if (detail::marked(&ThreadMarks::connects, master) ||
        MasterLockBound::left_under_way(master))
        return GateState::open;
    return GateState::not_connected;
}

// The gate of one operation of `master` (see the head of the file): passed,
// or the operation refused. Made first in the operation's body, after its
// arguments were converted; it notes the call's start for the bound of the
// link waits of its exchanges while it lives.
class Gate {
public:
    // The operation is refused unless the master is open.
    explicit Gate(nb::handle master) : Gate(master, false) {
        if (state_ == GateState::closed) refuse_closed_master(master);
        if (state_ == GateState::not_connected) vb::raise("MasterNotConnectedException");
    }

    // For an operation that answers a master that is not open with a value
    // of its contract: the gate is passed when it converts to true, and the
    // operation answers that value otherwise.
    struct Answering {};
    Gate(nb::handle master, Answering) : Gate(master, false) {}

    explicit operator bool() const { return state_ == GateState::open; }

    ~Gate() {
        if (!calls_) return;
        erase_last_if(*calls_, [&](const auto &call) { return call.first == master_; });
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    // The start of the outermost gated call of `master` in this thread, on
    // the monotonic clock; none when no such call runs here.
    static std::optional<double> call_start(nb::handle master) {
        const ThreadMarks *marks = thread_marks();
        if (!marks) return std::nullopt;
        for (const auto &[who, start] : marks->calls)
            if (who == master.ptr()) return start;
        return std::nullopt;
    }

private:
    Gate(nb::handle master, bool) : state_(gate_state(master)), master_(master.ptr()) {
        if (state_ != GateState::open) return;
        auto &calls = thread_marks_made().calls;
        for (const auto &call : calls)
            if (call.first == master_) return;
        calls.emplace_back(master_, monotonic_clock());
        calls_ = &calls;
    }

    GateState state_;
    const void *master_;
    // This thread's gated calls, where this gate noted its call's start (the
    // outermost gate of the master in this thread).
    std::vector<std::pair<const void *, double>> *calls_ = nullptr;
};

// The seconds an exchange of `master` may wait for its link lock, whose own
// time-out is `seconds`: inside a close, disconnect or stop of the master
// what is left of its bound; inside a gated call what is left of `seconds`
// counted from the call's start; else `seconds`.
inline double link_wait(nb::handle master, double seconds) {
    if (std::optional<double> left = MasterLockBound::left_under_way(master)) return *left;
    if (std::optional<double> start = Gate::call_start(master))
        return std::max(0.0, *start + seconds - monotonic_clock());
    return seconds;
}

namespace detail {

// body() holding the link lock `lock`, which this thread has taken: marked
// as this thread's link (HoldingLink) while body() runs, released after it.
template <typename F>
nb::object holding(nb::handle lock, F &&body) {
    return releasing(lock, [&] {
        const HoldingLink held(lock);
        return body();
    });
}

// hold_link with the seconds of the wait asked of wait() only when the lock
// is not free: a free lock is taken at once by one attempt that does not
// wait, which needs neither a bound nor a look at who holds it (nobody
// does, this thread neither: it would not be free; a reentrant lock this
// thread holds is taken once more, as its holder would go on).
template <typename Wait, typename Refusal, typename F>
nb::object hold_link_within(nb::handle lock, Wait &&wait, Refusal &&refusal, F &&body) {
    if (lock.is_none()) return body();
    if (vb::truthy(vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_False))))
        return holding(lock, body);
    if (link_held_here(lock)) return body();
    nb::object got = vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                     nb::float_(wait()));
    if (!vb::truthy(got)) vb::raise("DriverException", refusal());
    return holding(lock, body);
}

} // namespace detail

// body() holding the link lock `lock` for the whole exchange: taken within
// `seconds` (at the end of a bound one attempt that does not wait),
// DriverException with the text refusal() when it does not come; a thread
// that holds the link already (HoldingLink) goes on as its holder. No lock
// (None): body() as it is.
template <typename Refusal, typename F>
nb::object hold_link(nb::handle lock, double seconds, Refusal &&refusal, F &&body) {
    return detail::hold_link_within(lock, [seconds] { return seconds; },
                                    std::forward<Refusal>(refusal), std::forward<F>(body));
}

// One exchange of `master` on its link: the gate passed (a master that is
// not open is refused before anything goes out), then body() holding
// `lock`, the master's link lock, within link_wait(master, seconds).
template <typename Refusal, typename F>
nb::object on_link(nb::handle master, nb::handle lock, double seconds, Refusal &&refusal,
                   F &&body) {
    const Gate gate(master);
    return detail::hold_link_within(lock, [&] { return link_wait(master, seconds); },
                                    std::forward<Refusal>(refusal), std::forward<F>(body));
}

// on_link on the master's own link lock, its `_commThreadLock`.
template <typename Refusal, typename F>
nb::object on_master_link(nb::handle master, double seconds, Refusal &&refusal, F &&body) {
    return on_link(master, vb::getattr(master, VB_STR("_commThreadLock")), seconds,
                   std::forward<Refusal>(refusal), std::forward<F>(body));
}

// body() holding the master's own lock (its _threadLock), which an exchange
// takes before the link: taken within `seconds` (a float object),
// DriverException with the text refusal() when it does not come. A thread
// that holds the master's link already (a data-storage transfer, a stream
// tick) goes on without it: waiting for it there would take the two locks
// in the opposite order, against a holder of the master's lock (an event
// poll) that waits for the link. Whose the link is is asked only while it
// is taken.
template <typename Refusal, typename F>
nb::object with_master_lock(nb::handle master, nb::handle seconds, Refusal &&refusal,
                            F &&body) {
    nb::object link = vb::getattr(master, VB_STR("_commThreadLock"));
    if (!link.is_none() && vb::truthy(vb::call_method(link, VB_STR("locked"))) &&
        link_held_here(link))
        return body();
    return with_lock_within(vb::getattr(master, VB_STR("_threadLock")), seconds,
                            std::forward<Refusal>(refusal), std::forward<F>(body));
}

} // namespace common
