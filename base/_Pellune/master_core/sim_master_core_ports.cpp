// SimMasterCore: port configuration and data-storage memory. Per port the
// core keeps what a user configures on a real master (modes of pins 4 and 2,
// process-data lengths, data storage, IO-Link revision, inspection level with
// vendor and device ID) and the data-storage record of the port. When a port
// starts IO-Link with a simulated device attached, the device is checked
// against the inspection setting; the event code of a mismatch is returned
// to the master driver, which raises it.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

using pellune::as_int64;

// Holds the settings of each port in parallel lists indexed by port number. The _cfg lists are
// what counts; _portModes, _dioModes and _inspLevels are copies that are written along with them
// and refreshed on reading. Converted calls run through the core_ functions at the end, where
// setPortConfig works out the effective settings, validates and stores them, and then compares an
// attached device with the inspection setting. The data-storage record of a port is kept
// separately and is not touched by a configuration.
VB_EXTEND(SimMasterCore, "SimMasterCore");
VB_SCOPE(SimMasterCore, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

nb::object as_int(nb::handle v) { return vb::checked(PyNumber_Long(v.ptr())); }

using pellune::sim_port;

// Indexes as Python does: -1 reads the last port, and a port outside raises IndexError, as does
// every port while the lists are still empty.
nb::object entry(nb::handle self, PyObject *list, nb::handle port) {
    return vb::getitem(vb::getattr(self, list), port);
}

// Replaces an entry and does not lengthen the list, so the lists must have been sized before a
// port can be configured.
void store(nb::handle self, PyObject *list, nb::handle port, nb::handle value) {
    vb::setitem(vb::getattr(self, list), port, value);
}

// The data-storage record of a port without one: new list and dict each time.
nb::object empty_record() {
    // The zero is shared, which is harmless because numbers cannot be changed. The list and the
    // dict can be, and a caller filling one must not alter the next empty answer.
    nb::object zero = nb::int_(0);
    return vb::tuple_of({zero, zero, zero, nb::list(), nb::dict(), zero});
}

// The IO-Link state of the port p (self.hasIolink(p), handed the port
// converted).
long iolink_state(nb::handle self, nb::handle p) {
    // Callers test for a value above 0, which covers preoperate and operate and leaves out both a
    // port without IO-Link (0) and one without a device (-1).
    return static_cast<long>(as_int64(pellune::has_iolink(self, p)));
}

VB_METHOD(SimMasterCore, hasIolink, "self, port",
          (self, (common::MasterPortAs<"port", common::PortRange::from_end>) port),
R"(IO-Link state of port: -1 no simulated device attached there, else 0 no IO-Link, 1 preoperate, 2 operate (from the configured port mode). The port is a number from 0 (or -numPorts to -1, counted from the end); IndexError for one outside, TypeError for one that is no integer.)") {
    return pellune::core_has_iolink(self, nb::int_(port.at));
}

VB_METHOD(SimMasterCore, getPortMode, "self, port, noLock=False",
          (self, (common::PortInt) port, (vb::AsGiven<"not used by a simulated master">) noLock),
R"(The configured mode of pin 4 of port, also written into the port-mode cache. The port is converted as int() converts it, -numPorts to -1 counted from the end; IndexError for a port outside. noLock is not used.)") {
    return pellune::core_port_mode(self, sim_port(self, port));
}

VB_METHOD(SimMasterCore, getPortConfig, "self, port", (self, (common::PortInt) port),
R"(The configuration of port: "modeCQ", "modeDIO", "iolRev" (the revision as text, "1.1" for IOL_11), "DS", "inspLevel", "vid", "did", "inBytes", "outBytes" and "status" ("ok"); {} for a port number not below the number of ports. The caches of the port are refreshed. The port is converted as int() converts it, -numPorts to -1 counted from the end; IndexError for a port below -numPorts.)") {
    // The port is handed on before it is counted from the end, because core_port_config treats a
    // number that is too high differently from one that is too low.
    return pellune::core_port_config(self, port);
}

VB_METHOD(SimMasterCore, setPortConfig,
          SIM_SET_PORT_CONFIG_SIGNATURE, SIM_SET_PORT_CONFIG_PARAMS,
R"(Configure port. A None value keeps what is configured; a value left out takes its default, which is stored like any other.

Returns (event code or None, port, inspection level, vendor ID, device ID): the code of a device that has just started IO-Link on the port and does not match the inspection's vendor ID (6146, TMG numbering 67) or device ID (6147, 68); the port as a number from 0; the effective inspection setting. A device in pin-4 mode OPERATE or PREOPERATE brings its own process-data lengths. lastPort and noLock are not used.

The port is converted as int() converts it, -numPorts to -1 counted from the end. Refused before anything is stored: a port outside (IndexError), a mode, data-storage setting, revision or inspection level that is no member of its enumeration (ValueError), a process-data length outside 0 to 32, a vendor ID outside 0 to 0xFFFF or a device ID outside 0 to 0xFFFFFF (the overflow error), an inspection level without vendor and device ID (ValueError).)") {
    return pellune::core_set_port_config(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg,
                                         iolVer, inspLevel, vid, did);
}

