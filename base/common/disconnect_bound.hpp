// The bound of the waits for a master's lock on a close, disconnect or stop
// path: every such wait of one operation together keeps the master's
// _disconnectLockTimeout (seconds), counted from the operation's start, so
// that a lock that does not come ends the operation with DriverException
// "<driver> <address>: time-out waiting for the lock" after that bound,
// not after a multiple of it.
#pragma once

#include "clock.hpp"
#include "lock_within.hpp"
#include "thread_tables.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace common {

namespace nb = nanobind;

// Whether a caught error cuts a close, disconnect or stop short instead of
// failing one of its steps: a KeyboardInterrupt (Ctrl-C) or SystemExit, any
// error that is no Exception. Such an error is never logged and taken for a
// failed step; it goes on to the caller, the timers of what it cut short
// stopped without a lock (stop_timers_if_cut_short).
inline bool cuts_short(const vb::Caught &e) { return e && !e.matches(PyExc_Exception); }

// Runs step(), one of several steps of an end that each run whatever the
// ones before raised: an ordinary failure of it is dropped, the first
// interruption (cuts_short) is kept in `interrupted`, for the caller to
// raise once every step has run.
template <typename F>
void dropping_failures(vb::Caught &interrupted, F &&step) {
    vb::Caught e = vb::attempt(std::forward<F>(step));
    if (cuts_short(e) && !interrupted) interrupted = std::move(e);
}

// The bound of a base driver's close: all its waits together (for its close
// lock, for its masters' locks in their disconnects and for the link lock,
// for its transport's link lock) keep the class's
// IoddMasterDriver._disconnectLockTimeout, counted from the close's start,
// and the bound of each master it disconnects, counted from the close's
// start as well: a master whose bound is shorter shortens what is left of
// the whole close. Made while a close of the same driver is under way in
// this thread (a family's close calls the closes of its bases), it keeps
// that one. The closes under way are this thread's marks (ThreadMarks), by
// the driver's identity, with start and deadline, so that the modules of
// the package see each other's.
class CloseBound {
public:
    CloseBound(nb::handle driver, nb::handle seconds)
        : closes_(thread_marks_made().closes), driver_(driver.ptr()) {
        if (find(closes_, driver_)) return;
        const double start = monotonic_clock();
        const double until = start + float_value(seconds);
        closes_.push_back({driver_, start, until});
        owner_ = true;
    }
    // Handed over by the step that made it (close_masters_first) to the
    // close that keeps it to its end.
    CloseBound(CloseBound &&o) noexcept
        : closes_(o.closes_), driver_(o.driver_), owner_(std::exchange(o.owner_, false)) {}
    CloseBound(const CloseBound &) = delete;
    CloseBound &operator=(const CloseBound &) = delete;
    CloseBound &operator=(CloseBound &&) = delete;
    // The entry is taken back by the bound that made it (the last one of
    // the driver: closes of one driver nest).
    ~CloseBound() {
        if (owner_)
            erase_last_if(closes_, [&](const ThreadMarks::Close &c) { return c.driver == driver_; });
    }

    // Seconds left, 0 once the bound has passed.
    double left() const {
        const ThreadMarks::Close *entry = find(closes_, driver_);
        const double rest = (entry ? entry->until : 0.0) - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

    // The deadline of the waits of `master` (bound: its
    // _disconnectLockTimeout, seconds) when a close of its base driver is
    // under way in this thread: the earlier of the master's bound counted
    // from the close's start and the close's deadline, which it becomes.
    // None otherwise.
    static std::optional<double> master_deadline(nb::handle master, double bound) {
        ThreadMarks *marks = thread_marks();
        if (!marks || marks->closes.empty()) return std::nullopt;
        nb::object driver = vb::getattr_opt(master, VB_STR("baseDrv"));
        if (!driver.is_valid() || driver.is_none()) return std::nullopt;
        // Looked up again after the read, which may have run code of the
        // user's (a property): the marks stay, the entries may have moved.
        ThreadMarks::Close *entry = find(marks->closes, driver.ptr());
        if (!entry) return std::nullopt;
        entry->until = std::min(entry->start + bound, entry->until);
        return entry->until;
    }

private:
    using Closes = std::vector<ThreadMarks::Close>;

    static ThreadMarks::Close *find(Closes &closes, const void *driver) noexcept {
        for (auto &entry : closes)
            if (entry.driver == driver) return &entry;
        return nullptr;
    }

    // This thread's closes under way: the marks outlive every bound made on
    // the thread's stack.
    Closes &closes_;
    const void *driver_;
    bool owner_ = false;
};

// The refusal of a master's lock not obtained in time.
inline nb::object lock_timeout_text(nb::handle master) {
    return vb::percent(nb::str("%s %s: time-out waiting for the lock"),
                       vb::items(vb::call_method(master, VB_STR("driverName")),
                                 vb::getattr(master, VB_STR("address"))));
}

// One operation's bound. Made for a master while another bound of the same
// master is under way in this thread (a stream stopped by a disconnect, the
// common steps of a family's disconnect), it keeps that one's deadline: the
// inner waits count against the outer bound. The deadlines under way are
// kept in the thread's state dictionary, by the master's identity, so that
// the modules of the package see each other's.
class MasterLockBound {
public:
    explicit MasterLockBound(nb::handle master) : MasterLockBound(master, std::nullopt) {}
    // Made after the operation's start, where its first wait or exchange
    // comes after steps that need no bound: `start` is the monotonic clock's
    // reading at the operation's start, from which the deadline counts.
    MasterLockBound(nb::handle master, std::optional<double> start)
        : master_(master), bounds_(thread_marks_made().master_bounds) {
        if (const double *outer = find(bounds_, master_.ptr())) {
            until_ = *outer;
            return;
        }
        const double bound = float_value(vb::getattr(master, VB_STR("_disconnectLockTimeout")));
        // Inside a close of its base driver the master's bound is the close's.
        const std::optional<double> closing = CloseBound::master_deadline(master, bound);
        until_ = closing ? *closing : start.value_or(monotonic_clock()) + bound;
        // The reads above may have run code of the user's (a property) that
        // made a bound of this master in this thread: the first one stays.
        if (find(bounds_, master_.ptr())) return;
        bounds_.emplace_back(master_.ptr(), until_);
        owner_ = true;
    }
    // The deadline is taken back by the bound that set it.
    ~MasterLockBound() {
        if (owner_)
            erase_last_if(bounds_, [&](const auto &b) { return b.first == master_.ptr(); });
    }
    MasterLockBound(const MasterLockBound &) = delete;
    MasterLockBound &operator=(const MasterLockBound &) = delete;

