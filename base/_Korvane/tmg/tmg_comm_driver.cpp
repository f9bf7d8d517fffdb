// The TMG communication mixins: TmgCommDriver marks the TMG family in the
// class trees of its link mixins; TmgIpCommDriver is the one of the TMG-IP
// base driver, the IP event mixin (event buffers, stream queues, unasked
// streams, all keyed by master address) in the TMG family; TmgUsbCommDriver
// the one of the TMG USB master, the USB event mixin (event buffers and one
// stream queue of the master itself) in the TMG family.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(TmgCommDriver, "TmgCommDriver", "", R"(TMG communication driver.)");

VB_CLASS(TmgIpCommDriver, "TmgIpCommDriver", "TmgCommDriver, IpCommDriver", nullptr);

VB_METHOD(TmgIpCommDriver, __init__, "self", (self),
R"(Empty event buffers and stream queues of the IP event mixin.)") {
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("TmgCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

VB_CLASS(TmgUsbCommDriver, "TmgUsbCommDriver", "UsbCommDriver, TmgCommDriver",
         R"(TMG USB comm driver.)");

VB_METHOD(TmgUsbCommDriver, __init__, "self", (self),
R"(Empty event buffers of the USB event mixin; no stream queue until a stream starts.)") {
    vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("TmgCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
