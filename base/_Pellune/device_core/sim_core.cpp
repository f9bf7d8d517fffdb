// SimCore: the in-memory model of one simulated IO-Link device, built from
// the front end's per-device object (iodd) and its IODD. This file holds its
// state, construction, validity, plug-in and connection checks and its JSON
// text; the parameter memory and the reset are in param_memory.cpp.
//
// The device driver Sim creates the core and forwards to it; a simulated
// master reaches it through the per-device object at its port (_dev).
#include "device_core/param_memory.hpp"
#include "ports.hpp"

namespace {
namespace VB_UNIT {

using pellune::result_or_error_text;
using pellune::undef_if_none;

// The state of the model is kept in Python attributes of the object and not in C++ members.
// Functions such as reset_memory therefore get the object itself and work on it through attribute
// access.
VB_CLASS(SimCore, "SimCore", "SimCommon", R"(IODD Read / write simulation core)");

// As an IntEnum its members compare equal to plain integers, so UPLOAD == 1 holds.
VB_CLASS(ParamState, "SimCore.ParamState", "enum.IntEnum",
         R"(Block parameter/data storage state.)");
VB_ATTR(ParamState, INACTIVE, 0);
VB_ATTR(ParamState, UPLOAD, 1);
VB_ATTR(ParamState, DOWNLOAD, 2);

VB_METHOD(SimCore, __init__, "self, master, port, iodd, baseDrv=None, content=False",
          (self, (common::MasterDriverAs<"master", true>) master,
           (pellune::PortNumberOrNone) port,
           (vb::AsGiven<"the front end's object of the device to simulate">) iodd,
           (common::BaseDriverAs<"baseDrv", true>) baseDrv,
           (vb::AsGiven<"not used by the device model">) content),
R"(Create the model of the device described by iodd (the front end's object) on port of master, already reset.

Without a master, baseDrv names the simulator's base driver. content is accepted and not used. TypeError for iodd None: the device is made from the front end's object; TypeError for a master that is no master driver (None without baseDrv) and a port that is neither an integer nor None, and for a baseDrv that is neither None nor a base driver.)") {
    // Refused before the first attribute is set, as is a missing base driver below, so a rejected
    // call leaves no half-built state behind.
    if (iodd.is_none())
        vb::fail(PyExc_TypeError, "iodd is None: a simulated device is made from the front "
                                  "end's per-device object of the device");
    // A device made without a master is listed with the base driver that
    // baseDrv names.
    if (master.is_none() && !vb::truthy(baseDrv))
        vb::fail(PyExc_TypeError,
                 "master None is not a master driver, and no baseDrv names the base driver");
    auto set = [&](PyObject *attr, nb::handle value) { vb::setattr(self, attr, value); };
    // One integer object can serve several fields because it cannot change. The dicts and lists
    // are made separately for each field, since a shared one would let a change in one field show
    // up in another.
    nb::object zero = nb::int_(0);
    set(VB_STR("core"), Py_None);
    set(VB_STR("_valid"), Py_True);
    set(VB_STR("_pluggedin"), Py_False);
    set(VB_STR("_masterBak"), Py_None);
    // The BLOB channel.
    set(VB_STR("_blobId"), zero);
    set(VB_STR("_blobState"), zero);
    set(VB_STR("_blobData"), nb::dict());
    set(VB_STR("_maxBlobSize"), nb::dict());
    set(VB_STR("_maxIsduSize"), nb::int_(201));
    set(VB_STR("_blobPointer"), zero);
    set(VB_STR("_blobChunkDuration"), nb::float_(0.001));

    // Called through the class, so self is passed explicitly. The fields set above already exist
    // while it runs and may be changed by it; those set below replace whatever it left in them.
    // content is not passed on.
    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("__init__"), self, master, port, iodd,
                    baseDrv);

