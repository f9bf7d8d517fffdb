// IpCommDriver: the master-event and status mixin of the IP base drivers.
// One base driver serves every master of its driver type, so everything
// kept here is keyed first by master address: the decoded events per port
// with their arrival order, the decoder's event counters, the wrong-device
// and lost-device flags per port, and the process-data stream queues.
//
// The vendor layer feeds raw events in through _processEvent and takes them
// out through _readEventBuffer and _getStatusEventAvailableFromBuffer, which
// first let the vendor bring the buffers up to date (_checkUpdateEvents) and
// then work under the base driver's lock. A full port queue drops its oldest
// event together with that event's entry in the arrival order
// (CommDriver._processEventEx), so the order names exactly the stored
// events: a read in arrival order always finds an event while one is left.
#include "korvanebase.hpp"
#include "link_gate.hpp"
#include "master_setup.hpp"
#include "ports.hpp"

namespace {
namespace VB_UNIT {

using common::with_lock;

// mapping.get(key, default)
nb::object get(nb::handle mapping, nb::handle key, nb::handle dflt = nb::none()) {
    return vb::call_method(mapping, VB_STR("get"), key, dflt);
}

// The dictionary of `attr` for `address`, or an empty one.
nb::object per_address(nb::handle self, PyObject *attr, nb::handle address) {
    return get(vb::getattr(self, attr), address, nb::dict());
}

// Creates the entry of `address` in the dictionary `attr` with `make()`
// when it has none.
template <typename F>
void ensure_entry(nb::handle self, PyObject *attr, nb::handle address, F &&make) {
    nb::object d = vb::getattr(self, attr);
    if (!vb::contains(d, address)) vb::setitem(d, address, make());
}

nb::object none_pair() { return vb::tuple_of({nb::none(), nb::none()}); }

bool has_events(nb::handle queue) { return !queue.is_none() && vb::truthy(queue); }

// The front end's logger, or an invalid object while the front end is not set.
using common::front_end_logger;

nb::object master_state_function(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

// Calls the framework's state function `name` on the flags of `address`.
nb::object update_flags(nb::handle self, PyObject *name, nb::handle mode, nb::handle code,
                        nb::handle instance, nb::handle address, nb::handle port) {
    nb::object wrong = vb::getitem(vb::getattr(self, VB_STR("_wrongDevice")), address);
    nb::object lost = vb::getitem(vb::getattr(self, VB_STR("_lostDevice")), address);
    vb::call(master_state_function(name), mode, code, instance, address, port, wrong, lost);
    return nb::none();
}

VB_CLASS(IpCommDriver, "IpCommDriver", "CommDriver", R"(Generic IP communication driver.)");

VB_METHOD(IpCommDriver, __init__, "self", (self),
R"(Empty event buffers, orders, flags and stream queues, all to be keyed by master address.)") {
    vb::call_method(vb::global(VB_STR("CommDriver")), VB_STR("__init__"), self);
    vb::setattr(self, VB_STR("eventOrder"), nb::dict());
    vb::setattr(self, VB_STR("_pdStreamBuffer"), nb::dict());
    vb::setattr(self, VB_STR("_pdUnknownStreams"), nb::dict());
    return nb::none();
}

VB_METHOD(IpCommDriver, hasConnectionError, "self, address=None",
          (self, (common::TableKey<"address">) address),
R"(Has the master at address lost its connection (False when nothing was reported)? Without an address (None), the flags of all masters.)") {
    nb::object flags = vb::getattr(self, VB_STR("_hasConnErr"));
    if (!vb::truthy(address)) return flags;
    return get(flags, address, Py_False);
}

VB_METHOD(IpCommDriver, getLostDeviceInfo, "self, address, port",
          (self, (common::TableKey<"address">) address, (common::TableKey<"port">) port),
R"(Has the device on the port been lost (False when nothing was reported)?)") {
    return get(per_address(self, VB_STR("_lostDevice"), address), port, Py_False);
}

VB_METHOD(IpCommDriver, clearStatus, "self, address, port",
          (self, (common::TableKey<"address">) address, (common::TableKey<"port">) port),
R"(Reset the lost-device and wrong-device flags of the port (a port without flags gets none).)") {
    for (PyObject *attr : {VB_STR("_lostDevice"), VB_STR("_wrongDevice")}) {
        nb::object flags = get(vb::getattr(self, attr), address);
        if (flags.is_none() || !vb::truthy(flags) || !vb::contains(flags, port)) continue;
        if (vb::truthy(vb::getitem(flags, port))) vb::setitem(flags, port, nb::handle(Py_False));
    }
    return nb::none();
}

VB_METHOD(IpCommDriver, _getWrongDeviceInfo, "self, address, port",
          (self, (common::TableKey<"address">) address, (common::TableKey<"port">) port),
R"(Is a wrong device on the port (None when nothing was reported)?)") {
    return get(per_address(self, VB_STR("_wrongDevice"), address), port);
}

VB_METHOD(IpCommDriver, _readEventBuffer, "self, address, port=None",
          (self, (common::TableKey<"address">) address, (common::PortKey) port),
R"(Take the next event of the master: (port, event), or (None, None) when there is none.

Without a port the oldest event of any port, else the oldest event of that
port.)") {
    vb::call_method(self, VB_STR("_checkUpdateEvents"), address);
    // The master's order and buffers, looked up by its address before the
    // lock (an address's entries are made once and never replaced): under
    // the lock only the port, an exact key, is looked up.
    nb::object order = get(vb::getattr(self, VB_STR("eventOrder")), address);
    nb::object buffers = per_address(self, VB_STR("events"), address);
    return common::hold_base_link(self, [&]() -> nb::object {
        nb::object key = nb::borrow(port);
        if (!order.is_none() && vb::truthy(order)) {
            if (key.is_none()) key = vb::call_method(order, VB_STR("popleft"));
            else if (vb::contains(order, key)) vb::call_method(order, VB_STR("remove"), key);
            else return none_pair();
        } else if (key.is_none()) {
            return none_pair();
        }
        nb::object queue = get(buffers, key);
        if (!has_events(queue)) return none_pair();
        nb::object event = vb::call_method(queue, VB_STR("popleft"));
        return vb::tuple_of({key, event});
    });
}

VB_METHOD(IpCommDriver, _processEvent,
          "self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True",
          (self, port, ret, address, parseRawEvent, processMasterEvents, store),
R"(Decode one raw event of the master at address and, when store is true, buffer it under the decoder's port.

processMasterEvents: the master-event state function (TMG numbering unless
given). Returns the event tuple.)") {
    bool keep = vb::truthy(store);
    nb::object events = nb::none(), order = nb::none();
    if (keep) {
        nb::object all = vb::getattr(self, VB_STR("events"));
        if (!vb::contains(all, address)) {
            vb::setitem(all, address, nb::dict());
            vb::setitem(vb::getattr(self, VB_STR("eventOrder")), address,
                        vb::call(vb::global(VB_STR("deque"))));
        }
        events = vb::getitem(all, address);
        order = vb::getitem(vb::getattr(self, VB_STR("eventOrder")), address);
    }
    ensure_entry(self, VB_STR("eventCounters"), address, [] { return nb::dict(); });
    nb::object wrong = vb::getattr(self, VB_STR("_wrongDevice"));
    if (!vb::contains(wrong, address)) {
        vb::setitem(wrong, address, nb::dict());
        vb::setitem(vb::getattr(self, VB_STR("_lostDevice")), address, nb::dict());
    }
    nb::object state = nb::borrow(processMasterEvents);
    if (!vb::truthy(state)) state = vb::getattr(self, VB_STR("_processIpMasterTmgEventsState"));
    nb::object counters = vb::getitem(vb::getattr(self, VB_STR("eventCounters")), address);
    return vb::call_method(self, VB_STR("_processEventEx"), port, ret, address, events, order,
                           counters, vb::getattr(self, VB_STR("_eventBufferSize")), parseRawEvent,
                           state, store);
}

VB_METHOD(IpCommDriver, _processIpMasterTmgEventsState, "self, mode, code, instance, address, port",
          (self, mode, code, instance, address, port),
R"(Update the device flags of the port from a master event of the TMG numbering.)") {
    return update_flags(self, VB_STR("_processMasterTmgEventsState"), mode, code, instance,
                        address, port);
}

VB_METHOD(IpCommDriver, _processIpMasterStdEventsState, "self, mode, code, instance, address, port",
          (self, mode, code, instance, address, port),
R"(Update the device flags of the port from a master event of the IO-Link standard numbering.)") {
    return update_flags(self, VB_STR("_processMasterStdEventsState"), mode, code, instance,
                        address, port);
}

VB_METHOD(IpCommDriver, _getStatusEventAvailableFromBuffer, "self, address, port=None, numPorts=0",
          (self, (common::TableKey<"address">) address, (common::PortKey) port,
           (common::Count<"numPorts">) numPorts),
R"(Are events of the port waiting? Without a port, a list for ports 0 to numPorts - 1.)") {
    nb::object key = nb::borrow(port);
    Py_ssize_t n = 0;
    if (port.is_none()) {
        n = PyNumber_AsSsize_t(numPorts.ptr(), PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    vb::call_method(self, VB_STR("_checkUpdateEvents"), address);
    // Looked up by the address before the lock (see _readEventBuffer).
    nb::object events = per_address(self, VB_STR("events"), address);
    return common::hold_base_link(self, [&]() -> nb::object {
        if (!key.is_none()) return korvanebase::truth(has_events(get(events, key)));
        nb::list result;
        for (Py_ssize_t p = 0; p < n; ++p)
            result.append(korvanebase::truth(has_events(get(events, nb::int_(p)))));
        return result;
    });
}

VB_METHOD(IpCommDriver, _tryGetMasterInfo, "self, addr", (self, (common::Text<"addr">) addr),
R"(Master information of the master at addr for a discovery: (info, None), or (None, error text). A master driver registered for addr is asked; otherwise getMaster(addr) makes one, which stays registered for the master and is the one the master's first getMaster answers.)") {
    nb::object info;
    if (vb::Caught e = vb::attempt([&] {
            // A master driver made for this is left for the master's
            // first getMaster.
            info = vb::call_method(common::master_to_ask(self, addr),
                                   VB_STR("getCachedMasterInfo"));
        })) {
        if (!vb::matches(e, "DriverException")) e.rethrow();

        nb::object text = nb::str("failed to read master");
        nb::str detail = vb::str(e.value());
        if (vb::len(detail))
            text = vb::add(vb::add(vb::add(text, nb::str(" (")), detail), nb::str(")"));
        nb::object logger = front_end_logger();
        if (logger.is_valid())
            vb::call_method(logger, VB_STR("warning"), nb::str("%s: %s"), addr, text);
        return vb::tuple_of({nb::none(), vb::add(nb::str("Error: "), text)});
    }
    return vb::tuple_of({info, nb::none()});

}

} // namespace VB_UNIT
} // namespace
