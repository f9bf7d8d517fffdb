// SimMasterDriver: events. Every event of a simulated master or device enters
// through triggerEvent and waits in a bounded queue of its port until
// readEvent hands it out (the framework's event timer polls it).
//
// The queues, the port counters, the master's event order (one entry per
// waiting event) and the ports' event-available flags change together under
// the master's lock, so that an entry of the event order always stands for
// an event that waits: a full queue drops its oldest event together with
// that event's order entry.
#include "accessors.hpp"
#include "numbers.hpp"
#include "pellune.hpp"
#include "ports.hpp"

#include <optional>

namespace {
namespace VB_UNIT {

using pellune::as_int64;
using pellune::front_end_logger;
using pellune::master_text;

VB_EXTEND(SimMasterDriver, "SimMasterDriver");
VB_SCOPE(SimMasterDriver, Korvane, vb::global(VB_STR("Korvane")));

// Events kept per port; a full queue drops its oldest event.
constexpr long kQueueLength = 10;

using common::core_of;

nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

// collections.deque, kept from its first look-up.
PyTypeObject *deque_type() {
    return reinterpret_cast<PyTypeObject *>(
        VB_ONCE(vb::getattr(vb::import("collections"), VB_STR("deque"))).ptr());
}

nb::object none_event() {
    return vb::tuple_of({nb::handle(Py_None), nb::handle(Py_None), nb::handle(Py_False)});
}

// The port as an index of the master's port lists: 0 to numPorts - 1, or
// counted from the end (-numPorts to -1). Any other port is refused: its
// events would be stored where no port of the master reads them.
nb::object port_index(nb::handle self, nb::handle port) {
    common::require_integer(port, "port");
    bool overflow = false;
    long long p = vb::index_value_or_overflow(port, overflow);
    long long n = as_int64(vb::getattr(self, VB_STR("numPorts")));
    if (!overflow && p < 0 && p >= -n) p += n;
    if (overflow || p < 0 || p >= n) {
        long long first = 0;
        nb::object base = vb::getattr(self, VB_STR("baseDrv"), Py_None);
        nb::object numbering = vb::getattr(base, VB_STR("portNumbering"), Py_None);
        if (!numbering.is_none()) first = as_int64(numbering);
        vb::raise("DriverException",
                  vb::percent(nb::str("Port out of range: %d (valid: %d..%d)"),
                              vb::items(vb::add(nb::int_(first), vb::checked(PyNumber_Index(
                                                                     port.ptr()))),
                                        nb::int_(first), nb::int_(first + n - 1))));
    }
    return nb::int_(p);
}

using pellune::EventMember;

template <typename F>
void with_master_lock(nb::handle self, F &&body) {
    pellune::with_lock(self, true, [&] { return master_text(self); }, std::forward<F>(body));
}

// A delayed event, recorded from its own thread; a failure there has no
// caller to go to and is logged (without a front end it is left to the
// interpreter's report of failed threads).
nb::object delayed_event(nb::handle self, nb::handle port, nb::handle code, nb::handle evtype,
                         nb::handle mode, nb::handle source, nb::handle delay) {
    nb::object master = nb::borrow(self);
    nb::object args = vb::tuple_of({port, code, evtype, mode, source, delay});
    return nb::cpp_function([master, args]() {
        if (vb::Caught e = vb::attempt([&] {
            vb::call_object(vb::getattr(master, VB_STR("_triggerEvent")), args);
        })) {
            if (!pellune::is_error(e)) e.rethrow();
            nb::object logger = front_end_logger();
            if (!logger.is_valid()) e.rethrow();
            vb::call_method(logger, VB_STR("warning"),
                            nb::str("%s: delayed event %s of port %s failed: %s"),
                            master_text(master), vb::item(args, 1), vb::item(args, 0),
                            vb::str(e.value()));
        }
    });
}

VB_METHOD(SimMasterDriver, triggerEvent,
          "self, port, code, evtype, mode, source=Korvane.EventSource.MASTER, delay=0",
          (self, (common::PortNumber) port, (vb::U16<"event code">) code,
           (EventMember<"EventType">) evtype, (EventMember<"EventMode">) mode,
           (EventMember<"EventSource">) source, (common::Seconds<"delay">) delay),
R"(Raise an event of port: code, its Korvane.EventType, EventMode and EventSource.

With delay > 0 (seconds) the event is stored from a new thread after the delay and the call returns at once; otherwise it is stored now, under the master's lock (a thread holding that lock must use a delay). Refused before anything is stored: an event code that is no 16-bit number (TypeError for one that is no integer, the package's overflow error for one outside 0 to 65535), a type, mode or source that is no member (nor the value of one) of Korvane.EventType, EventMode, EventSource (ValueError), DriverException "Port out of range: ..." for a port the master does not have (a port from -numPorts to -1 counts from the end), TypeError for a port or a delay that is no number, ValueError for a delay that is negative, not finite or of more than 1e9 s. The event carries the members.)") {
    // What no master can report is refused by the converters, before the
    // call-backs and the collections meet it.
    nb::object event = nb::int_(code.value);
    nb::handle type = evtype, how = mode, from = source;
    nb::object p = port_index(self, port);
    if (!vb::compare(delay, nb::int_(0), Py_GT)) {
        vb::call_method(self, VB_STR("_triggerEvent"), p, event, type, how, from, delay);
        return nb::none();
    }
    nb::dict kwargs;
    kwargs["target"] = delayed_event(self, p, event, type, how, from, delay);
    kwargs["daemon"] = true;
    nb::object thread =
        vb::call_kw(vb::getattr(vb::import("threading"), VB_STR("Thread")), kwargs);
    vb::call_method(thread, VB_STR("start"));
    return nb::none();
}

