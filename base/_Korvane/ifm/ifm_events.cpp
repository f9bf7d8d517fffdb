// IfmMasterDriver: IO-Link events. Ports whose event data point the IP
// master has subscribed get their events pushed into the base driver's
// event buffer; every other port is polled: its "iolinkevent" data point
// (hexadecimal text of one raw event record) counts as a new event when it
// differs from the value last seen there (_lastEvent). readEvent hands out
// one event a call, pushed ones first; the event-available check keeps an
// event it read ahead in _statusEvents for the next readEvent.
#include "ifm/ifm_master.hpp"
#include "shared/master_events.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Sorts the asked ports into pushed and polled ones and looks for one event in a fixed order: the
// base driver's buffer, the events read ahead, then a poll. Two tables keyed by port are shared
// between calls: _lastEvent, which tells a new value from an old one, and _statusEvents, which the
// event-available check fills by calling readEvent itself. The subscription methods work out a
// data point and a callback and pass them, with this master's address and transport, to
// IfmCommDriver. The static methods at the end answer from the table of master events and need no
// connection.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

// Asked of the class, so no driver object is needed. The poll and the subscriptions both take the
// address from here and so speak of the same data point.
nb::object event_adr(nb::handle port) {
    return vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("_getIolEventAdr"), port);
}

// port itself when it is a list, else a list holding it.
nb::list as_list(nb::handle port) {
    // The caller's own list comes back, not a copy, so the methods using it may only read it.
    if (PyList_Check(port.ptr())) return nb::borrow<nb::list>(port);
    nb::list one;
    one.append(port);
    return one;
}

// Example: with ports 0 and 2 subscribed, the request [1, 2] gives ([2], [1]). With port None and
// devices at 0 and 1 the answer is ([0, 2], [1]): a subscribed port is listed even when no device
// is connected there.
VB_METHOD(IfmMasterDriver, _getEventPorts, "self, port", (self, port),
R"(The ports whose events are read, as (subscribed ports: pushed, polled ports). port None: all subscribed ports, and the ports with a connected device that are not subscribed; else the requested ports (one or a list) split so.)") {
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object subscribed = vb::call_method(vb::getattr(self, VB_STR("baseDrv")),
                                            VB_STR("_getSubscribedPorts"), address);
    nb::list pushed, polled;
    if (port.is_none()) {
        nb::object registry = common::registry();
        vb::for_each(vb::call_method(registry, VB_STR("getConnectedDevPorts"), address),
                     [&](nb::handle p) {
                         if (!vb::contains(subscribed, p)) polled.append(p);
                     });
        return vb::tuple_of({vb::list_of(subscribed), polled});
    }
    nb::list requested = as_list(port);
    // Pushed ports come in the order of the subscriptions, polled ones in the order of the
    // request, and a polled port asked for twice stays in twice. With 0 and 2 subscribed, [2, 0,
    // 1, 1] gives ([0, 2], [1, 1]).
    vb::for_each(subscribed, [&](nb::handle p) {
        if (vb::contains(requested, p)) pushed.append(p);
    });
    vb::for_each(requested, [&](nb::handle p) {
        if (!vb::contains(subscribed, p)) polled.append(p);
    });
    return vb::tuple_of({pushed, polled});
}

// The None in second place is what the event-available check tests for, so an answer without an
// event has to keep this shape.
nb::object no_event() { return vb::tuple_of({nb::none(), nb::none(), nb::bool_(false)}); }

nb::object event_of(nb::handle port, nb::handle event) {
    return vb::tuple_of({nb::borrow(port), nb::borrow(event), nb::bool_(false)});
}