VB_METHOD(SimMasterCore, getDataStorage, "self, port, iodd=None",
          (self, (common::PortInt) port, (vb::AsGiven<"not used by a simulated master">) iodd),
R"(The data-storage record of port (vendor ID, device ID, checksum, index list, data, ds0); (0, 0, 0, [], {}, 0) when none is stored. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside). iodd is not used.)") {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object record = entry(self, VB_STR("_dataStorage"), sim_port(self, port));
    // Anything that counts as false, None included, is answered with a fresh empty record, so the
    // caller can unpack six fields in every case. The empty record is not stored.
    if (!vb::truthy(record)) return empty_record();
    return record;
}

VB_METHOD(SimMasterCore, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (common::PortInt) port,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) vid,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) did,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) chksum,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) indexList,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) dsdata,
           (vb::AsGiven<"stored in the record as given, for the caller to read back">) ds0,
           (vb::AsGiven<"not used by a simulated master">) iodd),
R"(Store the data-storage record of port: (vid, did, chksum, indexList, dsdata, ds0), the given objects themselves, without checks or copies, in the front end's own format (what its data-storage object reads from a device). The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside). iodd is not used.)") {
    vb::call_method(self, VB_STR("checkValid"));
    // The order of the six fields matches empty_record. As the objects are not copied, a later
    // change the caller makes to indexList or dsdata shows up in the stored record.
    store(self, VB_STR("_dataStorage"), sim_port(self, port),
          vb::tuple_of({vid, did, chksum, indexList, dsdata, ds0}));
    return nb::none();
}

VB_METHOD(SimMasterCore, _isDsEnabled, "self, port", (self, (common::PortInt) port),
R"(Whether data storage is configured for port (any mode but DISABLED).)") {
    nb::object mode = vb::call_method(self, VB_STR("_getDsConfig"), port);
    // DISABLED has the value 0, so a number above 0 means that data storage is on.
    return nb::bool_(vb::compare(as_int(mode), nb::int_(0), Py_GT));
}

// Tells whether a transfer is requested that has nothing to work with.
VB_METHOD(SimMasterCore, _isDsInvalid, "self, dsCfg, port",
          (self, (common::MemberOf<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortInt) port),
R"(Whether dsCfg asks for an upload or download while port has no data-storage record.)") {
    nb::object transfer = vb::call_method(dsCfg, VB_STR("hasUpOrDownload"));
    // Without an upload or download the answer is negative at once, and the port's record is not
    // looked at.
    if (!vb::truthy(transfer)) return transfer;
    // Only None counts as no record here. A record stored with zeros and empty contents is still a
    // record.
    return nb::bool_(entry(self, VB_STR("_dataStorage"), port).is_none());
}

