// IfmMasterDriver: port mode and port configuration, as the data points
// below a port's address: "mode" (C/Q line), "pin2mode" (missing on masters
// whose pin 2 is an input only), "validation_datastorage_mode" (the
// validation-and-backup code of the common master) and the vendor and device
// ID the device is validated against.
//
// setPortConfig checks every argument, and reads what it needs from the
// master, before its first write: a refused argument leaves the port as it
// was.
#include "ifm/ifm_master.hpp"
#include "port_config_args.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Translates between the numeric codes on the master and the framework's enumeration members,
// using one small name table per pin in both directions. getPortMode reads one code; getPortConfig
// builds on it and on _getDsMode and, while reading, refreshes the driver's caches of port modes,
// pin-2 modes and inspection level. setPortConfig goes the other way: it turns members into codes,
// fills in missing settings from the master, writes in a fixed order and then brings the same kind
// of cached state up to date.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

// The C/Q modes by their code on the master ("mode").
constexpr const char *kModes[] = {"INACTIVE", "SIO_INPUT", "SIO_OUTPUT", "OPERATE"};

// mode_member and dio_member have the same signature so that the two table helpers below can take
// either one as a function pointer.
nb::object mode_member(const char *name) {
    return master_enum(VB_STR("Mode"), nb::str(name).ptr());
}
nb::object dio_member(const char *name) {
    return master_enum(VB_STR("DioMode"), nb::str(name).ptr());
}

// The member of a code of the table, or the code itself.
nb::object member_of_code(nb::handle code, nb::object (*member)(const char *),
                          std::span<const char *const> names, long first) {
    // The position in the table is the code, counted from first. For the pin-2 table with first =
    // 1, code 2 is index 1 and gives OUTPUT.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (vb::equal(code, nb::int_(first + static_cast<long>(i)))) return member(names[i]);
    // An unknown code is returned as a number, so callers must expect a value that is not a
    // member.
    return nb::borrow(code);
}

// The code of a member in the table, or -1.
long code_of_member(nb::handle value, nb::object (*member)(const char *),
                    std::span<const char *const> names, long first) {
    // The reverse of member_of_code, to be used with the same first: OUTPUT is index 1 and gives 1
    // + 1 = 2. Codes in the tables are not negative, which leaves -1 free for "not found".
    for (std::size_t i = 0; i < names.size(); ++i)
        if (vb::equal(value, member(names[i]))) return first + static_cast<long>(i);
    return -1;
}

// The codes of this table start at 1 (INPUT 1, OUTPUT 2), while those of kModes start at 0, so
// each use has to pass the matching first.
constexpr const char *kDioModes[] = {"INPUT", "OUTPUT"};

VB_METHOD(IfmMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The mode of the port's C/Q line: INACTIVE, SIO_INPUT, SIO_OUTPUT or OPERATE (a Mode), or the master's code when it is none of them.)") {
    nb::object adr = getdata_of(master_adr(VB_STR("_getPortAdr"), port), "mode");
    // The reply is made an integer first, as the table search compares it with integers.
    nb::object code = int_of(value_of(self, adr, port_stat(self, port), noLock));
    return member_of_code(code, mode_member, kModes, 0);
}

VB_METHOD(IfmMasterDriver, _getDsMode, "self, port, base, stat, noLock=False, statusOk=None",
          (self, (common::PortNumber) port, base, stat, (common::Flag<"noLock">) noLock, statusOk),
R"(The validation and backup settings of the port (its address base) as (inspection level, IO-Link revision, data-storage setting). For code 0 the revision comes from the device when it communicates (statusOk; read from the port status when None).)") {
    nb::object code =
        int_of(value_of(self, getdata_of(base, "validation_datastorage_mode"), stat, noLock));
    nb::object ok = nb::borrow(statusOk);
    // The port status costs a further request, so it is read only for code 0 and only if the
    // caller gave no statusOk. Another statusOk is handed on as it is.
    if (vb::equal(code, nb::int_(0)) && ok.is_none())
        ok = vb::call_method(vb::call_method(self, VB_STR("_getPortStatus"), port, noLock),
                             VB_STR("active"));
    return vb::call_method(self, VB_STR("_parseDsMode"), code, port, ok, vb::kw<"noLock">(noLock));
}

