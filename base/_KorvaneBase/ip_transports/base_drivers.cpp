// The IP base drivers without a file of their own: the TCP listener (the
// Ethernet, HTTP and UDP bases are in eth_base_driver.cpp, http_base_driver.cpp
// and udp_base_driver.cpp, the HTTP request mode in enums/driver_enums.cpp).
#include "korvanebase.hpp"

namespace {

VB_CLASS(TcpListenerBaseDriver, "TcpListenerBaseDriver", "IoddBaseDriver",
         R"(TCP listener base driver)");

} // namespace