VB_METHOD(SimMasterCore, _getDsConfig, "self, port", (self, (common::PortInt) port),
R"(The configured data-storage mode of port.)") {
    // Also right for a port counted from the end, since the list itself resolves a negative index.
    return entry(self, VB_STR("_cfgDsMode"), port);
}

} // namespace VB_UNIT
} // namespace

// The core's setPortConfig on converted settings (SIM_SET_PORT_CONFIG_PARAMS
// made them): its declared method, and the master driver that hands it the
// settings it converted.
nb::object pellune::core_set_port_config(nb::handle self, const vb::Converted &port,
                                         nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                                         nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer,
                                         nb::handle inspLevel, nb::handle vid, nb::handle did) {
    using namespace VB_UNIT;
    // Validity, the port and the inspection settings are all checked before the first store, so a
    // refused call leaves the configuration unchanged.
    vb::call_method(self, VB_STR("checkValid"));
    // A port counted from the end is reported under its number.
    nb::object p = sim_port(self, port);
    // A None is replaced by the stored value, so that the check and the later comparison use the
    // settings in effect. A call that gives only an inspection level is thus checked against the
    // vendor and device ID configured earlier.
    nb::object insp = inspLevel.is_none() ? entry(self, VB_STR("_cfgInspLevel"), p)
                                          : nb::borrow(inspLevel);
    nb::object v = vid.is_none() ? entry(self, VB_STR("_cfgVid"), p) : nb::borrow(vid);
    nb::object d = did.is_none() ? entry(self, VB_STR("_cfgDid"), p) : nb::borrow(did);
    common::validate_cfg(self, insp, v, d);
    // Must be read before the new mode is stored, because the state is derived from the configured
    // mode. Read later, it would equal the new state and a start of IO-Link would go unnoticed.
    bool before = iolink_state(self, p) > 0;

    // Writes one value to several lists, so that a cache and the configured setting cannot drift
    // apart. None means "not given" and leaves every list as it was.
    auto keep = [&](nb::handle value, std::initializer_list<PyObject *> lists) {
        if (value.is_none()) return;
        for (PyObject *list : lists) store(self, list, p, value);
    };
    keep(dsCfg, {VB_STR("_cfgDsMode")});
    keep(iolVer, {VB_STR("_cfgIolRev")});
    // These three hold the effective values, so for an argument of None the stored value is
    // written back. For the inspection level this also brings its cache up to date.
    keep(insp, {VB_STR("_inspLevels"), VB_STR("_cfgInspLevel")});
    keep(v, {VB_STR("_cfgVid")});
    keep(d, {VB_STR("_cfgDid")});
    keep(pinDIO, {VB_STR("_dioModes"), VB_STR("_cfgDioMode")});
    if (!pinCQ.is_none()) {
        keep(pinCQ, {VB_STR("_portModes"), VB_STR("_cfgPortMode")});
        // The IO-Link state is derived from the pin mode and has to be renewed together with it.
        store(self, VB_STR("_iolMode"), p,
              vb::call_method(master_cls(), VB_STR("_hasIolink"), pinCQ));
    }
    keep(inBytes, {VB_STR("_cfgPdInBytes")});
    keep(outBytes, {VB_STR("_cfgPdOutBytes")});

    nb::object code = nb::none();
    nb::object simDrv = nb::none();
    bool tmg = vb::truthy(vb::call_method(self, VB_STR("_useTmgEvents")));
    // The device is compared only when inspection is on and the port has just gone from no IO-Link
    // to IO-Link. From state 0 to 2 it is compared; from 1 to 2 it is not. A state above 0 also
    // implies an attached device, so the driver found here is not None.
    if (vb::truthy(insp) && !before && iolink_state(self, p) > 0) {
        simDrv = vb::call_method(self, VB_STR("_getSimDrv"), p);
        nb::object device = vb::getattr(simDrv, VB_STR("core"));
        // The vendor ID goes first and hides the device ID: when both differ, only 67 or 6146 is
        // reported. A mismatch does not undo the settings stored above.
        if (!vb::equal(v, vb::getattr(device, VB_STR("vendorId"))))
            code = nb::int_(tmg ? 67 : 6146);
        else if (!vb::equal(d, vb::getattr(device, VB_STR("deviceId"))))
            code = nb::int_(tmg ? 68 : 6147);
    }
    if (vb::truthy(pinCQ) && vb::truthy(vb::call_method(pinCQ, VB_STR("activated")))) {
        // The driver may already be known from the inspection; otherwise it is fetched here. On a
        // port without a device it stays None, and the lengths given by the caller remain.
        if (simDrv.is_none()) simDrv = vb::call_method(self, VB_STR("_getSimDrv"), p);
        if (!simDrv.is_none()) {
            nb::object device = vb::getattr(simDrv, VB_STR("core"));
            // Replaces lengths stored a few steps earlier: with inBytes 4 and a device of 2 bytes,
            // the port ends up with 2.
            store(self, VB_STR("_cfgPdInBytes"), p, vb::getattr(device, VB_STR("pdInByteLength")));
            store(self, VB_STR("_cfgPdOutBytes"), p,
                  vb::getattr(device, VB_STR("pdOutByteLength")));
        }
    }
    // The port is returned counted from 0 and the inspection settings as they are in effect, so
    // the caller does not have to resolve None values or negative ports again.
    return vb::tuple_of({code, p, insp, v, d});
}

