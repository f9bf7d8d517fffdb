// The small classes the IQ2 family shares: the communication mixin
// Iq2CommDriver with its port status, the marker of the IQ2 base drivers and
// the IP communication mixin.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;

VB_CLASS(Iq2CommDriver, "Iq2CommDriver", "", R"(IQ2 communication driver.)");

VB_CLASS(PortStatus, "Iq2CommDriver.PortStatus", "DrvEnum", R"(Port status)");
VB_ATTR(PortStatus, NOT_CONNECTED, 0);
VB_ATTR(PortStatus, PREOPERATE, 1);
VB_ATTR(PortStatus, OPERATE, 2);
VB_ATTR(PortStatus, COMM_ERROR, 3);

VB_METHOD(PortStatus, active, "self", (self), R"(True for PREOPERATE and OPERATE.)") {
    const long long v = int_value(self);
    return nb::bool_(v == 1 || v == 2);
}


VB_METHOD(Iq2CommDriver, _checkUpdateEvents, "self, address=None",
          (self, (vb::AsGiven<"not used: the event timer reads IQ2 events">) address),
R"(Nothing to bring up to date: IQ2 events are read by the master's event timer.)") {
    (void)self;
    (void)address;
    return nb::none();
}

VB_CLASS(Iq2BaseDriver, "Iq2BaseDriver", "", R"(IQ2 base driver.)");

VB_CLASS(Iq2IpCommDriver, "Iq2IpCommDriver", "Iq2CommDriver, IpCommDriver",
         R"(IQ2 IP comm driver.)");

VB_METHOD(Iq2IpCommDriver, __init__, "self", (self),
R"(Set up the IP event mixin: event buffers, counters and stream queues per master address.)") {
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
