// The ifm USB classes, not built yet (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(IfmUsbSerialBaseDriver, "SerialBaseDriver, IfmBaseDriver", R"(ifm USB base driver.)");
KV_PLACEHOLDER(IfmUsbCommDriver, "UsbCommDriver, IfmCommDriver", R"(ifm USB comm driver.)");
KV_PLACEHOLDER(IfmUsbSerialMasterDriver, "UsbSerialMasterDriver, IfmMasterDriver, IfmUsbCommDriver",
               R"(ifm USB master driver.)");
KV_PLACEHOLDER(IfmUsbSerial, "UsbSerial", R"(ifm USB IO-Link driver.)");

} // namespace
