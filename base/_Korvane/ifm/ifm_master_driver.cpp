// IfmMasterDriver: the ifm IO-Link master driver, every master operation as
// reads and writes of the master's IoT-core data points. It never reaches a
// master by itself: the concrete IP and USB masters set its _commAddr and
// _sendRcv and inherit the rest.
//
// Here: the class, its construction, the port status and activity, the
// activation hook, the IO-Link mode check, the cycle time, the wrong-device
// test and the text form. Its other members stand in files of their own, by
// topic: ifm_addresses.cpp, ifm_commands.cpp (the command set),
// ifm_master_telegrams.cpp, ifm_port_config.cpp, ifm_isdu.cpp,
// ifm_process_data.cpp, ifm_multidata.cpp, ifm_streaming.cpp,
// ifm_events.cpp, ifm_push.cpp, ifm_data_storage.cpp.
#include "ifm/ifm_master.hpp"
#include "shared/device_ident.hpp"
#include "shared/master_text.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Provides the parts common to ifm masters whatever their connection: construction, port status
// and activity, the IO-Link check and the activation hook. Values are read through the telegram
// methods found on self, with the port's statistics record, and reply code 503 is treated as an
// answer rather than an error. The status read is the basis: the activity test and the IO-Link
// check both build on it.
VB_CLASS(IfmMasterDriver, "IfmMasterDriver", "CommonMasterDriver",
         R"(ifm master communication driver.)");

// The names the data-point addresses are built on (ifm_addresses.cpp), then
// the command set (ifm_commands.cpp).
VB_ATTR(IfmMasterDriver, STR_IOT_SETUP, "iotsetup");
// This name and "iolinkdevice/" carry their own slashes while the others have none, so code that
// joins them must add separators only where they are lacking.
VB_ATTR(IfmMasterDriver, STR_IOLINK_MASTER, "/iolinkmaster/");
VB_ATTR(IfmMasterDriver, STR_IOLINK_EVENT, "iolinkevent");
VB_ATTR(IfmMasterDriver, STR_IOLINK_DEVICE, "iolinkdevice/");
VB_ATTR(IfmMasterDriver, STR_COUNTER, "counter");
VB_NESTED(IfmMasterDriver, IfmMasterCommands);

// The defaults of _checkAndReactivateIolinkMode and setPortConfig.
VB_SCOPE(IfmMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

VB_METHOD(IfmMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (vb::AsGiven<"the base driver, checked by the framework's constructor">) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect,
           (common::Count<"numPorts">) numPorts),
R"(Create the driver of the ifm master at address (the concrete IP and USB masters pass numPorts 0: the port count is detected at connect, and set _commAddr and _sendRcv).)") {
    // These members are set before the framework's constructor runs, because that one receives
    // connect and whatever it calls may already need them. A _commAddr assigned before this point
    // is reset to None.
    vb::setattr(self, VB_STR("_commAddr"), nb::none());
    vb::setattr(self, VB_STR("_timerWithIntervals"), nb::list());
    vb::setattr(self, VB_STR("_lastEvent"), nb::dict());
    vb::setattr(self, VB_STR("_statusEvents"), nb::dict());
    // The framework's constructor is called on its class with self passed explicitly, as the
    // remaining set-up of the driver is done there.
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, numPorts);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked about the device">) iodd),
R"(Whether the device of the front end's object iodd is a wrong device: its inspection-level check, and then that the device is not lost.)") {
    return shared::wrong_device(iodd);
}

