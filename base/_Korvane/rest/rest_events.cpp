// RestMasterDriver: events. The REST master holds no event logic of its own:
// its base driver polls the gateway's event list (rest_gateway_events.cpp)
// and keeps events of ports nobody asked for; master events are named from
// the framework's table of the IO-Link standard.
#include "rest/rest.hpp"
#include "shared/master_events.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

// Gives REST masters their event interface mostly by delegation. readEvent hands this master's
// address, send function, event timer and port parser to the base driver's readGatewayEvent;
// _getStatusEventAvailableDirect calls readEvent with store set and consults the same per-address
// _statusEvents buffers, so asking whether events wait does not use them up. Master event codes
// are named through getMasterEventDef, whose table belongs to CommonMasterDriver. The two
// event-checking switches change nothing.
VB_EXTEND(RestMasterDriver, "RestMasterDriver");

// The shortest time-out of a gateway event request, in seconds.
constexpr double kMinEventTimeout = 7.0;

VB_METHOD(RestMasterDriver, readEvent, "self, port=None, stat=None, timeout=0, store=False",
          (self, (common::MasterPortOrList) port,
           (common::Stat) stat,
           (common::Seconds<"timeout">) timeout, (common::Flag<"store">) store),
R"(The next event of port (None: any port): (port, event, False), or (None, None, False).

The base driver's gateway poll with this master's address, link, statistics (port -1; stat is not used), event timer and port parser; a time-out below 7.0 s is raised to 7.0. store keeps the events read for the asked port, for a later call.)") {
    (void)stat;
    // The gate object lives until the method returns, so it spans the base driver's whole poll and
    // not just the preparation of its arguments.
    const common::Gate gate(self);
    nb::object t = nb::borrow(timeout);
    // The default timeout 0 becomes 7.0 here, while 12 goes on as the caller gave it.
    if (timeout.value() < kMinEventTimeout) t = nb::float_(kMinEventTimeout);
    return vb::call_method(base_driver(self), VB_STR("readGatewayEvent"), address_of(self),
                           vb::getattr(self, VB_STR("_sendRcv")), port,
                           stat_of(self, nb::int_(-1)), t, store,
                           vb::getattr(self, VB_STR("_eventTimer")),
                           vb::getattr(self, VB_STR("_parsePorts")));
}

VB_METHOD(RestMasterDriver, _getStatusEventAvailableDirect, "self, port=None",
          (self, (common::PortOrList) port),
R"(Whether events of port are waiting, read from the gateway (events read are kept for the port): one flag for a port, a list for None (all ports) or a list. A port not in an activated mode has none, unasked.)") {
    nb::object portList;
    // The three forms of port are brought to one sequence for the loop: with numPorts 4, None
    // gives 0 to 3, a list is passed through checked_ports, and a single port becomes a list of
    // one.
    if (port.is_none())
        portList = vb::checked(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject *>(&PyRange_Type), vb::getattr(self, VB_STR("numPorts")).ptr(),
            nullptr));
    else if (PyList_Check(port.ptr()))
        portList = common::checked_ports(self, nb::borrow(port));
    else
        portList = vb::list_of(vb::tuple_of({nb::int_(common::master_port(self, port))}));
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    // None until a poll has made the buffers of this address. Once present it is the live dict, so
    // events that readEvent stores during the loop show up in it without another lookup.
    nb::object kept = vb::call_method(vb::getattr(base_driver(self), VB_STR("_statusEvents")),
                                      VB_STR("get"), address_of(self));
    nb::list flags;
    vb::for_each(portList, [&](nb::handle p) {
        nb::object mode = vb::getitem(modes, p);
        bool waiting = false;
        if (!mode.is_none() && vb::truthy(vb::call_method(mode, VB_STR("activated")))) {
            // A port's key in kept is enough: the gateway poll removes the key when it pops the
            // last event. Reading port 0 may also buffer an event of port 1, which is then
            // answered here without a request. The read uses store, so the event found stays
            // available to a later readEvent.
            if (!kept.is_none() && vb::contains(kept, p))
                waiting = true;
            else
                waiting = vb::truthy(vb::item(vb::call_method(self, VB_STR("readEvent"), p,
                                                              vb::kw<"store">(Py_True)),
                                              1));
            // The first read may have made the gateway's buffers.
            if (kept.is_none())
                kept = vb::call_method(vb::getattr(base_driver(self), VB_STR("_statusEvents")),
                                       VB_STR("get"), address_of(self));
        }
        flags.append(nb::bool_(waiting));
    });
    // The flags stand in the order of portList. A single port was wrapped in a list of one, so its
    // flag is taken out again below.
    if (port.is_none() || PyList_Check(port.ptr())) return flags;
    return vb::item(flags, 0);
}

VB_STATIC(RestMasterDriver, getMasterEventDef, "", (),
R"(The master event table of REST masters: the framework's table of the IO-Link standard.)") {
    return vb::getitem(vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents")),
                       nb::str("STD"));
}

VB_METHOD(RestMasterDriver, isMasterEventCode, "self, code",
          (self, (common::EventCodeOrNone) code),
R"(Whether code is a master event code of the table; False for a value that is no event code (no integer from 0 to 0xFFFF).)") {
    return shared::is_master_event_code(self, code);
}

VB_METHOD(RestMasterDriver, getMasterEventName, "self, code, mode=None",
          (self, (common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The text of master event code; "" for a code not in the table.)") {
    // The table is obtained through self, so a subclass that overrides getMasterEventDef changes
    // the names given here as well.
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           vb::call_method(self, VB_STR("getMasterEventDef")), code, mode);
}

VB_METHOD(RestMasterDriver, disableEventChecking, "self", (self),
R"(Nothing to do: a REST master keeps polling events while process data is streamed.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(RestMasterDriver, enableEventChecking, "self", (self),
R"(Nothing to do: a REST master keeps polling events while process data is streamed.)") {
    (void)self;
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
