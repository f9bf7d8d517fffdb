// TmgIp: the device driver of the IO-Link devices on the ports of TMG-IP
// masters (also of the web-server masters, which are TMG-IP masters too).
// Everything it does goes through its master driver, by the shared steps of
// an IP device driver (shared/ip_device.hpp); the process-data, digital
// I/O, event and streaming operations come from CommonDrv.
#include "accessors.hpp"
#include "shared/ip_device.hpp"
#include "tmg/tmg.hpp"

namespace {

using namespace korvane;

VB_CLASS(TmgIp, "TmgIp", "CommonDrv", R"(TMG IP driver.)");

using shared::master_of;
using shared::port_of;

VB_METHOD(TmgIp, __init__, "self, master, port, iodd", (self, master, port, iodd),
R"(Device driver for the device on port of the connected master driver master; iodd is the front end's object of the device. MasterNotConnectedException while the master is not connected.)") {
    shared::ip_device_init(self, master, port, iodd);
    return nb::none();
}

VB_METHOD(TmgIp, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TmgIp, disconnect, "self, options=None, iodd=None", (self, options, iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped.)") {
    shared::ip_device_disconnect(self, options, iodd);
    return nb::none();
}

VB_METHOD(TmgIp, connect, "self, options=None, iodd=None", (self, options, iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True. The port mode is left as the master set it.

MasterNotConnectedException while the master is not connected; the registry refuses a port that is connected already.)") {
    (void)options;
    return shared::ip_device_connect(self, iodd);
}

VB_METHOD(TmgIp, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, index, subIdx, simAccessRightsCheck, data),
R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)data;
    return shared::ip_device_read(self, index, subIdx);
}

VB_METHOD(TmgIp, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck),
R"(ISDU write of data to (index, subIdx); returns 0. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)simWriteValueCheck;
    return shared::ip_device_write(self, index, subIdx, data);
}

VB_METHOD(TmgIp, setWriteProcessDataValid, "self, pdValid", (self, pdValid),
R"(Mark the process data output of the port valid or invalid.)") {
    return vb::call_method(master_of(self), VB_STR("setWriteProcessDataValid"), port_of(self),
                           pdValid);
}

VB_METHOD(TmgIp, _updateTimeout, "self, minTimeout", (self, minTimeout),
R"(Raise the receive time-out of the master link to minTimeout seconds when it is shorter; a device never lowers it.

Only the time-out changes: the base driver's other settings (network interfaces among them) stay as they are.)") {
    shared::raise_udp_timeout(self, minTimeout);
    return nb::none();
}

VB_METHOD(TmgIp, __repr__, "self", (self),
R"(The device as JSON text. While the master's lock is held, the master is not asked for its master and device information (what is cached is shown).)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(TmgIp, getBaseDriverType, "TmgIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TmgIp, getMasterDriverType, "TmgIpMasterDriver", R"(Class of the master driver.)");

} // namespace
