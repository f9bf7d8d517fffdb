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
//    exchange made inside another one) goes on as its holder, known by the
//    mark its hold made (`Take`), but for an exchange of a master
//    made while an exchange of the thread awaits its answer on that link
//    (`AwaitingAnswer`: a signal handler run during the wait), which is
//    refused;
// 4. the gate asked again once the link is held, inside the hold
//    (kGatedTake): an exchange that waited for the link while the master was
//    disconnected or its base driver closed is refused as in 2, the link
//    given back, and nothing goes out.
//
// Every take of a link lock, a master's or a base driver's own (`hold_link`:
// a discovery, a request a base driver sends for a master, its socket's
// settings and close), and of a master's own lock is made by the one take,
// `take_lock` (link_turns.hpp), whose guard gives it back however its holder
// ends: one way in every family.
// Each hold names the master whose exchange it is (the one its caller
// names; none for a base driver's own exchange), and only that master's
// gate is asked for it, never that of another master whose call happens to
// run in the thread.
//
// Nothing is sent and nothing is started (no thread, no timer) before the
// gate has said yes. Every wait for the link counts from the call's start:
// the outermost gate of a master in a thread notes when its call began, and
// the waits of its exchanges together keep the link's time-out from then
// (inside a close, disconnect or stop: what is left of that bound).
//
// A free link lock is taken at once, without a bound or a look at who holds
// it. The marks live where the four modules see each other's: the thread's
// state dictionary (thread_tables.hpp) and, for the holds, the line
// (link_turns.hpp): a stream tick of the framework holds the link a
// family's exchange then runs in.
#pragma once

#include "accessors.hpp"
#include "clock.hpp"
#include "disconnect_bound.hpp"
#include "link_turns.hpp"
#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace common {

namespace nb = nanobind;

// This thread runs the connect of `master` (or its constructor's first
// contact) for the life of the object: the master's operations that the
// connect makes pass the gate before the master counts as connected.
class ConnectingHere : detail::Mark {
public:
    explicit ConnectingHere(nb::handle master) : Mark(&ThreadMarks::connects, master) {}
};

// An exchange of this thread awaits the answer to a request it sends on the
// link it holds innermost (the hold it runs in), for the life of the object:
// made right before the request goes out, ended once the answer is taken or
// the exchange has ended without it. Meanwhile no other exchange of a master
// is let in on that link by this thread (hold_link refuses it): code
// that runs inside the waiting exchange (a signal handler run while it
// waits, a call-back of its logger or event step) would otherwise read the
// answer meant for it, and it the other's. Where this thread holds no link,
// nothing is marked.
class AwaitingAnswer {
public:
    AwaitingAnswer() : marks_(thread_marks_made()) {
        const detail::Hold *hold = detail::innermost_hold([](const detail::Hold &) { return true; });
        if (!hold) return;
        marks_.awaiting.push_back({hold->lock, hold->master});
        marked_ = true;
    }
    ~AwaitingAnswer() {
        if (marked_) marks_.awaiting.pop_back();
    }
    AwaitingAnswer(const AwaitingAnswer &) = delete;
    AwaitingAnswer &operator=(const AwaitingAnswer &) = delete;

private:
    ThreadMarks &marks_;
    bool marked_ = false;
};

// Whether an exchange of this thread awaits its answer (AwaitingAnswer) on
// the link `lock`, or, where given, of `master`. Raises nothing.
inline bool answer_awaited_here(nb::handle lock, nb::handle master = nb::handle()) noexcept {
    const ThreadMarks *marks = thread_marks();
    if (!marks) return false;
    return std::any_of(marks->awaiting.begin(), marks->awaiting.end(),
                       [&](const ThreadMarks::Awaited &a) {
                           return a.lock == lock.ptr() || (master && a.master == master.ptr());
                       });
}

