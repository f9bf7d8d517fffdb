// IoFlyIp: the device driver of the IO-Link device on the one port of an
// ioFly master reached over UDP. Everything goes through its master driver,
// by the shared steps of an IP device driver (shared/ip_device.hpp);
// disconnecting the device also disconnects its master. The process-data,
// event and streaming operations come from CommonDrv.
#include "accessors.hpp"
#include "shared/ip_device.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(IoFlyIp, "IoFlyIp", "CommonDrv", R"(ri-Zid IP driver.)");

using shared::master_of;
using shared::port_of;

// The front end's object of the device, kept and handed to the master.
using DeviceObject = vb::AsGiven<"the front end's object of the device">;

KV_IP_DEVICE_INIT(IoFlyIp, R"(Constructor.)")
KV_IP_DEVICE_CONNECTED(IoFlyIp)

VB_METHOD(IoFlyIp, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options, (DeviceObject) iodd),
R"(Disconnect the device and then its master: the master releases the port (the mode of the option "disconnectPortMode"), the port's registration is dropped, the master is disconnected (unless it is no longer connected: its own forced disconnect disconnects its devices). The driver counts as disconnected also when the master's disconnect fails.

DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when this driver is not connected or the port is registered to another driver.)") {
    shared::ip_device_disconnect_with_master(self, options, iodd);
    return nb::none();
}

VB_METHOD(IoFlyIp, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options, (DeviceObject) iodd),
R"(Connect the device: read its Direct Parameter page 1 (raising the base driver's time-out to 232 device cycle times when longer) and register its port; returns True.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already. options is not used.)") {
    return shared::ip_device_connect(self, iodd);
}

KV_IP_DEVICE_ISDU(IoFlyIp)

VB_METHOD(IoFlyIp, setWriteProcessDataValid, "self, pdValid",
          (self, (common::Flag<"pdValid">) pdValid),
R"(Mark the process data out valid or invalid: the master's result. NotConnectedException when not connected.)") {
    shared::require_device_connected(self);
    return vb::call_method(master_of(self), VB_STR("setWriteProcessDataValid"), port_of(self),
                           pdValid);
}

VB_METHOD(IoFlyIp, _updateTimeout, "self, minTimeout", (self, minTimeout),
R"(Raise the base driver's UDP time-out to minTimeout seconds when it is shorter; a device never lowers it, and the base driver's other settings stay as they are.)") {
    shared::raise_udp_timeout(self, minTimeout);
    return nb::none();
}

VB_METHOD(IoFlyIp, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(IoFlyIp, getBaseDriverType, "IoFlyIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IoFlyIp, getMasterDriverType, "IoFlyIpMasterDriver",
R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
