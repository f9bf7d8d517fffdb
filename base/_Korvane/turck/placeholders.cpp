// The Turck classes until their family is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(TurckIpBaseDriver, "HttpBaseDriver, UdpBaseDriver, IpCommDriver",
               R"(Turck IP base driver.)");
KV_PLACEHOLDER(TurckIpMasterDriver, "TcpMasterDriver, CommonMasterDriver", R"(Turck IP master.)");
KV_PLACEHOLDER(TurckIp, "CommonDrv", R"(Turck IP driver.)");

} // namespace
