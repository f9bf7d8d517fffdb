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
// __eq__ may want the lock: a disconnect of the master). Nothing maps or
// checks a port against the master's ports (a tuple is one key): a wait for
// a port no event comes from stays pending, and asking for one gives None.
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

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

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

using korvanebase::events::WaitPorts;

// The results of a look-up of the keys `ports` stands for: a list for a
// list of ports, else the one port's.
template <typename F>
nb::object map_ports(const WaitPorts &ports, F &&f) {
    if (!ports.several) return f(nb::handle(ports));
    nb::list results;
    vb::for_each(ports, [&](nb::handle port) { results.append(f(port)); });
    return results;
}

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
          (self, (korvanebase::events::WaitPort) port,
           (common::FieldOrNone<0xFFFF, "event code">) eventcode,
           (common::MemberOrNone<"Korvane.EventMode", "event mode">) drvmode,
           (common::MemberOrNone<"Korvane.EventSource", "event source">) drvsource,
           (vb::AsGiven<"the front end's device object that names the event, kept">) iodd,
           (korvanebase::events::EventCallback) command,
           (vb::AsGiven<"the command's positional arguments, kept for it">) args,
           (vb::AsGiven<"the command's named arguments, kept for it">) kwargs),
R"(Wait for an event of port: its code eventcode, mode drvmode (Korvane.EventMode) and source drvsource (Korvane.EventSource), None for any. iodd: the device object that names the event (default: the one connected on the port). command: a callable that provokes the event, run by execWaitEventCommand with the positional arguments args and the named arguments kwargs.

The port is a key as given (an integer, or a tuple as one key). Replaces the port's registration and drops the event of its last wait. TypeError "Not a callable" for a true command that cannot be called; TypeError for an eventcode that is no integer or a port that cannot be a key; the overflow error for an eventcode beyond 0 to 0xFFFF; ValueError for a drvmode or drvsource that is no member of its enumeration.)") {
    nb::handle key = port;
    nb::object filters = vb::tuple_of({eventcode, drvmode, drvsource});
    nb::object commandPart = command.is_none() ? nb::object(nb::none())
                                               : nb::object(vb::tuple_of({command, args, kwargs}));
    nb::object registration = vb::tuple_of({filters, commandPart, iodd});
    common::with_own_lock(self, [&] {
        pop(results_of(self), key);
        vb::setitem(waits_of(self), key, registration);
    });
    return nb::none();
}

VB_METHOD(IoddMasterDriver, getWaitEvent, "self, ports",
          (self, (korvanebase::events::WaitPorts) ports),
R"(Per port (ports: one port or a list of them; a tuple is one port): the filters (eventcode, drvmode, drvsource) of its pending wait, or None when none is pending (never registered, given up or completed).

Without an event timer, one event is read first for each port with a pending wait and handed to the wait matching and the event log (not to the collections or call-backs).)") {
    bool timer = false;
    common::with_own_lock(self, [&] { timer = !vb::getattr(self, VB_STR("_eventTimer")).is_none(); });
    if (!timer) {
        nb::object requested = ports.several ? nb::object(nb::borrow(ports))
                                             : nb::object(vb::tuple_of({ports}));
        vb::for_each(requested, [&](nb::handle port) {
            bool pending = false;
            common::with_own_lock(self, [&] {
                pending = !vb::call_method(self, VB_STR("_getWaitEvent"), port).is_none();
            });
            if (!pending) return;
            ReadEvent ev = unpack_event(vb::call_method(self, VB_STR("readEvent"), port));
            if (!vb::truthy(ev.drvev)) return;
            nb::object parsed;
            common::with_own_lock(self, [&] {
                parsed = vb::call_method(self, VB_STR("_processWaitEvent"), ev.port, ev.drvev,
                                         ev.dioEvent);
            });
            // As in the polling step: no front end, no log line.
            if (!frontend_logger_opt().is_none())
                vb::call_method(self, VB_STR("logEvent"), ev.port, vb::item(parsed, 0),
                                vb::item(parsed, 1));
        });
    }
    nb::object result;
    common::with_own_lock(self, [&] {
        result = map_ports(ports, 
            [&](nb::handle port) { return vb::call_method(self, VB_STR("_getWaitEvent"), port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, popWaitEvent, "self, ports",
          (self, (korvanebase::events::WaitPorts) ports),
R"(Give up the waits of ports (one port or a list of them; a tuple is one port); per port the filters of the wait removed, or None. The event of a completed wait stays.)") {
    nb::object result;
    common::with_own_lock(self, [&] {
        result = map_ports(ports, 
            [&](nb::handle port) { return vb::call_method(self, VB_STR("_popWaitEvent"), port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, getWaitEventRet, "self, ports",
          (self, (korvanebase::events::WaitPorts) ports),
R"(Per port (ports: one port or a list of them; a tuple is one port): the pair (event record, description) of the event that completed its last wait, or None. Nothing is removed.)") {
    nb::object result;
    common::with_own_lock(self, [&] {
        nb::object results = results_of(self);
        result = map_ports(ports, [&](nb::handle port) { return get(results, port); });
    });
    return result;
}

VB_METHOD(IoddMasterDriver, execWaitEventCommand, "self, ports",
          (self, (korvanebase::events::WaitPortSequence) ports),
R"(Run the commands registered with the waits of ports (a sequence), in order, without the master's lock. Returns (whether a command ran, the list of their results), None for a port without a command. TypeError for ports that are no sequence, before any command runs.

The waits stay pending. The error of a command ends the call; the commands of later ports do not run.)") {
    bool ran = false;
    nb::list results;
    for (nb::handle port : vb::HeldItems(ports)) {
        nb::object registration;
        common::with_own_lock(self, [&] { registration = get(waits_of(self), port); });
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
