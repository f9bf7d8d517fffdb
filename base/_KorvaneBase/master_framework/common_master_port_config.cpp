// CommonMasterDriver: the port configuration codes and the record of a
// port configuration just written.
//
// The configuration codes map the per-port settings (inspection level, data
// storage, IO-Link revision) to and from the validation-and-backup code 0..4
// that masters keep per port. _updatePortCfg records a written pin 4 mode in
// _portModes and _portsActivated (port activation's memory) and waits for
// the device after the last port of a batch; the sleeps are time.sleep,
// looked up at each use.
#include "master_framework/common_master.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::int_value;
using namespace korvanebase::common_master;

VB_EXTEND(CommonMasterDriver, "CommonMasterDriver");

// Validation-and-backup codes.
VB_METHOD(CommonMasterDriver, _cfgToBackupMode, "self, inspLevel, dsCfg, iolVer",
          (self,
           (vb::AsGiven<"compared by equality with the members of InspectionLevel">) inspLevel,
           (vb::AsGiven<"compared by equality with the members of DataStorageCfg">) dsCfg,
           (vb::AsGiven<"compared by equality with the members of IolVersion; not looked at "
                        "for code 0">) iolVer),
R"(The validation-and-backup code (0 to 4) of the settings, and whether inspLevel is COMPATIBLE.

0: no check; 1: compatible, revision 1.0; 2: compatible, 1.1; 3: compatible, 1.1, backup and restore; 4: compatible, 1.1, restore only. Other combinations raise NotSupportedError.)") {
    // Members are looked up by name at each call and compared by equality, so a value equal to no
    // member gives false instead of an error.
    auto is = [](nb::handle value, PyObject *enumeration, PyObject *member) {
        return vb::equal(value, enum_member(enumeration, member));
    };
    bool isCompat = is(inspLevel, VB_STR("InspectionLevel"), VB_STR("COMPATIBLE"));
    // A revision equal to neither member leaves both flags false, so it can pass only with code 0,
    // whose branch tests neither flag.
    bool v10 = is(iolVer, VB_STR("IolVersion"), VB_STR("IOL_10"));
    bool v11 = is(iolVer, VB_STR("IolVersion"), VB_STR("IOL_11"));
    bool dsOff = is(dsCfg, VB_STR("DataStorageCfg"), VB_STR("DISABLED"));
    long code = -1;
    // COMPATIBLE, UPLOAD_DOWNLOAD and IOL_11 fail the first three tests, as dsOff is false, and
    // give 3. The same settings with IOL_10 match no branch, so code stays -1 and the call raises.
    // NO_CHECK with data storage switched on ends the same way.
    if (dsOff && is(inspLevel, VB_STR("InspectionLevel"), VB_STR("NO_CHECK")))
        code = 0;
    else if (isCompat && v10 && dsOff)
        code = 1;
    else if (isCompat && v11 && dsOff)
        code = 2;
    else if (isCompat && v11 && is(dsCfg, VB_STR("DataStorageCfg"), VB_STR("UPLOAD_DOWNLOAD")))
        code = 3;
    else if (isCompat && v11 && is(dsCfg, VB_STR("DataStorageCfg"), VB_STR("DOWNLOAD")))
        code = 4;
    if (code < 0) {
        nb::object text = vb::str(vb::call_method(self, VB_STR("driverName")));
        text = vb::add(text, nb::str(" does not support the given combination of DS config, "
                                     "inspection level and IO-Link revision: "));
        // The values follow the order of the message text (data storage, inspection level,
        // revision), not that of the parameters.
        text = vb::add(text,
                       vb::percent(nb::str("%s, %s, %s"), vb::items(dsCfg, inspLevel, iolVer)));
        vb::raise("NotSupportedError", text);
    }
    // The flag is true for codes 1 to 4, because each of those branches requires isCompat.
    return vb::tuple_of({nb::int_(code), nb::bool_(isCompat)});
}

