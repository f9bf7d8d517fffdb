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

KV_IP_DEVICE_MEMBERS(RestIp)

using shared::master_of;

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
