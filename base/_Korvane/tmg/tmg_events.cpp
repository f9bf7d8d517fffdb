// Events of TMG masters.
//
// TmgMasterDriver: a TMG master reports the events of the DIO pin (pin 2)
// of port p under the extra port numPorts + p, as it numbers the pin's
// process data; _processDioEvent turns such an event back into its port and
// flags it. The master-event vocabulary is the TMG table of the framework.
//
// TmgIpBaseDriver: TMG-IP masters send their events unasked on the one UDP
// socket of the base driver, where every receive passes them to the event
// buffers of their master (tmg_ip_link.cpp). When nobody has read the
// socket for minEventcheckTime (1 s), a reader of the buffers first polls
// the master with the master-information request; the receive of its
// answer brings in whatever the master sent before it. Polling is
// suspended while the base driver's counter _eventCheckDisabled is above
// 0; the counter is shared by all TMG-IP masters of the base driver.
//
// TmgIpMasterDriver: the event operations of one master, answered from the
// base driver's buffers under the master's address.
#include "shared/master_events.hpp"
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");
VB_EXTEND(TmgIpBaseDriver, "TmgIpBaseDriver");
VB_EXTEND(TmgIpMasterDriver, "TmgIpMasterDriver");

nb::object tmg_master_class() { return vb::global(VB_STR("TmgMasterDriver")); }

// ---------------------------------------------------------------------------
// TmgMasterDriver.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, _processDioEvent, "self, port, event",
          (self, (common::PortOrNone) port,
           (vb::AsGiven<"the buffered event, handed back as it is">) event),
R"(The buffered event (port, event) as (port, event, dioEvent): an event reported under the extra port numPorts + p of the DIO pin of port p comes back as port p with dioEvent True. No event: (None, event, False).)") {
    if (port.is_none()) return vb::tuple_of({nb::none(), nb::borrow(event), nb::bool_(false)});
    nb::object n = vb::getattr(self, VB_STR("numPorts"));
    if (!vb::compare(port, n, Py_LT))
        return vb::tuple_of({vb::checked(PyNumber_Subtract(port.ptr(), n.ptr())),
                             nb::borrow(event), nb::bool_(true)});
    return vb::tuple_of({nb::borrow(port), nb::borrow(event), nb::bool_(false)});
}

VB_STATIC(TmgMasterDriver, getMasterEventDef, "", (),
R"(The TMG master-event table: event code to name (the framework's table itself).)") {
    return shared::master_event_table("TMG");
}

VB_STATIC(TmgMasterDriver, isMasterEventCode, "code",
          ((common::EventCodeOrNone) code),
R"(Whether code is an event code of the master itself.)") {
    return shared::is_master_event_code(tmg_master_class(), code);
}

VB_STATIC(TmgMasterDriver, getMasterEventName, "code, mode=None",
          ((common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The name of a master event code; "" for a code outside the table.)") {
    return shared::master_event_name(tmg_master_class(), code, mode);
}

// ---------------------------------------------------------------------------
// TmgIpBaseDriver.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpBaseDriver, readEvent, "self, address, port=None, timeout=0",
          (self, (common::Text<"address">) address, (common::PortOrNone) port,
           (vb::AsGiven<"accepted and not used: the call never waits">) timeout),
R"(The oldest buffered event of the master at address (of the port, when given) as (port, event); (None, None) when there is none. A poll of the master comes first when it is due; timeout is not used: the call never waits for an event. The DIO pin of port p is numPorts + p. TypeError for a port that is no integer or an address that is no text, IndexError for a port (or pin) the registered master at address does not have.)") {
    (void)timeout;
    common::address_port(address, port, /*pins=*/true);
    return vb::call_method(self, VB_STR("_readEventBuffer"), address, port);
}

VB_METHOD(TmgIpBaseDriver, getStatusEventAvailable, "self, address, port=None, numPorts=0",
          (self, (common::Text<"address">) address, (common::PortOrNone) port,
           (common::Count<"numPorts">) numPorts),
R"(Whether events of the port of the master at address are buffered; without a port a list for ports 0 to numPorts - 1. A poll of the master comes first when it is due. The DIO pin of port p is numPorts + p. TypeError for a port that is no integer or an address that is no text, IndexError for a port (or pin) the registered master at address does not have; numPorts: TypeError for one that is no number, ValueError for a negative one.)") {
    common::address_port(address, port, /*pins=*/true);
    return vb::call_method(self, VB_STR("_getStatusEventAvailableFromBuffer"), address, port,
                           numPorts);
}

