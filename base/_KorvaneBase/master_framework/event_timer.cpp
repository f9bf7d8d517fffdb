// IoddMasterDriver: the event polling timer. A connected master that wants
// events (a collection size above 0 or a per-port call-back) and has a
// period above 0 polls its master on a RepeatTimer thread named
// "EventTimer (<driver name>: <address>)". Each polling step reads the
// pending events through the concrete master's readEvent and hands each one
// to the wait matching, the event log, the event collection and the
// call-backs.
//
// The step holds the master's lock only around its flag and around the
// matching, logging and collecting of one event; the link is read without
// it. Call-backs run after the lock is released, so a call-back may use its
// master. An error while one event is handled is logged as a warning and
// the step goes on with the next event: one bad event or call-back does not
// end the polling. That holds for an exception of any class: a call-back is
// the user's code, and its SystemExit or KeyboardInterrupt (sys.exit() in a
// call-back) is logged as its ValueError is, not taken for the end of the
// polling thread.
#include "clock.hpp"
#include "link_turns.hpp"
#include "lock_within.hpp"
#include "master_framework/events.hpp"

#include <exception>
#include <vector>

namespace {
namespace VB_UNIT {

using korvanebase::events::frontend_logger_opt;
using korvanebase::events::log_line;
using korvanebase::events::ReadEvent;
using korvanebase::events::traceback_suffix;
using korvanebase::events::unpack_event;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

nb::handle zero() { return VB_CONST(PyLong_FromLong(0)); }

nb::object lock_of(nb::handle self) { return vb::getattr(self, VB_STR("_threadLock")); }

// The bound of a polling step's wait for the master's lock while its timer
// runs: none that a wait would meet (it ends once the timer is cancelled).
constexpr double kStepLockUnbounded = 1e9;

// Whether this thread runs the steps of an event timer that has been
// cancelled: a disconnect stopped it, or, where a close or disconnect could
// not get the master's lock, cancelled it so that it does not keep the
// interpreter waiting at its end. A step called from any other thread (a
// test's, a timer made but not started) has no timer to ask.
bool step_cancelled() { return common::detail::this_timer_cancelled(nb::handle()); }

// Never says stop: a wait that heeds it heeds no timer's cancel either.
bool never(nb::handle) { return false; }

// The master's lock taken by a polling step, through the one take (in turn,
// after those who came before to wait for it; a lock this thread holds
// already is given up): while its timer runs, the step waits as long as the
// lock is held (an exchange or a data-storage transfer may hold it long),
// looking in slices whether the timer was cancelled; once it is, the step
// waits at most the master's _disconnectLockTimeout more (heeding no longer
// the cancel that has come) and then gives up: a holder that never lets go
// must not keep a cancelled timer's thread, and with it the program, for
// good. Whether it came: Took::taken.
common::Take step_lock(nb::handle self, nb::handle lock) {
    common::Take first = common::take_lock(lock, self, true, [] { return kStepLockUnbounded; },
                                           {.stopped = &common::detail::this_timer_cancelled});
    if (first.took() == common::Took::taken || first.took() == common::Took::held_here)
        return first;
    return common::take_lock(
        lock, self, true,
        [&] { return common::float_value(vb::getattr(self, VB_STR("_disconnectLockTimeout"))); },
        {.stopped = &never});
}

// body() holding the master's lock as a polling step takes it (step_lock);
// false, body not run, when the step gave the lock up.
template <typename F>
bool step_locked(nb::handle self, F &&body) {
    common::Take own = step_lock(self, lock_of(self));
    if (own.took() != common::Took::taken) return false;
    own.run(std::forward<F>(body));
    return true;
}

// Whether any element of an iterable is truthy.
bool any(nb::handle iterable) {
    return !vb::for_each(iterable, [](nb::handle v) { return !vb::truthy(v); });
}

// ---------------------------------------------------------------------------
// Set-up and stop.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _isEventCollectionEnabled, "self", (self),
R"(Whether the event timer is wanted: the master is connected and no disconnect of it has begun (_disconnecting), the period is above 0, and some collection size is not 0 or some port has a call-back. The global call-back alone does not count.)") {
    if (vb::truthy(vb::getattr(self, VB_STR("_disconnecting"))) ||
        !vb::truthy(vb::call_method(self, VB_STR("connected"))))
        return nb::bool_(false);
    if (!vb::compare(vb::getattr(self, VB_STR("_eventCheckPeriod")), zero(), Py_GT))
        return nb::bool_(false);
    nb::object sizes = vb::getattr(self, VB_STR("_eventCollectionSizes"));
    bool wanted = PyList_Check(sizes.ptr()) || PyTuple_Check(sizes.ptr()) ? any(sizes)
                                                                           : vb::truthy(sizes);
    if (!wanted) {
        nb::object callbacks = vb::getattr(self, VB_STR("_eventCallbacks"));
        if (!callbacks.is_none())
            wanted = !vb::for_each(callbacks, [](nb::handle r) { return r.is_none(); });
    }
    return nb::bool_(wanted);
}

VB_METHOD(IoddMasterDriver, _setupEventTimer, "self", (self),
R"(Start the event timer when it is wanted and there is none; stop it when it is no longer wanted. A running timer keeps its period. The caller holds the master's lock.

With the base driver's debugEventTimer set, the timer is made but not started.)") {
    vb::call_method(self, VB_STR("_checkLock"));
    bool enabled = vb::truthy(vb::call_method(self, VB_STR("_isEventCollectionEnabled")));
    nb::object timer = vb::getattr(self, VB_STR("_eventTimer"));
    if (enabled && timer.is_none()) {
        nb::object logger = frontend_logger_opt();
        nb::object address = vb::getattr(self, VB_STR("address"));
        log_line(logger, VB_STR("info"), nb::str("Starting event checking timer: %s"), address);
        nb::object name = vb::add(nb::str("EventTimer ("),
                                  vb::str(vb::call_method(self, VB_STR("driverName"))));
        name = vb::add(vb::add(name, nb::str(": ")), vb::str(address));
        name = vb::add(name, nb::str(")"));
        timer = vb::call(
            vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("RepeatTimer")), name,
            vb::getattr(self, VB_STR("_eventCheckPeriod")),
            vb::getattr(self, VB_STR("_eventTimerCallback")), logger);
        vb::setattr(self, VB_STR("_eventTimer"), timer);
        if (!vb::truthy(
                vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("debugEventTimer"))))
            vb::call_method(timer, VB_STR("start"));
        vb::call_method(self, VB_STR("_startEventCallback"));
    } else if (!timer.is_none() && !enabled) {
        vb::call_method(self, VB_STR("_stopEventTimer"));
    }
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _stopEventTimer, "self, disconnect=False",
          (self, (common::Flag<"disconnect">) disconnect),
