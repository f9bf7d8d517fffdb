// CommonMasterDriver: the common base of the vendor master drivers. Here:
// the master event tables by master family, the per-port state the vendor
// masters rely on, the device scan, the discovered-master record of this
// master, the known-master table and the decoders of the event qualifier.
//
// The event and known-master tables are constant data here, turned into
// dictionaries once when the class is built.
#include "korvanebase.hpp"

#include <span>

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
nb::object front_end_logger() {
    nb::object manager =
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("CommonDriverManager"));
    return vb::getattr(vb::getattr(manager, VB_STR("iodd")), VB_STR("_logger"));
}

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
    nb::object logger = front_end_logger();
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