VB_METHOD(SimMasterDriver, _triggerEvent, "self, port, code, evtype, mode, source, delay",
          (self, (common::PortNumber) port, (vb::U16<"event code">) code,
           (EventMember<"EventType">) evtype, (EventMember<"EventMode">) mode,
           (EventMember<"EventSource">) source, (common::Seconds<"delay">) delay),
R"(Store an event of port, after sleeping delay seconds when it is positive.

The record is (code, evtype, mode, source, counter, time, None), counter the port's event count including this event. A master event also updates the port's wrong-device and lost-device state.)") {
    if (vb::compare(delay, nb::int_(0), Py_GT))
        vb::call_method(vb::import("time"), VB_STR("sleep"), delay);
    vb::call_method(self, VB_STR("checkValid"));
    nb::object core = core_of(self);
    with_master_lock(self, [&] {
        // Checked again under the lock: the ports may have changed.
        nb::object p = port_index(self, port);
        nb::object counters = vb::getattr(self, VB_STR("eventCounters"));
        nb::object counter = vb::add(vb::getitem(counters, p), nb::int_(1));
        vb::setitem(counters, p, counter);
        nb::object record =
            vb::tuple_of({code, evtype, mode, source, counter,
                          vb::call_method(vb::import("time"), VB_STR("time")), nb::none()});
        nb::object events = vb::getattr(self, VB_STR("events"));
        nb::object queue = vb::getitem(events, p);
        if (queue.is_none() || !vb::truthy(queue)) {
            queue = vb::call(vb::getattr(vb::import("collections"), VB_STR("deque")), nb::tuple(),
                             nb::int_(kQueueLength));
            vb::setitem(events, p, queue);
        }
        if (vb::len(queue) >= kQueueLength) {
            // The oldest event goes, and with it its entry in the event
            // order (the port's first one).
            nb::object dropped = vb::item(queue, 0);
            if (vb::Caught e = vb::attempt([&] {
                vb::call_method(self, VB_STR("_removeEventOrder"), p);
            })) {
                if (!pellune::is_error(e)) e.rethrow();
            }
            if (nb::object logger = front_end_logger(); logger.is_valid())
                vb::call_method(logger, VB_STR("warning"),
                                nb::str("%s: event queue of port %s full, event %s (counter %s) "
                                        "dropped"),
                                master_text(self), p, vb::item(dropped, 0),
                                vb::item(dropped, 4));
        }
        vb::call_method(queue, VB_STR("append"), record);
        vb::call_method(self, VB_STR("_addEventOrder"), p);
        vb::setitem(vb::getitem(vb::getattr(core, VB_STR("evPdOutStatus")), p), nb::int_(0),
                    nb::handle(Py_True));
        nb::object masterSource = vb::getattr(
            vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource")), VB_STR("MASTER"));
        if (vb::equal(source, masterSource)) {
            bool tmg = vb::equal(vb::getattr(core, VB_STR("_masterEventMode")), nb::str("TMG"));
            vb::call_method(master_cls(),
                            tmg ? VB_STR("_processMasterTmgEventsState")
                                : VB_STR("_processMasterStdEventsState"),
                            mode, code, nb::none(), vb::getattr(self, VB_STR("address")), p,
                            vb::getattr(self, VB_STR("_wrongDevice")),
                            vb::getattr(self, VB_STR("_lostDevice")));
        }
    });
    return nb::none();
}

