// SimMasterCore: the simulated devices at its ports, as the master's queries
// find them. Per port the core holds the attached device driver
// (_simDeviceDrivers) and its front-end object (_simDevices), both keyed by
// port in the order of attachment; it reaches the device core through the
// front-end object (_dev). Attaching belongs to the master driver; the
// core releases a port (_unplugSimDevice) for the device driver's unplug and
// the master driver's removal.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

using pellune::as_int64;

// Answers which simulated devices sit at which ports, starting from the two dictionaries keyed by
// port. getSimDevices and getSimDevicePorts filter the front-end objects through passes.
// getSimNewPort and getDevices combine the occupied ports with those registered for the master's
// address to find a free one. getDevices may first activate ports and then builds its records by
// reading each device found. _unplugSimDevice takes a port out of both dictionaries together,
// which keeps the queries consistent.
VB_EXTEND(SimMasterCore, "SimMasterCore");

// Converts as Python's int() does: 2.7 gives 2 and "3" gives 3. A value that cannot be converted
// raises. The dictionaries are keyed by number, so a port given as text would miss its entry
// without this step.
nb::object as_int(nb::handle v) { return vb::checked(PyNumber_Long(v.ptr())); }

bool is_list(nb::handle v) {
    return vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), v));
}

nb::object no_device_text(nb::handle port) {
    return vb::add(nb::str("No simulation device available at port "), vb::str(port));
}

// Whether the front-end object dev, attached at `port` of the core self,
// passes the two three-valued selections (None selects nothing): its
// device connected, its port activated. The front end links the object to
// its device model (`_dev`) only after the device is attached: an object
// not linked yet (no `_dev`, or None) is a device not connected. The port's
// activation is the core's own.
bool passes(nb::handle self, nb::handle port, nb::handle dev, nb::handle onlyConnected,
            nb::handle onlyActive) {
    // None skips the test, while False is a selection of its own: it keeps only devices that are
    // not connected. An object without a device model counts as not connected, so it passes for
    // False and is dropped for True.
    if (!onlyConnected.is_none()) {
        nb::object model = vb::getattr_opt(dev, VB_STR("_dev"));
        bool connected = model.is_valid() && !model.is_none() &&
                         vb::truthy(vb::call_method(model, VB_STR("connected")));
        // Both sides are compared as truth values, so an onlyConnected of 1 works like True.
        if (connected != vb::truthy(onlyConnected)) return false;
    }
    if (!onlyActive.is_none()) {
        // Asking for the port mode also writes it into the port-mode cache, so this selection is
        // not a pure read.
        nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port);
        if (vb::truthy(vb::call_method(mode, VB_STR("activated"))) != vb::truthy(onlyActive))
            return false;
    }
    return true;
}

