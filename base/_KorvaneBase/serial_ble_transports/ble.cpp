// The Bluetooth LE base and master drivers.
#include "korvanebase.hpp"

namespace {

VB_CLASS(BleBaseDriver, "BleBaseDriver", "IoddBaseDriver", R"(Bluetooth LE base driver)");
VB_CLASS(BleMasterDriver, "BleMasterDriver", "", R"(Bluetooth LE master driver)");

} // namespace
