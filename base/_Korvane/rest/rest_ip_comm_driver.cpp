// RestIpCommDriver: the REST request core joined with the IP event buffers.
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(RestIpCommDriver, "RestIpCommDriver", "RestCommDriver, IpCommDriver",
         R"(REST API IP comm driver.)");

VB_METHOD(RestIpCommDriver, __init__, "self", (self),
R"(Set up the IP event buffers, then read the REST API description (once per process).)") {
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("RestCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