// Ports given one by one and ports given as a list take the same path; they differ in the shape of
// the answer. A port is looked up under the number given: -1 is not turned into the last port
// here, which is why getDevices converts its ports beforehand.
VB_METHOD(SimMasterCore, getSimDevices,
          "self, ports=None, onlyConnected=None, onlyActive=None, unlist=True, "
          "raiseException=True",
          (self, (common::PortSelectionKept) ports,
           (pellune::FlagOrNone<"onlyConnected">) onlyConnected,
           (pellune::FlagOrNone<"onlyActive">) onlyActive, (common::Flag<"unlist">) unlist,
           (common::Flag<"raiseException">) raiseException),
R"(The front-end objects of the simulated devices at ports (None: all, in the order of attachment), selected by onlyConnected and onlyActive (None: no selection; else the truth of the device's connection, of its port's activation).

For one port given as a number, without selection, the object itself. A given port without a device raises DriverException "No simulation device available at port <port>", or is skipped when raiseException is false.)") {
    nb::object devices = vb::getattr(self, VB_STR("_simDevices"));
    nb::list found;
    if (ports.is_none()) {
        // Works on a list copied from the dictionary, because passes runs Python code that may
        // attach or release a device. A dictionary that changes size while it is being iterated
        // raises an error.
        for (nb::handle item : vb::list_of(vb::call_method(devices, VB_STR("items")))) {
            nb::object dev = vb::item(item, 1);
            if (passes(self, vb::item(item, 0), dev, onlyConnected, onlyActive))
                found.append(dev);
        }
        return found;
    }
    // The converted selection: a list for a list-like value, else one port.
    bool listed = ports.listed;
    // One port is wrapped in a tuple so that the loop below serves both forms; listed remembers
    // which form the caller used.
    nb::object wanted = listed ? nb::object(vb::list_of(ports)) : nb::object(vb::tuple_of({ports}));
    vb::for_each(wanted, [&](nb::handle given) {
        nb::object port = as_int(given);
        nb::handle held = vb::dict_get(devices, port);
        if (!held.is_valid()) {
            // An exception here ends the whole query, and devices found for earlier ports are not
            // returned. With raiseException false, the port simply leaves no entry in the answer.
            if (raiseException.value) vb::raise("DriverException", no_device_text(port));
            return;
        }
        // The filter runs Python code, which may release the port meanwhile.
        nb::object dev = nb::borrow(held);
        if (passes(self, port, dev, onlyConnected, onlyActive)) found.append(dev);
    });
    // The bare object is returned only for one port, without a selection and with a device found.
    // Port 2 gives the object, [2] gives a list holding it, and 2 with onlyConnected=True gives a
    // list of one or no entry. With nothing found the answer is the empty list, not None.
    if (vb::truthy(found) && unlist.value && !listed && onlyConnected.is_none() &&
        onlyActive.is_none())
        return vb::item(found, 0);
    return found;
}

VB_METHOD(SimMasterCore, getSimDevicePorts, "self, onlyConnected=None",
          (self, (pellune::FlagOrNone<"onlyConnected">) onlyConnected),
R"(The ports with an attached simulated device, in the order of attachment; with onlyConnected not None only those whose device's connection state equals its truth (a device whose front-end object is not linked to its device model yet is not connected).)") {
    // The short way below needs a plain dict, because a subclass may define its own items or keys,
    // which PyDict_Keys would bypass. The list it returns is new, so the caller may change it
    // freely.
    nb::object devices = vb::getattr(self, VB_STR("_simDevices"));
    // Without a selection, the keys in their order, read in one step.
    if (onlyConnected.is_none() && PyDict_CheckExact(devices.ptr()))
        return vb::checked(PyDict_Keys(devices.ptr()));
    nb::list ports;
    // Copied first for the same reason as in getSimDevices: the test of the connection runs Python
    // code that may change the dictionary.
    for (nb::handle item : vb::list_of(vb::call_method(devices, VB_STR("items")))) {
        nb::object dev = vb::item(item, 1);
        // The activation of the port is not selected here, so None is passed for it.
        if (passes(self, vb::item(item, 0), dev, onlyConnected, nb::none()))
            ports.append(vb::item(item, 0));
    }
    return ports;
}

VB_METHOD(SimMasterCore, getSimNewPort, "self", (self),
R"(The lowest port with neither a simulated device nor a registered device driver; DriverException "Maximum number of ports exceeded: <number of ports>" when there is none.)") {
    // Collected as a set, since an attached device may also have a registered driver and its port
    // then comes from both sources.
    nb::object taken = vb::checked(PySet_New(nullptr));
    auto take = [&](nb::handle ports) {
        vb::for_each(ports, [&](nb::handle p) { vb::checked(PySet_Add(taken.ptr(), p.ptr())); });
    };
    take(vb::call_method(self, VB_STR("getSimDevicePorts")));
    // The registry is asked by address, so drivers registered for other masters do not block a
    // port here.
    take(vb::call_method(pellune::registry(), VB_STR("getPorts"),
                         vb::getattr(self, VB_STR("address"))));
    nb::object numPorts = vb::getattr(self, VB_STR("numPorts"));
    // Counts up from 0 and takes the first gap. With 4 ports, devices at 0 and 2 and a driver
    // registered for 1, the answer is 3. With numPorts still 0 the loop does not run and the
    // exception follows.
    for (long long p = 0, n = as_int64(numPorts); p < n; ++p)
        if (!vb::contains(taken, nb::int_(p))) return nb::int_(p);
    vb::raise("DriverException",
              vb::add(nb::str("Maximum number of ports exceeded: "), vb::str(numPorts)));
}