VB_METHOD(IfmMasterDriver, readEvent, "self, port=None, stat=None, timeout=0",
          (self, (common::MasterPortOrList) port, (common::Stat) stat,
           (common::Seconds<"timeout">) timeout),
R"(The next IO-Link event of port (None: of any port with a device; or a list of ports) as (port, event, False); (None, None, False) when there is none.

Pushed events of subscribed ports come first (while the event timer runs), then events read ahead by the event-available check, then the polled ports in order up to the first with a new value. timeout: the time-out of each poll request (seconds; 0 the link's own). While the event timer runs and nothing can be polled, the master's connection is checked instead. A master that is not connected refuses (MasterNotConnectedException), also while events read ahead or pushed before are kept.)") {
    const common::Gate gate(self);
    nb::object ports = vb::call_method(self, VB_STR("_getEventPorts"), port);
    nb::object subscribed = vb::item(ports, 0), polled = vb::item(ports, 1);
    const bool timer = !vb::getattr(self, VB_STR("_eventTimer")).is_none();
    nb::object address = vb::getattr(self, VB_STR("address"));
    // Without the timer the buffer is not read, and the subscribed ports are not polled below
    // either, since they are missing from `polled`.
    if (vb::truthy(subscribed) && timer) {
        nb::object base = vb::getattr(self, VB_STR("baseDrv"));
        nb::object pair =
            port.is_none()
                ? vb::call_method(base, VB_STR("_readEventBuffer"), address)
                : vb::call_method(base, VB_STR("_readEventBuffer"), address, vb::item(subscribed, 0));
        nb::object event = vb::item(pair, 1);
        if (!event.is_none()) return event_of(vb::item(pair, 0), event);
    }
    nb::object ahead = vb::getattr(self, VB_STR("_statusEvents"));
    // pop takes the event out while reading it, so an event read ahead is handed out once.
    if (vb::len(polled) == 1 && vb::contains(ahead, vb::item(polled, 0))) {
        nb::object p = vb::item(polled, 0);
        return event_of(p, vb::call_method(ahead, VB_STR("pop"), p));
    }
    // The entry need not belong to a port in `polled`: an event read ahead is still delivered when
    // its device has been disconnected since.
    if (port.is_none() && vb::truthy(ahead)) {
        nb::object pair = vb::call_method(ahead, VB_STR("popitem"));
        return event_of(vb::item(pair, 0), vb::item(pair, 1));
    }
    nb::object last = vb::getattr(self, VB_STR("_lastEvent"));
    nb::object found;
    // The callback returns true to go on with the next port and false to end the loop.
    vb::for_each(polled, [&](nb::handle p) {
        nb::object value =
            vb::call_method(self, VB_STR("_getTlgValueNotAvail"),
                            vb::add(event_adr(p), nb::str("/getdata")), stat,
                            vb::kw<"timeout">(timeout));
        // An empty answer leaves _lastEvent as it is, so the same value showing up again
        // afterwards is not taken for a new event.
        if (!vb::truthy(value)) return true;
        // A port never seen has no entry, and its first value counts as new. Successive polls
        // giving "", "0A", "0A", "0B" yield nothing, an event, nothing, an event.
        nb::handle seen = vb::dict_get(last, p);
        if (seen.is_valid() && vb::equal(seen, value)) return true;
        // Noted before decoding: a value that fails to decode raises once and is then skipped for
        // as long as it stays unchanged.
        vb::setitem(last, p, value);
        // Two hexadecimal digits make one octet, "0A1B" gives 0x0A and 0x1B; text that is not
        // hexadecimal raises ValueError.
        nb::object raw =
            vb::call_method(reinterpret_cast<PyObject *>(&PyBytes_Type), VB_STR("fromhex"), value);
        nb::object parser =
            vb::getattr(vb::global(VB_STR("CommDriver")), VB_STR("_parseTmgRawEvent"));
        nb::object event = vb::call_method(self, VB_STR("_processEvent"), p, raw, address, parser,
                                           vb::kw<"store">(nb::handle(Py_False)));
        // The ports behind this one are not asked and their last values stay untouched, so nothing
        // of theirs is lost. With polled ports 0, 1, 2 and new values at 1 and 2, this call
        // returns the event of port 1 and the next one reaches port 2.
        found = event_of(p, event);
        return false;
    });
    if (found.is_valid()) return found;
    // A poll is itself an exchange with the master and shows whether it answers; only a call
    // without one needs the separate check.
    if (timer && !vb::truthy(polled)) vb::call_method(self, VB_STR("_checkMasterComm"), stat);
    return no_event();
}

VB_METHOD(IfmMasterDriver, _getStatusEventAvailableDirect, "self, port=None",
          (self, (common::MasterPortOrList) port),
R"(Whether an event is pending at port (None: a flag for every port; a list: a flag for each): for a port in an activated mode, an event read ahead before or one read now (kept for the next readEvent of the port); other ports are not asked.)") {
    nb::list ports;
    if (port.is_none()) {
        // Ports count from 0 here: four ports give 0, 1, 2, 3.
        const long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
        for (long long p = 0; p < n; ++p) ports.append(nb::int_(p));
    } else {
        ports = as_list(port);
    }
    nb::object ahead = vb::getattr(self, VB_STR("_statusEvents"));
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    nb::list flags;
    vb::for_each(ports, [&](nb::handle p) {
        bool pending = false;
        if (mode_activated(vb::getitem(modes, p))) {
            // Has to be asked before readEvent is called: that call may bring a newer pushed
            // event, and storing it below would overwrite the one already kept.
            if (vb::contains(ahead, p)) {
                pending = true;
            } else {
                // Reading uses the event up, as it leaves the buffer or its value is noted in
                // _lastEvent. It must therefore be kept, or the check itself would lose it.
                nb::object event = vb::item(vb::call_method(self, VB_STR("readEvent"), p), 1);
                if (!event.is_none()) {
                    pending = true;
                    vb::setitem(ahead, p, event);
                }
            }
        }
        flags.append(nb::bool_(pending));
    });
    // The shape of the answer follows the request: port 2 gives a bare flag, [2] gives a list with
    // one flag.
    if (port.is_none() || PyList_Check(port.ptr())) return flags;
    return vb::item(flags, 0);
}

