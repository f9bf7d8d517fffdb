// CommonMasterDriver: the common base of the vendor master drivers. Here:
// the class, its construction with the per-port state the vendor masters
// rely on, the known-master table, the device scan and the discovered-master
// record of this master. Its other members stand in files of their own
// (VB_EXTEND), one topic each: common_master_events.cpp (the master event
// tables by master family, the decoders of the event qualifier),
// common_master_port_activation.cpp (port activation) and
// common_master_port_config.cpp (the port configuration codes and the record
// of a configuration written).
//
// The known-master table is constant data here, turned into a dictionary
// once.
#include "master_framework/common_master.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::int_value;

// Prepares the state a vendor master works on and finds the devices behind its ports. Construction
// sizes the per-port lists by numPorts and runs the abstract driver's initialiser in between. A
// scan then lets _activatePorts choose the ports, reads page 1 of each, adds identification texts
// where the device supports ISDU, and joins them with the master's own name. That name comes from
// _masterInfo, directly or through the known-master table. The discovered-master record is left to
// the base driver.
VB_CLASS(CommonMasterDriver, "CommonMasterDriver", "IoddMasterDriver",
         R"(Common master communication driver.)");

// The master event tables (common_master_events.cpp) stand first in the
// class, before its operations.
VB_ATTR(CommonMasterDriver, _masterEvents, korvanebase::common_master::master_event_tables());

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------
// [value] * n, as Python makes it.
nb::object repeated(nb::handle value, nb::handle n) {
    nb::list one;
    one.append(value);
    // Python's sequence repeat: [0] with n = 4 gives [0, 0, 0, 0], and n = 0 gives an empty list.
    // All entries refer to the same object, which does no harm for False, 0 and None, but a
    // mutable value would be shared by all ports.
    return vb::checked(PyNumber_Multiply(one.ptr(), n.ptr()));
}

VB_METHOD(CommonMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (vb::AsGiven<"the base driver that owns the master's link, kept">) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect,
           (common::Count<"numPorts">) numPorts),
R"(Create the driver of a master with numPorts ports (the other arguments as for IoddMasterDriver).

options: "checkDevSetPortRepeats" (default 21; int() of the value, a negative one counting as 0), how often a device is polled after a port configuration was set; None counts as no options. Every port starts not activated with status 0.)") {
    nb::handle ports = numPorts;
    // These four attributes are set before the base initialiser, which receives connect and may
    // therefore already run code that needs them. They are written on the instance, so a vendor
    // class that supports setting the output length has to turn _pdByteLenSupport on after this
    // point; a plain class attribute would be hidden.
    vb::setattr(self, VB_STR("_pdByteLenSupport"), Py_False);
    vb::setattr(self, VB_STR("_portsActivated"), repeated(Py_False, ports));
    vb::setattr(self, VB_STR("_status"), repeated(nb::int_(0), ports));
    vb::setattr(self, VB_STR("_pdStreamEnd"), Py_False);
    // While this runs, the constructor has not yet set numPorts, _inspLevels or
    // _checkDevSetPortRepeats, so a step reached from here must not count on them.
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    vb::setattr(self, VB_STR("numPorts"), ports);
    vb::setattr(self, VB_STR("_inspLevels"), repeated(Py_None, ports));
    // Every master class of every family hands its options=None on to here.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The default 21 applies only when the key is absent; a key present with the value None
    // reaches option_count as None. The last argument is the lower bound, so -3 is stored as 0.
    vb::setattr(self, VB_STR("_checkDevSetPortRepeats"),
                common::option_count(vb::call_method(opts, VB_STR("get"),
                                                     nb::handle(VB_STR("checkDevSetPortRepeats")),
                                                     21),
                                     "checkDevSetPortRepeats", 0));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Known masters: IO-Link vendor ID and device ID -> product name and code.
// ---------------------------------------------------------------------------
struct KnownMaster {
    // The two numbers form the key together: a device ID identifies a product only within its
    // vendor ID.
    long vid;
    long did;
    const char *name;
    const char *code;
};

// Rows of one vendor need not stand together. Of two rows with the same vid and did, the later
// would replace the earlier when the dictionary is built.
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
        // The first row of a vendor creates its inner dictionary and later rows add to it: the
        // three rows with vid 888 end up in one dictionary with three entries.
        if (!byDid.is_valid()) {
            vb::dict_set(table, vid, nb::dict());
            // Fetched again because the handle owns nothing; it has to refer to the dictionary
            // that table now keeps alive.
            byDid = vb::dict_get(table, vid);
        }
        vb::dict_set(byDid, nb::int_(k.did),
                     vb::tuple_of({nb::str(k.name), nb::str(k.code)}));
    }
    // The caller receives the only reference, so the table survives the end of this function.
    return table.release().ptr();
}

