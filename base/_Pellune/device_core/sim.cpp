// Sim: the device driver of one simulated IO-Link device. To the front end
// it is a device driver like every other (master, port, the front end's
// object iodd); its device model is the SimCore held as `core`. Unlike a
// real device it is plugged into a port of a simulated master and pulled out
// again at run time, raising the port events a real master would report.
// While unplugged it is listed with the simulator's base driver.
//
// This file holds the construction, plug-in and unplug; the device-driver
// connection, its checks and the operations passed on to the core are in
// sim_connection.cpp.
#include "accessors.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {


VB_CLASS(Sim, "Sim", "SimCommon", R"(IODD Read / write simulation class)");

using common::core_of;

using common::address_of;

nb::object mode_member(PyObject *name) {
    return vb::getattr(
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode")), name);
}

nb::object event_member(PyObject *enumeration, PyObject *name) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), name);
}

// The port event code of a simulated master: the TMG numbering when the
// master uses it, else the IO-Link one.
nb::object event_code(nb::handle masterCore, int tmg, int iolink) {
    return nb::int_(vb::truthy(vb::call_method(masterCore, VB_STR("_useTmgEvents"))) ? tmg
                                                                                      : iolink);
}

bool below_preoperate(nb::handle mode) {
    return vb::compare(mode, mode_member(VB_STR("PREOPERATE")), Py_LT);
}

void log_info(nb::handle self, const char *format, nb::handle address) {
    nb::object logger = vb::getattr(vb::getattr(self, VB_STR("iodd")), VB_STR("_logger"));
    vb::call_method(logger, VB_STR("info"), nb::str(format), address);
}

VB_METHOD(Sim, __init__, "self, master, port, iodd, baseDrv=None, content=False",
          (self, (pellune::SimMasterArg) master, (pellune::PortNumberOrNone) port,
           (vb::AsGiven<"the front end's object of the device to simulate">) iodd,
           (vb::AsGiven<"the simulator's base driver, checked by the device model">) baseDrv,
           (common::Flag<"content">) content),
R"(Create the simulated device of the front end's object iodd: plugged into port of master, or unplugged (listed with the base driver) when port is None. With no master, baseDrv is the simulator's base driver. content: only the device model, neither listed nor plugged in.

A failing plug-in fails the construction, and the device is not left listed. The device model (SimCore) refuses its arguments first: TypeError for iodd None, "master <master> is not a master driver" for a master that is none (None without baseDrv), "port <port> is not an integer" for a port that is neither an integer nor None; TypeError "master <master> is not a simulated master driver" for a master driver of another family.)") {
    vb::setattr(self, VB_STR("core"),
                vb::call(vb::global(VB_STR("SimCore")), master, port, iodd, baseDrv, content));
    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("__init__"), self, master, port, iodd,
                    baseDrv);
    if (content.value) return nb::none();
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    vb::call_method(base, VB_STR("addUnpluggedSimDevice"), self);
    if (port.is_none()) return nb::none();
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("plugin"));
    })) {
        // The caller never gets this device: it must stay neither listed nor
        // attached (a plug-in may fail after the master has recorded it).
        if (vb::Caught e = vb::attempt([&] {
            nb::object attachedTo = vb::getattr(self, VB_STR("master"));
            if (vb::truthy(attachedTo)) {
                nb::object masterCore = vb::getattr(attachedTo, VB_STR("core"));
                nb::handle held = vb::dict_get(
                    vb::getattr(masterCore, VB_STR("_simDeviceDrivers")),
                    vb::getattr(self, VB_STR("port")));
                if (held.is(self))
                    vb::call_method(masterCore, VB_STR("_unplugSimDevice"), self);
            }
            if (vb::contains(vb::getattr(base, VB_STR("_simUnassignedDeviceDrivers")), self))
                vb::call_method(base, VB_STR("_deleteUnpluggedSimDevice"), self);
        })) {
            if (!pellune::is_error(e)) e.rethrow();
            e.discard_as_unraisable("Sim.__init__");
        }
        e.rethrow();
    }
    return nb::none();
}

