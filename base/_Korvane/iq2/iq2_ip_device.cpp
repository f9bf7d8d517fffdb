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

KV_IP_DEVICE_MEMBERS(Iq2Ip)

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