VB_STATIC(TmgIpBaseDriver, isMasterEventCode, "code",
          ((vb::AsGiven<"a question: a value that is no event code is answered False">) code),
R"(Whether code is an event code of a TMG master itself.)") {
    return vb::call_method(tmg_master_class(), VB_STR("isMasterEventCode"), code);
}

VB_STATIC(TmgIpBaseDriver, getMasterEventName, "code, mode=None",
          ((common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The name of a TMG master event code; "" for a code outside the table.)") {
    return vb::call_method(tmg_master_class(), VB_STR("getMasterEventName"), code, mode);
}

VB_METHOD(TmgIpBaseDriver, _checkUpdateEvents, "self, address=None",
          (self, (common::TextOrNone<"address">) address),
R"(Poll the master at address for its events when nothing was received for minEventcheckTime seconds and event checking is not suspended: the master-information request, whose answer is dropped; the event frames that arrive before it go to the buffers. The master's lastConnTime is renewed once the answer came. Errors of the exchange pass on.)") {
    if (!vb::truthy(address)) return nb::none();
    if (!vb::equal(vb::getattr(self, VB_STR("_eventCheckDisabled")), nb::int_(0)))
        return nb::none();
    const double idle = wall_clock() - float_value(vb::getattr(self, VB_STR("_lastEventCheckTime")));
    if (idle < float_value(vb::getattr(self, VB_STR("minEventcheckTime")))) return nb::none();
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), address, nb::int_(-1));
    nb::object poll = frame_object(build_frame(kMasterInfo, 0, {}));
    vb::call_method(self, VB_STR("_sendTMG"), address, poll, stat);
    vb::setitem(vb::getattr(self, VB_STR("lastConnTime")), address, nb::float_(wall_clock()));
    return nb::none();
}

// ---------------------------------------------------------------------------
// TmgIpMasterDriver.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, readEvent, "self, port=None, timeout=0",
          (self, (common::MasterPortAs<"port", common::PortRange::pins, true>) port,
           (vb::AsGiven<"accepted and not used: the call never waits">) timeout),
R"(The next event of the master (of the port, when given; the DIO pin of port p is numPorts + p): (port, event, dioEvent), dioEvent True for an event of the port's DIO pin; (None, None, False) when none is buffered. A poll of the master comes first when it is due; timeout is not used: the call never waits.)") {
    const common::Gate gate(self);
    (void)timeout;
    nb::object pair =
        vb::call_method(base_driver(self), VB_STR("readEvent"), address_of(self), port);
    return vb::call_method(self, VB_STR("_processDioEvent"), vb::item(pair, 0), vb::item(pair, 1));
}

VB_METHOD(TmgIpMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrNone) port),
R"(Whether events of the port are buffered; without a port one flag per port. Events of DIO pins are not among the flags.)") {
    const common::Gate gate(self);
    return vb::call_method(base_driver(self), VB_STR("getStatusEventAvailable"), address_of(self),
                           port, vb::getattr(self, VB_STR("numPorts")));
}

// Adds `step` to the base driver's event-check counter under its own lock,
// never going below 0; false when the counter was at 0 already and stays
// there. The lock is not the link lock: a data-storage transfer suspends
// polling while it holds that one.
bool count_event_checking(nb::handle base, long step) {
    bool changed = true;
    with_lock(vb::getattr(base, VB_STR("_eventCheckLock")), [&] {
        const long long value = int_value(vb::getattr(base, VB_STR("_eventCheckDisabled")));
        long long next = value + step;
        if (next < 0) {
            next = 0;
            changed = false;
        }
        vb::setattr(base, VB_STR("_eventCheckDisabled"), nb::int_(next));
        return nb::none();
    });
    return changed;
}

VB_METHOD(TmgIpMasterDriver, disableEventChecking, "self", (self),
R"(Suspend the event polling of the base driver, for all its masters; calls nest, each to be undone by one enableEventChecking().)") {
    count_event_checking(base_driver(self), 1);
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, enableEventChecking, "self", (self),
R"(Undo one disableEventChecking(); polling resumes when none is left. A call without one to undo is logged as a warning and changes nothing.)") {
    if (count_event_checking(base_driver(self), -1)) return nb::none();
    log(front_end_logger(), VB_STR("warning"), "%s %s: event checking enabled without being disabled",
        vb::call_method(self, VB_STR("driverName")), address_of(self));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