VB_METHOD(Sim, plugin, "self, address=None, port=None",
          (self, (pellune::PluginAddress) address, (pellune::PortNumberOrNone) port),
R"(Plug the device into a port of a simulated master and raise the port event of a device that appears.

address: a simulated master driver, the address of one, or None for the device's own master, else the master it was last unplugged from (while that is valid), else the base driver's only master. port: None for the device's own port, or the lowest free port when it has none or changes to another master.

DriverException "Simulation device already plugged in: ..." when plugged in; QuenlixException "Only one simulation master allowed without specifying address." when no master is named and the base driver does not have exactly one; the master's refusal of an occupied or missing port. A refused plug-in changes nothing. TypeError for an address that is neither None, a master driver nor a text, or a port that is neither None nor an integer.)") {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object core = core_of(self);
    nb::object current = vb::getattr(self, VB_STR("master"));
    if (vb::truthy(vb::getattr(core, VB_STR("_pluggedin"))))
        vb::raise("DriverException",
                  vb::percent(nb::str("Simulation device already plugged in: %s port %s. Unplug "
                                      "first."),
                              vb::items(vb::truthy(current) ? address_of(current)
                                                            : nb::object(nb::none()),
                                        vb::getattr(self, VB_STR("port")))));

    // The master the device was last plugged to, while it is still valid.
    nb::object previous;
    if (vb::truthy(current)) {
        previous = current;
    } else {
        nb::object backup = vb::getattr(core, VB_STR("_masterBak"));
        if (vb::truthy(backup) && vb::truthy(vb::call_method(backup, VB_STR("isValid"))))
            previous = backup;
    }

    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    nb::object master;
    int isMaster =
        PyObject_IsInstance(address.ptr(), vb::global(VB_STR("SimMasterDriver")).ptr());
    if (isMaster < 0) throw nb::python_error();
    if (isMaster) {
        master = nb::borrow(address);
    } else if (vb::truthy(address)) {
        master = vb::call_method(base, VB_STR("getSimMasterDrivers"), address);
    } else if (previous.is_valid()) {
        master = previous;
    } else {
        nb::object masters = vb::call_method(base, VB_STR("getSimMasterDrivers"));
        if (vb::len(masters) != 1)
            vb::raise("QuenlixException",
                      nb::str("Only one simulation master allowed without specifying address."));
        master = vb::item(masters, 0);
    }

    nb::object p = port.held;
    if (p.is_none()) {
        p = vb::getattr(self, VB_STR("port"));
        if (p.is_none() ||
            (previous.is_valid() && !vb::equal(address_of(previous), address_of(master))))
            p = vb::call_method(master, VB_STR("getSimNewPort"));
    }

    nb::object options = vb::call_method(
        vb::global(VB_STR("IoddBaseDriver")), VB_STR("getDriverOptions"),
        vb::getattr(vb::getattr(core, VB_STR("iodd")), VB_STR("driverOptions")), nb::str("Sim"));
    auto option = [&](const char *key) {
        return vb::truthy(vb::call_method(options, VB_STR("get"), nb::str(key), Py_False));
    };
    bool readDefault = !option("noDefaults");
    bool readZero = !option("noZeroInit");

    // Everything that can refuse the plug-in is asked before the master
    // records the device: a device the base driver does not list as
    // unplugged (a model-only device) cannot leave that list afterwards.
    nb::object unplugged = vb::getattr(base, VB_STR("_simUnassignedDeviceDrivers"));
    if (!vb::contains(unplugged, self))
        vb::raise("DriverException", nb::str("Simulation device not found"));
    vb::call_method(master, VB_STR("addSimDevice"), self, p);
    vb::call_method(base, VB_STR("_deleteUnpluggedSimDevice"), self);

    vb::setattr(core, VB_STR("readDefaultIfEmpty"), nb::bool_(readDefault));
    vb::setattr(core, VB_STR("readZeroIfEmpty"), nb::bool_(readZero));
    nb::object masterCore = vb::getattr(master, VB_STR("core"));
    nb::object mode = vb::getitem(vb::getattr(masterCore, VB_STR("_cfgPortMode")), p);
    if (vb::truthy(vb::call_method(mode, VB_STR("activated")))) {
        vb::setitem(vb::getattr(masterCore, VB_STR("_cfgPdInBytes")), p,
                    vb::getattr(core, VB_STR("pdInByteLength")));
        vb::setitem(vb::getattr(masterCore, VB_STR("_cfgPdOutBytes")), p,
                    vb::getattr(core, VB_STR("pdOutByteLength")));
    }
    log_info(self, "Attached simulation device to master \"%s\".", address_of(master));
    vb::setattr(core, VB_STR("_pluggedin"), Py_True);
    vb::setattr(core, VB_STR("_masterBak"), Py_None);
    nb::object outLength = vb::getattr(core, VB_STR("pdOutByteLength"));
    if (vb::truthy(outLength))
        vb::setitem(vb::getattr(masterCore, VB_STR("pdOut")), p,
                    pellune::zero_bytearray(static_cast<Py_ssize_t>(pellune::as_int64(outLength))));

    // The port event: none on a port below PREOPERATE; a device failing the
    // port's inspection (with IO-Link running) appears as a wrong device,
    // any other as the end of "no device".
    if (below_preoperate(mode)) return nb::none();
    nb::object code, evmode;
    auto cfg = [&](PyObject *list) { return vb::getitem(vb::getattr(masterCore, list), p); };
    if (vb::truthy(cfg(VB_STR("_cfgInspLevel"))) &&
        vb::compare(vb::call_method(self, VB_STR("_hasIolink")), nb::int_(0), Py_GT)) {
        if (!vb::equal(cfg(VB_STR("_cfgVid")), vb::getattr(core, VB_STR("vendorId"))))
            code = event_code(masterCore, 67, 6146);
        else if (!vb::equal(cfg(VB_STR("_cfgDid")), vb::getattr(core, VB_STR("deviceId"))))
            code = event_code(masterCore, 68, 6147);
    }
    if (code.is_valid()) {
        evmode = event_member(VB_STR("EventMode"), VB_STR("APPEARED"));
    } else {
        code = event_code(masterCore, 16, 6144);
        evmode = event_member(VB_STR("EventMode"), VB_STR("DISAPPEARED"));
    }
    vb::call_method(master, VB_STR("triggerEvent"), p, code,
                    event_member(VB_STR("EventType"), VB_STR("ERROR")), evmode);
    return nb::none();
}

