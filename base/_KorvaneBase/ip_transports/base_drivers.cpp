// The IP base drivers without a file of their own: the TCP listener and the
// UDP base (the Ethernet and HTTP bases are in eth_base_driver.cpp and
// http_base_driver.cpp, the HTTP request mode in enums/driver_enums.cpp).
#include "korvanebase.hpp"

namespace {

VB_CLASS(TcpListenerBaseDriver, "TcpListenerBaseDriver", "IoddBaseDriver",
         R"(TCP listener base driver)");
VB_CLASS(UdpBaseDriver, "UdpBaseDriver", "EthBaseDriver", R"(UDP base driver)");

} // namespace