nb::object pellune::core_port_config(nb::handle self, const vb::Converted &port) {
    using namespace VB_UNIT;
    // This must come before sim_port. With 8 ports, port 8 gives {}, -1 is answered for port 7,
    // and -9 raises IndexError.
    if (vb::compare(port, vb::getattr(self, VB_STR("numPorts")), Py_GE)) return nb::dict();
    nb::object p = sim_port(self, port);
    nb::object dio = entry(self, VB_STR("_cfgDioMode"), p);
    store(self, VB_STR("_dioModes"), p, dio);
    nb::object insp = entry(self, VB_STR("_cfgInspLevel"), p);
    store(self, VB_STR("_inspLevels"), p, insp);
    // 0x11 -> "11" -> "1.1"
    nb::object digits = vb::percent(nb::str("%.2X"),
                                    vb::items(as_int(entry(self, VB_STR("_cfgIolRev"), p))));
    nb::dict config;
    config["modeCQ"] = pellune::port_mode(self, p);
    config["modeDIO"] = dio;
    // Joining a text puts the dot between its characters. The format above yields at least two
    // digits, so 0x10 gives "10" and then "1.0".
    config["iolRev"] = vb::call_method(nb::str("."), VB_STR("join"), digits);
    config["DS"] = entry(self, VB_STR("_cfgDsMode"), p);
    config["inspLevel"] = insp;
    config["vid"] = entry(self, VB_STR("_cfgVid"), p);
    config["did"] = entry(self, VB_STR("_cfgDid"), p);
    config["inBytes"] = entry(self, VB_STR("_cfgPdInBytes"), p);
    config["outBytes"] = entry(self, VB_STR("_cfgPdOutBytes"), p);
    config["status"] = "ok";
    return config;
}

nb::object pellune::core_has_iolink(nb::handle self, nb::handle p) {
    using namespace VB_UNIT;
    nb::object ports = vb::call_method(self, VB_STR("getSimDevicePorts"));
    // A port without a device is answered before its mode is looked at, so a port configured for
    // operate still gives -1 while nothing is attached.
    if (!vb::contains(ports, p)) return nb::int_(-1);
    return vb::call_method(master_cls(), VB_STR("_hasIolink"), pellune::port_mode(self, p));
}

nb::object pellune::core_port_mode(nb::handle self, nb::handle p) {
    using namespace VB_UNIT;
    nb::object mode = entry(self, VB_STR("_cfgPortMode"), p);
    // Reading has a side effect: the cache takes over the configured mode, which corrects a cache
    // entry that had been changed separately.
    store(self, VB_STR("_portModes"), p, mode);
    return mode;
}
