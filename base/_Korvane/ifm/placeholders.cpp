// The ifm classes (IP and USB) not built yet (one line a class). The
// telegram layer's share of IfmIpBaseDriver (ifm_codes.cpp) is built; its
// constructor is not.
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(IfmIpCommDriver, "IfmCommDriver, IpCommDriver", R"(ifm IP comm driver.)");
KV_PLACEHOLDER(IfmIpBaseDriver,
               "HttpBaseDriver, TcpListenerBaseDriver, IfmBaseDriver, IfmIpCommDriver",
               R"(ifm IP base driver.)");
KV_PLACEHOLDER(IfmIpMasterDriver, "IpMasterDriver, IfmMasterDriver", R"(ifm IP master.)");
KV_PLACEHOLDER(IfmIp, "CommonDrv", R"(ifm IP driver.)");
KV_PLACEHOLDER(IfmUsbSerialBaseDriver, "SerialBaseDriver, IfmBaseDriver", R"(ifm USB base driver.)");
KV_PLACEHOLDER(IfmUsbCommDriver, "UsbCommDriver, IfmCommDriver", R"(ifm USB comm driver.)");
KV_PLACEHOLDER(IfmUsbSerialMasterDriver, "UsbSerialMasterDriver, IfmMasterDriver, IfmUsbCommDriver",
               R"(ifm USB master driver.)");
KV_PLACEHOLDER(IfmUsbSerial, "UsbSerial", R"(ifm USB IO-Link driver.)");

} // namespace
