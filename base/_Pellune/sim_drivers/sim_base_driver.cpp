// SimBaseDriver: the base driver of the simulator, driver name "Sim". Where a
// vendor base driver owns a link, this one owns registries: the simulated
// master drivers it created (by address, in creation order), the front end's
// objects of those masters, and the simulated devices plugged into no
// master. One object per class is active at a time; the simulated master and
// device cores ask it through checkValid() whether the simulation is alive.
//
// The class holds the process-wide serial counter of the simulated masters,
// which every new master core advances.
#include "base_close.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

using pellune::registry;
using pellune::front_end_logger;

VB_CLASS(SimBaseDriver, "SimBaseDriver", "IoddBaseDriver", R"(IODD simulation base driver.)");
VB_ATTR(SimBaseDriver, _masterSerial, 0);

nb::object masters_of(nb::handle self) { return vb::getattr(self, VB_STR("_simMasterDrivers")); }

nb::object driver_name(nb::handle self) { return vb::call_method(self, VB_STR("driverName")); }

bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// An address given for a look-up: None, an address text as an exact str,
// or (with `lists`) a list-like value of texts as a new list of exact strs
// (TypeError "address <value> holds <item>, which is no text" for one that
// is none); TypeError "address <value> is not a text" for anything else.
nb::object looked_up_address(nb::handle address, bool lists) {
    if (address.is_none()) return nb::none();
    if (is_text(address)) return common::text_arg(address, "address");
    if (lists && vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")),
                                                 VB_STR("is_list")),
                                     address))) {
        nb::list texts;
        vb::for_each(address, [&](nb::handle addr) {
            if (!is_text(addr))
                vb::fail(PyExc_TypeError, "address %R holds %R, which is no text",
                         address.ptr(), addr.ptr());
            texts.append(common::text_arg(addr, "address"));
        });
        return texts;
    }
    common::require_text(address, "address");
    return nb::none();
}

// The address of getSimMasterDrivers: None, a text or a list of texts.
struct AddressSelection : vb::Converted {
    AddressSelection(nb::handle h) : vb::Converted(looked_up_address(h, true)) {}
    static nb::object describe() {
        return vb::text("addresses or None: address, an address text or a list of them (None: "
                        "every master)");
    }
};

// An address asked about, any value: `text` when it is a text (held as an
// exact str); any other value is no address of a simulated master.
struct AddressAsked : vb::Converted {
    bool text;
    AddressAsked(nb::handle h) : vb::Converted(), text(is_text(h)) {
        held = text ? common::text_arg(h, "address") : nb::object(nb::none());
        m_ptr = held.ptr();
    }
    static nb::object describe() {
        return vb::text("any value: address, a text is an address");
    }
};

// The address of a discovery: None (every master) or an address text, as
// an exact str (discover_address's refusal otherwise).
struct DiscoverAddress : vb::Converted {
    DiscoverAddress(nb::handle h)
        : vb::Converted((common::discover_address(h, false),
                         h.is_none() ? nb::object(nb::none()) : common::text_arg(h, "address"))) {}
    static nb::object describe() { return vb::text("text or None: address"); }
};

// Whether the process is shutting down (module contents may already be gone).
bool finalizing() { return vb::compat::is_finalizing(); }