// The master of the exchange this thread runs: the one the caller of the
// innermost hold of a link named (an exchange made inside another, on a
// link this thread holds already, names its own: its hold marks the link
// again); invalid for a base driver's own exchange (a discovery, its
// socket's settings and close) and where this thread holds no link. The master lives while its hold does:
// the exchange's caller holds it.
inline nb::handle exchange_master() noexcept {
    const detail::Hold *hold = detail::innermost_hold([](const detail::Hold &) { return true; });
    if (!hold) return nb::handle();
    return nb::handle(static_cast<PyObject *>(const_cast<void *>(hold->master)));
}

// What the gate finds of a master.
enum class GateState { open, not_connected, closed };

#ifdef VB_INLINE_VALUES
namespace detail {

// What the gate last found open of a master by what its dictionary and its
// base driver's hold (`_connected` True, `baseDrv`, that driver's
// `_closeBegun` False), with the stamps of the two (the dictionaries'
// versions, CPython 3.11: vb::inline_values::DictStamp). A gate asked again
// of that master while both stamps hold (nothing of either dictionary
// changed since, nor their classes: a disconnect, a close begun, a flag set
// by anyone, a property added) finds the same answer without looking it
// up: the gate is asked at the start of an operation, once its link is held
// and before each sending, and within one exchange the answer mostly cannot
// have changed. The answer found so is no thread's own (the thread's marks
// count only for a master whose flag is not set), so the notes are the
// module's, a few places chosen by the master's address, read and written
// under the GIL (3.11 has one). Kept by address only: an object gone leaves
// a stamp no other object's dictionary has. The driver and the address
// are looked at only once the master's stamp holds: its dictionary,
// unchanged, still holds a reference to each.
struct OpenSeen {
    const void *master = nullptr;
    const PyObject *base = nullptr;
    // The master's `address` as its dictionary held it, where its class
    // leaves the name to it (Gate::call_for's question); else null.
    PyObject *address = nullptr;
    vb::inline_values::DictStamp ofMaster, ofBase;
};
inline OpenSeen opens_seen[4];

inline OpenSeen &open_seen_of(const void *master) noexcept {
    return opens_seen[(reinterpret_cast<std::uintptr_t>(master) >> 4) & 3];
}

// The note of `master` where both its stamps still hold; else null.
inline const OpenSeen *seen_open(nb::handle master) noexcept {
    const OpenSeen &seen = open_seen_of(master.ptr());
    if (seen.master != master.ptr() || !vb::inline_values::same_stamp(master.ptr(), seen.ofMaster))
        return nullptr;
    // The master's dictionary unchanged holds the same base driver, alive.
    if (seen.base &&
        !vb::inline_values::same_stamp(const_cast<PyObject *>(seen.base), seen.ofBase))
        return nullptr;
    return &seen;
}

// Notes `master` as found open, where its dictionary and its base driver's
// say so by themselves (read there now, under the stamps: a look-up of an
// exact str key runs no code); else nothing is noted.
inline void note_open(nb::handle master) {
    namespace iv = vb::inline_values;
    OpenSeen seen;
    OpenSeen &kept = open_seen_of(master.ptr());
    kept.master = nullptr;
    if (!iv::dict_stamp(master.ptr(), {VB_STR("_connected"), VB_STR("baseDrv")}, seen.ofMaster))
        return;
    // The dictionary and the driver are held while they are read: a look-up
    // may compare keys, and a look-up of the driver's class may run code,
    // which could drop the last reference to either. What that code changed
    // changes a stamp taken before it, and the note is never found.
    const nb::object dict = nb::borrow(iv::dict_of(master.ptr()));
    if (PyDict_GetItem(dict.ptr(), VB_STR("_connected")) != Py_True) return;
    const nb::object base = nb::borrow(PyDict_GetItem(dict.ptr(), VB_STR("baseDrv")));
    if (base.is_valid() && !base.is_none()) {
        if (!iv::dict_stamp(base.ptr(), {VB_STR("_closeBegun")}, seen.ofBase) ||
            PyDict_GetItem(iv::dict_of(base.ptr()), VB_STR("_closeBegun")) != Py_False)
            return;
        seen.base = base.ptr();
    }
    const Py_ssize_t at = iv::slot_index(master.ptr(), VB_STR("address"));
    if (at >= 0 || at == iv::kPlain)
        seen.address = PyDict_GetItem(dict.ptr(), VB_STR("address"));
    seen.master = master.ptr();
    kept = seen;
}

} // namespace detail
#endif

