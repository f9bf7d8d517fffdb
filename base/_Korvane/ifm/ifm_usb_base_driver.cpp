// IfmUsbSerialBaseDriver: the base driver of the ifm IO-Link USB masters
// (one per process). It finds them among the host's serial ports by their
// USB IDs 0x2630:0x1060 and creates their master drivers; the enumeration,
// the master creation and the master information of a port are the serial
// base driver's. IfmUsbSerial, the device driver on such a master, is the
// USB serial device driver with the ifm choices.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(IfmUsbSerialBaseDriver, "IfmUsbSerialBaseDriver", "SerialBaseDriver, IfmBaseDriver",
         R"(ifm USB base driver.)");

constexpr long kIfmVendorId = 0x2630;
constexpr long kUsbMasterProductId = 0x1060;

VB_METHOD(IfmUsbSerialBaseDriver, __init__,
          "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the serial base driver's constructor">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the serial base driver's constructor">) portNumbering),
R"(Set up the one ifm USB base driver of the process (a second one while it is active raises DriverException "ifm-USB already active.") and register it.)") {
    vb::call_method(vb::global(VB_STR("SerialBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    options, portNumbering);
    vb::call_method(vb::global(VB_STR("IfmBaseDriver")), VB_STR("__init__"), self);
    vb::setattr(self, VB_STR("_version"), nb::str("1.6.13"));
    vb::setattr(self, VB_STR("_build"), nb::str("0004"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2024/11/21"));
    vb::setattr(self, VB_STR("_active"), Py_True);
    vb::call_method(common::registry(), VB_STR("addBaseDriver"), self);
    return nb::none();
}

VB_METHOD(IfmUsbSerialBaseDriver, discover,
          "self, address=None, options=None, match=None, info=None, noLock=False",
          (self, (common::TextOrNone<"address">) address, (common::Options<"options">) options,
           (common::Options<"match">) match,
           (vb::AsGiven<"the master information the caller has for address, used as given">) info,
           (common::Flag<"noLock">) noLock),
R"(The ifm IO-Link USB masters among the host's serial ports (USB ID 0x2630:0x1060; other ifm products are left out): a list of master records, or the one record of address.

match, info, noLock: as the serial base driver's discovery takes them.)") {
    return vb::call_method(self, VB_STR("_getSerialMasters"),
                           vb::tuple_of({nb::int_(kIfmVendorId)}), nb::int_(kUsbMasterProductId),
                           address, options, match, info, noLock);
}

VB_RAISES(IfmUsbSerialBaseDriver, discoveryBlink, "self, target", "NotSupportedError",
          R"(An ifm USB master cannot be made to blink: always NotSupportedError.)");

VB_STATIC_VALUE(IfmUsbSerialBaseDriver, driverName, nb::str("ifm-USB"), R"(Returns driver name)");

VB_STATIC_GLOBAL(IfmUsbSerialBaseDriver, getMasterDriverType, "IfmUsbSerialMasterDriver",
                 R"(Class of the master driver.)");

VB_CLASS(IfmUsbSerial, "IfmUsbSerial", "UsbSerial", R"(ifm USB IO-Link driver.)");

VB_RAISES(IfmUsbSerial, setWriteProcessDataValid, "self, pdValid", "NotSupportedError",
          R"(Not supported by this master: raises NotSupportedError.)");

VB_STATIC_GLOBAL(IfmUsbSerial, getBaseDriverType, "IfmUsbSerialBaseDriver",
                 R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IfmUsbSerial, getMasterDriverType, "IfmUsbSerialMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
