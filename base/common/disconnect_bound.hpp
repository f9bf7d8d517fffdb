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

#include <optional>

namespace common {

namespace nb = nanobind;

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
    explicit MasterLockBound(nb::handle master)
        : master_(master), key_(vb::checked(PyLong_FromVoidPtr(master.ptr()))) {
        nb::object under_way = thread_table(kKey);
        nb::object outer = nb::borrow(vb::dict_get(under_way, key_));
        if (outer.is_valid()) {
            until_ = float_value(outer);
            return;
        }
        until_ = monotonic_clock() +
                 float_value(vb::getattr(master, VB_STR("_disconnectLockTimeout")));
        if (PyDict_SetItem(under_way.ptr(), key_.ptr(), nb::float_(until_).ptr()) < 0)
            throw nb::python_error();
        owner_ = true;
    }
    // The deadline is taken back by the bound that set it; the dictionary
    // operation on an int key runs no Python code, and an error under way
    // is kept.
    ~MasterLockBound() {
        if (!owner_) return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        nb::object under_way = thread_value(kKey);
        if (under_way.is_valid() && PyDict_DelItem(under_way.ptr(), key_.ptr()) < 0)
            PyErr_Clear();
        PyErr_Restore(type, value, traceback);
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
        if (!table.is_valid()) return std::nullopt;
        nb::object key = vb::checked(PyLong_FromVoidPtr(master.ptr()));
        nb::object until = nb::borrow(vb::dict_get(table, key));
        if (!until.is_valid()) return std::nullopt;
        const double rest = float_value(until) - monotonic_clock();
        return rest > 0 ? rest : 0.0;
    }

private:
    // The thread's dictionary of the deadlines under way (thread_table).
    static constexpr const char *kKey = "velmora.base master lock bounds";

    nb::handle master_;
    nb::object key_;
    double until_ = 0;
    bool owner_ = false;
};


// The threads a connected master runs that would keep the interpreter
// waiting at its end, stopped without the master's lock where a close,
// disconnect or stop could not get it (in time, or at all: a Ctrl-C in the
// wait): its event timer and its stream timer are cancelled (a step under
// way finishes, or gives up within the bound once the lock does not come;
// no further step starts). Both stay stored: the event polling counts as
// ended until the timer is set up again, the stream as running until a
// later stop ends it. Each cancel is tried whatever the other did, and a
// failure is dropped: the error of the operation is the one to report.
inline void stop_timers_without_lock(nb::handle master) {
    for (PyObject *name : {VB_STR("_eventTimer"), VB_STR("_pdTimer")}) {
        if (vb::attempt([&] {
            nb::object timer = vb::getattr_opt(master, name);
            if (timer.is_valid() && !timer.is_none()) vb::call_method(timer, VB_STR("cancel"));
        })) {
        }
    }
}

} // namespace common