VB_METHOD(IfmMasterDriver, _readPortModes, "self", (self),
R"(Nothing to do: the port modes are read by the port-count detection.)") {
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _getPortStatus, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(The status of the port (an IfmCommDriver.PortStatus); NOT_CONNECTED when the master answers 503 (no device available).)") {
    // The address is the device's base followed by "status/getdata".
    nb::object adr = getdata_of(master_adr(VB_STR("_getDevAdr"), port), "status");
    // Only code 503 is turned into None; other refusals are raised, so a failed request is not
    // reported as an empty port.
    nb::object value = vb::call_method(self, VB_STR("_getTlgValueWithNoneCode"), adr,
                                       port_stat(self, port), nb::int_(503),
                                       vb::kw<"noLock">(noLock));
    nb::object status =
        vb::getattr(vb::global(VB_STR("IfmCommDriver")), VB_STR("PortStatus"));
    // None has to be handled before the conversion below, which expects a status value from the
    // master.
    if (value.is_none()) return vb::class_attr(status, VB_STR("NOT_CONNECTED"));
    return vb::call(status, value);
}

VB_METHOD(IfmMasterDriver, _isPortActive, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(Check port: (whether it communicates, the identifier of its device or None, the name of its status).)") {
    nb::object stat = port_stat(self, port);
    nb::object adr = getdata_of(master_adr(VB_STR("_getDevAdr"), port), "deviceid");
    // Status and device identifier come from two separate requests, so they can describe slightly
    // different moments if a device is plugged in or removed in between.
    nb::object status = vb::call_method(self, VB_STR("_getPortStatus"), port, noLock);
    nb::object active = vb::call_method(status, VB_STR("active"));
    // The identifier is asked for even when the port is not active. It is None when the master has
    // no device available, so the tuple can be built in either case.
    nb::object deviceId = value_or_none(self, VB_STR("_getTlgValueNotAvail"), adr, stat, noLock);
    return vb::tuple_of({active, deviceId, vb::getattr(status, VB_STR("name"))});
}

VB_METHOD(IfmMasterDriver, _getMasterCycleTime, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(The cycle time the port runs at, as the master gives it; None when the master answers 503.)") {
    nb::object adr = getdata_of(master_adr(VB_STR("_getPortAdr"), port), "mastercycletime_actual");
    return value_or_none(self, VB_STR("_getTlgValueNotAvail"), adr, port_stat(self, port), noLock);
}

VB_METHOD(IfmMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, (common::PortNumber) port, (vb::AsGiven<"not used">) portMode,
           (vb::AsGiven<"not used">) dsCfg, (vb::AsGiven<"not used">) outBytes,
           (common::Flag<"checkConn">) checkConn, (common::Flag<"noLock">) noLock),
R"(Whether the port runs IO-Link: the attempt (0 or 1) at which its status was active (and, with checkConn, a cycle time was read), 0 after two failed attempts. ifm masters need no re-activation; portMode, dsCfg and outBytes are not used.)") {
    const bool withCycle = checkConn.value;
    for (int attempt = 0; attempt < 2; ++attempt) {
        nb::object status = vb::call_method(self, VB_STR("_getPortStatus"), port, noLock);
        nb::object cycle = nb::none();
        // The cycle time costs another request and is read only with checkConn. Without it, cycle
        // stays None and the test below ignores it.
        if (withCycle) cycle = vb::call_method(self, VB_STR("_getMasterCycleTime"), port, noLock);
        // If the first status is inactive and the second active, the result is 1. With checkConn
        // an active port whose cycle time is None counts as a failed attempt. The second attempt
        // follows at once, with no wait between them.
        if (vb::truthy(vb::call_method(status, VB_STR("active"))) &&
            (!withCycle || !cycle.is_none()))
            return nb::int_(attempt);
    }
    // Two failed attempts give 0, the same value as success at the first attempt, so the result
    // tells the number of repeats and not whether the port is ready.
    return nb::int_(0);
}

VB_METHOD(IfmMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"noLock">) noLock),
R"(Activate ports (None: all) as options say, by the common activation with the policy default "auto".)") {
    // The selection, the options and noLock are handed on unchanged. The method is looked up on
    // self, so a derived driver can replace the common activation.
    return vb::call_method(self, VB_STR("_activatePortsEx"), ports, options, nb::str("auto"),
                           noLock);
}

VB_METHOD(IfmMasterDriver, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::master_text(self);
}

} // namespace VB_UNIT
} // namespace
