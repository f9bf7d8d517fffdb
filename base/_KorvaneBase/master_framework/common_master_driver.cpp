// CommonMasterDriver: the common base of the vendor master drivers. Here:
// the master event tables by master family, the per-port state the vendor
// masters rely on, the device scan, the discovered-master record of this
// master, the known-master table, port activation, the port configuration
// codes and the decoders of the event qualifier.
//
// The event and known-master tables are constant data here, turned into
// dictionaries once when the class is built.
//
// Port activation brings the ports of a freshly connected master into the
// configured mode, polls which ports really hold a device, switches the
// empty ones off and sets each found device's process-data output length.
// It runs on the caller's thread and takes no lock; noLock is handed to
// every master operation and hook it calls. Its memory between runs is
// _portsActivated: written by the mode read of "auto", by every pin 4
// configuration write (_updatePortCfg) and by the switch-off of empty ports.
// The configuration codes map the per-port settings (inspection level, data
// storage, IO-Link revision) to and from the validation-and-backup code 0..4
// that masters keep per port. Sleeps and the clock are time.sleep and
// time.time, looked up at each use.
#include "korvanebase.hpp"

#include <span>
#include <vector>

namespace {

using korvanebase::int_value;

VB_CLASS(CommonMasterDriver, "CommonMasterDriver", "IoddMasterDriver",
         R"(Common master communication driver.)");

// ---------------------------------------------------------------------------
// Master event tables.
// ---------------------------------------------------------------------------
// One event definition: a name; or a name and a description; or a prefix
// followed by the text of the appearing and of the disappearing event.
struct EventDef {
    long code;
    const char *first;
    const char *second = nullptr;
    const char *third = nullptr;
};

constexpr EventDef tmg_events[] = {
    {2, "a frame with a CRC error has been received"},
    {16, "Device has been disconnected: ", "line break", "device is in operate"},
    {26, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
    {27, "Retries have been detected"},
    {30, "a short circuit has been detected on the C/Q line"},
    {31, "there is an error in the Sensor supply"},
    {32, "there is an error in the Actor supply"},
    {33, "there is an error in the Power Supply of the IO-Link master"},
    {34, "an event is send if a port has been resetted"},
    {35, "fallback has been done successful, device is back in SIO state"},
    {36, "device has reached the preoperate state"},
    {40, "data storage come to the end, but there is no action, because the CRC was correct"},
    {41, "the sensor doesnt match the content in the data storage"},
    {42, "the sensor parameters doesnt fit in the memory of the data storage"},
    {43, "error in uploading the data storage"},
    {44, "error in downloading the data storage"},
    {47, "error in data storage function because the device is locked"},
    {50, "the parameter download has come to the end"},
    {51, "the parameter upload has come to the end"},
    {64, "process data input length dont match"},
    {65, "process data output length dont match"},
    {66, "device revision doesnt match"},
    {67, "vendor id is wrong V1.1 sensor"},
    {68, "device id is wrong V1.1 sensor"},
    {69, "vendor id is wrong V1.0 sensor"},
    {70, "device id is wrong V1.0 sensor"},
    {71, "serial number is wrong"},
    {72, "cycle time not matching"},
};

constexpr EventDef ifm_events[] = {
    {0x1600, "Overvoltage US", "US error message"},
    {0x1601, "Overvoltage UA", "UA error message"},
    {0x1800, "No Device",
     "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
    {0x1801, "Wrong sensor",
     "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value "
     "- unspecific - IO-Link device not recognised"},
    {0x1802, "Incorrect VendorID",
     "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID "
     "(VID)"},
    {0x1803, "Incorrect DeviceID",
     "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID "
     "(DID)"},
    {0x1804, "Short circuit at C/Q - check wire connection",
     "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
    {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
    {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
    {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
    {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
     "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
    {0x1811, "Short circuit at C/Q - check load",
     "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
    {0x6000, "Invalid cycle time",
     "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle "
     "time"},
    {0x6001, "Revision fault",
     "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
};

// The dash in these names is an en dash (U+2013).
constexpr EventDef std_events[] = {
    {0x1800, "No Device communication (COMLOST)"},
    {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
    {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
    {0x180A, "Backup inconsistency \u2013 identity fault"},
    {0x180C, "Backup inconsistency \u2013 upload fault"},
    {0x180D, "Parameter inconsistency \u2013 download fault"},
    {0x6001, "Revision fault \u2013 incompatible protocol version"},
    {0xFF22, "No Device communication (COMLOST)"},
    {0xFF27, "Data Storage upload completed and new data object available"},
};

constexpr EventDef iofly_events[] = {
    {5, "Device has been disconnected: line break"},
    {154, "Device has been disconnected: device is in operate"},
    {153, "Device ready"},
};

struct EventFamily {
    const char *name;
    std::span<const EventDef> events;
};

constexpr EventFamily event_families[] = {
    {"TMG", tmg_events}, {"IFM", ifm_events}, {"STD", std_events}, {"ioFly", iofly_events}};

nb::object event_definition(const EventDef &e) {
    if (!e.second) return nb::str(e.first);
    if (!e.third) return vb::tuple_of({nb::str(e.first), nb::str(e.second)});
    return vb::tuple_of({nb::str(e.first), nb::str(e.second), nb::str(e.third)});
}

// family -> {code: definition}. The module's last set-up step merges the
// TMG family into the IFM one.
nb::dict master_event_tables() {
    nb::dict tables;
    for (const EventFamily &family : event_families) {
        nb::dict codes;
        for (const EventDef &e : family.events)
            vb::dict_set(codes, nb::int_(e.code), event_definition(e));
        vb::dict_set(tables, family.name, codes);
    }
    return tables;
}

VB_ATTR(CommonMasterDriver, _masterEvents, master_event_tables());

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------
// [value] * n, as Python makes it.
nb::object repeated(nb::handle value, nb::handle n) {
    nb::list one;
    one.append(value);
    return vb::checked(PyNumber_Multiply(one.ptr(), n.ptr()));
}

VB_METHOD(CommonMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, baseDrv, address, options, connect, numPorts),
R"(Create the driver of a master with numPorts ports (the other arguments as for IoddMasterDriver).

options: "checkDevSetPortRepeats" (default 21), how often a device is polled after a port configuration was set. Every port starts not activated with status 0.)") {
    vb::setattr(self, VB_STR("_pdByteLenSupport"), Py_False);
    vb::setattr(self, VB_STR("_portsActivated"), repeated(Py_False, numPorts));
    vb::setattr(self, VB_STR("_status"), repeated(nb::int_(0), numPorts));
    vb::setattr(self, VB_STR("_pdStreamEnd"), Py_False);
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    vb::setattr(self, VB_STR("numPorts"), numPorts);
    vb::setattr(self, VB_STR("_inspLevels"), repeated(Py_None, numPorts));
    nb::object repeats = vb::checked(PyNumber_Long(
        vb::call_method(options, VB_STR("get"), nb::handle(VB_STR("checkDevSetPortRepeats")), 21)
            .ptr()));
    if (!vb::compare(repeats, nb::int_(0), Py_GT)) repeats = nb::int_(0);
    vb::setattr(self, VB_STR("_checkDevSetPortRepeats"), repeats);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Known masters: IO-Link vendor ID and device ID -> product name and code.
// ---------------------------------------------------------------------------
struct KnownMaster {
    long vid;
    long did;
    const char *name;
    const char *code;
};

constexpr KnownMaster known_masters[] = {
    {1, 1, "Pepperl+Fuchs IO-Link USB Master 2.0", "IO-Link-Master02-USB"},
    {26, 3, "SICK SiLink 2 USB Master 2.0", "IOLA2US-01101"},
    {888, 5328962, "BNI PNT-502-105-Z015", "BNI004U"},
    {888, 5329730, "BNI PNT-508-105-Z015", "BNI005H"},
    {888, 5329989, "BNI PNT-509-105-Z033", "BNI007M"},
};

// {vid: {did: (name, code)}}
PyObject *known_master_table() {
    nb::dict table;
    for (const KnownMaster &k : known_masters) {
        nb::int_ vid(k.vid);
        nb::handle byDid = vb::dict_get(table, vid);
        if (!byDid.is_valid()) {
            vb::dict_set(table, vid, nb::dict());
            byDid = vb::dict_get(table, vid);
        }
        vb::dict_set(byDid, nb::int_(k.did),
                     vb::tuple_of({nb::str(k.name), nb::str(k.code)}));
    }
    return table.release().ptr();
}

VB_STATIC(CommonMasterDriver, _didToNameCode, "vid, did", (vid, did),
R"(Product name and product code of the master with IO-Link vendor ID vid and device ID did.

For a master not in the table: the vendor's name (or "vid" and the number), ", did" and the device ID, and an empty code.)") {
    nb::handle table = VB_CONST(known_master_table());
    nb::object byDid = vb::call_method(table, VB_STR("get"), vid);
    if (vb::truthy(byDid)) {
        nb::object pair = vb::call_method(byDid, VB_STR("get"), did);
        if (!pair.is_none()) return pair;
    }
    nb::object vendor =
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("_vidToStr"), vid);
    nb::object name = vb::add(vb::add(vendor, nb::str(", did ")), vb::str(did));
    return vb::tuple_of({name, nb::str("")});
}

// ---------------------------------------------------------------------------
// Device scan.
// ---------------------------------------------------------------------------
// The identification indexes read by default: range(16, 25).
PyObject *identification_indexes() {
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyRange_Type), "ii", 16, 25);
}

VB_METHOD(CommonMasterDriver, getDevices, "self, maxNum=0, ports=None, options=None",
          (self, maxNum, ports, options),
R"(Activate ports (None: all) as options say and return one record per port where a device answered.

A record is (master, address, port, product name, product code, identification, page 1): the master's own product name and code, the device's identification texts (empty without ISDU support) and its Direct Parameter page 1. options: "identIndexes" (default 16 to 24), the indexes read for identification; "activatePorts", "onlyConnected", "DSconfig", "portMode" for the activation. maxNum has no effect: every activated port is scanned.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object scan = vb::call_method(self, VB_STR("_activatePorts"), ports, opts);
    nb::object identIndexes = vb::call_method(opts, VB_STR("get"),
                                              nb::handle(VB_STR("identIndexes")),
                                              VB_CONST(identification_indexes()));
    nb::object logger = common::front_end_logger_required();
    nb::object address = vb::getattr(self, VB_STR("address"));
    vb::call_method(logger, VB_STR("debug"), nb::str("%s: read device infos"), address);

    nb::list found;
    nb::object masterName, masterCode; // the same for every device: looked up once
    vb::for_each(scan, [&](nb::handle port) {
        nb::object read = vb::call_method_kw(self, VB_STR("readPage1"),
                                             VB_CONST(vb::kwnames({"noneIfException"})), port,
                                             nb::handle(Py_True));
        nb::object page1 = vb::item(read, 0);
        if (!vb::truthy(page1)) {
            vb::call_method(logger, VB_STR("warning"),
                            nb::str("%s port %s: failed to read device."), address, port);
            return;
        }
        nb::object ident;
        nb::object caps = vb::getitem(page1, VB_STR("Frame Capability"));
        if (vb::truthy(vb::getitem(caps, VB_STR("IsduSupport")))) {
            ident = vb::call_method(self, VB_STR("getDeviceInfo"), port, identIndexes);
            if (!vb::truthy(ident))
                vb::call_method(
                    logger, VB_STR("warning"),
                    nb::str("%s port %s: failed to read device identification information"),
                    address, port);
            // A master that answers nothing at all still yields a record
            // with an identification dictionary, as for an empty answer.
            if (ident.is_none()) ident = nb::dict();
        } else {
            ident = nb::dict();
        }
        if (!masterName.is_valid()) {
            nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
            nb::object driver = vb::str(vb::call_method(self, VB_STR("driverName")));
            if (vb::truthy(vb::call_method(driver, VB_STR("startswith"), nb::str("TMG")))) {
                nb::object pair = vb::call_method(
                    vb::global(VB_STR("CommonMasterDriver")), VB_STR("_didToNameCode"),
                    vb::getitem(info, VB_STR("Vendor ID")), vb::getitem(info, VB_STR("Device ID")));
                masterName = vb::item(pair, 0);
                masterCode = vb::item(pair, 1);
            } else {
                masterName = masterCode = vb::getitem(info, VB_STR("Product Name"));
            }
        }
        nb::object record =
            vb::tuple_of({self, address, port, masterName, masterCode, ident, page1});
        vb::call_method(
            logger, VB_STR("debug"), nb::str("%s port %s: device found: %s %s (%s)"), address,
            port,
            vb::call_method(ident, VB_STR("get"), nb::handle(VB_STR("vendorName")),
                            vb::getitem(page1, VB_STR("Vendor ID"))),
            vb::call_method(ident, VB_STR("get"), nb::handle(VB_STR("productName")),
                            vb::getitem(page1, VB_STR("Device ID"))),
            vb::call_method(ident, VB_STR("get"), nb::handle(VB_STR("firmwareRevision"))));
        found.append(record);
    });
    return found;
}

VB_METHOD(CommonMasterDriver, getIoddMasterBridge, "self", (self),
R"(The discovered-master record of this master, from a discovery by its base driver (address and MAC address).)") {
    nb::dict opts;
    vb::dict_set(opts, "mac", vb::getattr(self, VB_STR("mac")));
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("discover"),
                           vb::getattr(self, VB_STR("address")), opts);
}

// ---------------------------------------------------------------------------
// Port activation and the port configuration codes.
// ---------------------------------------------------------------------------
// The default of _checkAndReactivateIolinkMode names the abstract master's
// data-storage enumeration.
VB_SCOPE(CommonMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

void pause_for(double seconds) {
    vb::call_method(vb::global(VB_STR("time")), VB_STR("sleep"), nb::float_(seconds));
}

nb::object now() { return vb::call_method(vb::global(VB_STR("time")), VB_STR("time")); }

template <typename... A>
void log_at(nb::handle logger, PyObject *level, const char *fmt, A &&...args) {
    vb::call_method(logger, level, nb::str(fmt), std::forward<A>(args)...);
}

// Whether a cached port mode counts as activated; an entry not read yet
// (None) does not.
bool mode_active(nb::handle mode) {
    if (mode.is_none()) return false;
    return vb::truthy(vb::call_method(mode, VB_STR("activated")));
}

std::vector<nb::object> items_of(nb::handle iterable) {
    std::vector<nb::object> out;
    vb::for_each(iterable, [&](nb::handle h) { out.push_back(nb::borrow(h)); });
    return out;
}

nb::object num_ports(nb::handle self) { return vb::getattr(self, VB_STR("numPorts")); }

bool is_list(nb::handle obj) {
    nb::object test = vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list"));
    return vb::truthy(vb::call(test, obj));
}

// (isactive, deviceId, status) = result, with Python's unpacking errors.
std::vector<nb::object> unpack3(nb::handle result) {
    PyObject *seq = PySequence_Fast(result.ptr(), "");
    if (!seq) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        vb::fail(PyExc_TypeError, "cannot unpack non-iterable %s object",
                 Py_TYPE(result.ptr())->tp_name);
    }
    nb::object held = nb::steal(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    if (n < 3) vb::fail(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    if (n > 3) vb::fail(PyExc_ValueError, "too many values to unpack (expected 3)");
    PyObject **items = PySequence_Fast_ITEMS(seq);
    return {nb::borrow(items[0]), nb::borrow(items[1]), nb::borrow(items[2])};
}

// Overridable steps and vendor hooks of the activation.
VB_METHOD(CommonMasterDriver, _activateReadPortModes, "self, noLock", (self, noLock),
R"(Read the mode of every port into the port-mode cache.)") {
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    long n = int_value(num_ports(self));
    for (long port = 0; port < n; ++port) {
        nb::object p = nb::int_(port);
        nb::object mode = vb::call_method(self, VB_STR("getPortMode"), p, noLock);
        // A cache the master has not sized yet grows to the port count.
        if (port < vb::len(modes))
            vb::setitem(modes, p, mode);
        else
            vb::checked(PyList_Append(modes.ptr(), mode.ptr()));
    }
    return nb::none();
}

VB_METHOD(CommonMasterDriver, _activateSetPortConfigs,
          "self, ports, portMode, dscfg, logger, noLock",
          (self, ports, portMode, dscfg, logger, noLock),
R"(Set ports to portMode with data storage dscfg, checking each by reading its mode back (one repeat), then let them settle.)") {
    nb::object address = vb::getattr(self, VB_STR("address"));
    bool any = false;
    for (const nb::object &port : items_of(ports)) {
        any = true;
        for (int attempt = 0; attempt < 2; ++attempt) {
            vb::call_method_kw(self, VB_STR("setPortConfig"),
                               VB_CONST(vb::kwnames({"dsCfg", "lastPort", "noLock"})), port,
                               portMode, dscfg, nb::handle(Py_False), noLock);
            if (vb::equal(vb::call_method(self, VB_STR("getPortMode"), port, noLock), portMode))
                break;
            if (attempt == 0)
                log_at(logger, VB_STR("debug"), "%s, port %s: repeat port mode setting",
                       address, port);
            else
                log_at(logger, VB_STR("warning"), "%s, port %s: failed setting port mode",
                       address, port);
        }
    }
    if (any) pause_for(0.7);
    return nb::none();
}

VB_METHOD(CommonMasterDriver, _activateDeactivatePorts, "self, ports, noLock",
          (self, ports, noLock),
R"(Switch ports off (INACTIVE, 32 octets each way), then let them settle.)") {
    nb::object inactive = enum_member(VB_STR("Mode"), VB_STR("INACTIVE"));
    nb::handle none = Py_None;
    nb::object bytes = nb::int_(32);
    bool any = false;
    for (const nb::object &port : items_of(ports)) {
        any = true;
        vb::call_method(self, VB_STR("setPortConfig"), port, inactive, none, bytes, bytes, none,
                        none, none, none, none, nb::handle(Py_False), noLock);
    }
    if (any) pause_for(0.7);
    return nb::none();
}

VB_ABSTRACT(CommonMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
R"(Activate ports (None: all) as options say; returns the ports in an activated mode.

Masters with port activation call _activatePortsEx with the policy default "auto".)");

VB_ABSTRACT(CommonMasterDriver, _isPortActive, "self, port, noLock=False",
R"(Check port: returns (active connection, vendor ID of the device that answered or a false value, status for the log).)");

// Validation-and-backup codes.
VB_METHOD(CommonMasterDriver, _cfgToBackupMode, "self, inspLevel, dsCfg, iolVer",
          (self, inspLevel, dsCfg, iolVer),
R"(The validation-and-backup code (0 to 4) of the settings, and whether inspLevel is COMPATIBLE.

0: no check; 1: compatible, revision 1.0; 2: compatible, 1.1; 3: compatible, 1.1, backup and restore; 4: compatible, 1.1, restore only. Other combinations raise NotSupportedError.)") {
    auto is = [](nb::handle value, PyObject *enumeration, PyObject *member) {
        return vb::equal(value, enum_member(enumeration, member));
    };
    bool isCompat = is(inspLevel, VB_STR("InspectionLevel"), VB_STR("COMPATIBLE"));
    bool v10 = is(iolVer, VB_STR("IolVersion"), VB_STR("IOL_10"));
    bool v11 = is(iolVer, VB_STR("IolVersion"), VB_STR("IOL_11"));
    bool dsOff = is(dsCfg, VB_STR("DataStorageCfg"), VB_STR("DISABLED"));
    long code = -1;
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
        text = vb::add(text,
                       vb::percent(nb::str("%s, %s, %s"), vb::items(dsCfg, inspLevel, iolVer)));
        vb::raise("NotSupportedError", text);
    }
    return vb::tuple_of({nb::int_(code), nb::bool_(isCompat)});
}

VB_METHOD(CommonMasterDriver, _parseDsMode,
          "self, dsmode, port, statusOk, iolVerIn=None, noLock=False",
          (self, dsmode, port, statusOk, iolVerIn, noLock),
R"(The settings (inspection level, IO-Link revision, data storage) of validation-and-backup code dsmode of port.

Code 0 carries no revision: with statusOk (a device communicates) and no iolVerIn, page 1 of the device tells it, else 1.1. A given iolVerIn is the revision for every code. A code other than 0 to 4 raises DriverException.)") {
    nb::object inspLevel = enum_member(VB_STR("InspectionLevel"), VB_STR("COMPATIBLE"));
    nb::object iolVer = enum_member(VB_STR("IolVersion"), VB_STR("IOL_11"));
    nb::object dsCfg = enum_member(VB_STR("DataStorageCfg"), VB_STR("DISABLED"));
    long code = -1;
    for (long k = 0; k <= 4 && code < 0; ++k)
        if (vb::equal(dsmode, nb::int_(k))) code = k;
    switch (code) {
    case 0:
        inspLevel = enum_member(VB_STR("InspectionLevel"), VB_STR("NO_CHECK"));
        if (iolVerIn.is_none() && vb::truthy(statusOk)) {
            nb::object page = vb::item(
                vb::call_method_kw(self, VB_STR("readPage1"), VB_CONST(vb::kwnames({"noLock"})),
                                   port, noLock),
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
    if (!iolVerIn.is_none()) iolVer = nb::borrow(iolVerIn);
    return vb::tuple_of({inspLevel, iolVer, dsCfg});
}

VB_METHOD(CommonMasterDriver, _updatePortCfg,
          "self, port, pinCQ, pinDIO, lastPort, noLock, check=True",
          (self, port, pinCQ, pinDIO, lastPort, noLock, check),
R"(Record a port configuration just written: the pin 4 mode pinCQ (None: not written) with its activation flag, the pin 2 mode pinDIO.

After the last port of a batch (lastPort) wait for the device of an activated port to answer (at most checkDevSetPortRepeats reads, 0.333 s apart; check False skips this), else 0.7 s.)") {
    bool activated;
    if (!pinCQ.is_none()) {
        activated = vb::truthy(vb::call_method(pinCQ, VB_STR("activated")));
        vb::setitem(vb::getattr(self, VB_STR("_portModes")), port, pinCQ);
        vb::setitem(vb::getattr(self, VB_STR("_portsActivated")), port, nb::bool_(activated));
        if (!activated) vb::call_method(self, VB_STR("clearStatus"), port);
    } else {
        activated = vb::truthy(vb::getitem(vb::getattr(self, VB_STR("_portsActivated")), port));
    }
    if (!pinDIO.is_none()) vb::setitem(vb::getattr(self, VB_STR("_dioModes")), port, pinDIO);
    if (!vb::truthy(lastPort)) return nb::none();

    nb::object repeats = vb::getattr(self, VB_STR("_checkDevSetPortRepeats"));
    if (!(activated && vb::truthy(check) && vb::truthy(repeats))) {
        pause_for(0.7);
        return nb::none();
    }
    long attempts = int_value(repeats);
    nb::object lastError; // the error of the last attempt, if it failed with one
    for (long i = 0; i < attempts; ++i) {
        pause_for(0.333);
        lastError = nb::object();
        try {
            nb::object answer = vb::call_method_kw(
                self, VB_STR("read"), VB_CONST(vb::kwnames({"noLock"})), port, nb::int_(0), noLock);
            if (vb::truthy(answer)) return nb::none();
        } catch (nb::python_error &e) {
            if (!vb::matches(e, "IOLinkException") && !vb::matches(e, "RequestException")) throw;
            lastError = nb::borrow(e.value());
        }
    }
    // No answer after every attempt: say so once, also when the device
    // stayed silent without an error.
    if (attempts > 0)
        log_at(common::front_end_logger_required(), VB_STR("warning"),
               "%s, port %s: set port mode failed reading device: %s",
               vb::getattr(self, VB_STR("address")), port,
               lastError.is_valid() ? lastError : nb::object(nb::str("no answer")));
    return nb::none();
}

// Activation.
VB_METHOD(CommonMasterDriver, _activatePortsEx,
          "self, ports=None, options=None, activatePortsDef='auto', noLock=False",
          (self, ports, options, activatePortsDef, noLock),
R"(Activate ports (None: all, a list, or one port) and return those of them in OPERATE or PREOPERATE, ascending.

options: "activatePorts" (default activatePortsDef): "off" writes nothing; "auto" configures the ports only when no port is activated yet (by earlier activation or found in an activated mode); "on" configures every port; "once" the ports not activated before. "onlyConnected": handed to _getPorts for ports None. "DSconfig" (default "disabled") and "portMode" (default "operate"): the configuration written.
Configured ports are polled for a device; silent ones are switched off and count as handled. Found devices get their process-data output length set from page 1 when the master supports it. Raises MasterMalfunctionException when no port answers on a master without activated ports.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object policyText = vb::call_method(
        vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("activatePorts")), activatePortsDef),
        VB_STR("lower"));
    nb::object onlyConnected =
        vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("onlyConnected")));
    nb::object dscfg = vb::call_method(
        master_enum(VB_STR("DataStorageCfg")), VB_STR("fromStr"),
        vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("DSconfig")), nb::str("disabled")));
    nb::object portMode = vb::call_method(
        master_enum(VB_STR("Mode")), VB_STR("fromStr"),
        vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("portMode")), nb::str("operate")));
    nb::object logger = common::front_end_logger_required();
    nb::object address = vb::getattr(self, VB_STR("address"));