// Looks up the vendor first and the device second, and a miss at either step leads to the same
// composed name. For example, (888, 5329730) gives the pair BNI PNT-508-105-Z015 and BNI005H,
// while (888, 7) finds the vendor but no device and gives the vendor text followed by ", did 7",
// with an empty code.
VB_STATIC(CommonMasterDriver, _didToNameCode, "vid, did",
          ((vb::AsGiven<"an IO-Link vendor ID as the master's identification gives it">) vid,
           (vb::AsGiven<"a device ID as the master's identification gives it">) did),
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
    // The stop value is exclusive, so nine indexes are read.
    return PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyRange_Type), "ii", 16, 25);
}

// Works through the activated ports one by one. A port without a readable page 1 is logged and
// left out, whereas an error raised by a later step for a port ends the scan, and the records
// found so far are lost with it.
VB_METHOD(CommonMasterDriver, getDevices, "self, maxNum=0, ports=None, options=None",
          (self, (vb::AsGiven<"accepted, not used: every activated port is scanned">) maxNum,
           (common::MasterPorts) ports, (common::Options<"options">) options),
R"(Activate ports (None: all) as options say and return one record per port where a device answered.

A record is (master, address, port, product name, product code, identification, page 1): the master's own product name and code, the device's identification texts (empty without ISDU support) and its Direct Parameter page 1. options: "identIndexes" (default 16 to 24), the indexes read for identification; "activatePorts", "onlyConnected", "DSconfig", "portMode" for the activation. maxNum has no effect: every activated port is scanned. A port the master does not have is refused (IndexError) before any port is activated; so is a master that is not connected (MasterNotConnectedException, DriverException "No driver registered for <driver>." for a connected master of a closed base driver), instead of a scan that finds no device.)") {
    (void)maxNum;
    // Built first, so that an unconnected master is refused before an option is read or a port is
    // touched; it stays in scope until the method returns.
    const common::Gate gate(self);
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The result lists ports in an activated mode, which does not prove that a device is present;
    // hence the page 1 check for each port below.
    nb::object scan = vb::call_method(self, VB_STR("_activatePorts"), ports, opts);
    nb::object identIndexes = vb::call_method(opts, VB_STR("get"),
                                              nb::handle(VB_STR("identIndexes")),
                                              VB_CONST(identification_indexes()));
    nb::object logger = common::front_end_logger_required(self);
    nb::object address = vb::getattr(self, VB_STR("address"));
    vb::call_method(logger, VB_STR("debug"), nb::str("%s: read device infos"), address);

    nb::list found;
    nb::object masterName, masterCode; // the same for every device: looked up once
    vb::for_each(scan, [&](nb::handle port) {
        nb::object read = vb::call_method(self, VB_STR("readPage1"), port,
                                          vb::kw<"noneIfException">(Py_True));
        nb::object page1 = vb::item(read, 0);
        if (!vb::truthy(page1)) {
            vb::call_method(logger, VB_STR("warning"),
                            nb::str("%s port %s: failed to read device."), address, port);
            // Leaves only the callback for this port; the scan goes on with the next one.
            return;
        }
        nb::object ident;
        nb::object caps = vb::getitem(page1, VB_STR("Frame Capability"));
        if (vb::truthy(vb::getitem(caps, VB_STR("IsduSupport")))) {
            ident = vb::call_method(self, VB_STR("getDeviceInfo"), port, identIndexes);
            // Both None and an empty dictionary cause the warning, but the device is still
            // reported, since its page 1 was read.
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
        // True only for the first device that answered. A scan that finds none never asks for the
        // master's information or driver name.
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
                // Here one text serves as both product name and product code.
                masterName = masterCode = vb::getitem(info, VB_STR("Product Name"));
            }
        }
        nb::object record =
            vb::tuple_of({self, address, port, masterName, masterCode, ident, page1});
        // The fallback values are looked up before get is called, so page1 needs "Vendor ID" and
        // "Device ID" even when ident has the names. The firmware revision has no fallback and is
        // logged as None when absent.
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
    // Address and MAC are read at the time of the call, and whatever discover returns is passed on
    // unchanged.
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("discover"),
                           vb::getattr(self, VB_STR("address")), opts);
}

} // namespace VB_UNIT
} // namespace