// A master counts as connected when its connection was made and not ended
// (its _connected flag: a link lost under it, a TCP master's connection
// that a reset closed, is made again by its next exchange while it reports
// not connected) or when connected() says so (a transport's own notion).
inline GateState gate_state(nb::handle master) {
#ifdef VB_INLINE_VALUES
    if (detail::seen_open(master)) return GateState::open;
#endif
    nb::object flag = vb::getattr_opt(master, VB_STR("_connected"));
    if ((flag.is_valid() && vb::truthy(flag)) ||
        vb::truthy(vb::call_method(master, VB_STR("connected")))) {
        nb::object base = vb::getattr_opt(master, VB_STR("baseDrv"));
        // Closed once its close has begun; a base driver still being built
        // (its constructor connecting a master before it marks itself
        // active) is not.
        if (base.is_valid() && !base.is_none() && closing_begun(base))
            return GateState::closed;
#ifdef VB_INLINE_VALUES
        detail::note_open(master);
#endif
        return GateState::open;
    }
    // The master's own life steps in this thread: its connect, or a close,
    // disconnect or stop of it.
    if (detail::marked(&ThreadMarks::connects, master) ||
        MasterLockBound::left_under_way(master))
        return GateState::open;
    return GateState::not_connected;
}

// The refusal of an operation of `master` for what the gate found of it.
[[noreturn]] inline void refuse(GateState state, nb::handle master) {
    if (state == GateState::closed) refuse_closed_master(master);
    vb::raise("MasterNotConnectedException");
}

// The gate of one operation of `master` (see the head of the file): passed,
// or the operation refused. Made first in the operation's body, after its
// arguments were converted; it notes the call's start for the bound of the
// link waits of its exchanges while it lives.
class Gate {
public:
    // The operation is refused unless the master is open.
    explicit Gate(nb::handle master) : Gate(master, false) {
        if (state_ != GateState::open) refuse(state_, master);
    }

    // For an operation that answers a master that is not open with a value
    // of its contract: the gate is passed when it converts to true, and the
    // operation answers that value otherwise.
    struct Answering {};
    Gate(nb::handle master, Answering) : Gate(master, false) {}

    explicit operator bool() const { return state_ == GateState::open; }
    GateState state() const { return state_; }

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