    enum class Policy { off, auto_, on, once, other };
    Policy policy = Policy::other;
    for (auto [text, p] : {std::pair{"off", Policy::off}, std::pair{"auto", Policy::auto_},
                           std::pair{"on", Policy::on}, std::pair{"once", Policy::once}})
        if (vb::equal(policyText, nb::str(text))) policy = p;

    // The selection.
    nb::object selection;
    bool allports = false;
    if (ports.is_none()) {
        selection = vb::call_method(self, VB_STR("_getPorts"), onlyConnected);
        allports = true;
    } else if (PyList_Check(ports.ptr())) {
        selection = nb::borrow(ports);
    } else if (is_list(ports)) {
        // A tuple, range or set of ports is a selection of several ports,
        // not one port.
        selection = vb::list_of(ports);
    } else {
        nb::list one;
        one.append(ports);
        selection = one;
    }

    // Working copy of the activation flags; ports in DIO mode when the
    // activation starts are never candidates.
    nb::list activated = vb::list_of(vb::getattr(self, VB_STR("_portsActivated")));
    nb::list dioAtStart = vb::list_of(vb::getattr(self, VB_STR("_dioPorts")));
    auto is_marked = [&](nb::handle port) { return vb::truthy(vb::getitem(activated, port)); };
    auto mark = [&](nb::handle port, bool on) { vb::setitem(activated, port, nb::bool_(on)); };
    bool anyActivated = false;
    for (Py_ssize_t i = 0, n = vb::len(activated); i < n && !anyActivated; ++i)
        anyActivated =
            vb::truthy(vb::item(activated, i)) && !vb::contains(dioAtStart, nb::int_(i));
    std::vector<nb::object> candidates;
    for (const nb::object &port : items_of(selection))
        if (!vb::contains(dioAtStart, port)) candidates.push_back(port);