// ---------------------------------------------------------------------------
// Subscriptions of a port's events (IP master: it supplies the callback URL).
// ---------------------------------------------------------------------------
struct EventSubscription {
    // Worked out anew for each call and by the same steps for all three methods, so that removing
    // a subscription names the same data point and callback as making it did.
    nb::object adr, callback;
    EventSubscription(nb::handle self, nb::handle port, nb::handle callbackAddr)
        : adr(event_adr(port)),
          callback(vb::call_method(self, VB_STR("_getSubscriptionCallback"), callbackAddr)) {}
};

nb::object comm() { return vb::global(VB_STR("IfmCommDriver")); }

VB_METHOD(IfmMasterDriver, _getIolEventsSubscriptionInfo,
          "self, port, callbackAddr, stat, auth=None, cid=-1",
          (self, port, callbackAddr, stat, auth, cid),
R"(The master's information on the subscription of the port's IO-Link events for the callback address.)") {
    EventSubscription s(self, port, callbackAddr);
    return vb::call_method(comm(), VB_STR("_getSubscriptionInfo"),
                           vb::getattr(self, VB_STR("_commAddr")),
                           vb::getattr(self, VB_STR("_sendRcv")), s.adr, stat, s.callback, auth,
                           cid);
}

VB_METHOD(IfmMasterDriver, _subscribeIolEvents, "self, port, callbackAddr, stat, auth=None, cid=-1",
          (self, port, callbackAddr, stat, auth, cid),
R"(Subscribe the callback address to the port's IO-Link events.)") {
    // Built before the log line, which prints the callback; if the callback cannot be worked out,
    // nothing is logged and nothing is sent.
    EventSubscription s(self, port, callbackAddr);
    log(front_end_logger(), VB_STR("debug"), "ifm (%s port %s): subscribe to IO-Link events at %s",
        vb::getattr(self, VB_STR("address")), port, s.callback);
    vb::call_method(comm(), VB_STR("_subscribe"), vb::getattr(self, VB_STR("_commAddr")),
                    vb::getattr(self, VB_STR("_sendRcv")), s.adr, stat, s.callback, nb::str(""),
                    auth, cid);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _unsubscribeIolEvents,
          "self, port, callbackAddr, stat, auth=None, cid=-1",
          (self, port, callbackAddr, stat, auth, cid),
R"(Remove the subscription of the callback address to the port's IO-Link events.)") {
    // This message names no callback and so comes first; it is logged even when working out the
    // callback fails.
    log(front_end_logger(), VB_STR("debug"), "ifm (%s port %s): unsubscribe from IO-Link events",
        vb::getattr(self, VB_STR("address")), port);
    EventSubscription s(self, port, callbackAddr);
    vb::call_method(comm(), VB_STR("_unsubscribe"), vb::getattr(self, VB_STR("_commAddr")),
                    vb::getattr(self, VB_STR("_sendRcv")), s.adr, stat, s.callback, auth, cid);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The ifm master events.
// ---------------------------------------------------------------------------
nb::object ifm_master() { return vb::global(VB_STR("IfmMasterDriver")); }

// Static, so a code can be checked without a driver object; the class goes along to tell the
// shared helper whose codes are meant.
VB_STATIC(IfmMasterDriver, isMasterEventCode, "code",
          ((common::EventCodeOrNone) code),
R"(Whether code is an event code of the ifm master itself.)") {
    return shared::is_master_event_code(ifm_master(), code);
}

VB_STATIC(IfmMasterDriver, getMasterEventName, "code, mode=None",
          ((common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The name of an ifm master event code (for codes with a text per mode, of that mode).)") {
    return shared::master_event_name(ifm_master(), code, mode);
}

// No copy is made: a caller that changes the returned table changes it for everyone who uses it.
VB_STATIC(IfmMasterDriver, getMasterEventDef, "", (),
R"(The ifm master-event table (the framework's table itself).)") {
    return shared::master_event_table("IFM");
}

} // namespace VB_UNIT
} // namespace
