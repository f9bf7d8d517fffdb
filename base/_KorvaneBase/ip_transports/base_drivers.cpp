// The IP base drivers without a file of their own: the UDP base (the
// Ethernet and HTTP bases are in eth_base_driver.cpp and http_base_driver.cpp,
// the TCP listener in tcp_listener_base_driver.cpp, the HTTP request mode in
// enums/driver_enums.cpp).
#include "korvanebase.hpp"

namespace {

VB_CLASS(UdpBaseDriver, "UdpBaseDriver", "EthBaseDriver", R"(UDP base driver)");

} // namespace
