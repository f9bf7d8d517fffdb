// IfmIp: the device driver of the IO-Link devices on the ports of ifm-IP
// masters. Everything it does goes through its master driver, by the shared
// steps of an IP device driver (shared/ip_device.hpp); the process-data,
// digital I/O, event and streaming operations come from CommonDrv.
#include "accessors.hpp"
#include "disconnect_bound.hpp"
#include "ifm/ifm.hpp"
#include "link_gate.hpp"
#include "shared/ip_device.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using shared::master_of;

// Most of the work is left to the shared IP-device steps, and what is added here concerns pushed
// events. On connect, the subscription is a step handed into the shared sequence. On disconnect it
// is ended after that sequence, once the port has been released. Both go to the master driver
// found by master_of and use its listener methods, which in turn reach the base driver's push
// receiver. The time-out adjustment also climbs to the base driver, so it affects more than this
// one device.
VB_CLASS(IfmIp, "IfmIp", "CommonDrv", R"(ifm IP driver.)");

KV_IP_DEVICE_INIT(IfmIp, KV_IP_DEVICE_INIT_DOC)
KV_IP_DEVICE_CONNECTED(IfmIp)

VB_METHOD(IfmIp, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options, (vb::AsGiven<"handed to the master's release of the port">) iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped, then its pushed events end (after a running event call-back, at most 3.5 s). The waits for the master's lock keep its _disconnectLockTimeout in all: past it DriverException "ifm-IP <address>: time-out waiting for the lock", before the port is released or, once it is, with the port's pushed events left to the master's disconnect.

DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when this driver is not connected or the port is registered to another driver.)") {
    nb::object m = master_of(self);
    // The waits for the master's lock here and in the port's release keep
    // one bound.
    const common::MasterLockBound bound(m);
    shared::ip_device_disconnect(self, options, iodd);
    // The port number is read after the shared steps, so those steps must leave it readable on the
    // driver even though the registration is gone.
    nb::object port = common::port_of(self);
    // What was subscribed is ended, whatever the listener port says now.
    if (!vb::truthy(vb::call_method(m, VB_STR("_hasEventListener"), port))) return nb::none();
    // This wait gets only what is left of the bound: time the port's release already spent waiting
    // for the lock is no longer available here.
    common::Take own =
        common::take_master_lock(m, vb::getattr(m, VB_STR("_threadLock")), bound.left());
    if (own.took() != common::Took::taken) bound.refuse();
    own.run([&] {
        // A running event call-back may still read the port: up to 3.5 s.
        for (int i = 0; i < 7 && vb::truthy(vb::getattr(m, VB_STR("_eventTimerCbActive"))); ++i)
            common::pause(0.5);
        // Runs with the master's lock held. An error from here reaches the caller although the
        // port itself is already released.
        vb::call_method(m, VB_STR("_removeEventListener"), port);
    });
    return nb::none();
}

VB_METHOD(IfmIp, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, kept by the driver">) iodd),
R"(Connect the device: read its Direct Parameter page 1, register its port and, while the base driver runs push receivers and the master collects events, subscribe the port's pushed events (polled when refused); returns True. The port mode is left as the master set it.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already. A failure after the registration drops it again.)") {
    (void)options;
    return shared::ip_device_connect(self, iodd, [&] {
        nb::object m = master_of(self);
        // The base driver is tested first, so the master is not asked about event collection when
        // no push could arrive. If collection is merely off at this moment, _startEventCallback
        // picks the port up later, since it walks all connected ports.
        if (!ifm::pushes_received(m) ||
            !vb::truthy(vb::call_method(m, VB_STR("_isEventCollectionEnabled"))))
            return;
        // A refused subscription is swallowed inside _addEventListener, so connect still succeeds
        // with a polled port; another kind of error leaves this step and fails the connect.
        common::with_own_lock(m, [&] {
            vb::call_method(m, VB_STR("_addEventListener"), common::port_of(self));
        });
    });
}

KV_IP_DEVICE_ISDU(IfmIp)

VB_RAISES(IfmIp, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(Not supported by this master: raises NotSupportedError.)");

VB_METHOD(IfmIp, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the HTTP time-out of the ifm-IP base driver (for all its masters) to minTimeout seconds when it is shorter, through its option "timeout"; a device never lowers it.)") {
    nb::object base = vb::getattr(master_of(self), VB_STR("baseDrv"));
    // Strictly greater: with a current time-out of 5 s, a minTimeout of 8 raises it to 8, while 5
    // or 3 changes nothing.
    if (vb::compare(minTimeout, vb::getattr(base, VB_STR("_httpTimeout")), Py_GT)) {
        nb::dict opts;
        vb::dict_set(opts, "timeout", minTimeout);
        vb::call_method(base, VB_STR("refreshOptions"), opts);
    }
    return nb::none();
}

VB_METHOD(IfmIp, __repr__, "self", (self),
R"(Returns the object data in JSON format. While the master's lock is held, the master is not asked for its master and device information (what is cached is shown).)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(IfmIp, getBaseDriverType, "IfmIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IfmIp, getMasterDriverType, "IfmIpMasterDriver", R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
