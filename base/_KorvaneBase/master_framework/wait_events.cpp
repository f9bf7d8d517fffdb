// IoddMasterDriver: wait events. An application registers a wait for one
// event of a port (its code, and optionally its mode and source), may run
// a command registered with it that provokes the event, asks until the
// wait is no longer pending and fetches the event that completed it.
//
// _waitEvents: port -> ((eventcode, drvmode, drvsource), command part,
// iodd), one registration per port; the command part is (command, args,
// kwargs) or None. _waitEventRets: port -> (event record, description) of
// the event that completed the port's last wait. Ports are dictionary keys
// as the caller gives them, an integer port taken as an exact int.
//
// The master's lock is taken only after every argument is converted: a port
// that the dictionaries hash and compare under the lock, and the filters the
// matcher compares under it, run none of the caller's code there (its
// __eq__ may want the lock: a disconnect of the master).
//
// Every polled event passes the matcher first (_processWaitEvent), which
// also makes its readable record. With an event timer the polling step
// feeds it; without one, getWaitEvent reads one event per pending port
// itself. The master's lock guards both dictionaries; it is never held
// while a link is read or a registered command runs.
#include "master_framework/events.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::events::frontend_logger_opt;
using korvanebase::events::ReadEvent;
using korvanebase::events::unpack_event;
using korvanebase::events::with_lock;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

nb::object lock_of(nb::handle self) { return vb::getattr(self, VB_STR("_threadLock")); }
nb::object waits_of(nb::handle self) { return vb::getattr(self, VB_STR("_waitEvents")); }
nb::object results_of(nb::handle self) { return vb::getattr(self, VB_STR("_waitEventRets")); }

// d.get(key), d.pop(key, None): any mapping.
nb::object get(nb::handle d, nb::handle key) {
    return vb::call_method(d, VB_STR("get"), key);
}
nb::object pop(nb::handle d, nb::handle key) {
    return vb::call_method(d, VB_STR("pop"), key, nb::none());
}

nb::object filters_of(nb::handle registration) {
    return registration.is_none() ? nb::object(nb::none()) : vb::item(registration, 0);
}

// A port as a key of the wait dictionaries: a port of the master, as an
// exact int (a wait for a port the master does not have would never end).
nb::object port_key(nb::handle self, nb::handle port) {
    nb::object key = common::port_number(port, "wait event port");
    common::master_port(self, key, false, "wait event port");
    return key;
}

// A filter of a wait: None (any value), or the event code as an exact int
// (an integer from 0 to 0xFFFF), the mode and the source as members of
// their enumerations.
nb::object filter_arg(nb::handle value, PyObject *enumeration, const char *what) {
    if (value.is_none()) return nb::none();
    if (enumeration)
        return vb::call(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), value);
    vb::field_value(value, 0xFFFF, what);
    return vb::checked(PyNumber_Index(value.ptr()));
}

// The ports an operation was given: a list means several ports (the result
// is a list, element by element); anything else is one port. Each is taken
// as a key (port_key) before the lock.
struct Ports {
    bool several;
    nb::list items;

    Ports(nb::handle self, nb::handle ports) : several(PyList_Check(ports.ptr())) {
        if (several)
            vb::for_each(vb::list_of(ports),
                         [&](nb::handle p) { items.append(port_key(self, p)); });
        else
            items.append(port_key(self, ports));
    }

    template <typename F>
    nb::object map(F &&f) const {
        nb::list results;
        for (nb::handle port : items) results.append(f(port));
        return several ? nb::object(results) : vb::item(results, 0);
    }
};

// Whether a filter lets a value through: None lets every value through.
bool passes(nb::handle filter, nb::handle drvev, Py_ssize_t index) {
    return filter.is_none() || vb::equal(filter, vb::item(drvev, index));
}

// ---------------------------------------------------------------------------
// Registering, asking, giving up.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, registerWaitEvent,
          "self, port, eventcode=None, drvmode=None, drvsource=None, iodd=None, command=None, "
          "args=None, kwargs=None",
          (self, port, eventcode, drvmode, drvsource, iodd, command, args, kwargs),
