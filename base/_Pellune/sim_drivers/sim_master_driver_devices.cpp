// SimMasterDriver: simulated devices on its ports. The registry of attached
// devices lives in the master core (_simDeviceDrivers and _simDevices, keyed
// by port in the order of attachment); the driver fills it when a device
// plugs itself in (addSimDevice) and empties it for good when it removes a
// device (removeSimDevice, which leaves the device invalid). A device's own
// unplug releases its port through the core and keeps the device.
#include "accessors.hpp"
#include "pellune.hpp"
#include "ports.hpp"

namespace {
namespace VB_UNIT {

using pellune::as_int64;
using pellune::front_end_logger;

// Puts simulated devices on a master's ports and takes them off again. createSimDevice tests the
// port and calls the class that getDriverType returns; the new device driver then comes back
// through addSimDevice, which has require_free_device vet it before the core's two port maps and
// the device's own master and port are written. removeSimDevice runs the other way: connection
// check, disconnect, release in the core, and only then the mark that makes the device invalid.
// Both maps are written together under one key, so a test of one of them stands for both.
VB_EXTEND(SimMasterDriver, "SimMasterDriver");

using common::core_of;

using common::address_of;

// Asks only the map of drivers; addSimDevice fills _simDevices under the same key, so a second
// lookup would add nothing.
bool occupied(nb::handle self, nb::handle port) {
    return vb::contains(vb::getattr(core_of(self), VB_STR("_simDeviceDrivers")), port);
}

// The port is tested here before a device driver exists, so a refusal leaves nothing half built
// and can name the master's address. addSimDevice tests occupancy and range again, because a
// device can also plug itself in without coming through this method.
VB_METHOD(SimMasterDriver, createSimDevice, "self, port, iodd",
          (self, (common::PortNumber) port,
           (vb::AsGiven<"the front end's object of the device to simulate">) iodd),
R"(Create the simulated device of the front end's object iodd, plugged in at port: its device driver.

DriverException "Simulation master already connected: <address> port <port>" for a port with a device, "Simulation master has no port <port>: <address>" for a port beyond the master's ports; TypeError "port <port> is not an integer" for a port that is none (text, None).)") {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object at = nb::borrow(port);
    if (occupied(self, at))
        vb::raise("DriverException",
                  vb::percent(nb::str("Simulation master already connected: %s port %s"),
                              vb::items(address_of(self), at)));
    // Tests the upper bound only: with 4 ports, 3 passes and 4 is refused. The lower bound is
    // tested in addSimDevice.
    if (!vb::compare(at, vb::getattr(core_of(self), VB_STR("numPorts")), Py_LT))
        vb::raise("DriverException",
                  vb::percent(nb::str("Simulation master has no port %s: %s"),
                              vb::items(at, address_of(self))));
    // The device plugs itself in at the port.
    return vb::call(vb::call_method(self, VB_STR("getDriverType")), self, at, iodd);
}

// DriverException "Simulation device already plugged in: <address> port
// <port>. Unplug first." (the device's own refusal of a second plug-in).
[[noreturn]] void already_plugged_in(nb::handle master, nb::handle port) {
    vb::raise("DriverException",
              vb::percent(nb::str("Simulation device already plugged in: %s port %s. Unplug "
                                  "first."),
                          vb::items(address_of(master), port)));
}

// A device driver belongs to one master at one port: refused, before
// anything changes, a driver whose device is no longer valid (removed, or
// of a simulator that was closed), one attached at a port of a master
// already, and one still connected (pulled out by force) at another port
// or master than it is connected at.
void require_free_device(nb::handle self, nb::handle simdrv, nb::handle port) {
    // Validity is asked of the device's core, the same object on which removeSimDevice clears
    // _valid, so a removed device stops here.
    nb::object model = vb::getattr(simdrv, VB_STR("core"));
    vb::call_method(model, VB_STR("checkValid"));
    nb::object current = vb::getattr(simdrv, VB_STR("master"));
    if (vb::truthy(current)) {
        nb::object drivers = vb::getattr(core_of(current), VB_STR("_simDeviceDrivers"));
        // Walks a list made from the items and compares by identity, so only this very driver
        // counts as attached, not one that merely equals it. The port in the message is the map's
        // key, not the port the driver carries.
        for (nb::handle item : vb::list_of(vb::call_method(drivers, VB_STR("items"))))
            if (vb::item(item, 1).is(simdrv)) already_plugged_in(current, vb::item(item, 0));
    }
    // Second test, on the core's own flag: it refuses a device that counts as plugged in although
    // the search above found no entry for this driver.
    if (vb::truthy(vb::getattr(model, VB_STR("_pluggedin"))))
        already_plugged_in(current, vb::getattr(simdrv, VB_STR("port")));
    // A device that is neither attached nor connected may go to any port of any master; the rest
    // concerns connected ones only.
    if (!vb::truthy(vb::getattr(model, VB_STR("_connected")))) return;
    // A driver without a master falls back on the core's _masterBak. If that is empty too, the
    // port alone decides below.
    nb::object at = vb::truthy(current) ? current : vb::getattr(model, VB_STR("_masterBak"));
    nb::object connectedPort = vb::getattr(simdrv, VB_STR("port"));
    // A device connected at port 2 of this master may return to port 2; port 3, or port 2 of
    // another master, is refused.
    if ((vb::truthy(at) && !at.is(self)) || !vb::equal(connectedPort, port))
        vb::raise("DriverException",
                  vb::percent(nb::str("Simulation device is connected at %s port %s: plug it in "
                                      "there, or disconnect it first"),
                              vb::items(vb::truthy(at) ? address_of(at)
                                                       : nb::object(nb::str("undefined")),
                                        connectedPort)));
}

VB_METHOD(SimMasterDriver, addSimDevice, "self, simdrv, port=None",
          (self, (pellune::SimDriver) simdrv, (pellune::PortNumberOrNone) port),
R"(Attach the simulated device driver simdrv at port (None: its own port): the master lists it, and simdrv and its core have this master and port. Called by the device's plug-in.

DriverException "Simulation device at port <port> already connected", or "Port out of range: ..." (ports shown as the base driver numbers them); TypeError for a simdrv that is no simulated device driver or a port that is no integer. A device driver belongs to one master at one port: refused too a device that is no longer valid (DriverException "Simulation device is invalid", or its base driver's refusal), one attached already (DriverException "Simulation device already plugged in: ..."), and one still connected at another port or master.)") {
    vb::call_method(self, VB_STR("checkValid"));
    // Without an explicit port the driver's own port attribute is used, and it has to pass the
    // integer conversion that an argument has already been through.
    nb::object p = port.is_none() ? common::port_number(vb::getattr(simdrv, VB_STR("port")), "port")
                                  : nb::object(port.held);
    nb::object core = core_of(self);
    if (occupied(self, p))
        vb::raise("DriverException",
                  vb::percent(nb::str("Simulation device at port %s already connected"),
                              vb::items(p)));
    bool overflow = false;
    // An integer too large for long long sets the flag instead of yielding a usable n, and so ends
    // in the same range error as any other port outside.
    long long n = vb::index_value_or_overflow(p, overflow);
    long long count = as_int64(vb::getattr(self, VB_STR("numPorts")));
    if (overflow || n < 0 || n >= count) {
        // Ports count from 0 internally but are shown shifted by portNumbering. With numbering 1
        // and 4 ports, port 4 gives "Port out of range: 5 (valid: 1..4)".
        long long first =
            as_int64(vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("portNumbering")));
        vb::raise("DriverException",
                  vb::percent(nb::str("Port out of range: %s (valid: %s..%s)"),
                              vb::items(vb::add(nb::int_(first), p), nb::int_(first),
                                        nb::int_(first + count - 1))));
    }
    // Last test before the first write; a refusal up to here leaves the maps and the device as
    // they were.
    require_free_device(self, simdrv, p);
    vb::setitem(vb::getattr(core, VB_STR("_simDeviceDrivers")), p, simdrv);
    // This map holds the front end's object, not the driver; dataStorageCommand looks it up by
    // port to reach the device's parameters.
    vb::setitem(vb::getattr(core, VB_STR("_simDevices")), p, vb::getattr(simdrv, VB_STR("iodd")));
    nb::object model = vb::getattr(simdrv, VB_STR("core"));
    // Driver and core must agree on master and port. require_free_device and removeSimDevice later
    // read them from the driver, and master is this driver object, not its core.
    for (nb::handle obj : {nb::handle(simdrv), nb::handle(model)}) {
        vb::setattr(obj, VB_STR("master"), self);
        vb::setattr(obj, VB_STR("port"), p);
    }
    return nb::none();
}

VB_METHOD(SimMasterDriver, removeSimDevice, "self, simdrv, force=False",
          (self, (pellune::SimDriver) simdrv, (common::Flag<"force">) force),
R"(Remove the simulated device simdrv from its port for good: it is disconnected (a connected device only with force), detached and invalid from then on; it does not go back to the unplugged devices.

QuenlixException "Simulation device is not attached to this master", or the device's active-connection refusal; TypeError for a simdrv that is no simulated device driver.)") {
    vb::call_method(self, VB_STR("checkValid"));
    // Being plugged in is not enough: the master must be this very object, otherwise a device of
    // another master would be released through the wrong core.
    if (!vb::truthy(vb::call_method(simdrv, VB_STR("pluggedin"))) ||
        !vb::getattr(simdrv, VB_STR("master")).is(self))
        vb::raise("QuenlixException", nb::str("Simulation device is not attached to this master"));
    nb::object model = vb::getattr(simdrv, VB_STR("core"));
    // Runs before anything is changed, so a refusal for an active connection leaves the device
    // attached and connected.
    vb::call_method(model, VB_STR("_checkActiveConnection"), force);
    if (vb::truthy(vb::call_method(simdrv, VB_STR("connected")))) {
        // The registry finds connected devices by master address and port, so the key is built
        // while the device still holds its port.
        nb::object key = vb::tuple_of({address_of(self), vb::getattr(simdrv, VB_STR("port"))});
        nb::object device =
            vb::call_method(pellune::registry(), VB_STR("getConnectedDev"), key);
        if (vb::truthy(device)) vb::call_method(device, VB_STR("disconnect"));
        // Asked again because the registry may have had no device under the key, or its disconnect
        // may have left the simulated side connected.
        if (vb::truthy(vb::call_method(simdrv, VB_STR("connected"))))
            vb::call_method(simdrv, VB_STR("disconnect"));
    }
    vb::call_method(core_of(self), VB_STR("_unplugSimDevice"), simdrv);
    // Cleared last, after the steps that still work with the device. From then on
    // require_free_device refuses it at any master.
    vb::setattr(model, VB_STR("_valid"), Py_False);
    if (nb::object logger = front_end_logger(); logger.is_valid()) {
        nb::object file = vb::getattr(vb::getattr(simdrv, VB_STR("iodd")), VB_STR("ioddFile"));
        // Only the file name is logged, so "/a/b/x.xml" appears as "x.xml"; an empty or missing
        // path gives the placeholder.
        nb::object name =
            vb::truthy(file)
                ? vb::call_method(vb::getattr(vb::import("os"), VB_STR("path")),
                                  VB_STR("basename"), file)
                : nb::object(nb::str("<no IODD>"));
        vb::call_method(logger, VB_STR("info"),
                        nb::str("Removed simulation device \"%s\" at master \"%s\"."), name,
                        address_of(self));
    }
    return nb::none();
}

// The search runs in the core, which holds the map of attached devices that a port is tested
// against above.
VB_FORWARD(SimMasterDriver, getSimNewPort, "self", "core",
R"(The lowest port with neither a simulated device nor a connected device driver; DriverException "Maximum number of ports exceeded: <number of ports>" when there is none.)");

} // namespace VB_UNIT
} // namespace
