// The close of a base driver: one close of a driver at a time, and the
// masters before the transport they use (a UDP socket, an HTTP pool, the
// shared BLE event loop, push listeners).
#pragma once

#include "accessors.hpp"
#include "disconnect_bound.hpp"
#include "front_end.hpp"
#include "link_gate.hpp"
#include "lock_within.hpp"

namespace common {

namespace nb = nanobind;

// A driver's close lock: a reentrant lock, since the close of a family
// calls the closes of its bases in the same thread. The framework's
// constructor gives each base driver its own (_closeLock).
inline nb::object new_close_lock() {
    return vb::call(vb::getattr(vb::import("threading"), VB_STR("RLock")));
}

// The driver's close lock: the one its construction made, read as an
// attribute (the instance keeps its attributes in place: its dictionary is
// never made for it, which would slow every later look-up on the driver);
// for a driver made without the framework's constructor, made at its first
// close and kept in its dictionary.
inline nb::object close_lock(nb::handle self) {
    nb::object kept = vb::getattr_opt(self, VB_STR("_closeLock"));
    if (kept.is_valid()) return kept;
    nb::object state = vb::getattr(self, VB_STR("__dict__"));
    nb::object fresh = new_close_lock();
    // Of two first closes at once, both take the lock stored first.
    return vb::call_method(state, VB_STR("setdefault"), nb::handle(VB_STR("_closeLock")), fresh);
}

// Whether a close of the base driver `self` is under way in this thread
// (its close lock held here): a step that runs the user's code inside it
// hands that code to the close (after_close).
inline bool close_under_way_here(nb::handle self) {
    // Held across the call: another thread may drop the attribute meanwhile.
    nb::object lock = vb::getattr_opt(self, VB_STR("_closeLock"));
    if (!lock.is_valid()) return false;
    return vb::truthy(vb::call_method(lock, VB_STR("_is_owned")));
}

namespace detail {

// The calls handed to the closes under way in this thread, by the driver's
// identity, in the thread's state dictionary (the modules of the package
// see each other's).
inline ThreadKey kAfterClose{"velmora.base calls after the close"};

inline nb::object calls_after_close() { return thread_table(kAfterClose); }

// The text of an error for a log line: its class's name and its str(), or
// the name alone where str() is empty or fails.
inline nb::object error_line(nb::handle error) {
    nb::object name = nb::steal(PyUnicode_FromString(Py_TYPE(error.ptr())->tp_name));
    if (!name.is_valid()) {
        PyErr_Clear();
        name = nb::str("error");
    }
    nb::object text = nb::steal(PyObject_Str(error.ptr()));
    if (!text.is_valid()) {
        PyErr_Clear();
        return name;
    }
    if (!vb::truthy(text)) return name;
    return vb::percent(nb::str("%s: %s"), vb::items(name, text));
}

} // namespace detail

// The error of the stop of `master`'s stream that a disconnect met, or of a
// call of its last read that a close made, as an error line of `logger`
// (none: not reported) with the master's address: "<address>: Stopping the
// stream failed: <class>: <text>". An interruption (cuts_short) is no
// failed step: it goes on, never logged.
inline void report_stream_stop_failure(const nb::object &logger, nb::handle master,
                                       vb::Caught &e) {
    if (cuts_short(e)) e.rethrow();
    if (!logger.is_valid() || logger.is_none()) return;
    vb::call_method(logger, VB_STR("error"), nb::str("%s: Stopping the stream failed: %s"),
                    vb::getattr(master, VB_STR("address")), detail::error_line(e.value()));
}

namespace detail {

// The master whose call handed to a close (after_close) this thread makes
// now, in the thread's state dictionary; absent otherwise.
inline ThreadKey kCallAfterClose{"velmora.base call after the close of"};

// Makes the calls handed to the close of `self` that has ended in this
// thread, in order. An error of one is an error line of the front end's
// logger with the master's address, as a disconnect reports the error of a
// stream it stops, and the next call is made; an interruption (a Ctrl-C in
// a call-back) goes on at once.
inline void run_calls_after_close(nb::handle self) {
    // None handed to any close of this thread (the usual case): no key made.
    nb::object table = thread_value(kAfterClose);
    if (!table.is_valid() || (PyDict_CheckExact(table.ptr()) && PyDict_GET_SIZE(table.ptr()) == 0))
        return;
    nb::object key = vb::checked(PyLong_FromVoidPtr(self.ptr()));
    nb::object calls = nb::borrow(vb::dict_get(table, key));
    if (!calls.is_valid()) return;
    if (PyDict_DelItem(table.ptr(), key.ptr()) < 0) throw nb::python_error();
    // The thread's state dictionary (the table above is in it), held across
    // the calls.
    nb::object state = nb::borrow(PyThreadState_GetDict());
    for (nb::handle call : calls) {
        nb::object master = vb::item(call, 2);
        if (PyDict_SetItemString(state.ptr(), kCallAfterClose.text, master.ptr()) < 0)
            throw nb::python_error();
        vb::Caught e = vb::attempt([&] {
            vb::call_object(vb::item(call, 0), vb::item(call, 1));
        });
        if (PyDict_DelItemString(state.ptr(), kCallAfterClose.text) < 0) PyErr_Clear();
        if (!e) continue;
        if (cuts_short(e)) e.rethrow();
        // A logger that fails is passed over: the next call is made.
        vb::Caught unlogged = vb::attempt([&] {
            report_stream_stop_failure(front_end_logger(), master, e);
        });
        if (cuts_short(unlogged)) unlogged.rethrow();
    }
}

// The event and stream timers of every master of the class of the base
// driver `self` that the registry still holds, cancelled without the
// masters' locks (stop_timers_without_lock); what the registry cannot hand
// out is passed over, and nothing here hides the error under way but a
// further interruption, raised once every master was tried.
inline void stop_masters_timers(nb::handle self) {
    nb::object addresses, reg;
    nb::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    vb::Caught interrupted;
    dropping_failures(interrupted, [&] {
        reg = registry();
        addresses = vb::list_of(vb::call_method(reg, VB_STR("getDriverAddresses"), cls));
    });
    if (addresses.is_valid()) {
        for (nb::handle address : addresses) {
            dropping_failures(interrupted, [&] {
                nb::object master;
                if (vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address)))
                    master = vb::call_method(reg, VB_STR("getMasterDriver"), address);
                if (master.is_valid()) stop_timers_without_lock(master);
            });
        }
    }
    if (interrupted) interrupted.rethrow();
}

} // namespace detail

