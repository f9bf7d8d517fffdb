// TmgUsbSerialBaseDriver: the base driver of the TMG masters on USB serial
// lines (one per process). It finds them among the host's serial ports by
// their USB vendor ID 0x2843 (any product) and creates their master
// drivers; the enumeration, the master creation and the master information
// of a port are the serial base driver's.
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(TmgUsbSerialBaseDriver, "TmgUsbSerialBaseDriver", "SerialBaseDriver",
         R"(TMG USB base driver.)");

constexpr long kTmgUsbVendorId = 0x2843;

VB_METHOD(TmgUsbSerialBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"accepted for the front end's call and read by no driver">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the serial base driver's set-up, which keeps it">) portNumbering),
R"(Set up the one TMG USB base driver of the process (a second one while it is active raises DriverException "TMG-USB already active.") and register it.)") {
    vb::call_method(vb::global(VB_STR("SerialBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    options, portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::str("1.6.13"));
    vb::setattr(self, VB_STR("_build"), nb::str("0005"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2024/11/21"));
    vb::setattr(self, VB_STR("_active"), Py_True);
    vb::call_method(common::registry(), VB_STR("addBaseDriver"), self);
    return nb::none();
}

VB_METHOD(TmgUsbSerialBaseDriver, discover,
          "self, address=None, options=None, match=None, info=None, noLock=False",
          (self, (common::TextOrNone<"address">) address,
           (common::Options<"options">) options,
           (common::Options<"match">) match,
           (vb::AsGiven<"handed to the serial discovery, which matches the ports with it">) info,
           (common::Flag<"noLock">) noLock),
R"(The TMG masters among the host's serial ports (USB vendor ID 0x2843, any product): a list of master records, or the one record of address.

match, info, noLock: as the serial base driver's discovery takes them.)") {
    return vb::call_method(self, VB_STR("_getSerialMasters"),
                           vb::tuple_of({nb::int_(kTmgUsbVendorId)}), nb::int_(0),
                           address, options, match, info, noLock);
}

VB_RAISES(TmgUsbSerialBaseDriver, discoveryBlink, "self, target", "NotSupportedError",
R"(A TMG USB master cannot be made to blink: always NotSupportedError.)");

VB_STATIC_VALUE(TmgUsbSerialBaseDriver, driverName, nb::str("TMG-USB"),
R"(Name of the driver type.)");

VB_STATIC_GLOBAL(TmgUsbSerialBaseDriver, getMasterDriverType, "TmgUsbSerialMasterDriver",
R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