R"(Wait for an event of port: its code eventcode, mode drvmode (Korvane.EventMode) and source drvsource (Korvane.EventSource), None for any. iodd: the device object that names the event (default: the one connected on the port). command: a callable that provokes the event, run by execWaitEventCommand with the positional arguments args and the named arguments kwargs.

Replaces the port's registration and drops the event of its last wait. TypeError "Not a callable" for a true command that cannot be called; TypeError for a port or an eventcode that is no integer; IndexError for a port the master does not have; the overflow error for an eventcode beyond 0 to 0xFFFF; ValueError for a drvmode or drvsource that is no member of its enumeration.)") {
    nb::object key = port_key(self, port);
    nb::object filters = vb::tuple_of(
        {filter_arg(eventcode, nullptr, "event code"),
         filter_arg(drvmode, VB_STR("EventMode"), "event mode"),
         filter_arg(drvsource, VB_STR("EventSource"), "event source")});
    bool hasCommand = vb::truthy(command);
    if (hasCommand && !PyCallable_Check(command.ptr())) vb::fail(PyExc_TypeError, "Not a callable");
    nb::object commandPart =
        hasCommand ? nb::object(vb::tuple_of({command, args, kwargs})) : nb::object(nb::none());
    nb::object registration = vb::tuple_of({filters, commandPart, iodd});
    with_lock(lock_of(self), [&] {
        pop(results_of(self), key);
        vb::setitem(waits_of(self), key, registration);
    });
    return nb::none();
}

