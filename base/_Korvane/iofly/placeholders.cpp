// The ioFly BLE device driver until it is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(IoFlyBle, "CommonDrv", R"(ri-Zid Bluetooth LE driver.)");

} // namespace
