// SimMasterCore: the in-memory model of one simulated IO-Link master. Its
// fixed identity, validity and plug-in life cycle, the master event
// convention and what it reports about itself; the per-port lists that the
// simulation master driver sizes.
//
// The simulation master driver creates one core and forwards the master
// operations to it; the simulated devices reach it as master.core.
#include "accessors.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

using pellune::front_end_logger;
using pellune::result_or_error_text;
using pellune::undef_if_none;

// Keeps the whole state of a simulated master as Python attributes of the core object, which the
// methods read and write by name. Construction refuses a bad event mode or address, runs the
// framework's set-up and then fills in identity, serial number and empty port lists. Two flags
// steer the rest: _valid decides whether checkValid lets a call through, and _pluggedin is turned
// on by plugin, turned off by unplug and read by hasConnectionError. getMasterInfo,
// getIoddMasterBridge and _getInfo are three views of the same attributes, completed with the base
// driver's version.
VB_CLASS(SimMasterCore, "SimMasterCore", "SimMasterCommon", R"(IODD simulation master core.)");

// The per-port lists, one entry per port; empty until the master driver
// sizes the core.
constexpr const char *kPortLists[] = {
    "_iolMode",      "_cfgPortMode",   "_cfgDioMode",    "_cfgDsMode",     "_cfgIolRev",
    "_cfgInspLevel", "_cfgVid",        "_cfgDid",        "_cfgPdInBytes",  "_cfgPdOutBytes",
    "_dataStorage",  "evPdOutStatus",  "pdOut",          "_digitalOutput",
};

// Guards the class-wide serial counter: cores made in several threads at
// once get distinct, consecutive numbers.
nb::handle serial_lock() {
    // Callers exclude one another only when they all get the same lock object, so the lock is made
    // once and kept; a new Lock for each call would guard nothing.
    return VB_CONST(PyObject_CallNoArgs(vb::import("threading").attr("Lock").ptr()));
}

// Advance SimBaseDriver._masterSerial and answer the new value.
nb::object next_serial() {
    // The lock must be held from the read of the counter to its write back. Without it, two
    // threads could both read 7 and both hand out 8.
    nb::handle lock = serial_lock();
    vb::call_method(lock, VB_STR("acquire"));
    nb::object value;
    // The second function releases the lock when the first one raises, for instance because the
    // attribute is missing. Without that, the next core to be made would wait for the lock
    // forever.
    vb::on_error([&] {
        nb::object base = vb::global(VB_STR("SimBaseDriver"));
        // The counter holds the last number given out, not the next free one: at 7 it is set to 8,
        // and 8 is the answer.
        value = vb::add(vb::getattr(base, VB_STR("_masterSerial")), nb::int_(1));
        vb::setattr(base, VB_STR("_masterSerial"), value);
    }, [&] {
        vb::call_method(lock, VB_STR("release"));
    });
    // The release for the normal path; the one above belongs to the failing path, so a single call
    // releases the lock once.
    vb::call_method(lock, VB_STR("release"));
    return value;
}

using common::address_of;

// The refusals come first: a bad event mode or address raises before the framework's set-up runs
// and before an attribute is written. The attributes of the core follow that set-up, so they
// replace whatever it stored under the same names.
VB_METHOD(SimMasterCore, __init__,
          "self, baseDrv, address=None, options=None, connect=False, numPorts=16, "
          "masterEventMode='TMG'",
          (self, (common::BaseDriver) baseDrv,
           (pellune::SimMasterAddress) address, (common::Options<"options">) options,
           (common::Flag<"connect">) connect,
           (vb::AsGiven<"not used: the master driver sizes the core">) numPorts,
           (pellune::EventMode) masterEventMode),
R"(Create the core of the simulated master at address (a non-empty text), reached through baseDrv.

masterEventMode: the master event convention, "STD", "TMG" or "IFM" in any letter case. options and connect go to the framework's set-up; numPorts is not used: the master driver sizes the core. TypeError for a baseDrv that is no base driver.)") {
    vb::call_method(self, VB_STR("checkMasterEventMode"), masterEventMode);
    // A core without an address could never be reached by it: refused like
    // an empty one, before the framework's set-up looks at it.
    address.check();
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);

    // Two values are transformed on the way in. The event mode is stored in upper case, because
    // _useTmgEvents compares it with "TMG" exactly: "tmg" is kept as "TMG". The serial number is
    // padded with zeros to eight digits, so 42 becomes "00000042".
    auto set = [&](PyObject *attr, nb::handle value) { vb::setattr(self, attr, value); };
    set(VB_STR("_commThreadLock"),
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("getThreadingLock")));
    set(VB_STR("_valid"), Py_True);
    set(VB_STR("_simDeviceDrivers"), nb::dict());
    set(VB_STR("_simDevices"), nb::dict());
    set(VB_STR("_masterEventMode"), vb::call_method(masterEventMode, VB_STR("upper")));
    set(VB_STR("numPorts"), nb::int_(0));
    // Each pass makes a new list. One list shared by all names would let a vendor ID written to
    // _cfgVid show up in _cfgDid as well. Empty lists agree with the numPorts of 0 set just above.
    for (const char *name : kPortLists) vb::checked(PyObject_SetAttrString(self.ptr(), name,
                                                                           nb::list().ptr()));
    set(VB_STR("_pdStreamTimer"), Py_None);
    set(VB_STR("_pdStreamData"), Py_None);
    set(VB_STR("_pluggedin"), Py_False);
    set(VB_STR("name"), nb::str("Simulation"));
    set(VB_STR("mac"), Py_None);
    set(VB_STR("vendorId"), nb::int_(31281));
    set(VB_STR("deviceId"), nb::int_(1));
    set(VB_STR("vendor"), nb::str("Velmora"));
    set(VB_STR("productName"), nb::str("Simulator"));
    set(VB_STR("productCode"), nb::str("Orvasko"));
    set(VB_STR("serial"), vb::percent(nb::str("%.8d"), vb::items(next_serial())));
    return nb::none();
}