VB_METHOD(IoddMasterDriver, getWaitEvent, "self, ports", (self, ports),
R"(Per port (ports: one port or a list of them): the filters (eventcode, drvmode, drvsource) of its pending wait, or None when none is pending (never registered, given up or completed). TypeError for a port that is no integer, IndexError for one the master does not have.

Without an event timer, one event is read first for each port with a pending wait and handed to the wait matching and the event log (not to the collections or call-backs).)") {
    Ports requested(self, ports);
    bool timer = false;
    with_lock(lock_of(self), [&] { timer = !vb::getattr(self, VB_STR("_eventTimer")).is_none(); });
    if (!timer) {
        for (nb::handle port : requested.items) {
            bool pending = false;
            with_lock(lock_of(self), [&] {
                pending = !vb::call_method(self, VB_STR("_getWaitEvent"), port).is_none();
            });
            if (!pending) continue;
            ReadEvent ev = unpack_event(vb::call_method(self, VB_STR("readEvent"), port));
            if (!vb::truthy(ev.drvev)) continue;
            nb::object parsed;
            with_lock(lock_of(self), [&] {
                parsed = vb::call_method(self, VB_STR("_processWaitEvent"), ev.port, ev.drvev,
                                         ev.dioEvent);
            });
            // As in the polling step: no front end, no log line.
            if (!frontend_logger_opt().is_none())
                vb::call_method(self, VB_STR("logEvent"), ev.port, vb::item(parsed, 0),
                                vb::item(parsed, 1));
        }
    }
    nb::object result;
    with_lock(lock_of(self), [&] {
        result = requested.map(
            [&](nb::handle port) { return vb::call_method(self, VB_STR("_getWaitEvent"), port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, popWaitEvent, "self, ports", (self, ports),
R"(Give up the waits of ports (one port or a list of them); per port the filters of the wait removed, or None. The event of a completed wait stays. TypeError for a port that is no integer, IndexError for one the master does not have.)") {
    Ports requested(self, ports);
    nb::object result;
    with_lock(lock_of(self), [&] {
        result = requested.map(
            [&](nb::handle port) { return vb::call_method(self, VB_STR("_popWaitEvent"), port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, getWaitEventRet, "self, ports", (self, ports),
R"(Per port (ports: one port or a list of them): the pair (event record, description) of the event that completed its last wait, or None. Nothing is removed. TypeError for a port that is no integer, IndexError for one the master does not have.)") {
    Ports requested(self, ports);
    nb::object result;
    with_lock(lock_of(self), [&] {
        nb::object results = results_of(self);
        result = requested.map([&](nb::handle port) { return get(results, port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, execWaitEventCommand, "self, ports", (self, ports),
R"(Run the commands registered with the waits of ports (a sequence), in order, without the master's lock. Returns (whether a command ran, the list of their results), None for a port without a command. TypeError for ports that are no sequence or a port that is no integer, IndexError for a port the master does not have, before any command runs.

The waits stay pending. The error of a command ends the call; the commands of later ports do not run.)") {
    nb::list requested;
    if (!PyIter_Check(ports.ptr()) && !PySequence_Check(ports.ptr()) &&
        !vb::hasattr(ports, VB_STR("__iter__")))
        vb::fail(PyExc_TypeError, "wait event ports %R is not a sequence of ports", ports.ptr());
    vb::for_each(vb::list_of(ports), [&](nb::handle p) { requested.append(port_key(self, p)); });
    bool ran = false;
    nb::list results;
    for (nb::handle port : requested) {
        nb::object registration;
        with_lock(lock_of(self), [&] { registration = get(waits_of(self), port); });
        nb::object commandPart =
            registration.is_none() ? nb::object(nb::none()) : vb::item(registration, 1);
        if (commandPart.is_none()) {
            results.append(nb::none());
            continue;
        }
        nb::object command = vb::item(commandPart, 0), args = vb::item(commandPart, 1),
                   kwargs = vb::item(commandPart, 2);
        nb::object positional = vb::truthy(args) ? nb::object(vb::tuple_from(args))
                                                 : nb::object(nb::tuple());
        nb::object named = vb::truthy(kwargs)
                               ? vb::checked(PyObject_CallOneArg(
                                     reinterpret_cast<PyObject *>(&PyDict_Type), kwargs.ptr()))
                               : nb::object();
        results.append(vb::call_object(command, positional, named));
        ran = true;
    }
    return vb::tuple_of({nb::bool_(ran), results});
}

VB_METHOD(IoddMasterDriver, _getWaitEvent, "self, port", (self, port),
R"(The filters of the pending wait of port, or None. The caller holds the master's lock.)") {
    return filters_of(get(waits_of(self), port));
}

VB_METHOD(IoddMasterDriver, _popWaitEvent, "self, port", (self, port),
R"(Remove the wait of port; its filters, or None. The caller holds the master's lock.)") {
    return filters_of(pop(waits_of(self), port));
}

// ---------------------------------------------------------------------------
// Matching.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _processWaitEvent, "self, port, drvev, dioEvent",
          (self, port, drvev, dioEvent),
R"(Match an event of port against the port's wait and make its readable record: (event record, description), named by the device object connected on the port.

A matching event completes the wait: its record, named by the wait's own device object when it has one, is kept for getWaitEventRet. The caller must hold the master's lock (DriverException otherwise, before anything is done).)") {
    vb::call_method(self, VB_STR("_checkLock"));
    nb::object registry = common::registry();
    nb::object iodd = vb::call_method(registry, VB_STR("getConnectedDev"),
                                      vb::tuple_of({vb::getattr(self, VB_STR("address")), port}));
    nb::object waits = waits_of(self);
    nb::object registration = get(waits, port);
    if (!registration.is_none()) {
        nb::object filters = vb::item(registration, 0);
        if (passes(vb::item(filters, 0), drvev, 0) && passes(vb::item(filters, 1), drvev, 2) &&
            passes(vb::item(filters, 2), drvev, 3)) {
            nb::object own = vb::item(registration, 2);
            nb::object parsed = vb::call_method(self, VB_STR("_parseEvent"), drvev, dioEvent,
                                                vb::truthy(own) ? own : iodd);
            pop(waits, port);
            vb::setitem(results_of(self), port, parsed);
            return parsed;
        }
    }
    return vb::call_method(self, VB_STR("_parseEvent"), drvev, dioEvent, iodd);
}

} // namespace VB_UNIT
} // namespace
