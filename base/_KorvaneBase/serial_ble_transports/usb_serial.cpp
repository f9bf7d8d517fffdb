// The USB serial transport: base driver, master driver, device driver and
// the USB communication mixin.
#include "korvanebase.hpp"

namespace {

VB_CLASS(UsbCommDriver, "UsbCommDriver", "CommDriver", R"(Generic USB communication driver.)");
VB_CLASS(SerialBaseDriver, "SerialBaseDriver", "IoddBaseDriver", R"(USB serial base driver.)");
VB_CLASS(UsbSerialMasterDriver, "UsbSerialMasterDriver", "", R"(USB master driver.)");
VB_CLASS(UsbSerial, "UsbSerial", "CommonDrv", R"(USB IO-Link driver.)");

} // namespace