    if (policy == Policy::auto_ && !anyActivated) {
        vb::call_method(self, VB_STR("_activateReadPortModes"), noLock);
        nb::object modes = vb::getattr(self, VB_STR("_portModes"));
        nb::object flags = vb::getattr(self, VB_STR("_portsActivated"));
        long n = int_value(num_ports(self));
        for (long port = 0; port < n; ++port) {
            nb::object p = nb::int_(port);
            bool on = mode_active(vb::getitem(modes, p));
            vb::setitem(flags, p, nb::bool_(on));
            mark(p, on);
            anyActivated = anyActivated || on;
        }
        if (!anyActivated) {
            // A master with nothing activated gets all its ports configured,
            // whatever was selected.
            policy = Policy::once;
            candidates.clear();
            for (long port = 0; port < n; ++port) {
                nb::object p = nb::int_(port);
                if (!vb::contains(dioAtStart, p)) candidates.push_back(p);
            }
        }
    }

    if (policy != Policy::off && policy != Policy::auto_) {
        log_at(logger, VB_STR("debug"), "%s: activate ports", address);
        nb::list setPorts;
        for (const nb::object &port : candidates)
            if (policy == Policy::on || (policy == Policy::once && !is_marked(port)))
                setPorts.append(port);
        vb::call_method(self, VB_STR("_activateSetPortConfigs"), setPorts, portMode, dscfg, logger,
                        noLock);

        nb::object changed = nb::int_(0);
        Py_ssize_t nDio = vb::len(vb::getattr(self, VB_STR("_dioPorts")));
        log_at(logger, VB_STR("debug"), "%s: check actual mode", address);
        for (const nb::object &port : candidates)
            if (!is_marked(port))
                changed = vb::add(changed, vb::call_method_kw(
                                               self, VB_STR("_checkAndReactivateIolinkMode"),
                                               VB_CONST(vb::kwnames({"noLock"})), port, portMode,
                                               noLock));
        nb::object dioPorts = vb::getattr(self, VB_STR("_dioPorts"));
        if (nDio == 0 && vb::len(dioPorts) > 0)
            log_at(logger, VB_STR("debug"), "DIO ports detected for %s: %s", address, dioPorts);
        bool reactivated = vb::truthy(changed);
        if (reactivated) pause_for(0.7);

        // Poll the candidates until each answered; without a re-activation
        // give up after 7 passes or 2.5 s, with one after 15 passes.
        log_at(logger, VB_STR("debug"), "%s: check ports", address);
        nb::object portsBefore = num_ports(self);
        bool valid = false, polled = false;
        nb::object t0 = now();
        constexpr int passes = 15;
        for (int repeat = 0; repeat < passes; ++repeat) {
            for (const nb::object &port : candidates) {
                if (is_marked(port)) continue;
                polled = true;
                std::vector<nb::object> answer =
                    unpack3(vb::call_method(self, VB_STR("_isPortActive"), port, noLock));
                valid = valid || vb::truthy(answer[0]);
                if (repeat == passes - 1)
                    log_at(logger, VB_STR("debug"),
                           "%s, port %s: activated port check: status = %s", address, port,
                           answer[2]);
                mark(port, vb::truthy(answer[1]));
            }
            nb::object dt = vb::checked(PyNumber_Subtract(now().ptr(), t0.ptr()));
            bool all = true;
            for (const nb::object &port : candidates) all = all && is_marked(port);
            if (all || (!reactivated && (vb::compare(dt, nb::float_(2.5), Py_GT) || repeat == 6)))
                break;
            if (repeat < passes - 1) pause_for(0.333);
        }

        log_at(logger, VB_STR("debug"), "%s: deactivate ports", address);
        nb::list deactPorts;
        for (const nb::object &port : candidates)
            if (!is_marked(port)) deactPorts.append(port);
        if (vb::len(deactPorts) > 0) {
            vb::call_method(self, VB_STR("_activateDeactivatePorts"), deactPorts, noLock);
            // An empty port counts as handled: "once" leaves it alone later.
            nb::object flags = vb::getattr(self, VB_STR("_portsActivated"));
            vb::for_each(deactPorts, [&](nb::handle port) { vb::setitem(flags, port, Py_True); });
        }
        // Only a master that was asked about some port and had no answer at
        // all is faulty; one without candidates (every port in DIO mode, an
        // empty selection) is not.
        if (!anyActivated && !valid && polled) vb::raise("MasterMalfunctionException", self);

        log_at(logger, VB_STR("debug"), "%s: read page1 and setup ports", address);
        nb::list activePorts;
        for (Py_ssize_t i = 0, n = vb::len(activated); i < n; ++i) {
            nb::object p = nb::int_(i);
            if (vb::truthy(vb::item(activated, i)) && vb::contains(selection, p))
                activePorts.append(p);
        }
        bool pdLenSupport = vb::truthy(vb::getattr(self, VB_STR("_pdByteLenSupport")));
        for (const nb::object &port : items_of(activePorts)) {
            nb::object page = nb::none();
            for (int attempt = 1; attempt <= 7; ++attempt) {
                try {
                    page = vb::call_method_kw(self, VB_STR("read"),
                                              VB_CONST(vb::kwnames({"noLock"})), port,
                                              nb::int_(0), noLock);
                    break;
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    if (attempt < 7) {
                        pause_for(0.25);
                    } else {
                        nb::object error = nb::borrow(e.value());
                        log_at(logger, VB_STR("warning"), "%s: read page 1 of port %s: %s",
                               address, port, error);
                    }
                }
            }
            if (!vb::truthy(page) || !pdLenSupport) continue;
            nb::object pdOutByteLen =
                vb::item(vb::call_method(vb::global(VB_STR("Korvane")),
                                         VB_STR("parseDirectParameterPage"), page),
                         2);
            vb::call_method_kw(self, VB_STR("setPortConfig"),
                               VB_CONST(vb::kwnames({"dsCfg", "outBytes", "lastPort", "noLock"})),
                               port, portMode, dscfg, pdOutByteLen, nb::handle(Py_False), noLock);
            vb::call_method_kw(self, VB_STR("_checkAndReactivateIolinkMode"),
                               VB_CONST(vb::kwnames({"checkConn", "noLock"})), port, portMode,
                               dscfg, pdOutByteLen, nb::handle(Py_True), noLock);
        }

        // The master may have reported fewer ports meanwhile.
        nb::object portsNow = num_ports(self);
        if (vb::compare(portsNow, portsBefore, Py_LT)) {
            nb::object cut = vb::checked(PySlice_New(nullptr, portsNow.ptr(), nullptr));
            for (PyObject *name : {VB_STR("_portModes"), VB_STR("_dioModes"),
                                   VB_STR("_portsActivated")})
                vb::setattr(self, name, vb::getitem(vb::getattr(self, name), cut));
            if (allports)
                selection = vb::checked(PySequence_List(
                    vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type)), portsNow)
                        .ptr()));
        }
    }

    nb::list result;
    Py_ssize_t i = 0;
    vb::for_each(vb::getattr(self, VB_STR("_portModes")), [&](nb::handle mode) {
        nb::object p = nb::int_(i++);
        if (mode_active(mode) && vb::contains(selection, p)) result.append(p);
    });
    return result;
}