// Whether this thread makes the call of `master` that a close was handed
// (after_close): its stream ended in that close.
inline bool making_call_after_close(nb::handle master) {
    return thread_value(detail::kCallAfterClose).is(master);
}

// Hands `fn(*args)` (the call-back of a stream's last read, of `master`) to
// the close of the base driver `self` under way in this thread: the close
// makes it once it has ended, so that the call-back finds the masters
// disconnected and the driver closed, and may close it again (which then
// finds nothing left to do) instead of closing it under the close's feet.
inline void after_close(nb::handle self, nb::handle fn, nb::handle args, nb::handle master) {
    nb::object key = vb::checked(PyLong_FromVoidPtr(self.ptr()));
    nb::object table = detail::calls_after_close();
    nb::object calls = nb::borrow(vb::dict_get(table, key));
    if (!calls.is_valid()) {
        calls = vb::checked(PyList_New(0));
        vb::dict_set(table, key, calls);
    }
    nb::object call = vb::tuple_of({fn, args, master});
    if (PyList_Append(calls.ptr(), call.ptr()) < 0) throw nb::python_error();
}

// Runs body() as the one close of the base driver `self` under way (a close
// made inside a step of this thread on one of its masters refused first,
// refuse_close_inside_own_hold): a close that another thread runs (an event call-back closing its driver while the
// program closes it too) is waited for within the close's bound (CloseBound
// of `seconds`, a float object; past it DriverException "<driver>: time-out
// waiting for the close under way"), and body() then finds what that close
// left. The outermost close of this thread then makes the calls handed to it
// (after_close), whether the close succeeded or failed.
template <typename F>
void one_close_at_a_time(nb::handle self, nb::handle seconds, F &&body) {
    // Made inside a step of this thread on one of the driver's masters that
    // the close would cut or wait for (a signal handler's close while a read
    // awaits its answer): refused at once, before anything is done.
    refuse_close_inside_own_hold(self);
    nb::object lock = close_lock(self);
    const bool outermost = !vb::truthy(vb::call_method(lock, VB_STR("_is_owned")));
    // A close cut short (a Ctrl-C in a wait for a master's lock) ends at
    // once, as the interruption asks: the masters not yet disconnected stay
    // connected, without the timers that would keep the program from ending.
    auto guarded = [&](auto &&close) {
        if (vb::Caught e = vb::attempt(close)) {
            if (cuts_short(e)) detail::stop_masters_timers(self);
            e.rethrow();
        }
    };
    if (!outermost) {
        // The close under way in this thread (a family's close calling the
        // close of its base) holds the lock, which would come again at once,
        // and keeps the bound: the body runs inside it.
        guarded(body);
        return;
    }
    const CloseBound bound(self, seconds);
    auto close = [&] {
        // A free lock (no other close under way, the usual case) is taken at
        // once; only a busy one is waited for within what is left of the
        // bound.
        if (!acquire_within(lock, bound.left()))
            vb::raise("DriverException",
                      vb::percent(nb::str("%s: time-out waiting for the close under way"),
                                  vb::items(vb::call_method(self, VB_STR("driverName")))));
        releasing(lock, [&] {
            body();
            return nb::object();
        });
    };
    vb::on_error([&] { guarded(close); }, [&] { detail::run_calls_after_close(self); });
    detail::run_calls_after_close(self);
}

// The first step of a close of a driver that owns its masters' transport:
// the framework's close (IoddBaseDriver.close), which disconnects the
// driver's masters (their streams stopped, the masters told so) while the
// transport still carries their commands, and takes them and the driver out
// of the registry. When it fails a master is still connected on the
// transport: the error passes on before the driver's own steps close
// anything, and the driver stays open (a later close goes on). Answers the
// close's bound, counted from before this step (the class's
// IoddMasterDriver._disconnectLockTimeout, shortened by the masters'):
// the caller keeps it to the end of its close, so that the waits of its own
// steps (a link lock) keep what is left of it.
[[nodiscard]] inline CloseBound close_masters_first(nb::handle self) {
    CloseBound bound(self, vb::getattr(vb::global(VB_STR("IoddMasterDriver")),
                                       VB_STR("_disconnectLockTimeout")));
    vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("close"), self);
    return bound;
}

} // namespace common