// ---------------------------------------------------------------------------
// Construction and life cycle.
// ---------------------------------------------------------------------------
VB_METHOD(SimBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the framework's set-up of a base driver">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the framework's set-up of a base driver">) portNumbering),
R"(Open the simulator's base driver and create its initial simulated master.

options: "initMaster", the address of the initial master (default "sim"; empty: none), with 16 ports; "masterEventMode", its event convention ("TMG" (default), "STD" or "IFM" in any letter case). Refused with DriverException "Sim already active." while another simulator base driver is open.)") {
    vb::setattr(self, VB_STR("_active"), Py_False);
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    if (vb::truthy(vb::call_method(registry(), VB_STR("checkBaseDriverActive"), cls)))
        vb::raise("DriverException", vb::add(vb::str(driver_name(self)), nb::str(" already active.")));

    vb::setattr(self, VB_STR("_simMasterDrivers"), nb::dict());
    vb::setattr(self, VB_STR("_simMasters"), nb::dict());
    vb::setattr(self, VB_STR("_simUnassignedDeviceDrivers"), nb::list());
    vb::setattr(self, VB_STR("_simUnassignedDevices"), nb::list());

    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object initMaster =
        vb::call_method(opts, VB_STR("get"), nb::str("initMaster"), nb::str("sim"));
    nb::object eventMode =
        vb::call_method(opts, VB_STR("get"), nb::str("masterEventMode"), nb::str("TMG"));
    // Refused before anything is registered.
    vb::call_method(vb::global(VB_STR("SimMasterCore")), VB_STR("checkMasterEventMode"),
                    eventMode);

    vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::str("1.8.0"));
    vb::setattr(self, VB_STR("_build"), nb::str("0010"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2025/09/05"));

    vb::setattr(self, VB_STR("_active"), Py_True);
    vb::call_method(registry(), VB_STR("addBaseDriver"), self);

    if (vb::truthy(initMaster)) {
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(self, VB_STR("createSimMasterDriver"), initMaster, nb::int_(16),
                            eventMode, opts);
        })) {
            // The driver does not stay half open; an error of close itself
            // goes out instead.
            vb::call_method(self, VB_STR("close"));
            e.rethrow();
        }
    }
    return nb::none();
}

VB_METHOD(SimBaseDriver, checkValid, "self", (self),
R"(Refuse once the driver is closed: every simulated master and device is then invalid.)") {
    if (vb::truthy(vb::getattr(self, VB_STR("_active")))) return nb::none();
    vb::raise("DriverException",
              nb::str("Simulation base and its components are invalid. Please create new "
                      "simulation components!"));
}

VB_METHOD(SimBaseDriver, close, "self", (self),
R"(Close the driver: remove every simulated master it holds (disconnected, unplugged and invalid from then on) and every unplugged simulated device, then leave the driver registry.

A master that cannot be removed (its lock not obtained within 5 s: DriverException "Sim <address>: time-out waiting for the lock") stays, connected; the others are removed all the same, then the first such error is raised and the driver stays open (with its unplugged devices), so that a later close goes on with what is left. A close while another thread closes the driver (an event call-back's) waits for that close, at most 5 s, and then finds what it left. A driver that is no longer the registered one touches only its own masters and devices.)") {
    common::one_close_at_a_time(self, VB_CONST(PyFloat_FromDouble(pellune::kLockTimeout)), [&] {
        nb::object masters = masters_of(self);
        nb::object frontMasters = vb::getattr(self, VB_STR("_simMasters"));
        vb::Caught first;
        nb::list failed;
        // Each master whatever became of the ones before it; one that
        // failed is not asked again within this close.
        auto remove = [&](nb::handle address) {
            if (vb::contains(failed, address) || !vb::contains(masters, address)) return;
            vb::Caught e = vb::attempt([&] {
                vb::call_method(self, VB_STR("removeSimMasterDriver"), address,
                                nb::handle(Py_True));
            });
            if (!e) return;
            if (common::cuts_short(e)) e.rethrow();
            failed.append(address);
            if (!first) first = std::move(e);
        };
        for (nb::handle obj : vb::list_of(vb::call_method(frontMasters, VB_STR("values")))) {
            nb::object address = vb::getattr(obj, VB_STR("address"));
            remove(address);
            if (vb::contains(failed, address)) continue;
            vb::setattr(obj, VB_STR("_simDeviceDrivers"), nb::dict());
            vb::setattr(obj, VB_STR("_simDevices"), nb::dict());
        }
        // Masters the front end never listed go the same way: none of them
        // may outlive the driver in a registry or with a connection.
        for (nb::handle address : vb::list_of(masters)) remove(address);
        if (first) first.rethrow();
        vb::call_method(frontMasters, VB_STR("clear"));
        for (nb::handle drv :
             vb::list_of(vb::getattr(self, VB_STR("_simUnassignedDeviceDrivers"))))
            vb::call_method(self, VB_STR("removeUnpluggedSimDevice"), drv, nb::handle(Py_True));
        vb::call_method(vb::getattr(self, VB_STR("_simUnassignedDeviceDrivers")), VB_STR("clear"));
        vb::call_method(vb::getattr(self, VB_STR("_simUnassignedDevices")), VB_STR("clear"));
        // Leaves the registry only when this object is the one registered.
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("close"), self);
    });
    return nb::none();
}

