// Iq2UsbSerialBaseDriver: the base driver of IQ2 masters on USB serial
// lines (one per process). It examines every USB serial port except those
// of the TMG (0x2843) and ifm (0x2630) masters; enumeration, master
// creation and master information are the serial base driver's. Beside it
// the USB communication mixin of the family.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

// Finds IQ2 masters on USB serial lines by handing a vendor filter to the serial discovery, and
// sets itself up through SerialBaseDriver before it joins the driver registry. The base, master
// and device driver classes refer to each other by name through their static getters. The USB
// mixin declared alongside only prepares the event state that a master driver inherits.
VB_CLASS(Iq2UsbSerialBaseDriver, "Iq2UsbSerialBaseDriver", "SerialBaseDriver, Iq2BaseDriver",
         R"(IQ2 USB base driver.)");

VB_METHOD(Iq2UsbSerialBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the serial base driver's set-up">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the serial base driver's set-up, which keeps it">) portNumbering),
R"(Set up the one IQ2-USB base driver of the process (a second one while it is active raises DriverException "IQ2-USB already active.") and register it.)") {
    // The serial set-up runs first, so if it raises, the driver is neither marked active nor
    // registered.
    vb::call_method(vb::global(VB_STR("SerialBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    options, portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::str("1.7.1"));
    vb::setattr(self, VB_STR("_build"), nb::str("0001"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2025/05/05"));
    vb::setattr(self, VB_STR("_active"), Py_True);
    // Registration comes last, so the registry receives an object whose version fields and active
    // flag are already set.
    vb::call_method(common::registry(), VB_STR("addBaseDriver"), self);
    return nb::none();
}

VB_METHOD(Iq2UsbSerialBaseDriver, discover,
          "self, address=None, options=None, match=None, info=None, noLock=False",
          (self, (common::TextOrNone<"address">) address,
           (common::Options<"options">) options,
           (common::Options<"match">) match,
           (vb::AsGiven<"handed to the serial discovery">) info, (common::Flag<"noLock">) noLock),
R"(The IQ2 masters among the host's USB serial ports (any vendor but 0x2843 and 0x2630, any product): a list of master records.

address, options, match, info, noLock: as the serial base driver's discovery takes them.)") {
    // 0: any vendor; a negative ID: not that vendor.
    nb::handle vendors = VB_CONST(Py_BuildValue("(iii)", 0, -0x2843, -0x2630));
    // The product filter 0 admits any product. A port of vendor 0x1234 is examined, while one of
    // 0x2843 is left out.
    return vb::call_method(self, VB_STR("_getSerialMasters"), vendors, nb::int_(0), address,
                           options, match, info, noLock);
}

VB_RAISES(Iq2UsbSerialBaseDriver, discoveryBlink, "self, target", "NotSupportedError",
          R"(An IQ2 USB master cannot be made to signal: NotSupportedError.)");

// Iq2UsbSerialMasterDriver forwards its own driverName to this one, so both report the same text.
VB_STATIC_VALUE(Iq2UsbSerialBaseDriver, driverName, nb::str("IQ2-USB"), R"(Returns driver name)");

VB_STATIC_GLOBAL(Iq2UsbSerialBaseDriver, getMasterDriverType, "Iq2UsbSerialMasterDriver",
                 R"(Class of the master driver.)");

// UsbCommDriver stands first, so its methods win where both bases define one.
// Iq2UsbSerialMasterDriver therefore names Iq2CommDriver outright where it wants that version.
VB_CLASS(Iq2UsbCommDriver, "Iq2UsbCommDriver", "UsbCommDriver, Iq2CommDriver",
         R"(IQ2 USB comm driver.)");

VB_METHOD(Iq2UsbCommDriver, __init__, "self", (self),
R"(Set up the USB event mixin: the master's own event buffers, lost-device and wrong-device records and stream queue.)") {
    // Only the USB mixin's constructor is run here. The master driver calls this one before its
    // two other bases are set up.
    vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

VB_CLASS(Iq2UsbSerial, "Iq2UsbSerial", "UsbSerial", R"(IQ2 USB IO-Link driver.)");

VB_RAISES(Iq2UsbSerial, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(An IQ2 master keeps no valid flag of the process data out: NotSupportedError.)");

// This getter and the next lead from the device driver back to its base and master drivers; the
// master driver's getDriverType points here in turn.
VB_STATIC_GLOBAL(Iq2UsbSerial, getBaseDriverType, "Iq2UsbSerialBaseDriver",
                 R"(Class of the base driver.)");
VB_STATIC_GLOBAL(Iq2UsbSerial, getMasterDriverType, "Iq2UsbSerialMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
