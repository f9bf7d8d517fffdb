// TurckIp: the device driver of the IO-Link devices on the ports of Turck
// masters. Everything it does goes through its master driver, by the shared
// steps of an IP device driver (shared/ip_device.hpp); the process-data,
// digital I/O, event and streaming operations come from CommonDrv.
#include "shared/ip_device.hpp"
#include "stream_tick.hpp"
#include "turck/turck.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(TurckIp, "TurckIp", "CommonDrv", R"(Turck IP driver.)");

using shared::master_of;
using shared::port_of;

KV_IP_DEVICE_MEMBERS(TurckIp)

VB_RAISES(TurckIp, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(Not supported by Turck masters.)");

VB_METHOD(TurckIp, hasIolink, "self, diag=False", (self, (common::Flag<"diag">) diag),
R"(IO-Link state of the port: -1 not connected, 0 no IO-Link mode, 1 PREOPERATE, 2 OPERATE; with diag a connected port whose data link is in PREOPERATE (the master's statistics) gives 1.)") {
    nb::object ret = vb::call_method(vb::super(VB_THIS_CLASS(TurckIp), self), VB_STR("hasIolink"),
                                     diag);
    if (!diag.value || !vb::truthy(vb::getattr(self, VB_STR("_connected")))) return ret;
    if (vb::truthy(vb::call_method(master_of(self), VB_STR("_readStatisticsStatusPreop"),
                                   port_of(self))))
        return nb::int_(1);
    return ret;
}

VB_METHOD(TurckIp, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the master's TCP time-out ("tcpTimeout") to minTimeout seconds when it is shorter, on the open socket too (no reconnect); a device never lowers it.)") {
    nb::object m = master_of(self);
    if (!vb::compare(minTimeout, vb::getattr(m, VB_STR("tcpTimeout")), Py_GT)) return nb::none();
    vb::setattr(m, VB_STR("tcpTimeout"), minTimeout);
    // Set holding the lock every exchange on the master's connection holds.
    common::exchange_lock_held(m, vb::getattr(m, VB_STR("_threadLock")), [&] {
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

} // namespace VB_UNIT
} // namespace