VB_METHOD(IfmMasterDriver, getPortConfig, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The configuration of the port: "modeCQ", "modeDIO" (INPUT where the master has no pin-2 mode), and for a port in OPERATE "iolRev", "DS", "inspLevel", "vid", "did" (None otherwise); "inBytes" and "outBytes" None; "status" "ok", or for a port in OPERATE "error" (communication error) or "not connected".)") {
    nb::object stat = port_stat(self, port);
    nb::object base = master_adr(VB_STR("_getPortAdr"), port);
    nb::object status = nb::str("ok");
    nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port, noLock);
    nb::object none = nb::none();
    nb::object inspLevel = none, iolRev = none, dsCfg = none, vid = none, did = none;
    // An unknown mode code compares unequal to OPERATE, so such a port gets status "ok" and None
    // for the IO-Link values, like one in an SIO mode.
    if (vb::equal(mode, mode_member("OPERATE"))) {
        nb::object portStatus = vb::call_method(self, VB_STR("_getPortStatus"), port, noLock);
        nb::object statuses = vb::getattr(vb::global(VB_STR("IfmCommDriver")), VB_STR("PortStatus"));
        // Only these two states change the text; with another port status it stays "ok".
        if (vb::equal(portStatus, vb::class_attr(statuses, VB_STR("COMM_ERROR"))))
            status = nb::str("error");
        else if (vb::equal(portStatus, vb::class_attr(statuses, VB_STR("NOT_CONNECTED"))))
            status = nb::str("not connected");
        // The status just read is passed along, so _getDsMode does not ask for it again. Its
        // result is ordered as inspection level, revision, data storage.
        nb::object ds = vb::call_method(self, VB_STR("_getDsMode"), port, base, stat, noLock,
                                        portStatus);
        inspLevel = vb::item(ds, 0);
        dsCfg = vb::item(ds, 2);
        // A revision other than IOL_11 is reported as "1.0".
        iolRev = nb::str(
            vb::equal(vb::item(ds, 1), master_enum(VB_STR("IolVersion"), VB_STR("IOL_11"))) ? "1.1"
                                                                                            : "1.0");
        vid = int_of(value_of(self, getdata_of(base, "validation_vendorid"), stat, noLock));
        did = int_of(value_of(self, getdata_of(base, "validation_deviceid"), stat, noLock));
    }
    if (!mode.is_none()) vb::setitem(vb::getattr(self, VB_STR("_portModes")), port, mode);
    // None stands for a master that answers 404 for "pin2mode". The port then counts as INPUT, and
    // _dioModes is left alone because nothing was read.
    nb::object pin2 = value_or_none(self, VB_STR("_getTlgValueNotExist"),
                                    getdata_of(base, "pin2mode"), stat, noLock);
    nb::object modeDIO;
    if (pin2.is_none()) {
        modeDIO = dio_member("INPUT");
    } else {
        modeDIO = member_of_code(int_of(pin2), dio_member, kDioModes, 1);
        vb::setitem(vb::getattr(self, VB_STR("_dioModes")), port, modeDIO);
    }
    // This also runs for a port outside OPERATE, where it replaces the cached level and IDs with
    // None.
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);
    nb::dict config;
    vb::dict_set(config, "modeCQ", mode);
    vb::dict_set(config, "modeDIO", modeDIO);
    vb::dict_set(config, "iolRev", iolRev);
    vb::dict_set(config, "DS", dsCfg);
    vb::dict_set(config, "inspLevel", inspLevel);
    vb::dict_set(config, "vid", vid);
    vb::dict_set(config, "did", did);
    vb::dict_set(config, "inBytes", none);
    vb::dict_set(config, "outBytes", none);
    vb::dict_set(config, "status", status);
    return config;
}