    set(VB_STR("_connectediodd"), Py_None);
    set(VB_STR("readDefaultIfEmpty"), Py_True);
    set(VB_STR("readZeroIfEmpty"), Py_True);
    set(VB_STR("_dsState"), Py_None);
    set(VB_STR("_blockparamState"), Py_None);
    set(VB_STR("_blockWriteData"), nb::dict());
    set(VB_STR("_blockParamWriteCheckDataCallback"), Py_None);
    set(VB_STR("_writeCallback"), nb::dict());
    set(VB_STR("vendorId"), Py_None);
    set(VB_STR("deviceId"), Py_None);
    set(VB_STR("data"), nb::dict());
    set(VB_STR("event"), nb::list());
    // One entry, True, next to a pdIn that is still empty. The reset at the end sets up the
    // process-data sources after this.
    nb::list invalid;
    invalid.append(nb::handle(Py_True));
    set(VB_STR("pdInInvalid"), invalid);
    set(VB_STR("pdIn"), nb::list());
    set(VB_STR("_digitalInput"), nb::list());
    set(VB_STR("pdIndex"), nb::int_(-1));
    set(VB_STR("diIndex"), nb::int_(-1));

    // Must stay last: the reset works on the finished object, so the fields above have to exist
    // before it runs.
    vb::call_method(self, VB_STR("_reset"));
    return nb::none();
}

VB_METHOD(SimCore, isValid, "self", (self),
R"(Return True, iff sim master and its base driver is valid.)") {
    // The device's own flag decides first. Once it is false the base driver is not asked, and the
    // answer is False.
    if (!vb::truthy(vb::getattr(self, VB_STR("_valid")))) return nb::bool_(false);
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("isValid"));
}

VB_METHOD(SimCore, pluggedin, "self", (self), R"(Whether the device is plugged into a master.)") {
    return vb::getattr(self, VB_STR("_pluggedin"));
}

// The flag is written by the driver's connect and disconnect. It can be true while _pluggedin is
// false, after a forced unplug.
VB_METHOD(SimCore, connected, "self", (self), R"(Whether the device driver is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

// A fixed answer that does not depend on the port. Sim does not forward its own hasIolink to this
// method but reads the state that the master has configured, so the two can differ.
VB_METHOD(SimCore, hasIolink, "self, diag=False",
          (self, (vb::AsGiven<"not used by a simulated device">) diag),
R"(IO-Link state of the device: always 2 (operate).)") {
    return nb::int_(2);
}

VB_METHOD(SimCore, isSimDevice, "self", (self), R"(Driver belongs to sim device ?)") {
    return vb::getattr(vb::getattr(self, VB_STR("iodd")), VB_STR("_isSimDevice"));
}

VB_METHOD(SimCore, checkValid, "self", (self),
R"(Refuse when the device or its base driver is no longer valid.)") {
    // The raising counterpart of isValid, with the same order: the device's own flag first, then
    // the base driver, which raises its own exception.
    if (!vb::truthy(vb::getattr(self, VB_STR("_valid"))))
        vb::raise("DriverException", nb::str("Simulation device is invalid"));
    vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("checkValid"));
    return nb::none();
}

VB_METHOD(SimCore, _checkActiveConnection, "self, force", (self, (common::Flag<"force">) force),
R"(Refuse, unless force is true, while the device is connected.)") {
    // force is tested first and lets the caller pass whatever the connection state. Without it a
    // device passes only while no driver is connected.
    if (force.value || !vb::truthy(vb::getattr(self, VB_STR("_connected"))))
        return nb::none();
    // The current master, else the one the device was last plugged to; a
    // device connected without either names no address.
    nb::object master = vb::getattr(self, VB_STR("master"));
    // After a forced unplug the driver may still be connected although master is empty. The
    // message then names the master the device was pulled out of, where the connection is still
    // registered.
    if (!vb::truthy(master)) master = vb::getattr(self, VB_STR("_masterBak"));
    nb::object address = vb::truthy(master) ? vb::getattr(master, VB_STR("address"))
                                            : nb::str("undefined");
    // The two items fill the two %s in order, address and then port. Without either master the
    // text reads "... active connection: undefined port ...".
    vb::raise("QuenlixException",
              vb::percent(nb::str("Simulation device has active connection: %s port %s. Use "
                                  "force to unplug from master anyway."),
                          vb::items(address, vb::getattr(self, VB_STR("port")))));
}