VB_METHOD(SimBaseDriver, __del__, "self", (self),
R"(Close the driver if it is still open. While the interpreter shuts down only the flag is cleared: the process ends and nothing of it is left to release.)") {
    if (!vb::truthy(vb::getattr(self, VB_STR("_active"), Py_False))) return nb::none();
    if (finalizing()) {
        vb::setattr(self, VB_STR("_active"), Py_False);
        return nb::none();
    }
    vb::call_method(self, VB_STR("close"));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Masters: look-up, discovery, creation, removal.
// ---------------------------------------------------------------------------
nb::object not_found_text(nb::handle address) {
    return vb::percent(nb::str("Simulation master \"%s\" not found."), vb::items(address));
}

VB_METHOD(SimBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self, (vb::AsGiven<"an address or a discovered-master record, read by the framework's _targetToAddress">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The simulated master driver at target (an address or a discovered-master record), connected with options when connect is true.

CouldNotOpenMasterException when no simulated master is registered there (any target that is no record is taken as an address). No master is created here.)") {
    nb::object address = vb::call_method(vb::global(VB_STR("IoddBaseDriver")),
                                         VB_STR("_targetToAddress"), target);
    // A target naming no single master (None, a list ...) opens none.
    if (!is_text(address))
        vb::raise("CouldNotOpenMasterException", not_found_text(address.is_none() ? target
                                                                                  : address));
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
        master = vb::call_method(self, VB_STR("getSimMasterDrivers"), address);
    })) {
        if (!vb::matches(e, "QuenlixException")) e.rethrow();
        vb::raise("CouldNotOpenMasterException", vb::getattr(e.value(), VB_STR("message")));
    }
    if (connect.value) vb::call_method(master, VB_STR("connect"), options);
    return master;
}

VB_METHOD(SimBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (DiscoverAddress) address, (common::Options<"options">) options,
           (vb::AsGiven<"not used by the simulator">) match),
R"(Discovery records of the simulated masters: of the master at address (the record itself, or [] when there is none there), else a list of all, in creation order.

The time taken is recorded in the statistics ("discoveryAddrDuration" or "discoveryAllDuration"). options and match are not used. TypeError for an address that is no text. A closed driver finds nothing: DriverException "No driver registered for Sim.".)") {
    // The masters of a closed simulator are gone: its discovery is refused
    // as the registry refuses a closed driver, not answered with no master.
    common::refuse_closed_base(self);
    nb::object time = vb::import("time");
    nb::object start = vb::call_method(time, VB_STR("time"));
    bool byAddress = vb::truthy(address);
    nb::list selected;
    nb::object masters = masters_of(self);
    if (byAddress) {
        if (vb::truthy(vb::call_method(self, VB_STR("isSimMasterDriver"), address)))
            selected.append(vb::getitem(masters, address));
    } else {
        selected = vb::list_of(vb::call_method(masters, VB_STR("values")));
    }
    nb::list records;
    for (nb::handle master : selected)
        records.append(vb::call_method(master, VB_STR("getIoddMasterBridge")));
    nb::object elapsed = vb::checked(
        PyNumber_Subtract(vb::call_method(time, VB_STR("time")).ptr(), start.ptr()));

    pellune::with_lock(self, false, [&] { return driver_name(self); }, [&] {
        nb::object stat = vb::call_method(self, VB_STR("_getStat"), driver_name(self));
        nb::object figure = vb::getattr(stat, byAddress ? VB_STR("discoveryAddrDuration")
                                                        : VB_STR("discoveryAllDuration"));
        vb::call_method(figure, VB_STR("add"), elapsed);
    });
    if (byAddress && vb::len(records) == 1) return vb::item(records, 0);
    return records;
}

