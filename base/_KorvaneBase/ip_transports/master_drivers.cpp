// The TCP master transport (the IP communication mixin is in
// ip_comm_driver.cpp, the IP master mixin in ip_master_driver.cpp).
#include "korvanebase.hpp"

namespace {

VB_CLASS(TcpMasterDriver, "TcpMasterDriver", "IpMasterDriver, IoddMasterDriver",
         R"(TCP master driver)");

} // namespace