VB_METHOD(SimMasterCore, _getSimDev, "self, port", (self, (common::PortInt) port),
R"(The device core of the simulated device at port; DriverException when there is none.)") {
    // Needs a front-end object that is already linked to its device model, since _dev is read
    // directly here, whereas passes allows for its absence.
    return vb::getattr(pellune::sim_device(self, port), VB_STR("_dev"));
}

VB_METHOD(SimMasterCore, _getSimDrv, "self, port", (self, (common::PortInt) port),
R"(The device driver of the simulated device at port, or None.)") {
    // The port is a single number and no selection is made, so the answer is the front-end object
    // itself, or an empty list when the port is free. The empty list counts as false and becomes
    // None in the next step.
    nb::object found = vb::call_method(self, VB_STR("getSimDevices"), port,
                                       vb::kw<"raiseException">(Py_False));
    if (!vb::truthy(found)) return nb::none();
    return vb::getattr(found, VB_STR("_simdrv"));
}

// All refusals come before the first change, so a refused call leaves the port as it was.
// Afterwards the port counts as free for getSimDevicePorts, and the links to the master are cut on
// the device's side as well.
VB_METHOD(SimMasterCore, _unplugSimDevice, "self, sim", (self, (pellune::SimDriverAs<"sim">) sim),
R"(Release the port of the simulated device driver sim: the port no longer lists it, its process data out is one zero byte and its digital output 0; sim and its core lose their master, the core is no longer plugged in. DriverException when another device, or none, is at sim's port.)") {
    nb::object port = vb::getattr(sim, VB_STR("port"));
    nb::object drivers = vb::getattr(self, VB_STR("_simDeviceDrivers"));
    // This is a borrowed reference that lives only as long as the dictionary entry. It is used for
    // the two checks and not after the entry is deleted.
    nb::handle attached = vb::dict_get(drivers, port);
    if (!attached.is_valid()) vb::raise("DriverException", no_device_text(port));
    // Releasing the port of another device would cut that one off.
    if (!attached.is(sim))
        vb::raise("DriverException", nb::str("Simulation device is not attached to this master"));
    vb::delitem(drivers, port);
    // The default of None makes a missing front-end object no error, so the release goes on even
    // if only the driver had been entered.
    vb::call_method(vb::getattr(self, VB_STR("_simDevices")), VB_STR("pop"), port, nb::none());
    // The length is given explicitly, because the zero byte would otherwise end the C string and
    // yield an empty array. A bytearray can be changed in place, so each release makes a new one
    // instead of sharing a constant.
    vb::setitem(vb::getattr(self, VB_STR("pdOut")), port,
                vb::checked(PyByteArray_FromStringAndSize("\0", 1)));
    vb::setitem(vb::getattr(self, VB_STR("_digitalOutput")), port, nb::int_(0));
    nb::object core = vb::getattr(sim, VB_STR("core"));
    // Both the driver and its core hold a reference to the master, and both are cleared; one left
    // behind would let the device go on reaching a master that no longer lists it.
    vb::setattr(sim, VB_STR("master"), Py_None);
    vb::setattr(core, VB_STR("master"), Py_None);
    vb::setattr(core, VB_STR("_pluggedin"), Py_False);
    return nb::none();
}