VB_METHOD(SimBaseDriver, discoveryBlink, "self, target",
          (self, (vb::AsGiven<"refused whatever it is">) target),
R"(Refused: a simulated master has nothing to blink.)") {
    vb::raise("DriverException", nb::str("Simulator does not support discovery blinking"));
}

VB_METHOD(SimBaseDriver, isSimMasterDriver, "self, address", (self, (AddressAsked) address),
R"(Whether a simulated master of this driver is at address: False for an address that is no text.)") {
    if (!address.text) return nb::bool_(false);
    return nb::bool_(vb::contains(masters_of(self), address));
}

// ---------------------------------------------------------------------------
// Simulated devices plugged into no master.
// ---------------------------------------------------------------------------
VB_METHOD(SimBaseDriver, addUnpluggedSimDevice, "self, simdrv",
          (self, (pellune::SimDriver) simdrv),
R"(List the simulated device driver simdrv (and its front-end object) as plugged into no master. TypeError for a simdrv that is no simulated device driver.)") {
    nb::object drivers = vb::getattr(self, VB_STR("_simUnassignedDeviceDrivers"));
    if (vb::contains(drivers, simdrv))
        vb::raise("DriverException", nb::str("Simulation device already registered"));
    vb::call_method(drivers, VB_STR("append"), simdrv);
    vb::call_method(vb::getattr(self, VB_STR("_simUnassignedDevices")), VB_STR("append"),
                    vb::getattr(simdrv, VB_STR("iodd")));
    return nb::none();
}

VB_METHOD(SimBaseDriver, getUnpluggedSimDevices, "self, onlyConnected=None",
          (self, (pellune::FlagOrNone<"onlyConnected">) onlyConnected),
R"(The front-end objects of the simulated devices plugged into no master: all of them, or (onlyConnected not None) those whose device driver's connection state equals the truth of onlyConnected.)") {
    nb::object devices = vb::getattr(self, VB_STR("_simUnassignedDevices"));
    if (onlyConnected.is_none()) return vb::list_of(devices);
    bool wanted = vb::truthy(onlyConnected);
    nb::list out;
    for (nb::handle dev : vb::list_of(devices)) {
        nb::object drv = vb::getattr(dev, VB_STR("_simdrv"));
        if (vb::truthy(vb::call_method(drv, VB_STR("connected"))) == wanted) out.append(dev);
    }
    return out;
}

VB_METHOD(SimBaseDriver, removeUnpluggedSimDevice, "self, simdrv, force=False",
          (self, (pellune::SimDriver) simdrv, (common::Flag<"force">) force),
R"(Remove a simulated device plugged into no master: it is disconnected (a connected device only with force) and invalid from then on. TypeError for a simdrv that is no simulated device driver.)") {
    nb::object core = vb::getattr(simdrv, VB_STR("core"));
    vb::call_method(core, VB_STR("_checkActiveConnection"), force);
    if (vb::truthy(vb::call_method(simdrv, VB_STR("connected"))))
        vb::call_method(simdrv, VB_STR("disconnect"));
    vb::call_method(self, VB_STR("_deleteUnpluggedSimDevice"), simdrv);
    vb::setattr(core, VB_STR("_valid"), Py_False);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The masters of this driver.
// ---------------------------------------------------------------------------
VB_METHOD(SimBaseDriver, getSimMasterAddresses, "self", (self),
R"(The addresses of the simulated masters, in creation order.)") {
    return vb::list_of(masters_of(self));
}

VB_METHOD(SimBaseDriver, getSimMasterDrivers, "self, address=None",
          (self, (AddressSelection) address),
R"(Simulated master drivers: all of them (a list, in creation order) without an address; the master at address (a text); or the masters at a sequence of addresses, the master itself when the sequence names one, [] when it names none.

QuenlixException 'Simulation master "<address>" not found.' for the first address without a master; TypeError for an address that is neither a text nor a sequence of texts.)") {
    nb::object masters = masters_of(self);
    if (address.is_none()) return vb::list_of(vb::call_method(masters, VB_STR("values")));
    bool many = PyList_CheckExact(address.ptr());
    nb::list found;
    auto take = [&](nb::handle addr) {
        nb::handle master = vb::contains(masters, addr) ? nb::handle(vb::dict_get(masters, addr))
                                                        : nb::handle();
        if (!master.is_valid()) vb::raise("QuenlixException", not_found_text(addr));
        found.append(master);
    };
    if (many) {
        vb::for_each(address, [&](nb::handle addr) { take(addr); });
        if (vb::len(found) == 1) return vb::item(found, 0);
        return found;
    }
    take(address);
    return vb::item(found, 0);
}

