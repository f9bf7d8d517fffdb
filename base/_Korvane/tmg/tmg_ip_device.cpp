// TmgIp: the device driver of the IO-Link devices on the ports of TMG-IP
// masters (also of the web-server masters, which are TMG-IP masters too).
// Everything it does goes through its master driver, by the shared steps of
// an IP device driver (shared/ip_device.hpp); the process-data, digital
// I/O, event and streaming operations come from CommonDrv.
#include "accessors.hpp"
#include "shared/ip_device.hpp"
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(TmgIp, "TmgIp", "CommonDrv", R"(TMG IP driver.)");

using shared::master_of;
using shared::port_of;

// The members of every IP device driver, their parameters converted where
// they enter (the steps themselves are the shared ones of
// shared/ip_device.hpp).
VB_METHOD(TmgIp, __init__, "self, master, port, iodd",
          (self, (vb::AsGiven<"the master driver, checked and kept">) master,
           (common::PortNumber) port,
           (vb::AsGiven<"the front end's object of the device, kept">) iodd),
R"(Constructor.)") {
    // A master driver and one of its ports; MasterNotConnectedException
    // while the master is not connected.
    shared::ip_device_init(self, master, port, iodd);
    return nb::none();
}

VB_METHOD(TmgIp, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TmgIp, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front-end object whose logger the master's common steps use">) iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped. DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when not connected or the port is another driver's.)") {
    shared::ip_device_disconnect(self, options, iodd);
    return nb::none();
}

VB_METHOD(TmgIp, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, kept as the connected one">) iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True. The port mode is left as the master set it.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already.)") {
    return shared::ip_device_connect(self, iodd);
}

VB_METHOD(TmgIp, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (common::Subindex) subIdx,
           (vb::AsGiven<"accepted for the common device-driver interface and not used">) simAccessRightsCheck,
           (vb::AsGiven<"accepted for the common device-driver interface and not used">) data),
R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected. simAccessRightsCheck and data are accepted and not used.)") {
    return shared::ip_device_read(self, index, subIdx);
}

VB_METHOD(TmgIp, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (common::Subindex) subIdx, (common::Octets) data,
           (vb::AsGiven<"accepted for the common device-driver interface and not used">) simAccessRightsCheck,
           (vb::AsGiven<"accepted for the common device-driver interface and not used">) simWriteValueCheck),
R"(ISDU write of data to (index, subIdx): the master's result. NotConnectedException when not connected. simAccessRightsCheck and simWriteValueCheck are accepted and not used.)") {
    return shared::ip_device_write(self, index, subIdx, data);
}

VB_METHOD(TmgIp, setWriteProcessDataValid, "self, pdValid",
          (self, (common::Flag<"pdValid">) pdValid),
R"(Mark the process data output of the port valid or invalid.)") {
    return vb::call_method(master_of(self), VB_STR("setWriteProcessDataValid"), port_of(self),
                           pdValid);
}

VB_METHOD(TmgIp, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the receive time-out of the master link to minTimeout seconds when it is shorter; a device never lowers it.

Only the time-out changes: the base driver's other settings (network interfaces among them) stay as they are.)") {
    shared::raise_udp_timeout(self, minTimeout);
    return nb::none();
}

// While the master's lock is held, the master is not asked for its master
// and device information (what is cached is shown).
VB_METHOD(TmgIp, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(TmgIp, getBaseDriverType, "TmgIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TmgIp, getMasterDriverType, "TmgIpMasterDriver", R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
