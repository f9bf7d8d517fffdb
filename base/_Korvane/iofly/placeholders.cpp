// The ioFly classes (UDP and BLE) until their family is built (one line a
// class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(IoFlyBaseDriver, "", R"(ri-Zid base driver.)");
KV_PLACEHOLDER(IoFlyIpCommDriver, "IpCommDriver", R"(ri-Zid IP comm driver.)");
KV_PLACEHOLDER(IoFlyIpBaseDriver, "IoFlyBaseDriver, UdpBaseDriver, IoddBaseDriver, IoFlyIpCommDriver",
               R"(ri-Zid IP base driver.)");
KV_PLACEHOLDER(IoFlyIpMasterDriver, "IpMasterDriver, IoFlyMasterDriver", R"(ri-Zid IP master.)");
KV_PLACEHOLDER(IoFlyIp, "CommonDrv", R"(ri-Zid IP driver.)");
KV_PLACEHOLDER(IoFlyBleBaseDriver, "IoFlyBaseDriver, BleBaseDriver",
               R"(ri-Zid Bluetooth LE base driver.)");
KV_PLACEHOLDER(IoFlyBleMasterDriver, "BleMasterDriver, UsbCommDriver, IoFlyMasterDriver",
               R"(ri-Zid Bluetooth LE master.)");
KV_PLACEHOLDER(IoFlyBle, "CommonDrv", R"(ri-Zid Bluetooth LE driver.)");

} // namespace
