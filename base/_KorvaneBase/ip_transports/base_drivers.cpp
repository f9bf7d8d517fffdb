// The IP base drivers: the TCP listener, the Ethernet base and the HTTP and
// UDP bases built on it (the HTTP request mode is in enums/driver_enums.cpp).
#include "korvanebase.hpp"

namespace {

VB_CLASS(TcpListenerBaseDriver, "TcpListenerBaseDriver", "IoddBaseDriver",
         R"(TCP listener base driver)");
VB_CLASS(EthBaseDriver, "EthBaseDriver", "", R"(Ethernet base driver)");
VB_CLASS(HttpBaseDriver, "HttpBaseDriver", "EthBaseDriver, IoddBaseDriver", R"(Http base driver.)");
VB_CLASS(UdpBaseDriver, "UdpBaseDriver", "EthBaseDriver", R"(UDP base driver)");

} // namespace