// The new-port answer of getDevices for a list of ports: the first listed
// port (a negative one counted from the end) that is free, as
// getSimNewPort judges it.
nb::object free_listed_port(nb::handle self, const vb::Converted &ports) {
    // The occupied and the registered ports are fetched once, before the loop, so all listed ports
    // are judged against the same state.
    nb::object occupied = vb::call_method(self, VB_STR("getSimDevicePorts"));
    nb::object registered = vb::call_method(pellune::registry(), VB_STR("getPorts"),
                                            vb::getattr(self, VB_STR("address")));
    nb::object numPorts = vb::getattr(self, VB_STR("numPorts"));
    nb::object free;
    // The order of the list decides, not the port number. With 8 ports, [-1, 2] stands for 7 and
    // 2: port 7 is taken if it is free, otherwise 2.
    vb::for_each(common::master_ports(self, ports), [&](nb::handle p) {
        if (vb::compare(p, nb::int_(0), Py_GE) && vb::compare(p, numPorts, Py_LT) &&
            !vb::contains(occupied, p) && !vb::contains(registered, p)) {
            // Takes a reference of its own, because p is only a handle lent to this function for
            // one step of the loop. Returning false ends the loop at the first match, and true
            // moves on to the next port.
            free = nb::borrow(p);
            return false;
        }
        return true;
    });
    if (!free.is_valid())
        vb::raise("DriverException",
                  vb::add(nb::str("No free port among "), vb::str(vb::list_of(ports))));
    return free;
}

VB_METHOD(SimMasterCore, getDevices, "self, maxNum=0, ports=None, options=None",
          (self, (vb::AsGiven<"not used by a simulated master">) maxNum,
           (common::PortSelectionKept) ports, (common::Options<"options">) options),
R"(The simulated devices on ports (None: all) as device records (master core, address, port, product name, product code, identification, page 1); [] while the master is unplugged.

options: "activatePorts" ("on": inactive ports go to "portMode", default "operate"; "off"), "onlyConnected" (None), "onlyActive" (True), "identIndexes" (None), "newPort" (False: with it, the record (master core, address, port, product name, product code) of a free port (the first free one listed, or the lowest) instead, unless the one port given has a device). maxNum is not used.)") {
    // Tested before the options are read, so an unplugged master answers with an empty list even
    // for options that would be refused otherwise.
    if (!vb::truthy(vb::getattr(self, VB_STR("_pluggedin")))) return nb::list();
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    auto option = [&](const char *key, nb::handle dflt) {
        return vb::call_method(opts, VB_STR("get"), nb::str(key), dflt);
    };
    nb::object onlyConnected = option("onlyConnected", Py_None);
    // True by default, so a call without options lists active ports only. Together with the
    // default activatePorts "on", the inactive ports are switched on first and then pass this
    // selection.
    nb::object onlyActive = option("onlyActive", Py_True);
    nb::object identIndexes = option("identIndexes", Py_None);
    nb::object newPort = option("newPort", Py_False);
    nb::object activate =
        common::option_text(opts, "activatePorts", nb::str("on"), "\"on\" or \"off\"");
    // The text is turned into a mode here, before any port is touched, even if no port turns out
    // to need it.
    nb::object portMode = vb::call_method(
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode")), VB_STR("fromStr"),
        option("portMode", nb::str("operate")));

    // A single number that has a device falls through to the ordinary listing. A list does not
    // equal any port number, so with newPort it goes on to the search for a free port even if its
    // ports have devices.
    if (vb::truthy(newPort) &&
        (ports.is_none() ||
         !vb::contains(vb::call_method(self, VB_STR("getSimDevicePorts")), ports))) {
        nb::object port;
        if (ports.is_none()) port = vb::call_method(self, VB_STR("getSimNewPort"));
        else if (is_list(ports)) port = free_listed_port(self, ports);
        else port = nb::borrow(ports);
        // A new-port record has five fields. The identification and page 1 are left out, as there
        // is no device to read them from, and no port is activated on this path.
        nb::list out;
        out.append(vb::tuple_of({self, vb::getattr(self, VB_STR("address")), port,
                                 vb::getattr(self, VB_STR("productName")),
                                 vb::getattr(self, VB_STR("productCode"))}));
        return out;
    }
    // The ports as the master counts them (a negative port from the end):
    // the devices listed are those of the ports just activated.
    nb::object parsed = common::master_ports(self, ports);
    // Activation has to precede the query below: with onlyActive true, a port still inactive at
    // that point would be missing from the answer.
    if (!vb::equal(activate, nb::str("off"))) {
        vb::for_each(parsed, [&](nb::handle port) {
            nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port);
            // A port that is already active keeps its mode; portMode is applied to inactive ports
            // only.
            if (!vb::truthy(vb::call_method(mode, VB_STR("activated"))))
                vb::call_method(self, VB_STR("setPortConfig"), port, portMode);
        });
    }
    // None is passed on for "all ports", which keeps the order of attachment. The two false flags
    // ask for a list even for one port, and for ports without a device to be skipped instead of
    // raising.
    nb::object devices = vb::call_method(self, VB_STR("getSimDevices"),
                                         ports.is_none() ? nb::handle(Py_None) : parsed,
                                         onlyConnected, onlyActive, nb::handle(Py_False),
                                         nb::handle(Py_False));
    nb::list out;
    for (nb::handle dev : vb::list_of(devices)) {
        nb::object drv = vb::getattr(dev, VB_STR("_simdrv"));
        nb::object address = vb::getattr(self, VB_STR("address"));
        // The front-end object does not come with its port in the answer of getSimDevices, so the
        // port is taken from the device's driver.
        nb::object port = vb::getattr(drv, VB_STR("port"));
        nb::object productName = vb::getattr(self, VB_STR("productName"));
        nb::object productCode = vb::getattr(self, VB_STR("productCode"));
        // Both reads go through the device's front-end object. An exception in either one ends the
        // whole call, so no partial list is returned.
        nb::object ident = vb::call_method(dev, VB_STR("_readDeviceIdentification"), identIndexes);
        nb::object page1 = vb::call_method(dev, VB_STR("_readPage1"));
        out.append(vb::tuple_of({self, address, port, productName, productCode, ident, page1}));
    }
    return out;
}