VB_METHOD(Sim, unplug, "self, force=False", (self, (common::Flag<"force">) force),
R"(Pull the device out of its master's port; it is listed with the base driver again and a later plugin() brings it back. A connected device only with force: it then stays connected, and the port reports "no device".

QuenlixException "Simulation device already unplugged", or the device's active-connection refusal.)") {
    // force's truth is asked where it enters: its code may disconnect the
    // master or close the base driver, which the steps below read
    nb::object forced = force.held;
    nb::object core = core_of(self);
    if (!vb::truthy(vb::getattr(core, VB_STR("_pluggedin"))))
        vb::raise("QuenlixException", nb::str("Simulation device already unplugged"));
    vb::call_method(core, VB_STR("_checkActiveConnection"), forced);
    nb::object port = vb::getattr(self, VB_STR("port"));
    nb::object master = vb::getattr(self, VB_STR("master"));
    nb::object masterCore = vb::getattr(master, VB_STR("core"));
    // The master core refuses before it changes anything.
    vb::call_method(masterCore, VB_STR("_unplugSimDevice"), self);
    vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("addUnpluggedSimDevice"), self);
    log_info(self, "Detached simulation device from master \"%s\".", address_of(master));
    vb::setattr(core, VB_STR("_pluggedin"), Py_False);
    vb::setattr(core, VB_STR("_masterBak"), master);
    if (!vb::truthy(vb::getattr(core, VB_STR("_connected")))) return nb::none();
    nb::object mode = vb::getitem(vb::getattr(masterCore, VB_STR("_cfgPortMode")), port);
    if (below_preoperate(mode)) return nb::none();
    vb::call_method(master, VB_STR("triggerEvent"), port, event_code(masterCore, 16, 6144),
                    event_member(VB_STR("EventType"), VB_STR("ERROR")),
                    event_member(VB_STR("EventMode"), VB_STR("APPEARED")));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