// The asking counterpart of checkValid: it answers where checkValid raises.
VB_METHOD(SimMasterCore, isValid, "self", (self),
R"(Whether the core and its base driver are valid.)") {
    nb::object valid = vb::getattr(self, VB_STR("_valid"));
    // A false flag is returned as it is stored, and the base driver is then not asked.
    if (!vb::truthy(valid)) return valid;
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("isValid"));
}

// Validity is tested before the plugged-in flag, so an invalid core raises DriverException whether
// or not it is plugged in. A second plugin without an unplug in between is an error, not a repeat
// without effect.
VB_METHOD(SimMasterCore, plugin, "self", (self), R"(Plug the simulated master in.)") {
    vb::call_method(self, VB_STR("checkValid"));
    if (vb::truthy(vb::getattr(self, VB_STR("_pluggedin"))))
        vb::raise("QuenlixException",
                  vb::add(nb::str("Simulation master already plugged in: "), address_of(self)));
    // The logger is optional: without one, the master is plugged in silently.
    if (nb::object logger = front_end_logger(); logger.is_valid())
        vb::call_method(logger, VB_STR("info"), nb::str("Attached simulation master \"%s\"."),
                        address_of(self));
    // Set last, so that an exception from one of the steps above leaves the master unplugged.
    vb::setattr(self, VB_STR("_pluggedin"), Py_True);
    return nb::none();
}

VB_METHOD(SimMasterCore, pluggedin, "self", (self),
R"(Whether the simulated master is plugged in.)") {
    return vb::getattr(self, VB_STR("_pluggedin"));
}

// Validity is not tested here, so an invalid core can still be unplugged. The simulated devices at
// the ports stay attached; only the flag of the master changes.
VB_METHOD(SimMasterCore, unplug, "self, force=False", (self, (common::Flag<"force">) force),
R"(Unplug the simulated master; a connected master only with force.)") {
    if (!vb::truthy(vb::getattr(self, VB_STR("_pluggedin"))))
        vb::raise("QuenlixException",
                  vb::add(nb::str("Simulation master already unplugged: "), address_of(self)));
    // Raises for a connected master unless force is true. It comes after the plugged-in test, so
    // force does not help with a master that is already unplugged.
    vb::call_method(self, VB_STR("_checkActiveConnection"), force);
    if (nb::object logger = front_end_logger(); logger.is_valid())
        vb::call_method(logger, VB_STR("info"), nb::str("Detached simulation master \"%s\"."),
                        address_of(self));
    vb::setattr(self, VB_STR("_pluggedin"), Py_False);
    return nb::none();
}

VB_METHOD(SimMasterCore, getMasterInfo, "self", (self),
R"(The master information: address, name, IDs, vendor, product, firmware version, serial number, number of ports and event mode.)") {
    nb::dict info;
    info["Address"] = address_of(self);
    info["Name"] = vb::getattr(self, VB_STR("name"));
    info["Vendor ID"] = vb::getattr(self, VB_STR("vendorId"));
    info["Device ID"] = vb::getattr(self, VB_STR("deviceId"));
    info["Vendor"] = vb::getattr(self, VB_STR("vendor"));
    info["Product Name"] = vb::getattr(self, VB_STR("productName"));
    // The simulation has no firmware of its own; the version of the base driver stands in for it
    // and is asked for at each call.
    info["Firmware Version"] =
        vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("getDriverVersion"));
    info["Product Code"] = vb::getattr(self, VB_STR("productCode"));
    info["Serial Number"] = vb::getattr(self, VB_STR("serial"));
    // Reads 0 until the master driver has sized the core.
    info["Number Of Ports"] = vb::getattr(self, VB_STR("numPorts"));
    info["Event Mode"] = vb::getattr(self, VB_STR("_masterEventMode"));
    return info;
}