VB_METHOD(CommonMasterDriver, _parseDsMode,
          "self, dsmode, port, statusOk, iolVerIn=None, noLock=False",
          (self, (vb::AsGiven<"the code the master answered, compared with 0 to 4">) dsmode,
           (common::PortNumber) port, (common::Flag<"statusOk">) statusOk,
           (common::PortConfigSetting<"iolVer", "iolVerIn">) iolVerIn, (common::Flag<"noLock">) noLock),
R"(The settings (inspection level, IO-Link revision, data storage) of validation-and-backup code dsmode of port.

Code 0 carries no revision: with statusOk (a device communicates) and no iolVerIn, page 1 of the device tells it, else 1.1. A given iolVerIn is the revision for every code. A code other than 0 to 4 raises DriverException.)") {
    // The three defaults are the settings of code 2, so its case changes nothing and the other
    // cases set only what differs.
    nb::object inspLevel = enum_member(VB_STR("InspectionLevel"), VB_STR("COMPATIBLE"));
    nb::object iolVer = enum_member(VB_STR("IolVersion"), VB_STR("IOL_11"));
    nb::object dsCfg = enum_member(VB_STR("DataStorageCfg"), VB_STR("DISABLED"));
    long code = -1;
    // A dsmode of 3 fails for k = 0, 1 and 2, sets code at 3 and ends the loop. A 7 matches
    // nothing, leaves -1 and reaches the default branch.
    for (long k = 0; k <= 4 && code < 0; ++k)
        if (vb::equal(dsmode, nb::int_(k))) code = k;
    switch (code) {
    case 0:
        inspLevel = enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK"));
        // The device is read only when its answer can matter: a given iolVerIn would replace the
        // result below anyway.
        if (iolVerIn.is_none() && statusOk.value) {
            nb::object page = vb::item(
                vb::call_method(self, VB_STR("readPage1"), port, vb::kw<"noLock">(noLock)),
                0);
            // A device that answers no page keeps the default revision.
            if (!page.is_none() &&
                vb::equal(vb::getitem(page, VB_STR("IO-Link Version ID")), nb::str("1.0")))
                iolVer = enum_member(VB_STR("IolVersion"), VB_STR("IOL_10"));
        }
        break;
    case 1: iolVer = enum_member(VB_STR("IolVersion"), VB_STR("IOL_10")); break;
    case 2: break;
    case 3: dsCfg = enum_member(VB_STR("DataStorageCfg"), VB_STR("UPLOAD_DOWNLOAD")); break;
    case 4: dsCfg = enum_member(VB_STR("DataStorageCfg"), VB_STR("DOWNLOAD")); break;
    default:
        // A code the master should not have: reading it as "compatible,
        // revision 1.1" would report a configuration the port does not have.
        vb::raise("DriverException",
                  vb::percent(nb::str("%s, port %s: unknown validation and backup code %s"),
                              vb::items(vb::getattr(self, VB_STR("address")), port, dsmode)));
    }
    // This stands after the switch so that it also replaces the revision a code implies: code 1
    // with IOL_11 given returns COMPATIBLE, IOL_11, DISABLED. An unknown code has already raised
    // by then.
    if (!iolVerIn.is_none()) iolVer = nb::borrow(iolVerIn);
    // The order here is level, revision, data storage, while _cfgToBackupMode takes level, data
    // storage, revision. The tuple cannot be passed on to it by position.
    return vb::tuple_of({inspLevel, iolVer, dsCfg});
}

VB_METHOD(CommonMasterDriver, _updatePortCfg,
          "self, port, pinCQ, pinDIO, lastPort, noLock, check=True",
          (self, (common::PortNumber) port,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (common::Flag<"lastPort">) lastPort, (common::Flag<"noLock">) noLock,
           (common::Flag<"check">) check),
R"(Record a port configuration just written: the pin 4 mode pinCQ (None: not written) with its activation flag, the pin 2 mode pinDIO.

After the last port of a batch (lastPort) wait for the device of an activated port to answer (at most checkDevSetPortRepeats reads, 0.333 s apart; check False skips this), else 0.7 s.)") {
    bool activated;
    if (!pinCQ.is_none()) {
        // The mode is asked before either record changes, so an exception here leaves _portModes
        // and _portsActivated as they were and in step with each other.
        activated = vb::truthy(vb::call_method(pinCQ, VB_STR("activated")));
        vb::setitem(vb::getattr(self, VB_STR("_portModes")), port, pinCQ);
        vb::setitem(vb::getattr(self, VB_STR("_portsActivated")), port, nb::bool_(activated));
        if (!activated) vb::call_method(self, VB_STR("clearStatus"), port);
    } else {
        // Pin 4 was not written, so the flag recorded by an earlier call decides whether there is
        // a device to wait for.
        activated = vb::truthy(vb::getitem(vb::getattr(self, VB_STR("_portsActivated")), port));
    }
    if (!pinDIO.is_none()) vb::setitem(vb::getattr(self, VB_STR("_dioModes")), port, pinDIO);
    // Earlier ports of a batch are recorded without any pause. The kind of wait below depends on
    // the last port's activation alone.
    if (!lastPort.value) return nb::none();

    nb::object repeats = vb::getattr(self, VB_STR("_checkDevSetPortRepeats"));
    // A repeat count of 0 or None also selects the fixed pause, as does a last port that is not
    // activated.
    if (!(activated && check.value && vb::truthy(repeats))) {
        common::pause(0.7);
        return nb::none();
    }
    long attempts = int_value(repeats);
    nb::object lastError; // the error of the last attempt, if it failed with one
    // The pause comes before each read, the first included: with 3 repeats and no answer, the loop
    // sleeps 3 x 0.333 = 0.999 s plus the time of the reads. A negative count skips the loop and
    // the warning.
    for (long i = 0; i < attempts; ++i) {
        common::pause(0.333);
        // Reset on each pass, so that an error followed by a silent last attempt is logged as "no
        // answer" and not as the older error.
        lastError = nb::object();
        bool answered = false;
        if (vb::Caught e = vb::attempt([&] {
                nb::object answer = vb::call_method(self, VB_STR("read"), port, nb::int_(0),
                                                    vb::kw<"noLock">(noLock));
                // An empty answer counts as no answer, and the loop tries again.
                answered = vb::truthy(answer);
            })) {
            // These two errors mean a failed attempt and are kept for the warning. Any other
            // exception ends the wait at once and reaches the caller.
            if (!vb::matches(e, "IOLinkException") && !vb::matches(e, "RequestException"))
                e.rethrow();
            lastError = nb::borrow(e.value());
        }
        if (answered) return nb::none();
    }

    // No answer after every attempt: say so once, also when the device
    // stayed silent without an error.
    if (attempts > 0)
        log_at(common::front_end_logger_required(self), VB_STR("warning"),
               "%s, port %s: set port mode failed reading device: %s",
               vb::getattr(self, VB_STR("address")), port,
               lastError.is_valid() ? lastError : nb::object(nb::str("no answer")));
    // A device that never answered is only logged. The caller gets None as after a success, and
    // the recorded modes stay.
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
