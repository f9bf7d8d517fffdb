// RestIp: the device driver of the IO-Link devices on the ports of REST
// masters. Everything it does goes through its master driver, by the shared
// steps of an IP device driver (shared/ip_device.hpp); process data, digital
// I/O, events and streaming come from CommonDrv.
#include "rest/rest.hpp"
#include "shared/ip_device.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(RestIp, "RestIp", "CommonDrv", R"(REST API IP driver.)");

using shared::master_of;

VB_METHOD(RestIp, __init__, "self, master, port, iodd",
          (self, (vb::AsGiven<"the master driver (checked), kept by the device driver">) master,
           (common::PortNumber) port,
           (vb::AsGiven<"the front end's object of the device, kept by the device driver">) iodd),
R"(Device driver for the device on port of the connected REST master driver master; iodd is the front end's object of the device. MasterNotConnectedException while the master is not connected.)") {
    shared::ip_device_init(self, master, port, iodd);
    return nb::none();
}

VB_METHOD(RestIp, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(RestIp, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, handed to the master">) iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped.

DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when this driver is not connected or the port is registered to another driver.)") {
    shared::ip_device_disconnect(self, options, iodd);
    return nb::none();
}

VB_METHOD(RestIp, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, kept as _connectediodd">) iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True. options is not used.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already.)") {
    (void)options;
    return shared::ip_device_connect(self, iodd);
}

VB_METHOD(RestIp, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (common::Subindex) subIdx,
           (vb::AsGiven<"not used: a check of the simulator's">) simAccessRightsCheck,
           (vb::AsGiven<"not used: a value of the simulator's">) data),
          R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)data;
    return shared::ip_device_read(self, index, subIdx);
}

VB_METHOD(RestIp, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (common::Subindex) subIdx, (common::Octets) data,
           (vb::AsGiven<"not used: a check of the simulator's">) simAccessRightsCheck,
           (vb::AsGiven<"not used: a check of the simulator's">) simWriteValueCheck),
          R"(ISDU write of data to (index, subIdx): the master's result. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)simWriteValueCheck;
    return shared::ip_device_write(self, index, subIdx, data);
}

VB_METHOD(RestIp, setWriteProcessDataValid, "self, pdValid",
          (self, (common::Flag<"pdValid">) pdValid),
R"(Set the valid flag that the master sends with output process data (one flag for all ports of the master).)") {
    vb::setattr(master_of(self), VB_STR("_pdOutValid"), pdValid);
    return nb::none();
}

VB_METHOD(RestIp, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the HTTP time-out of the REST base driver to minTimeout seconds when it is shorter (the one setting of every REST master of the process); it is never lowered here.)") {
    nb::object base = vb::getattr(master_of(self), VB_STR("baseDrv"));
    if (!vb::compare(minTimeout, vb::getattr(base, VB_STR("_httpTimeout")), Py_GT))
        return nb::none();
    nb::dict options;
    vb::dict_set(options, "timeout", minTimeout);
    vb::call_method(base, VB_STR("refreshOptions"), options);
    return nb::none();
}

VB_METHOD(RestIp, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::ip_device_text(self, false);
}

VB_STATIC_GLOBAL(RestIp, getBaseDriverType, "RestIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(RestIp, getMasterDriverType, "RestIpMasterDriver", R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