VB_METHOD(IfmMasterDriver, setPortConfig,
          "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
          "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
          "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
          "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
          "noLock=False, check=True",
          (self, (common::MasterPort) port, (common::PortConfigSetting<"pinCQ">) pinCQ,
           (common::PortConfigSetting<"pinDIO">) pinDIO,
           (vb::AsGiven<"accepted and not used: the master sets the lengths">) inBytes,
           (vb::AsGiven<"accepted and not used: the master sets the lengths">) outBytes,
           (common::PortConfigSetting<"dsCfg">) dsCfg, (common::PortConfigSetting<"iolVer">) iolVer,
           (common::PortConfigSetting<"inspLevel">) inspLevel, (common::PortConfigSetting<"vid">) vid,
           (common::PortConfigSetting<"did">) did, (common::Flag<"lastPort">) lastPort,
           (common::Flag<"noLock">) noLock,
           (vb::AsGiven<"accepted and not used: the device is always checked">) check),
R"(Configure the port: the C/Q mode pinCQ (a Mode: INACTIVE, SIO_INPUT, SIO_OUTPUT or OPERATE; None keeps it), the pin-2 mode pinDIO (INPUT or OUTPUT; None keeps it), the validation and backup settings dsCfg, iolVer, inspLevel (None keeps the master's) and the vendor and device ID vid, did (None: not written). inBytes and outBytes are not used; check has no effect (the device is always checked).

Every argument is checked, and what is needed read from the master, before anything is written. Settings for a port that is not in an activated mode are skipped with a warning.)") {
    nb::object stat = port_stat(self, port);
    nb::object base = master_adr(VB_STR("_getPortAdr"), port);

    // The checks, before anything is written.
    long dioCode = -1;
    // -1 means that nothing is to be written for the pin. A given mode that is not in the table
    // raises here, while the port is still unchanged.
    if (!pinDIO.is_none()) {
        dioCode = code_of_member(pinDIO, dio_member, kDioModes, 1);
        if (dioCode < 0)
            vb::raise("NotSupportedError", nb::str("ifm only supports DI/DO for DIO port mode"));
    }
    long cqCode = -1;
    if (!pinCQ.is_none()) {
        cqCode = code_of_member(pinCQ, mode_member, kModes, 0);
        if (cqCode < 0)
            vb::raise("NotSupportedError",
                      vb::add(nb::str("ifm not supporting this port mode: "),
                              vb::getattr(pinCQ, VB_STR("name"))));
    }
    // The order is that of the tuple from _getDsMode, so that the loop below can fill the gaps by
    // index.
    nb::object settings[3] = {nb::borrow(inspLevel), nb::borrow(iolVer), nb::borrow(dsCfg)};
    const bool anyGiven = !inspLevel.is_none() || !iolVer.is_none() || !dsCfg.is_none();
    const bool allGiven = !inspLevel.is_none() && !iolVer.is_none() && !dsCfg.is_none();
    // vid and did count as well. Their defaults are 0 and not None, so a call that leaves them out
    // still takes the IO-Link path.
    const bool ioLink = anyGiven || !vid.is_none() || !did.is_none();
    nb::object mode = nb::borrow(pinCQ);
    bool skipped = false;
    nb::object code;
    bool isCompat = false;
    if (ioLink) {
        // A given pinCQ decides whether the settings apply, as it will be the port's mode after
        // the write. Without it the present mode is read from the master.
        if (mode.is_none()) mode = vb::call_method(self, VB_STR("getPortMode"), port, noLock);
        skipped = !mode_activated(mode);
        if (!skipped && anyGiven) {
            // Validation and backup settings are written as one code, so a partly given set is
            // completed with the master's present values. With only dsCfg given, the level and the
            // revision come from _getDsMode.
            if (!allGiven) {
                nb::object current =
                    vb::call_method(self, VB_STR("_getDsMode"), port, base, stat, noLock);
                for (int i = 0; i < 3; ++i)
                    if (settings[i].is_none()) settings[i] = vb::item(current, i);
            }
            // Note the order of the arguments: level, data storage, revision, so indexes 0, 2, 1.
            // The result holds the code to write and a flag that later decides when the IDs are
            // written.
            nb::object backup = vb::call_method(self, VB_STR("_cfgToBackupMode"), settings[0],
                                                settings[2], settings[1]);
            code = vb::item(backup, 0);
            isCompat = vb::truthy(vb::item(backup, 1));
        }
    }

    // The writes.
    auto write = [&](const char *name, nb::handle value) {
        vb::call_method(self, VB_STR("_setTlgValue"), vb::add(base, nb::str(name)), stat, value,
                        vb::kw<"noLock">(noLock));
    };
    if (dioCode >= 0) {
        // Pin 2 is written before the C/Q mode, so a master that refuses the output raises below
        // with "mode" not yet touched.
        nb::object written =
            vb::call_method(self, VB_STR("_setTlgValueNotExist"), vb::add(base, nb::str("pin2mode")),
                            stat, nb::int_(dioCode), vb::kw<"noLock">(noLock));
        // A missing "pin2mode" is accepted for INPUT (code 1), which such a pin already is. OUTPUT
        // (code 2) cannot be met and raises.
        if (!vb::truthy(written) && dioCode != 1)
            vb::raise("NotSupportedError", nb::str("This ifm master only supports DI for DIO port"));
    }
    if (cqCode >= 0) {
        write("mode", nb::int_(cqCode));
        // Both caches are set after the write has returned, so a failed write leaves them as they
        // were.
        vb::setitem(vb::getattr(self, VB_STR("_portModes")), port, pinCQ);
        vb::setitem(vb::getattr(self, VB_STR("_portsActivated")), port,
                    vb::call_method(pinCQ, VB_STR("activated")));
    }
    // This comes after the mode writes on purpose: setting a port to INACTIVE with the default
    // IO-Link arguments still switches it, and only the remaining settings are dropped. If no such
    // settings were given, skipped is false and the update at the end runs.
    if (skipped) {
        log(front_end_logger(), VB_STR("warning"),
            "ifm %s port %s is not active: some port config settings are ignored",
            vb::getattr(self, VB_STR("address")), port);
        return nb::none();
    }
    // A None ID is not written, which leaves the master's own value in place; 0 is a value and is
    // written.
    auto write_ids = [&] {
        if (!vid.is_none()) write("validation_vendorid", vid);
        if (!did.is_none()) write("validation_deviceid", did);
    };
    // write_ids runs once on each path, and isCompat sets the order: with it the IDs go first and
    // then the code, without it the code goes first and then the IDs. If none of the three
    // settings was given, the IDs alone are written.
    if (anyGiven) {
        if (isCompat) write_ids();
        write("validation_datastorage_mode", code);
    }
    if (!anyGiven || !isCompat) write_ids();
    // mode is still None here when neither pinCQ nor an IO-Link setting was given, since the port
    // was then not asked for it.
    vb::call_method(self, VB_STR("_updatePortCfg"), port, mode, pinDIO, lastPort, noLock,
                    nb::handle(Py_True));
    // settings[0] is the level in force, including one filled in from the master; it is None if
    // only IDs were given.
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, settings[0], vid, did);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