VB_METHOD(SimBaseDriver, createSimMasterDriver,
          "self, address, numPorts, masterEventMode=None, options=None",
          (self, (common::Text<"address">) address, (pellune::PortCount) numPorts,
           (pellune::EventModeOrNone) masterEventMode, (common::Options<"options">) options),
R"(Create a simulated master at address with numPorts ports: plugged in, not connected, registered.

masterEventMode: "TMG" (also when None), "STD" or "IFM". QuenlixException when a simulated master is already at address; TypeError for an address that is no text, the refusals of a number of ports (numPorts) and of an event mode, before anything is made.)") {
    nb::object mode = masterEventMode.is_none() ? nb::object(nb::str("TMG"))
                                                : nb::borrow(masterEventMode);
    vb::call_method(vb::global(VB_STR("SimMasterCore")), VB_STR("checkMasterEventMode"), mode);
    vb::call_method(self, VB_STR("_checkAddress"), address);
    nb::object master = vb::call(vb::global(VB_STR("SimMasterDriver")), self, address, options,
                                 nb::handle(Py_False), numPorts, mode);
    vb::call_method(self, VB_STR("addSimMasterDriver"), master);
    return master;
}

VB_METHOD(SimBaseDriver, addSimMasterDriver, "self, master", (self, (common::MasterDriver) master),
R"(Keep the simulated master driver master under its address. TypeError for a master that is no master driver.)") {
    nb::object address = vb::getattr(master, VB_STR("address"));
    vb::call_method(self, VB_STR("_checkAddress"), address);
    vb::setitem(masters_of(self), address, master);
    return nb::none();
}