R"(Cancel the event timer, if any (disconnect: the whole master is being disconnected). The caller holds the master's lock.

A polling step in progress runs to its end once the lock is released; no further step starts. The timer is dropped even when cancelling it fails.)") {
    vb::call_method(self, VB_STR("_checkLock"));
    nb::object timer = vb::getattr(self, VB_STR("_eventTimer"));
    if (timer.is_none()) return nb::none();
    vb::setattr(self, VB_STR("_eventTimer"), nb::none());
    vb::call_method(timer, VB_STR("cancel"));
    log_line(frontend_logger_opt(), VB_STR("info"), nb::str("Stopped event checking timer: %s"),
             vb::getattr(self, VB_STR("address")));
    vb::call_method(self, VB_STR("_stopEventCallback"), disconnect);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The polling step.
// ---------------------------------------------------------------------------
// A first read of a step that fails this often in a row (time-outs aside)
// is logged at debug level; later failures are warnings.
constexpr long kQuietReadFailures = 3;
constexpr double kFirstReadTimeout = 2.0;

// The time-out errors of the links' libraries: a first read that ends with
// one of them is not counted as a failure. The serial library is optional.
nb::object read_timeouts() {
    nb::object u3 = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    nb::list kinds;
    kinds.append(vb::getattr(u3, VB_STR("ConnectTimeoutError")));
    kinds.append(vb::getattr(u3, VB_STR("ReadTimeoutError")));
    kinds.append(vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout")));
    PyObject *serial =
        PyDict_GetItemWithError(PyModule_GetDict(vb::this_module().ptr()), VB_STR("serial"));
    if (!serial && PyErr_Occurred()) throw nb::python_error();
    if (serial && serial != Py_None)
        kinds.append(vb::getattr(serial, VB_STR("SerialTimeoutException")));
    return vb::tuple_from(kinds);
}

bool is_exception(const vb::Caught &e) { return e.matches(PyExc_Exception); }

// Matches, logs and collects one event under the lock, then hands it to the
// call-backs without the lock. Each stage's error, of whatever class (the
// front end's and the user's code run in each), is a warning; the
// call-backs get the event even when logging or collecting it failed.
// False when the step gave the master's lock up (step_lock): the event is
// not handled, and the step ends.
bool handle_event(nb::handle self, nb::handle logger, nb::handle address, const ReadEvent &ev) {
    namespace events = korvanebase::events;
    std::vector<nb::object> registrations;
    auto warn = [&](const char *what, const vb::Caught &e) {
        log_line(logger, VB_STR("warning"), nb::str("%s port %s: %s: %s%s"), address, ev.port,
                 nb::str(what), korvanebase::error_str(e), traceback_suffix(logger, e));
    };
    const bool held = step_locked(self, [&] {
        if (vb::Caught e = vb::attempt([&] {
            nb::object size =
                vb::call_method(self, VB_STR("_getEventCollectionSize"), ev.port);
            nb::object parsed = vb::call_method(self, VB_STR("_processWaitEvent"), ev.port,
                                                ev.drvev, ev.dioEvent);
            nb::object record = vb::item(parsed, 0);
            // Without a front end there is no log line; the event is still
            // collected.
            if (!logger.is_none())
                vb::call_method(self, VB_STR("logEvent"), ev.port, record, vb::item(parsed, 1));
            if (vb::compare(size, zero(), Py_GT))
                events::collect_event(self, ev.port, ev.drvev, ev.dioEvent, record);
        })) {
            warn("Failed to handle event", e);
        }
        if (vb::Caught e = vb::attempt([&] {
            events::registrations_of(self, ev.port, registrations);
        })) {
            warn("Event call-back failed", e);
        }
    });
    if (!held) return false;
    for (const nb::object &registration : registrations) {
        if (vb::Caught e = vb::attempt([&] {
            events::deliver(logger, address, ev.port, ev.drvev, ev.dioEvent, registration);
        })) {
            warn("Event call-back failed", e);
        }
    }
    return true;
}

void poll(nb::handle self) {
    nb::object logger = frontend_logger_opt();
    nb::object address = vb::getattr(self, VB_STR("address"));
    log_line(logger, VB_STR("debugPeriodic"), nb::str("Event callback triggered: %s"), address);
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return;
    // The step's waits for the link and the master's lock give up once its
    // timer is cancelled (a disconnect stops it): a step that came no nearer
    // to its end must not hold the disconnect. Its read then ends unlogged.
    const common::HeedingCancel heeding(self);
    auto cancelled = [] { return step_cancelled(); };
    bool connError = vb::truthy(vb::call_method(self, VB_STR("hasConnectionError")));

    ReadEvent ev{nb::none(), nb::none(), nb::none()};
    if (vb::Caught e = vb::attempt([&] {
        ev = unpack_event(vb::call_method(self, VB_STR("readEvent"),
                                          vb::kw<"timeout">(nb::float_(kFirstReadTimeout))));
        vb::setattr(self, VB_STR("_nConnErr"), zero());
    })) {
        if (!is_exception(e)) e.rethrow();
        if (cancelled()) return;
        nb::str text("Failed to read event: %s");
        if (e.matches(read_timeouts())) {
            log_line(logger, VB_STR("debug"), text, e.value());
        } else {
            nb::object count = vb::getattr(self, VB_STR("_nConnErr"));
            if (connError ||
                vb::compare(count, VB_CONST(PyLong_FromLong(kQuietReadFailures)), Py_LT)) {
                log_line(logger, VB_STR("debug"), text, e.value());
                vb::setattr(self, VB_STR("_nConnErr"),
                            vb::add(count, VB_CONST(PyLong_FromLong(1))));
            } else {
                log_line(logger, VB_STR("warning"), nb::str("Failed to read event: %s%s"),
                         e.value(), traceback_suffix(logger, e));
            }
        }
        return;
    }

    while (vb::truthy(ev.drvev) && vb::truthy(vb::getattr(self, VB_STR("_connected")))) {
        if (!handle_event(self, logger, address, ev)) return;
        // The next pending event, if the master reports one; a slow master
        // hands over one event per step.
        bool more = false;
        if (vb::Caught e = vb::attempt([&] {
                if (vb::truthy(vb::call_method(self, VB_STR("isSpeedSlow")))) return;
                // A call-back may have disconnected the master (or closed its
                // base driver): nothing more is asked of it then.
                if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return;
                if (!any(vb::call_method(self, VB_STR("getStatusEventAvailable")))) return;
                ev = unpack_event(vb::call_method(self, VB_STR("readEvent")));
                more = true;
            })) {
            if (!is_exception(e)) e.rethrow();
            if (cancelled()) break;
            log_line(logger, VB_STR("warning"), nb::str("Failed to read event: %s"), e.value());
            break;
        }
        if (!more) break;
    }
}

// Sets the busy flag holding the master's lock; false when the step gave
// the lock up (step_lock). The flag is cleared then all the same, without
// the lock: the step is over, and a later disconnect must not wait for it.
bool set_busy(nb::handle self, bool busy) {
    PyObject *flag = busy ? Py_True : Py_False;
    if (step_locked(self, [&] { vb::setattr(self, VB_STR("_eventTimerCbActive"), flag); }))
        return true;
    vb::setattr(self, VB_STR("_eventTimerCbActive"), Py_False);
    return false;
}

VB_METHOD(IoddMasterDriver, _eventTimerCallback, "self", (self),
R"(One polling step of the event timer: read the master's pending events and hand each to the wait matching, the event log, the event collection and the call-backs.

_eventTimerCbActive is true while the step runs. An error while one event is handled, of whatever class (a call-back's SystemExit or KeyboardInterrupt too), is logged as a warning and the step goes on. A step whose timer has been cancelled while it waits for the master's lock waits at most _disconnectLockTimeout more, then gives the lock up and ends (its event not handled), so that a holder that never lets go does not keep the program from ending; its waits for the link (and an exchange's for the master's lock) give up once its timer is cancelled, and the read that gave up is not logged.)") {
    // A step whose timer was cancelled while it waited for the lock, which
    // never came, does not poll.
    if (!set_busy(self, true)) return nb::none();
    vb::on_error([&] {
        poll(self);
    }, [&] {
        if (vb::attempt([&] {
            set_busy(self, false);
        })) {
            // The step's own error is the one to report.
        }
    });
    set_busy(self, false);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The period.
// ---------------------------------------------------------------------------
VB_GETTER(IoddMasterDriver, eventCheckPeriod, R"(Event polling period in seconds; 0: off.)") {
    return vb::getattr(self, VB_STR("_eventCheckPeriod"));
}
// The period is converted before the master's lock is taken, as the
// parameter of the same kind is: an int stays an int, any other number
// becomes a float.
VB_SETTER(IoddMasterDriver, eventCheckPeriod) {
    const common::RealSeconds<"event check period"> given(value);
    common::with_own_lock(self, [&] {
        nb::object period = vb::call_method(self, VB_STR("_setEventCheckPeriod"), given);
        vb::call_method(self, VB_STR("_stopEventTimer"));
        vb::setattr(self, VB_STR("_eventCheckPeriod"), period);
        vb::call_method(self, VB_STR("_setupEventTimer"));
    });
}

VB_METHOD(IoddMasterDriver, _setEventCheckPeriod, "self, value",
          (self, (common::RealSeconds<"event check period">) value),
R"(The event polling period to use for value: 0 switches polling off; any other period below the master's minimum, a negative one too, becomes the minimum (with a warning), as the constructor takes the option "eventCheckPeriod". NotSupportedError for a period above 0 on a master without events (whose minimum is 0: a negative period is 0 there), TypeError for a period that is no number, ValueError for one that is not finite or is above 1e9 s. Nothing is stored.)") {
    nb::object minimum = vb::call_method(self, VB_STR("getMinEventCheckPeriod"));
    // A negative period is no "off": taken as the constructor takes it, it
    // is raised to the minimum, so that polling never ends without a word.
    if (!vb::truthy(value)) return nb::borrow(value);
    if (!vb::truthy(minimum)) {
        if (vb::compare(value, zero(), Py_GT))
            vb::raise("NotSupportedError", nb::str("Events not supported by this master"));
        return minimum;
    }
    if (vb::compare(value, minimum, Py_LT)) {
        log_line(frontend_logger_opt(), VB_STR("warning"),
                 nb::str("Increasing event check period %s to %ss."), value, minimum);
        return minimum;
    }
    return nb::borrow(value);
}

VB_METHOD(IoddMasterDriver, updateEventSettings,
          "self, port, period, collectionSize, callback, iodd",
          (self, (common::MasterPortOrNone) port,
           (common::RealSecondsOrNone<"event check period">) period,
           (korvanebase::events::CollectionSizesOrNone) collectionSize,
           (korvanebase::events::EventCallback) callback,
           (vb::AsGiven<"the front end's object of the device, handed to the call-back">) iodd),
R"(Change the event settings in one step: the polling period, the collection size of port and the call-back of port (with its device object iodd); None leaves a setting unchanged, so a call-back is removed only with setEventCallback.

The arguments are converted before the master's lock is taken: a port of the wrong kind or one the master does not have, a period or size of the wrong kind and a true callback that cannot be called are refused before anything changes. A callback is refused with TypeError "Not a callable". Should a setting still be refused under the lock, the timer is set up for the settings applied before it.

The settings are kept whether the master is connected or not, as setEventCallback keeps a call-back: those of a master connected once serve its next connect. A master that knows no port yet (never connected) has no port for a collection size or a port's call-back to go to: once the arguments are converted it refuses such a change as its other operations refuse, MasterNotConnectedException "Master not connected" (DriverException "No driver registered for <driver>." for a connected master of a closed base driver); nothing changes.)") {
    // A list of sizes is one size a port for every port: with a port it is
    // refused as a size.
    if (collectionSize.listed && !port.is_none())
        (void)korvanebase::events::size_value(collectionSize);
    if (period.is_none() && collectionSize.is_none() && !callback.given) return nb::none();
    if ((!collectionSize.is_none() || (callback.given && !port.is_none())) &&
        !vb::truthy(vb::getattr(self, VB_STR("numPorts"))))
        const common::Gate gate(self);
    nb::object at = nb::borrow(port), seconds = nb::borrow(period), size = nb::borrow(collectionSize);
    const bool newCallback = callback.given;
    nb::object registered = nb::borrow(callback);
    common::with_own_lock(self, [&] {
        if (!seconds.is_none()) {
            nb::object p = vb::call_method(self, VB_STR("_setEventCheckPeriod"), seconds);
            vb::call_method(self, VB_STR("_stopEventTimer"));
            vb::setattr(self, VB_STR("_eventCheckPeriod"), p);
        }
        if (vb::Caught e = vb::attempt([&] {
            if (!size.is_none())
                vb::call_method(self, VB_STR("_setEventCollectionSize"), at, size);
            if (newCallback)
                vb::call_method(self, VB_STR("_setEventCallback"), at, registered, iodd);
        })) {
            // The timer was stopped for the new period: it follows the
            // settings that were applied before the refusal.
            if (vb::attempt([&] {
                vb::call_method(self, VB_STR("_setupEventTimer"));
            })) {
                // The refusal is the error to report.
            }
            e.rethrow();
        }
        vb::call_method(self, VB_STR("_setupEventTimer"));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Arrival order of the raw events a transport buffers per port.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _addEventOrder, "self, port",
          (self, (vb::AsGiven<"the port of a raw event a transport buffered, as it filed it">)
                     port),
R"(Note that a raw event of port was buffered (the newest).)") {
    vb::call_method(vb::getattr(self, VB_STR("eventOrder")), VB_STR("append"), port);
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _removeEventOrder, "self, port=None",
          (self, (vb::AsGiven<"the port of a raw event a transport takes, as it filed it">)
                     port),
R"(Forget a buffered raw event: without a port the oldest one, returning its port; with a port the oldest one of that port, returning port.)") {
    nb::object order = vb::getattr(self, VB_STR("eventOrder"));
    if (port.is_none()) return vb::call_method(order, VB_STR("popleft"));
    vb::call_method(order, VB_STR("remove"), port);
    return nb::borrow(port);
}

// ---------------------------------------------------------------------------
// Stop.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, stopAllThreads, "self", (self),
R"(Stop the master's timer threads: process-data streaming, then event polling (the period becomes 0). A failure of the streaming stop is raised after event polling was stopped.)") {
    std::exception_ptr failure = vb::attempt_any([&] {
        if (vb::truthy(vb::call_method(self, VB_STR("isStreamingActive"))))
            vb::call_method(self, VB_STR("streamProcessDataStop"));
    });
    if (vb::truthy(vb::getattr(self, VB_STR("eventCheckPeriod"))))
        vb::setattr(self, VB_STR("eventCheckPeriod"), zero());
    if (failure) std::rethrow_exception(failure);
    return nb::none();

}

} // namespace VB_UNIT
} // namespace
