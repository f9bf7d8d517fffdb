// TurckIp: the device driver of the IO-Link devices on the ports of Turck
// masters. Everything it does goes through its master driver, by the shared
// steps of an IP device driver (shared/ip_device.hpp); the process-data,
// digital I/O, event and streaming operations come from CommonDrv.
#include "shared/ip_device.hpp"
#include "turck/turck.hpp"

namespace {

using namespace korvane;

VB_CLASS(TurckIp, "TurckIp", "CommonDrv", R"(Turck IP driver.)");

using shared::master_of;
using shared::port_of;

VB_METHOD(TurckIp, __init__, "self, master, port, iodd", (self, master, port, iodd),
R"(Device driver for the device on port of the connected master driver master; iodd is the front end's object of the device. MasterNotConnectedException while the master is not connected.)") {
    shared::ip_device_init(self, master, port, iodd);
    return nb::none();
}

VB_METHOD(TurckIp, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TurckIp, disconnect, "self, options=None, iodd=None", (self, options, iodd),
R"(Disconnect the device: the master releases the port (the mode of the option "disconnectPortMode"), then the port's registration is dropped.

The registry's DriverException for a driver whose port it does not hold (not connected) or holds for another driver; the port is not touched then.)") {
    shared::ip_device_disconnect(self, options, iodd);
    return nb::none();
}

VB_METHOD(TurckIp, connect, "self, options=None, iodd=None", (self, options, iodd),
R"(Connect the device: read its Direct Parameter page 1 and register its port; returns True.

MasterNotConnectedException while the master is not connected; the registry refuses a port that is connected already.)") {
    (void)options;
    return shared::ip_device_connect(self, iodd);
}

VB_METHOD(TurckIp, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, index, subIdx, simAccessRightsCheck, data),
R"(ISDU read of (index, subIdx): the bytes read. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)data;
    return shared::ip_device_read(self, index, subIdx);
}

VB_METHOD(TurckIp, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, index, subIdx, data, simAccessRightsCheck, simWriteValueCheck),
R"(ISDU write of data to (index, subIdx); returns 0. NotConnectedException when not connected.)") {
    (void)simAccessRightsCheck;
    (void)simWriteValueCheck;
    return shared::ip_device_write(self, index, subIdx, data);
}

VB_RAISES(TurckIp, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(Not supported by Turck masters.)");

VB_METHOD(TurckIp, hasIolink, "self, diag=False", (self, diag),
R"(IO-Link state of the port: -1 not connected, 0 no IO-Link mode, 1 PREOPERATE, 2 OPERATE; with diag a connected port whose data link is in PREOPERATE (the master's statistics) gives 1.)") {
    nb::object ret = vb::call_method(vb::super(VB_THIS_CLASS(TurckIp), self), VB_STR("hasIolink"),
                                     diag);
    if (!vb::truthy(diag) || !vb::truthy(vb::getattr(self, VB_STR("_connected")))) return ret;
    if (vb::truthy(vb::call_method(master_of(self), VB_STR("_readStatisticsStatusPreop"),
                                   port_of(self))))
        return nb::int_(1);
    return ret;
}

VB_METHOD(TurckIp, _updateTimeout, "self, minTimeout", (self, minTimeout),
R"(Raise the master's TCP time-out ("tcpTimeout") to minTimeout seconds when it is shorter, on the open socket too (no reconnect); a device never lowers it.)") {
    nb::object m = master_of(self);
    if (!vb::compare(minTimeout, vb::getattr(m, VB_STR("tcpTimeout")), Py_GT)) return nb::none();
    vb::setattr(m, VB_STR("tcpTimeout"), minTimeout);
    with_lock(vb::getattr(m, VB_STR("_threadLock")), [&] {
        nb::object sock = vb::getattr(m, VB_STR("sock"));
        if (!sock.is_none()) vb::call_method(sock, VB_STR("settimeout"), minTimeout);
        return nb::none();
    });
    return nb::none();
}

VB_METHOD(TurckIp, __repr__, "self", (self),
R"(The device as JSON text. While the master's lock is held, the master is not asked for its master and device information (what is cached is shown).)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(TurckIp, getBaseDriverType, "TurckIpBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TurckIp, getMasterDriverType, "TurckIpMasterDriver",
                 R"(Class of the master driver.)");

} // namespace