// Derived from the plug state alone, so a newly made core reports an error until plugin has run.
VB_METHOD(SimMasterCore, hasConnectionError, "self", (self),
R"(True while the simulated master is not plugged in.)") {
    return nb::bool_(!vb::truthy(vb::getattr(self, VB_STR("_pluggedin"))));
}

VB_METHOD(SimMasterCore, checkValid, "self", (self),
R"(Refuse when the core or its base driver is no longer valid.)") {
    // The core's own flag is tested first, so an invalid core gets this message even when its base
    // driver is invalid too.
    if (!vb::truthy(vb::getattr(self, VB_STR("_valid"))))
        vb::raise("DriverException", nb::str("Simulation master instance is invalid"));
    vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("checkValid"));
    return nb::none();
}

VB_STATIC(SimMasterCore, checkMasterEventMode, "mode",
          ((pellune::EventMode) mode),
R"(Refuse a master event mode other than "STD", "TMG" or "IFM" (any letter case): ValueError "Invalid simulation master event mode: <mode>", for a mode that is no text too.)") {
    // A mode that is no text is refused by its converter (pellune::EventMode).
    nb::object upper = vb::call_method(mode, VB_STR("upper"));
    // The comparison is made on the upper-case text: "tmg" becomes "TMG" and passes, while "TMG "
    // with a trailing space does not.
    for (const char *known : {"IFM", "TMG", "STD"})
        if (vb::equal(upper, nb::str(known))) return nb::none();
    // The message shows the mode as the caller wrote it, not its upper-case form.
    vb::fail(PyExc_ValueError,
             vb::add(nb::str("Invalid simulation master event mode: "), mode));
}

VB_METHOD(SimMasterCore, _useTmgEvents, "self", (self),
R"(Whether the master numbers its event codes as TMG masters do.)") {
    // An exact comparison is enough because __init__ stores the mode in upper case. setPortConfig
    // uses the answer to choose between the event codes 67 and 68 and the codes 6146 and 6147.
    return nb::bool_(vb::equal(vb::getattr(self, VB_STR("_masterEventMode")), nb::str("TMG")));
}

VB_METHOD(SimMasterCore, _checkActiveConnection, "self, force",
          (self, (common::Flag<"force">) force),
R"(Refuse, unless force is true, while the master is connected.)") {
    // With force the connection state is not even read.
    if (force.value || !vb::truthy(vb::getattr(self, VB_STR("_connected"))))
        return nb::none();
    vb::raise("DriverException",
              vb::percent(nb::str("Simulation master has active connection: %s. Use force to "
                                  "unplug anyway."),
                          vb::items(address_of(self))));
}

VB_METHOD(SimMasterCore, getIoddMasterBridge, "self", (self),
R"(The discovery record of the simulated master.)") {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    auto get = [&](PyObject *name) { return vb::getattr(self, name); };
    // The values are passed by position, so their order here must stay that of the parameters of
    // _genMasterBridge.
    return vb::call_method(base, VB_STR("_genMasterBridge"), get(VB_STR("address")),
                           get(VB_STR("mac")), get(VB_STR("vendorId")), get(VB_STR("deviceId")),
                           get(VB_STR("name")), get(VB_STR("vendor")),
                           get(VB_STR("productName")), get(VB_STR("productCode")),
                           vb::call_method(base, VB_STR("getDriverVersion")),
                           get(VB_STR("serial")));
}

VB_METHOD(SimMasterCore, _getInfo, "self, name", (self, (common::Text<"name">) name),
R"(JSON text of the core under the key name: "invalid" once removed.)") {
    nb::dict obj;
    // An invalid core is answered here, before the base driver is asked for anything:
    // {"SimMasterCore": "invalid"} when called from __repr__.
    if (!vb::truthy(vb::getattr(self, VB_STR("_valid")))) {
        vb::setitem(obj, name, nb::str("invalid"));
        return vb::json_dumps(obj);
    }
    // When getMasterInfo raises, the text of the error takes the place of the information, so the
    // remaining entries can still be shown.
    nb::object masterInfo =
        result_or_error_text([&] { return vb::call_method(self, VB_STR("getMasterInfo")); });
    nb::dict inner;
    inner["address"] = address_of(self);
    inner["driverInfo"] = undef_if_none(vb::call_method(self, VB_STR("getDriverInfo")));
    inner["masterInfo"] = undef_if_none(masterInfo);
    inner["mode"] = nb::str("Simulation");
    inner["connected"] = vb::getattr(self, VB_STR("_connected"));
    inner["pluggedin"] = vb::getattr(self, VB_STR("_pluggedin"));
    vb::setitem(obj, name, inner);
    return vb::json_dumps(obj);
}

VB_METHOD(SimMasterCore, __repr__, "self", (self), R"(The object data in JSON format.)") {
    return vb::call_method(self, VB_STR("_getInfo"), nb::str("SimMasterCore"));
}

} // namespace VB_UNIT
} // namespace
