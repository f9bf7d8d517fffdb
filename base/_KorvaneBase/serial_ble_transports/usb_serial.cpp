// UsbSerial: the device driver of the IO-Link devices on the ports of a USB
// serial master. The base driver, the master driver and the communication
// mixin of the USB serial transport have files of their own.
#include "korvanebase.hpp"

namespace {

VB_CLASS(UsbSerial, "UsbSerial", "CommonDrv", R"(USB IO-Link driver.)");

} // namespace