VB_ABSTRACT(CommonMasterDriver, _checkAndReactivateIolinkMode,
            "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
            "checkConn=False, noLock=False",
R"(Put port back into IO-Link mode portMode if the master left it; returns non-zero when it had to.)");

// ---------------------------------------------------------------------------
// The IO-Link event qualifier: mode in bits 7-6, type in bits 5-4.
// ---------------------------------------------------------------------------
nb::object masked_bits(nb::handle ret, long mask) {
    return vb::checked(PyNumber_And(ret.ptr(), nb::int_(mask).ptr()));
}

nb::object korvane_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), member);
}

VB_STATIC(CommonMasterDriver, _evModeFromRaw, "ret", (ret),
R"(The Korvane.EventMode in an IO-Link event qualifier byte; 0 when its mode bits are 0.)") {
    switch (int_value(masked_bits(ret, 0xC0))) {
    case 0xC0: return korvane_member(VB_STR("EventMode"), VB_STR("APPEARED"));
    case 0x80: return korvane_member(VB_STR("EventMode"), VB_STR("DISAPPEARED"));
    case 0x40: return korvane_member(VB_STR("EventMode"), VB_STR("SINGLE_SHOT"));
    default: return nb::int_(0);
    }
}

VB_STATIC(CommonMasterDriver, _evTypeFromRaw, "ret", (ret),
R"(The Korvane.EventType in an IO-Link event qualifier byte; 0 when its type bits are 0.)") {
    switch (int_value(masked_bits(ret, 0x30))) {
    case 0x30: return korvane_member(VB_STR("EventType"), VB_STR("ERROR"));
    case 0x20: return korvane_member(VB_STR("EventType"), VB_STR("WARNING"));
    case 0x10: return korvane_member(VB_STR("EventType"), VB_STR("NOTIFICATION"));
    default: return nb::int_(0);
    }
}

} // namespace
