// The IP master transports and the IP communication mixin.
#include "korvanebase.hpp"

namespace {

VB_CLASS(IpCommDriver, "IpCommDriver", "CommDriver", R"(Generic IP communication driver.)");
VB_CLASS(IpMasterDriver, "IpMasterDriver", "", R"(IP master driver.)");
VB_CLASS(TcpMasterDriver, "TcpMasterDriver", "IpMasterDriver, IoddMasterDriver",
         R"(TCP master driver)");

} // namespace
