// The IQ2 classes not built yet (one line a class).
#include "korvane.hpp"

namespace {

// Declares the IQ2 IP and USB classes by name, base list and doc text alone; Iq2Ip and
// Iq2UsbSerial also carry a driverName. Iq2UsbCommDriver stands before Iq2UsbSerialMasterDriver,
// which lists it among its bases.
KV_PLACEHOLDER(Iq2Ip, "CommonDrv", R"(IQ2 IP driver.)");
VB_STATIC_VALUE(Iq2Ip, driverName, nb::str("IQ2-IP"), R"(Name of the driver type.)");
KV_PLACEHOLDER(Iq2UsbSerialBaseDriver, "SerialBaseDriver, Iq2BaseDriver", R"(IQ2 USB base driver.)");
KV_PLACEHOLDER(Iq2UsbCommDriver, "UsbCommDriver, Iq2CommDriver", R"(IQ2 USB comm driver.)");
KV_PLACEHOLDER(Iq2UsbSerialMasterDriver, "UsbSerialMasterDriver, Iq2MasterDriver, Iq2UsbCommDriver",
               R"(IQ2 USB master driver.)");
KV_PLACEHOLDER(Iq2UsbSerial, "UsbSerial", R"(IQ2 USB IO-Link driver.)");
VB_STATIC_VALUE(Iq2UsbSerial, driverName, nb::str("IQ2-USB"), R"(Name of the driver type.)");

} // namespace
