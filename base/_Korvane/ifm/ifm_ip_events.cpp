// IfmIpMasterDriver: the IO-Link events of its ports pushed to the base
// driver's push receiver instead of polled. A port with a connected device
// is subscribed while the event timer runs (and when its device connects
// later); a refused subscription leaves it polled.
#include "accessors.hpp"
#include "ifm/ifm_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;
using common::address_of;
using common::registry;

// Keeps each port's events either pushed or polled and answers status questions across both kinds.
// Starting and stopping walk the ports with connected devices and hand each one to the add or
// remove method, which deals first with the master and then with the base driver's receiver. Which
// ports are pushed is not stored here: the base driver is asked by master address and port. A port
// whose subscription was refused therefore needs no mark of its own and simply counts as polled.
VB_EXTEND(IfmIpMasterDriver, "IfmIpMasterDriver");

nb::object base_of(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }

VB_METHOD(IfmIpMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrNone) port),
R"(Whether events are waiting: one flag for a port, else a list of numPorts flags. Subscribed ports are answered from the pushed events (while the event timer runs; False otherwise), the others by reading the master. A master that is not connected refuses (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    nb::object split = vb::call_method(self, VB_STR("_getEventPorts"), port);
    // The ports asked about come back as a pair of lists, the pushed ones and the polled ones.
    // Either may be empty, and the steps below fill one result from both.
    nb::object pushed = vb::item(split, 0), polled = vb::item(split, 1);
    nb::object n = vb::getattr(self, VB_STR("numPorts"));
    auto all_false = [&] {
        nb::list flags;
        for (long long i = 0, c = int_value(n); i < c; ++i) flags.append(nb::bool_(false));
        return flags;
    };
    nb::object result = nb::none();
    // The buffer is consulted only while the event timer runs. Otherwise the result stays None and
    // is turned into False flags further down.
    if (vb::truthy(pushed) && vb::truthy(vb::getattr(self, VB_STR("_eventTimer"))))
        result = vb::call_method(base_of(self), VB_STR("_getStatusEventAvailableFromBuffer"),
                                 address_of(self),
                                 port.is_none() ? nb::object(nb::none()) : vb::item(pushed, 0), n);
    if (vb::truthy(polled)) {
        if (port.is_none()) {
            // All polled ports are asked in one call, and the flags come back in the order of that
            // list, not by port number. With four ports, 0 and 1 pushed and 2 and 3 polled, the
            // two direct flags go to positions 2 and 3, and the buffer's flags stay at 0 and 1.
            nb::object direct = vb::call_method(self, VB_STR("_getStatusEventAvailableDirect"), polled);
            // Without an answer from the buffer there is no list to write into, so a full one of
            // False flags is made first; pushed ports then read False.
            if (result.is_none()) result = all_false();
            Py_ssize_t i = 0;
            vb::for_each(polled, [&](nb::handle p) {
                vb::setitem(result, p, vb::item(direct, i++));
            });
        } else {
            result = vb::call_method(self, VB_STR("_getStatusEventAvailableDirect"),
                                     vb::item(polled, 0));
        }
    }
    // Reached with None when only pushed ports were asked about while the timer is off, or when
    // both lists were empty. The shape still follows the request: a list for all ports, one flag
    // for a single port.
    if (result.is_none()) return port.is_none() ? nb::object(all_false()) : nb::object(nb::bool_(false));
    return result;
}

// The ports with a connected device, as the front end filed them.
nb::object device_ports(nb::handle self) {
    // Asked afresh on every call, so starting and stopping each act on the devices connected at
    // that moment.
    return vb::list_of(vb::call_method(registry(), VB_STR("getConnectedDevPorts"), address_of(self)));
}

VB_METHOD(IfmIpMasterDriver, _startEventCallback, "self", (self),
R"(Subscribe the pushed events of every port with a connected device (by _addEventListener: with "eventListenerPort" 0 the ports stay polled and nothing is sent).)") {
    vb::for_each(device_ports(self), [&](nb::handle p) {
        vb::call_method(self, VB_STR("_addEventListener"), p);
    });
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _stopEventCallback, "self, disconnect=False", (self, disconnect),
R"(End the pushed events of every port with a connected device whose events are pushed (disconnect makes no difference); a port left polled by a refused subscription has nothing to end.)") {
    (void)disconnect;
    vb::for_each(device_ports(self), [&](nb::handle p) {
        // _removeEventListener sends its request without looking whether a subscription exists, so
        // this test keeps a polled port from being unsubscribed.
        if (vb::truthy(vb::call_method(self, VB_STR("_hasEventListener"), p)))
            vb::call_method(self, VB_STR("_removeEventListener"), p);
    });
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _hasEventListener, "self, port", (self, port),
R"(Whether the port's events are pushed to this driver.)") {
    return vb::call_method(base_of(self), VB_STR("_hasEventSubscribedPort"), address_of(self), port);
}

VB_METHOD(IfmIpMasterDriver, _addEventListener, "self, port", (self, port),
R"(Subscribe the port's IO-Link events to this driver's call-back URL and register the port with the push receiver. A refusal (an exception of the driver's tree) is logged at debug level and the port stays polled; other errors pass on. While the base driver receives no pushes ("eventListenerPort" 0) nothing is sent or started and the port stays polled.)") {
    if (!pushes_received(self)) return nb::none();
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    nb::object callbackAddr = vb::call_method(self, VB_STR("_getEventCallbackAddr"));
    // The order matters: the receiver is started for the port only after the master has accepted
    // the subscription. If the master refuses, the second call is skipped and _hasEventListener
    // does not come to report the port as pushed through this call.
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("_subscribeIolEvents"), port, nb::none(),
                        vb::call_method(self, VB_STR("_getStat"), port),
                        vb::kw<"cid">(vb::getattr(base, VB_STR("_cid"))));
        vb::call_method(base, VB_STR("_startEventListener"), address, port, callbackAddr);
    })) {
        // Only the driver's own exception tree means a fall back to polling. Something else, such
        // as a Python TypeError, is rethrown so that it is not hidden as a refused subscription.
        if (!e.matches(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("QuenlixException"))))
            e.rethrow();
        log(front_end_logger(), VB_STR("debug"),
            "ifm failed to subscribe IO-Link events at %s port %s: callback %s:%s: %s. Use polling "
            "instead...",
            address, port, vb::getattr(self, VB_STR("_netip")), vb::getattr(self, VB_STR("_netport")),
            vb::str(e.value()));
    }
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _removeEventListener, "self, port", (self, port),
R"(Unsubscribe the port's IO-Link events and unregister the port from the push receiver (the receiver stops with its last registration). Errors pass on.)") {
    nb::object base = base_of(self);
    nb::object callbackAddr = vb::call_method(self, VB_STR("_getEventCallbackAddr"));
    // The same cid and call-back address are used as for subscribing. If the master's answer
    // raises here, the receiver's registration below is left as it was, and the port still counts
    // as pushed.
    vb::call_method(self, VB_STR("_unsubscribeIolEvents"), port, nb::none(),
                    vb::call_method(self, VB_STR("_getStat"), port),
                    vb::kw<"cid">(vb::getattr(base, VB_STR("_cid"))));
    vb::call_method(base, VB_STR("_stopEventListener"), address_of(self), port, callbackAddr);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