// Whether no event of `port` (None: of any port) waits, as the framework's
// own _removeEventOrder would tell it: the event order is a deque without
// an entry of that port, from which it cannot take one. The event timer
// polls every master this way, and the failed take of its error costs more
// than the rest of the poll. Nothing is known (nullopt) where
// _removeEventOrder is another (a subclass's or the instance's own).
std::optional<bool> none_waits(nb::handle self, nb::handle port) {
    nb::object order = vb::getattr(self, VB_STR("eventOrder"));
    if (Py_TYPE(order.ptr()) != deque_type()) return std::nullopt;
    nb::object take = vb::getattr(self, VB_STR("_removeEventOrder"));
    if (!PyMethod_Check(take.ptr()) || PyMethod_GET_SELF(take.ptr()) != self.ptr() ||
        PyMethod_GET_FUNCTION(take.ptr()) !=
            vb::getattr(master_cls(), VB_STR("_removeEventOrder")).ptr())
        return std::nullopt;
    return port.is_none() ? vb::len(order) == 0 : !vb::contains(order, port);
}

VB_METHOD(SimMasterDriver, readEvent, "self, port=None, timeout=0",
          (self, (pellune::PortNumberOrAny) port_,
           (vb::AsGiven<"not used: a simulated master does not wait for events">) timeout),
R"(The oldest waiting event, of port or (None) of any port: (port, record, False), or (None, None, False) when none waits. Does not wait; timeout is not used. TypeError for a port that is no integer, IndexError for one the master does not have or a negative one (events are filed under their port from 0).)") {
    // The communication check comes first, as in every guarded operation of
    // a simulated master; the master's range of the port after it.
    vb::call_method(self, VB_STR("_checkComm"));
    // The port is checked and taken as its plain integer before the lock:
    // no code of the caller's (its __index__, its comparisons) runs under it.
    nb::object port = port_.held;
    if (!port_.is_none()) (void)common::master_port(self, port_, false);
    nb::object result = none_event();
    with_master_lock(self, [&] {
        // The framework's own event order is looked at; another
        // _removeEventOrder tells by its error (the deque's, of an empty
        // order or of a port not in it) that no event waits.
        const std::optional<bool> none = none_waits(self, port);
        if (none.value_or(false)) return;
        nb::object p;
        if (vb::Caught e = vb::attempt([&] {
            p = vb::call_method(self, VB_STR("_removeEventOrder"), port);
        })) {
            if (none || !(e.matches(PyExc_IndexError) || e.matches(PyExc_ValueError))) e.rethrow();
            return; // no event of that port waits
        }
        nb::object queue = vb::getitem(vb::getattr(self, VB_STR("events")), p);
        if (queue.is_none() || !vb::truthy(queue)) return;
        nb::object record = vb::call_method(queue, VB_STR("popleft"));
        vb::setitem(vb::getitem(vb::getattr(core_of(self), VB_STR("evPdOutStatus")), p),
                    nb::int_(0), nb::bool_(vb::truthy(queue)));
        result = vb::tuple_of({p, record, nb::handle(Py_False)});
    });
    return result;
}

VB_METHOD(SimMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (pellune::PortIntOrNone) port),
R"(Whether events wait at port; without a port, the flags of all ports. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    vb::call_method(self, VB_STR("_checkComm"));
    return vb::call_method(core_of(self), VB_STR("getStatusEventAvailable"), port);
}

VB_METHOD(SimMasterDriver, disableEventChecking, "self", (self),
R"(Nothing to suspend: the simulated master stores its events whatever the polling does.)") {
    return nb::none();
}

VB_METHOD(SimMasterDriver, enableEventChecking, "self", (self),
R"(Nothing to resume: the simulated master stores its events whatever the polling does.)") {
    return nb::none();
}

VB_METHOD(SimMasterDriver, getMasterEventDef, "self", (self),
R"(The master event table of the master's event convention ("TMG", "STD" or "IFM").)") {
    return vb::getitem(vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents")),
                       vb::getattr(core_of(self), VB_STR("_masterEventMode")));
}

VB_METHOD(SimMasterDriver, isMasterEventCode, "self, code", (self, (common::EventCodeOrNone) code),
R"(Whether code is a master event of the master's event convention; False for a value that is no event code (no integer from 0 to 0xFFFF).)") {
    if (code.is_none()) return nb::bool_(false);
    return nb::bool_(vb::contains(vb::call_method(self, VB_STR("getMasterEventDef")), code));
}

VB_METHOD(SimMasterDriver, getMasterEventName, "self, code, mode=None",
          (self, (common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The name of a master event code in the master's event convention ("" when it has none).)") {
    return vb::call_method(master_cls(), VB_STR("getMasterEventNameEx"),
                           vb::call_method(self, VB_STR("getMasterEventDef")), code, mode);
}

} // namespace VB_UNIT
} // namespace
