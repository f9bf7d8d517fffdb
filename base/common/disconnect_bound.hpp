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

// Takes `key` out of this thread's table `table` of the bounds under way
// (thread_table), from a destructor: the dictionary operation on an int key
// runs no Python code, and an error under way is kept.
inline void forget_under_way(ThreadKey &table, nb::handle key) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    nb::object under_way = thread_value(table);
    if (under_way.is_valid() && PyDict_DelItem(under_way.ptr(), key.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// The bound of a base driver's close: all its waits together (for its close
// lock, for its masters' locks in their disconnects and for the link lock,
// for its transport's link lock) keep the class's
// IoddMasterDriver._disconnectLockTimeout, counted from the close's start,
// and the bound of each master it disconnects, counted from the close's
// start as well: a master whose bound is shorter shortens what is left of
// the whole close. Made while a close of the same driver is under way in
// this thread (a family's close calls the closes of its bases), it keeps
// that one. The closes under way are kept in the thread's state dictionary
// by the driver's identity, as start and deadline, so that the modules of
// the package see each other's.
class CloseBound {
public:
    CloseBound(nb::handle driver, nb::handle seconds)
        : key_(vb::checked(PyLong_FromVoidPtr(driver.ptr()))) {
        nb::object under_way = thread_table(kKey);
        entry_ = nb::borrow(vb::dict_get(under_way, key_));
        if (entry_.is_valid()) return;
        const double start = monotonic_clock();
        entry_ = vb::checked(PyList_New(0));
        for (double at : {start, start + float_value(seconds)})
            if (PyList_Append(entry_.ptr(), nb::float_(at).ptr()) < 0) throw nb::python_error();
        if (PyDict_SetItem(under_way.ptr(), key_.ptr(), entry_.ptr()) < 0)
            throw nb::python_error();
        owner_ = true;
    }
    // Handed over by the step that made it (close_masters_first) to the
    // close that keeps it to its end.
    CloseBound(CloseBound &&o) noexcept
        : key_(std::move(o.key_)), entry_(std::move(o.entry_)),
          owner_(std::exchange(o.owner_, false)) {}
    CloseBound(const CloseBound &) = delete;
    CloseBound &operator=(const CloseBound &) = delete;
    CloseBound &operator=(CloseBound &&) = delete;
    // The entry is taken back by the bound that made it.
    ~CloseBound() {
        if (owner_) forget_under_way(kKey, key_);
    }

    // Seconds left, 0 once the bound has passed.
    double left() const {
        const double rest = at(1) - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

    // The deadline of the waits of `master` (bound: its
    // _disconnectLockTimeout, seconds) when a close of its base driver is
    // under way in this thread: the earlier of the master's bound counted
    // from the close's start and the close's deadline, which it becomes.
    // None otherwise.
    static std::optional<double> master_deadline(nb::handle master, double bound) {
        nb::object under_way = thread_value(kKey);
        if (!under_way.is_valid() || PyDict_GET_SIZE(under_way.ptr()) == 0) return std::nullopt;
        nb::object driver = vb::getattr_opt(master, VB_STR("baseDrv"));
        if (!driver.is_valid() || driver.is_none()) return std::nullopt;
        nb::object key = vb::checked(PyLong_FromVoidPtr(driver.ptr()));
        nb::object entry = nb::borrow(vb::dict_get(under_way, key));
        if (!entry.is_valid()) return std::nullopt;
        const double start = float_value(PyList_GET_ITEM(entry.ptr(), 0));
        const double until = std::min(start + bound, float_value(PyList_GET_ITEM(entry.ptr(), 1)));
        if (PyList_SetItem(entry.ptr(), 1, nb::float_(until).release().ptr()) < 0)
            throw nb::python_error();
        return until;
    }

private:
    // The thread's dictionary of the closes under way (thread_table).
    static inline ThreadKey kKey{"velmora.base close bounds"};

    double at(Py_ssize_t i) const { return float_value(PyList_GET_ITEM(entry_.ptr(), i)); }

    nb::object key_;
    // [start, deadline], shared by the bounds of one close.
    nb::object entry_;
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
        : master_(master), key_(vb::checked(PyLong_FromVoidPtr(master.ptr()))) {
        nb::object under_way = thread_table(kKey);
        nb::object outer = nb::borrow(vb::dict_get(under_way, key_));
        if (outer.is_valid()) {
            until_ = float_value(outer);
            return;
        }
        const double bound = float_value(vb::getattr(master, VB_STR("_disconnectLockTimeout")));
        // Inside a close of its base driver the master's bound is the close's.
        const std::optional<double> closing = CloseBound::master_deadline(master, bound);
        until_ = closing ? *closing : start.value_or(monotonic_clock()) + bound;
        if (PyDict_SetItem(under_way.ptr(), key_.ptr(), nb::float_(until_).ptr()) < 0)
            throw nb::python_error();
        owner_ = true;
    }
    // The deadline is taken back by the bound that set it; the dictionary
    // operation on an int key runs no Python code, and an error under way
    // is kept.
    ~MasterLockBound() {
        if (owner_) forget_under_way(kKey, key_);
    }
    MasterLockBound(const MasterLockBound &) = delete;
    MasterLockBound &operator=(const MasterLockBound &) = delete;

    // Seconds left, 0 once the bound has passed.
    double left() const {
        const double rest = until_ - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

    // body() holding `lock`, obtained within the seconds left (at the end of
    // the bound one attempt that does not wait); false, body not run, when
    // it did not come.
    template <typename F>
    bool within(nb::handle lock, F &&body) const {
        nb::object got = vb::call_method(lock, VB_STR("acquire"), nb::handle(Py_True),
                                         nb::float_(left()));
        if (!vb::truthy(got)) return false;
        releasing(lock, [&] {
            body();
            return nb::object();
        });
        return true;
    }

    [[noreturn]] void refuse() const { vb::raise("DriverException", lock_timeout_text(master_)); }

    // The seconds left of the bound under way in this thread for `master`
    // (one of its close, disconnect or stop operations runs here), 0 once
    // it has passed; none when no such operation runs here. What such an
    // operation makes besides its lock waits (a link's exchanges with the
    // master) keeps within it too.
    static std::optional<double> left_under_way(nb::handle master) {
        nb::object table = thread_value(kKey);
        // The table stays once the thread has made a bound; empty, it has no
        // key to make and look up (each exchange on a link asks).
        if (!table.is_valid() || PyDict_GET_SIZE(table.ptr()) == 0) return std::nullopt;
        nb::object key = vb::checked(PyLong_FromVoidPtr(master.ptr()));
        nb::object until = nb::borrow(vb::dict_get(table, key));
        if (!until.is_valid()) return std::nullopt;
        const double rest = float_value(until) - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

private:
    // The thread's dictionary of the deadlines under way (thread_table).
    static inline ThreadKey kKey{"velmora.base master lock bounds"};

    nb::handle master_;
    nb::object key_;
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