    // The master among this thread's gated calls that `base` serves at
    // `address`: the master whose operation made the request a base
    // driver sends for the master at that address (a TMG-IP frame, an HTTP
    // request); invalid when no call of such a master runs here (the
    // request is the base driver's own: a discovery, the master
    // information of an address). The master lives while its call runs:
    // the call holds it.
    static nb::handle call_for(nb::handle base, nb::handle address) {
        const ThreadMarks *marks = thread_marks();
        if (!marks || marks->calls.empty()) return nb::handle();
        // Copied: reading a master's attributes may run code of the user's
        // (a property), which may make or end gated calls of this thread.
        // Mostly one or two: those go on the stack.
        const std::size_t n = marks->calls.size();
        const void *few[4];
        std::vector<const void *> many;
        const void **masters = few;
        if (n > std::size(few)) {
            many.resize(n);
            masters = many.data();
        }
        for (std::size_t i = 0; i < n; ++i) masters[i] = marks->calls[i].first;
        auto at_address = [&](const nb::object &at) {
            return at.is_valid() && (at.is(address) || vb::equal(at, address));
        };
        for (std::size_t i = n; i-- > 0;) {
            nb::handle master(static_cast<PyObject *>(const_cast<void *>(masters[i])));
#ifdef VB_INLINE_VALUES
            // A master whose gate found it open with nothing of it changed
            // since: its base driver and address as its dictionary held them.
            const detail::OpenSeen *seen = detail::seen_open(master);
            if (seen && seen->address) {
                if (seen->base == base.ptr() && at_address(nb::borrow(seen->address)))
                    return master;
                continue;
            }
#endif
            nb::object drv = vb::getattr_opt(master, VB_STR("baseDrv"));
            if (!drv.is_valid() || !drv.is(base)) continue;
            if (at_address(vb::getattr_opt(master, VB_STR("address")))) return master;
        }
        return nb::handle();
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

// The longest wait for a link lock of an exchange whose link sets no
// bound of its own: longer than any exchange holds a link (each of its
// tries and waits at the link's time-out), so that it ends only a hang.
inline constexpr double kLinkWaitLimit = 60.0;

// The gate of `master` asked again before an exchange of it sends (a
// repeat too: an HTTP request its transport repeats, a frame sent again
// after a time-out): a repeat is an exchange like any other, and a master
// that was disconnected, or whose base driver was closed, since its call
// began is refused as the gate refuses. No master (invalid: a base driver's
// own exchange): nothing is asked.
inline void ask_gate_again(nb::handle master) {
    if (!master.is_valid()) return;
    const GateState state = gate_state(master);
    if (state != GateState::open) refuse(state, master);
}

// The gate of the exchange this thread runs (exchange_master) asked again
// before it sends.
inline void ask_exchange_gate() { ask_gate_again(exchange_master()); }

namespace detail {

// The refusal of an exchange of `master` on a link where an exchange of
// this thread awaits its answer (AwaitingAnswer), and of a disconnect or
// close made there: DriverException "<driver> <address>: refused inside an
// exchange on its link that awaits its answer".
[[noreturn]] inline void refuse_inside_exchange(nb::handle master) {
    vb::raise("DriverException",
              vb::percent(nb::str("%s %s: refused inside an exchange on its link that awaits "
                                  "its answer"),
                          vb::items(vb::call_method(master, VB_STR("driverName")),
                                    vb::getattr(master, VB_STR("address")))));
}

} // namespace detail

// The refusal of a take of `lock`, the own lock of `master`, that this
// thread holds already (Took::held_here: a signal handler, which runs in
// the holding thread, or code run inside the hold), answered at once
// instead of a wait for itself: inside an exchange of the master that
// awaits its answer (in that hold, or on its link inside it), as such an
// exchange's refusal (refuse_inside_exchange); else DriverException
// "<driver> <address>: refused inside its own thread's hold of the
// master's lock".
[[noreturn]] inline void refuse_held_twice(nb::handle master, nb::handle lock) {
    if (answer_awaited_here(lock, master))
        detail::refuse_inside_exchange(master);
    vb::raise("DriverException",
              vb::percent(nb::str("%s %s: refused inside its own thread's hold of the master's "
                                  "lock"),
                          vb::items(vb::call_method(master, VB_STR("driverName")),
                                    vb::getattr(master, VB_STR("address")))));
}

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

// The terms of a take of a link for an exchange of a master: its gate asked
// again once the link is taken (a master that was disconnected, or whose
// base driver was closed, while the exchange waited sends nothing; the link
// goes back and the exchange is refused as the gate refuses).
inline const TakeTerms kGatedTake{.look = &ask_gate_again};

// body() holding the link lock `lock` for the whole exchange: an exchange
// of `master`, the master its caller names (a request a base driver sends
// for it), or a base driver's own exchange on its link (`master` invalid: a
// discovery, its socket's settings and close), taken through the one take,
// DriverException with the text refusal() when it does not come (or its
// wait gives up for a holder of the link that waits for the master's lock
// this thread holds, yield_link_to). For a master the wait keeps what is
// left of `seconds` from the start of its gated call in this thread
// (link_wait), and its gate is asked again once the lock is taken; a base
// driver's own exchange asks no master's gate and waits `seconds`. A thread
// that holds the lock already goes on as its holder, the link marked with
// this exchange's master (what runs inside it, the gate asked before each
// sending, asks that master's gate, not the holder's: a stream's call-back
// that disconnected its own master reads another master of the same link),
// but for an exchange of a master made inside one of this thread that
// awaits its answer on the link: refused before it reads or sends
// anything. No lock (None): body() as it is.
template <typename Refusal, typename F>
nb::object hold_link(nb::handle lock, nb::handle master, double seconds, Refusal &&refusal,
                     F &&body) {
    if (lock.is_none()) return body();
    Take link = take_lock(
        lock, master, false,
        [&] { return master.is_valid() ? link_wait(master, seconds) : seconds; }, kGatedTake);
    if (!link) vb::raise("DriverException", refusal());
    if (link.took() == Took::held_here && master.is_valid() && answer_awaited_here(lock))
        detail::refuse_inside_exchange(master);
    return link.run(std::forward<F>(body));
}

// One exchange of `master` on its link: the gate passed (a master that is
// not open is refused before anything goes out), then body() holding
// `lock`, the master's link lock (hold_link). A free link lock of the
// host's own that nobody waits for is taken first (take_free) and the gate
// asked once, holding it: what it finds then holds for the whole exchange,
// as the gate asked again would find it (a master refused gives the link
// back, and nothing went out).
template <typename Refusal, typename F>
nb::object on_link(nb::handle master, nb::handle lock, double seconds, Refusal &&refusal,
                   F &&body) {
    if (!lock.is_none())
        if (Take link = take_free(lock, master)) {
            const Gate gate(master);
            return link.run(std::forward<F>(body));
        }
    const Gate gate(master);
    return hold_link(lock, master, seconds, std::forward<Refusal>(refusal),
                     std::forward<F>(body));
}

// The text of a base driver's link lock that did not come in time:
// "<driver>: time-out waiting for the link lock".
inline nb::object base_link_refusal(nb::handle base) {
    return vb::percent(nb::str("%s: time-out waiting for the link lock"),
                       vb::items(vb::call_method(base, VB_STR("driverName"))));
}

// hold_link on the link of the base driver `base`, its _threadLock (the one
// link its masters share), within `seconds`, as the base driver's own
// exchange: what the base driver keeps under its link (its socket and its
// settings, the event buffers its masters' exchanges fill) is changed
// there, as an exchange holds it, and no master's gate is asked.
template <typename F>
nb::object hold_base_link(nb::handle base, F &&body, double seconds = kLinkWaitLimit) {
    return hold_link(vb::getattr(base, VB_STR("_threadLock")), nb::handle(), seconds,
                     [&] { return base_link_refusal(base); }, std::forward<F>(body));
}

// on_link on the master's own link lock, its `_commThreadLock`.
template <typename Refusal, typename F>
nb::object on_master_link(nb::handle master, double seconds, Refusal &&refusal, F &&body) {
    return on_link(master, vb::getattr(master, VB_STR("_commThreadLock")), seconds,
                   std::forward<Refusal>(refusal), std::forward<F>(body));
}

// The exchanges of `master` in flight on `lock`, one of its links, end
// before this returns: the lock taken through the one take and given back
// at once, within what is left of the bound of the master's disconnect or
// close under way in this thread (MasterLockBound). Made once the master
// counts as not connected: from then on an exchange that takes the link is
// refused by the gate asked again, so that once the disconnect has returned
// nothing of the master goes out. A link this thread holds (a disconnect
// made from a stream's call-back) is not waited for, and one that does not
// come within the bound is left to the exchange that holds it. No lock
// (None, or an invalid handle): nothing to wait for.
inline void drain_link(nb::handle master, nb::handle lock) {
    if (!lock.is_valid() || lock.is_none()) return;
    // The bound is asked only where the link is not free.
    take_lock(lock, master, false, [&] { return MasterLockBound(master).left(); }).give_back();
}

// `lock`, the master's own lock, taken within `seconds` by a close,
// disconnect or stop of the master (the guard, Take: taken, held here
// already, which the caller refuses, timed out, or stopped: `stopped`,
// where given, asked between the slices of the wait: a stop made on the
// stream's thread once another stop has cancelled the stream). Where this
// thread holds the master's link (a stream tick or a data-storage transfer,
// or an exchange of it, runs here), or heeds a stop, it is taken in turn as
// an exchange takes it (an exchange that lets go of it and asks again comes
// after this wait), the waiters for the link that hold it told to give up
// (TakeTerms::own_of). Else it is asked directly, within `seconds`, out of
// the line: a stream tick that holds the link and asks for the lock just as
// the stop takes it gives its exchange up only once the stop has cancelled
// the stream, which the stop does holding the lock; in the line the stop
// would stand behind that ask.
inline Take take_master_lock(nb::handle master, nb::handle lock, double seconds,
                             bool (*stopped)(nb::handle) = nullptr) {
    nb::object link = vb::getattr_opt(master, VB_STR("_commThreadLock"));
    const bool inTurn = stopped || (link.is_valid() && !link.is_none() && held_here(link));
    return take_lock(lock, master, true, [&] { return seconds; },
                     {.own_of = master, .stopped = stopped, .stopped_of = master,
                      .in_turn = inTurn});
}

// `lock`, the master's own lock, taken through the one take within
// `seconds` (wait(), asked only where it waits) with `terms`: the guard of
// the take, held, or Took::stopped where the terms' own stop came; a lock
// this thread holds already is refused at once (refuse_held_twice), one
// that does not come with DriverException the text refusal().
template <typename Wait, typename Refusal>
Take take_own_lock(nb::handle master, nb::handle lock, Wait &&wait, Refusal &&refusal,
                   const TakeTerms &terms = {}) {
    Take own = take_lock(lock, master, true, std::forward<Wait>(wait), terms);
    if (own.took() == Took::held_here) refuse_held_twice(master, lock);
    // The terms' own stop (not a timer's cancel this thread heeds).
    if (own.took() == Took::stopped && terms.stopped) return own;
    if (!own) vb::raise("DriverException", refusal());
    return own;
}

// body() holding the master's own lock (its _threadLock), which an exchange
// of the serial masters and IQ2-IP takes before the link: taken through the
// one take (take_own_lock: in turn, after those who came before to wait for
// it), within `seconds` (a float object) as the link's waits keep it
// (link_wait: what is left from the start of the master's call, or of the
// bound of its close, disconnect or stop), DriverException with the text
// refusal() when it does not come. While it is held, this thread's waits
// for a link name the master (its hold, marked own), so that a holder of
// the master's link that waits for this lock (a disconnect of the master
// made from a stream's call-back on that link) has them give up
// (yield_link_to) instead of each waiting for the other. A thread that
// holds the master's link already (a data-storage transfer, a stream tick)
// goes on without it: waiting for it there would take the two locks in the
// opposite order, against a holder of the master's lock (an event poll)
// that waits for the link. Whose the link is is asked only while it is
// taken.
template <typename Refusal, typename F>
nb::object with_master_lock(nb::handle master, nb::handle seconds, Refusal &&refusal,
                            F &&body) {
    nb::object link = vb::getattr(master, VB_STR("_commThreadLock"));
    if (!link.is_none() && vb::truthy(vb::call_method(link, VB_STR("locked"))) &&
        held_here(link))
        return body();
    nb::object lock = vb::getattr(master, VB_STR("_threadLock"));
    return take_own_lock(master, lock, [&] { return link_wait(master, float_value(seconds)); },
                         std::forward<Refusal>(refusal))
        .run(std::forward<F>(body));
}

// body() holding the master's own lock (its _threadLock) for what it guards
// besides the exchanges (its event settings, buffers and waits, its event
// timer, its statistics, a stream's start), for a few changes: taken through
// the one take (take_own_lock; a holder of the master's link that waits
// here has the waiters for the link that hold the lock give up,
// TakeTerms::own_of), within what is left of the link's bound (link_wait),
// since the USB, IQ2-IP and Turck-IP masters hold it for whole exchanges;
// DriverException "<driver> <address>: time-out waiting for the lock" when
// it does not come. A body that returns a value gives it back.
template <typename F>
auto with_own_lock(nb::handle master, F &&body) {
    nb::object lock = vb::getattr(master, VB_STR("_threadLock"));
    return take_own_lock(master, lock, [&] { return link_wait(master, kLinkWaitLimit); },
                         [&] { return lock_timeout_text(master); }, {.own_of = master})
        .run(std::forward<F>(body));
}

// Refuses a disconnect of `master` (or of one of its ports) made inside a
// step of this thread that the disconnect would cut or wait for: an
// exchange of this thread awaits its answer on a link of the master (its
// own, one it shares with the masters of its base driver, or its own lock
// that a TCP master's exchange holds), or this thread holds the master's
// own lock (a signal handler, which Python runs in the thread it
// interrupts, or code run inside such a step). Refused at once, by name,
// before anything of the disconnect is done: its command would take the
// answer the waiting exchange is owed, a close of the link would end that
// exchange with a raw error of the socket, and a wait for the master's lock
// would wait for this very thread (refuse_inside_exchange,
// refuse_held_twice). Raises nothing where this thread holds nothing.
inline void refuse_inside_own_hold(nb::handle master) {
    const std::vector<detail::Hold> held = detail::holds_here();
    if (held.empty()) [[likely]]
        return;
    nb::object link = vb::getattr_opt(master, VB_STR("_commThreadLock"));
    const void *shared = link.is_valid() && !link.is_none() ? link.ptr() : nullptr;
    if (const ThreadMarks *marks = thread_marks())
        for (const ThreadMarks::Awaited &a : marks->awaiting)
            if (a.master == master.ptr() || (shared && a.lock == shared))
                detail::refuse_inside_exchange(master);
    for (const detail::Hold &h : held)
        if (h.own && h.master == master.ptr())
            refuse_held_twice(master, nb::handle(static_cast<PyObject *>(
                                          const_cast<void *>(h.lock))));
}

// Refuses a close of the base driver `base` made inside a step of this
// thread on one of its masters that the close would cut or wait for (see
// refuse_inside_own_hold): an exchange of such a master awaits its answer
// here, or this thread holds such a master's own lock, or an exchange of
// the base driver's own awaits its answer on its link. Refused at once, in
// the name of that master, before anything of the close is done.
inline void refuse_close_inside_own_hold(nb::handle base) {
    const std::vector<detail::Hold> held = detail::holds_here();
    if (held.empty()) [[likely]]
        return;
    const ThreadMarks *marks = thread_marks();
    auto of_base = [&](const void *master) {
        if (!master) return false;
        nb::object drv = vb::getattr_opt(
            nb::handle(static_cast<PyObject *>(const_cast<void *>(master))), VB_STR("baseDrv"));
        return drv.is_valid() && drv.is(base);
    };
    // Copied: the look-ups of the masters' attributes may run code of the
    // user's (a property), which may end holds of this thread.
    const std::vector<ThreadMarks::Awaited> awaiting =
        marks ? marks->awaiting : std::vector<ThreadMarks::Awaited>();
    nb::object link = vb::getattr_opt(base, VB_STR("_threadLock"));
    for (const ThreadMarks::Awaited &a : awaiting) {
        if (of_base(a.master))
            detail::refuse_inside_exchange(
                nb::handle(static_cast<PyObject *>(const_cast<void *>(a.master))));
        if (!a.master && link.is_valid() && a.lock == link.ptr())
            vb::raise("DriverException",
                      vb::percent(nb::str("%s: refused inside an exchange on its link that "
                                          "awaits its answer"),
                                  vb::items(vb::call_method(base, VB_STR("driverName")))));
    }
    for (const detail::Hold &h : held)
        if (h.own && of_base(h.master))
            refuse_held_twice(
                nb::handle(static_cast<PyObject *>(const_cast<void *>(h.master))),
                nb::handle(static_cast<PyObject *>(const_cast<void *>(h.lock))));
}

} // namespace common