VB_METHOD(SimBaseDriver, removeSimMasterDriver, "self, address, force=False",
          (self, (common::Text<"address">) address, (common::Flag<"force">) force),
R"(Remove the simulated master at address: it is disconnected, unplugged, invalid from then on and no longer registered.

A master with attached simulated devices only with force, which removes the devices too, once the master is disconnected: a disconnect that fails (the master's lock not obtained within 5 s) leaves master and devices as they were. TypeError for an address that is no text.)") {
    nb::object masters = masters_of(self);
    if (!vb::contains(masters, address))
        vb::raise("QuenlixException",
                  vb::add(nb::str("Simulation master not found: "), vb::str(address)));
    nb::object master = vb::getitem(masters, address);
    nb::object devices = vb::call_method(master, VB_STR("getSimDevices"));
    if (vb::truthy(devices) && !force.value)
        vb::raise("QuenlixException",
                  vb::percent(nb::str("Simulation master has attached devices: %s. Use force "
                                      "to remove also the devices."),
                              vb::items(vb::str(address))));
    // The master is disconnected before its devices go (with force, which
    // disconnects their drivers): a disconnect that cannot get the master's
    // lock then ends the removal with master and devices as they were.
    nb::object core = vb::getattr(master, VB_STR("core"));
    if (vb::truthy(vb::call_method(master, VB_STR("connected")))) {
        vb::call_method(master, VB_STR("disconnect"), nb::none(), force);
        vb::setattr(core, VB_STR("_connected"), Py_False);
    }
    if (vb::truthy(devices)) {
        // The drivers as the master holds them, in attach order (the device
        // objects' _simdrv, which a front end that failed before linking its
        // object to the driver has not set, would end the removal half done).
        nb::object drivers = vb::getattr(core, VB_STR("_simDeviceDrivers"));
        for (nb::handle simdrv : vb::list_of(vb::call_method(drivers, VB_STR("values"))))
            vb::call_method(master, VB_STR("removeSimDevice"), simdrv, force);
    }
    if (vb::truthy(vb::call_method(master, VB_STR("pluggedin"))))
        vb::call_method(master, VB_STR("unplug"));

    nb::object masterAddress = vb::getattr(master, VB_STR("address"));
    vb::delitem(masters, masterAddress);
    nb::object frontMasters = vb::getattr(self, VB_STR("_simMasters"));
    if (vb::contains(frontMasters, address)) vb::delitem(frontMasters, address);

    // The registry entries are taken away only where they are this master's:
    // a driver that is no longer the registered one may hold a master at an
    // address that a newer master uses now.
    nb::object reg = registry();
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    nb::object frontMaster = vb::call_method(reg, VB_STR("getIoddMaster"), cls, masterAddress);
    if (vb::truthy(frontMaster) && vb::getattr(frontMaster, VB_STR("_master")).is(master))
        vb::call_method(reg, VB_STR("removeIoddMaster"), frontMaster);
    vb::setattr(core, VB_STR("_valid"), Py_False);
    if (vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address)) &&
        vb::call_method(reg, VB_STR("getMasterDriver"), address).is(master))
        vb::call_method(reg, VB_STR("removeMasterDriver"), address, force);

    if (nb::object logger = front_end_logger(); logger.is_valid())
        vb::call_method(logger, VB_STR("info"), nb::str("Removed simulation master \"%s\"."),
                        masterAddress);
    return nb::none();
}

VB_METHOD(SimBaseDriver, _checkAddress, "self, address",
          (self, (common::Text<"address">) address),
R"(Refuse an address at which a simulated master of this driver already is.)") {
    if (vb::contains(masters_of(self), address))
        vb::raise("QuenlixException",
                  vb::add(nb::str("Simulation master is already existing: "), vb::str(address)));
    return nb::none();
}

VB_METHOD(SimBaseDriver, _deleteUnpluggedSimDevice, "self, sim",
          (self, (pellune::SimDriverAs<"sim">) sim),
R"(Take the simulated device driver sim (and its front-end object) off the list of devices plugged into no master.)") {
    nb::object drivers = vb::getattr(self, VB_STR("_simUnassignedDeviceDrivers"));
    if (!vb::contains(drivers, sim))
        vb::raise("DriverException", nb::str("Simulation device not found"));
    // The two lists are kept in step, one entry per device: the front-end
    // object sits at the driver's position.
    nb::object index = vb::call_method(drivers, VB_STR("index"), sim);
    vb::delitem(vb::getattr(self, VB_STR("_simUnassignedDevices")), index);
    vb::delitem(drivers, index);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The driver family.
// ---------------------------------------------------------------------------
VB_STATIC_VALUE(SimBaseDriver, driverName, nb::str("Sim"), R"(The driver name: "Sim".)");

VB_STATIC_GLOBAL(SimBaseDriver, getMasterDriverType, "SimMasterDriver",
R"(The master driver class: SimMasterDriver.)");

VB_STATIC(SimBaseDriver, exist, "searchPaths=None",
          ((vb::AsGiven<"not used: the simulator is always there">) searchPaths),
R"(The simulator is always there: ("sim", False, None, None). searchPaths is not used.)") {
    return vb::tuple_of({nb::str("sim"), nb::handle(Py_False), nb::handle(Py_None),
                         nb::handle(Py_None)});
}

} // namespace VB_UNIT
} // namespace
