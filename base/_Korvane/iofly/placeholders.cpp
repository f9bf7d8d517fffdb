// The ioFly BLE classes until their transport is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(IoFlyBleBaseDriver, "IoFlyBaseDriver, BleBaseDriver",
               R"(ri-Zid Bluetooth LE base driver.)");
KV_PLACEHOLDER(IoFlyBleMasterDriver, "BleMasterDriver, UsbCommDriver, IoFlyMasterDriver",
               R"(ri-Zid Bluetooth LE master.)");
KV_PLACEHOLDER(IoFlyBle, "CommonDrv", R"(ri-Zid Bluetooth LE driver.)");

} // namespace
