// The IQ2 classes (IP and USB) until their family is built (one line a
// class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(Iq2CommDriver, "", R"(IQ2 communication driver.)");
KV_PLACEHOLDER(Iq2BaseDriver, "", R"(IQ2 base driver.)");
KV_PLACEHOLDER(Iq2IpCommDriver, "Iq2CommDriver, IpCommDriver", R"(IQ2 IP comm driver.)");
KV_PLACEHOLDER(Iq2IpBaseDriver, "UdpBaseDriver, IoddBaseDriver, Iq2BaseDriver, Iq2IpCommDriver",
               R"(IQ2 IP base driver.)");
KV_PLACEHOLDER(Iq2MasterDriver, "CommonMasterDriver", R"(IQ2 master communication driver.)");
KV_PLACEHOLDER(Iq2IpMasterDriver, "TcpMasterDriver, Iq2MasterDriver", R"(IQ2 IP master.)");
KV_PLACEHOLDER(Iq2Ip, "CommonDrv", R"(IQ2 IP driver.)");
KV_PLACEHOLDER(Iq2UsbSerialBaseDriver, "SerialBaseDriver, Iq2BaseDriver", R"(IQ2 USB base driver.)");
KV_PLACEHOLDER(Iq2UsbCommDriver, "UsbCommDriver, Iq2CommDriver", R"(IQ2 USB comm driver.)");
KV_PLACEHOLDER(Iq2UsbSerialMasterDriver, "UsbSerialMasterDriver, Iq2MasterDriver, Iq2UsbCommDriver",
               R"(IQ2 USB master driver.)");
KV_PLACEHOLDER(Iq2UsbSerial, "UsbSerial", R"(IQ2 USB IO-Link driver.)");

} // namespace
