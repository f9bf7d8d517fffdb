// Iq2Ip: the device driver of the IO-Link device on the port of an IQ2
// master reached over TCP. Everything goes through the master driver, by
// the shared steps of an IP device driver (shared/ip_device.hpp); process
// data, SIO, events and streaming come from CommonDrv.
#include "iq2/iq2.hpp"
#include "shared/ip_device.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(Iq2Ip, "Iq2Ip", "CommonDrv", R"(IQ2 IP driver.)");

VB_METHOD(Iq2Ip, __init__, "self, master, port, iodd",
          (self, (vb::AsGiven<"the master driver (checked), kept by the device driver">) master,
           (common::PortNumber) port,
           (vb::AsGiven<"the front end's object of the device, kept by the device driver">) iodd),
R"(Device driver for the device on port of the connected master driver master; iodd is the front end's object of the device. MasterNotConnectedException while the master is not connected.)") {
    shared::ip_device_init(self, master, port, iodd);
    return nb::none();
}

VB_METHOD(Iq2Ip, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(Iq2Ip, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, handed to the master">) iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped. DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when not connected or the port is another driver's.)") {
    shared::ip_device_disconnect(self, options, iodd);
    return nb::none();
}

VB_METHOD(Iq2Ip, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, kept as _connectediodd">) iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True. The port mode is left as the master set it.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already.)") {
    (void)options;
    return shared::ip_device_connect(self, iodd);
}

VB_METHOD(Iq2Ip, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (common::Subindex) subIdx,
           (vb::AsGiven<"not used: a check of the simulator's">) simAccessRightsCheck,
           (vb::AsGiven<"not used: a value of the simulator's">) data),
          R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)data;
    return shared::ip_device_read(self, index, subIdx);
}

VB_METHOD(Iq2Ip, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (common::Subindex) subIdx, (common::Octets) data,
           (vb::AsGiven<"not used: a check of the simulator's">) simAccessRightsCheck,
           (vb::AsGiven<"not used: a check of the simulator's">) simWriteValueCheck),
          R"(ISDU write of data to (index, subIdx): the master's result. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)simWriteValueCheck;
    return shared::ip_device_write(self, index, subIdx, data);
}

using shared::master_of;

VB_RAISES(Iq2Ip, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(An IQ2 master keeps no valid flag of the process data out: NotSupportedError.)");

VB_METHOD(Iq2Ip, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the time-out of the master's TCP link ("tcpTimeout") to minTimeout seconds when it is shorter; a device never lowers it.)") {
    nb::object m = master_of(self);
    if (!vb::compare(minTimeout, vb::getattr(m, VB_STR("tcpTimeout")), Py_GT)) return nb::none();
    nb::dict options;
    vb::dict_set(options, "tcpTimeout", minTimeout);
    vb::call_method(m, VB_STR("refreshOptions"), options);
    return nb::none();
}

VB_METHOD(Iq2Ip, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(Iq2Ip, getBaseDriverType, "Iq2IpBaseDriver", R"(Class of the base driver.)");
VB_STATIC_GLOBAL(Iq2Ip, getMasterDriverType, "Iq2IpMasterDriver", R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
