// TmgUsbSerial: the device driver of the IO-Link device on one port of a
// TMG USB master. Construction, connect, disconnect, ISDU access and the
// text form are the USB serial device driver's; everything goes through the
// master driver, which owns the serial line.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(TmgUsbSerial, "TmgUsbSerial", "UsbSerial", R"(TMG USB IO-Link driver.)");

VB_METHOD(TmgUsbSerial, setWriteProcessDataValid, "self, pdValid",
          (self, (common::Flag<"pdValid">) pdValid),
R"(Mark the output process data of the port valid or invalid.)") {
    return vb::call_method(vb::getattr(self, VB_STR("master")), VB_STR("setWriteProcessDataValid"),
                           vb::getattr(self, VB_STR("port")), pdValid);
}

VB_STATIC_GLOBAL(TmgUsbSerial, getBaseDriverType, "TmgUsbSerialBaseDriver",
R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TmgUsbSerial, getMasterDriverType, "TmgUsbSerialMasterDriver",
R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
