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

KV_IP_DEVICE_INIT(TmgIp, R"(Constructor.)")
KV_IP_DEVICE_CONNECTED(TmgIp)
KV_IP_DEVICE_DISCONNECT(TmgIp)
KV_IP_DEVICE_CONNECT(TmgIp)
KV_IP_DEVICE_ISDU(TmgIp)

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