VB_METHOD(SimCore, _checkPluggedIn, "self", (self),
R"(Refuse unless the device is plugged into a master that is itself plugged in.)") {
    // Two conditions must hold: the device's own flag, and a master that reports itself plugged
    // in. If either fails, control drops out of the block to the same exception, so the caller
    // cannot tell which one it was.
    if (vb::truthy(vb::call_method(self, VB_STR("pluggedin")))) {
        nb::object master = vb::getattr(self, VB_STR("master"));
        if (vb::truthy(master) && vb::truthy(vb::call_method(master, VB_STR("pluggedin"))))
            return nb::none();
    }
    vb::raise("SimNotPluggedinException");
}

VB_METHOD(SimCore, _updateDSchecksum, "self", (self),
R"(Refresh the Parameter Checksum of the stored Data Storage object (index 3): the CRC-32 of the values of the data-storage parameters.)") {
    // A thin entry, like the three methods after it: the work is done by a C++ function that gets
    // the object, while the method makes it callable by name, as the constructor does with _reset.
    return pellune::update_ds_checksum(self);
}

VB_METHOD(SimCore, _reset, "self", (self),
R"(Bring the device to its power-on state: rebuild the parameter memory (page 1, identification, Data Storage object) and the process-data and input sources.)") {
    return pellune::reset_memory(self);
}

VB_METHOD(SimCore, _resetPdValues, "self", (self),
R"(Reset process data in to one zero sample and, while plugged in, the master's process data out of the port to zeros.)") {
    return pellune::reset_pd_values(self);
}

VB_METHOD(SimCore, _setPdLen, "self, pdDef=None",
          (self, (vb::AsGiven<"a process-data description of the front end's IODD">) pdDef),
R"(Set the process-data lengths in bytes from pdDef ({"in": ..., "out": ...}, each false or with "bitLen"), else from the IODD, and reset the process-data values.)") {
    // Setting the lengths also resets the process-data values, so samples set before this call do
    // not survive it.
    return pellune::set_pd_len(self, pdDef);
}

VB_METHOD(SimCore, _getInfo, "self, name", (self, (common::Text<"name">) name),
R"(JSON text of the core under the key name: "invalid" once removed.)") {
    // Serves both text forms: the driver passes "SimDriver" as the key and the core passes
    // "SimCore". A removed core gives {"SimCore": "invalid"} and returns before its master or base
    // driver is touched.
    nb::dict obj;
    if (!vb::truthy(vb::getattr(self, VB_STR("_valid")))) {
        vb::setitem(obj, name, nb::str("invalid"));
        return vb::json_dumps(obj);
    }
    // Each failure stands in its own entry.
    nb::object masterInfo =
        result_or_error_text([&] { return vb::call_method(self, VB_STR("getMasterInfo")); });
    // Caught separately from the master information, so a device that cannot be identified still
    // gives a text with its address, port and flags.
    nb::object deviceInfo =
        result_or_error_text([&] { return vb::call_method(self, VB_STR("getDeviceInfo")); });
    nb::object master = vb::getattr(self, VB_STR("master"));
    nb::dict inner;
    // A device without master has no address to show. The entry is kept with the text "undefined",
    // so the set of keys stays the same.
    inner["address"] =
        vb::truthy(master) ? vb::getattr(master, VB_STR("address")) : nb::str("undefined");
    inner["port"] = undef_if_none(vb::getattr(self, VB_STR("port")));
    inner["driverInfo"] = undef_if_none(
        vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("getDriverInfo")));
    inner["masterInfo"] = undef_if_none(masterInfo);
    inner["mode"] = nb::str("Simulation");
    // Both flags are read straight from the attributes, so the text can show a device that is
    // connected but no longer plugged in.
    inner["connected"] = vb::getattr(self, VB_STR("_connected"));
    inner["pluggedin"] = vb::getattr(self, VB_STR("_pluggedin"));
    inner["deviceInfo"] = undef_if_none(deviceInfo);
    vb::setitem(obj, name, inner);
    return vb::json_dumps(obj);
}

VB_METHOD(SimCore, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return vb::call_method(self, VB_STR("_getInfo"), nb::str("SimCore"));
}

} // namespace VB_UNIT
} // namespace