VB_METHOD(SimMasterCore, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelectionKept) ports, (pellune::IdentIndexes) identIndexes,
           (vb::AsGiven<"not used by a simulated master">) logger),
R"(The identification of the simulated devices on ports (None: all): per port what the device core answers for identIndexes, {} where no device is; the answer itself for one port given as a number. logger is not used. A port the master does not have (IndexError) and indexes of the wrong kind (TypeError, the overflow error) are refused before any device is asked.)") {
    return pellune::master_device_info(self, ports, identIndexes, ports.list);
}

} // namespace VB_UNIT
} // namespace

// Produces one entry per port in the order of the selection, so the caller can match answers to
// ports by position.
nb::object pellune::master_device_info(nb::handle self, const vb::Converted &ports,
                                       nb::handle identIndexes, bool list) {
    nb::object devices = vb::getattr(self, VB_STR("_simDevices"));
    nb::list infos;
    vb::for_each(common::master_ports(self, ports), [&](nb::handle port) {
        nb::handle dev = vb::dict_get(devices, port);
        if (!dev.is_valid()) {
            // The empty dict keeps the positions aligned: ports [0, 1, 2] with a device only at 1
            // give {}, the identification and {}.
            infos.append(nb::dict());
            return;
        }
        // The device model's own step on the indexes converted here (a
        // model whose getDeviceInfo is overridden is called with them).
        nb::object core = vb::getattr(dev, VB_STR("_dev"));
        infos.append(device_step(
            core, VB_STR("getDeviceInfo"),
            [&] { return device_info(core, identIndexes, nb::none()); }, identIndexes));
    });
    // A single entry is unwrapped unless the caller gave a list: port 1 yields the identification
    // itself, [1] a list with one entry. For a free port given as a number the answer is therefore
    // {}, not an error.
    if (vb::len(infos) == 1 && !list) return vb::item(infos, 0);
    return infos;
}

// The direct lookup for one port, without selections. A free port raises, and a negative number is
// not counted from the end. The object is returned with a reference of its own, so it stays alive
// if the port is released afterwards.
nb::object pellune::core_sim_device(nb::handle self, nb::handle p) {
    using namespace VB_UNIT;
    nb::object port = as_int(p);
    nb::object devices = vb::getattr(self, VB_STR("_simDevices"));
    nb::handle held = vb::dict_get(devices, port);
    if (!held.is_valid()) vb::raise("DriverException", no_device_text(port));
    return nb::borrow(held);
}