    // Seconds left, 0 once the bound has passed.
    double left() const {
        const double rest = until_ - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

    [[noreturn]] void refuse() const { vb::raise("DriverException", lock_timeout_text(master_)); }

    // The seconds left of the bound under way in this thread for `master`
    // (one of its close, disconnect or stop operations runs here), 0 once
    // it has passed; none when no such operation runs here. What such an
    // operation makes besides its lock waits (a link's exchanges with the
    // master) keeps within it too.
    static std::optional<double> left_under_way(nb::handle master) {
        const ThreadMarks *marks = thread_marks();
        if (!marks) return std::nullopt;
        const double *until = find(marks->master_bounds, master.ptr());
        if (!until) return std::nullopt;
        const double rest = *until - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

private:
    using Bounds = std::vector<std::pair<const void *, double>>;

    static const double *find(const Bounds &bounds, const void *master) noexcept {
        for (const auto &[who, until] : bounds)
            if (who == master) return &until;
        return nullptr;
    }

    nb::handle master_;
    // This thread's bounds under way: the marks outlive every bound made on
    // the thread's stack.
    Bounds &bounds_;
    double until_ = 0;
    bool owner_ = false;
};

// The timers a close, disconnect or stop stops without the master's lock
// where it could not get it: all (event timer and stream timer) for a whole
// master, the stream's for a stop or a port's disconnect that met a stream.
enum class Timers { none, stream, all };

// The threads a connected master runs that would keep the interpreter
// waiting at its end, stopped without the master's lock where a close,
// disconnect or stop could not get it (in time, or at all: a Ctrl-C in the
// wait): its event timer and its stream timer are cancelled (a step under
// way finishes, or gives up within the bound once the lock does not come;
// no further step starts). Both stay stored: the event polling counts as
// ended until the timer is set up again, the stream as running until a
// later stop ends it. Each cancel is tried whatever the other did; an
// ordinary failure is dropped (the error of the operation is the one to
// report), an interruption goes on once both were tried.
inline void stop_timers_without_lock(nb::handle master, Timers which = Timers::all) {
    if (which == Timers::none) return;
    vb::Caught interrupted;
    auto cancel = [&](PyObject *name) {
        dropping_failures(interrupted, [&] {
            nb::object timer = vb::getattr_opt(master, name);
            if (timer.is_valid() && !timer.is_none()) vb::call_method(timer, VB_STR("cancel"));
        });
    };
    if (which == Timers::all) cancel(VB_STR("_eventTimer"));
    cancel(VB_STR("_pdTimer"));
    if (interrupted) interrupted.rethrow();
}

// Runs body(): a close, disconnect or stop of `master`, or steps of one. An
// interruption (cuts_short) stops the timers `which` names when it comes
// (body may change it as it goes) without the master's lock, so that they
// do not keep the program from ending, and goes on to the caller; any other
// error goes on as it came.
template <typename F>
void stop_timers_if_cut_short(nb::handle master, const Timers &which, F &&body) {
    if (vb::Caught e = vb::attempt(std::forward<F>(body))) {
        if (cuts_short(e)) stop_timers_without_lock(master, which);
        e.rethrow();
    }
}

} // namespace common
