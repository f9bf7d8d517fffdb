// CommonDriverManager: the process-wide registry of base drivers, master
// drivers, connected masters, their port drivers and the front end's master
// and device objects. Its tables are plain dicts and lists held in instance
// attributes; the operations call one another through the object, so a
// subclass or a test can replace any of them.
#include "brandolt_converters.hpp"
#include "accessors.hpp"
#include "arguments.hpp"
#include "own_step.hpp"
#include "ports.hpp"

#include <vector>

namespace brandolt {
namespace {
namespace VB_UNIT {

// ---------------------------------------------------------------------------
// Small helpers over Python containers.
// ---------------------------------------------------------------------------
// The value stored under `key`, or an invalid object when there is none.
// A table replaced by another mapping is asked through `in` and indexing.
nb::object lookup(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return nb::borrow(vb::dict_get(mapping, key));
    if (!vb::contains(mapping, key)) return nb::object();
    return vb::getitem(mapping, key);
}

// Drop `key` from a mapping when it is there.
void discard_key(nb::handle mapping, nb::handle key) {
    if (vb::contains(mapping, key)) vb::delitem(mapping, key);
}

// The position in an exact list of the exact str `value`: of the object
// itself where the list holds it, else of the first item equal to it; -1
// when there is none, -2 when an item is no exact str. The address lists
// hold an address per master, and a host that drives thousands of masters
// removes one from them at every disconnect: the pass that looks for the
// object itself reads no item (equal strs are interchangeable, so which of
// them goes makes no difference).
Py_ssize_t find_str(PyObject *list, PyObject *value) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_GET_ITEM(list, i) == value) return i;
    const Py_hash_t hash = PyObject_Hash(value);
    if (hash == -1) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (!PyUnicode_CheckExact(item)) return -2;
        const Py_hash_t h = PyObject_Hash(item);
        if (h == -1) throw nb::python_error();
        if (h == hash && PyUnicode_Compare(item, value) == 0) return i;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return -1;
}

// Remove the first occurrence of `value` from a list when it is there.
void discard_value(nb::handle list, nb::handle value) {
    if (!list.is_valid()) return;
    if (PyList_CheckExact(list.ptr()) && PyUnicode_CheckExact(value.ptr())) {
        const Py_ssize_t at = find_str(list.ptr(), value.ptr());
        if (at == -1) return;
        if (at >= 0) {
            if (PyList_SetSlice(list.ptr(), at, at + 1, nullptr) < 0) throw nb::python_error();
            return;
        }
    }
    if (vb::contains(list, value)) vb::call_method(list, VB_STR("remove"), value);
}

nb::list values_list(nb::handle mapping) {
    return vb::list_of(vb::call_method(mapping, VB_STR("values")));
}

nb::list keys_list(nb::handle mapping) {
    return vb::list_of(vb::call_method(mapping, VB_STR("keys")));
}

// A refusal of the registry: a DriverException whose text is `fmt` with the
// values in their text form ("%s").
template <typename... A>
[[noreturn]] void refuse(const char *fmt, const A &...values) {
    vb::raise("DriverException", vb::percent(nb::str(fmt), vb::items(values...)));
}

// The entry of `table` (_addresses, _openAddresses, _ioddmasters) for the
// base-driver class `cls`: the host's KeyError naming the class when that
// class is not registered, before anything is registered. The drivers
// themselves never get here with a closed base driver: a master of one is
// refused with "No driver registered for <driver>." before it is made or
// connected (common::refuse_closed_base).
nb::object class_entry(nb::handle table, nb::handle cls) {
    return vb::getitem(table, cls);
}

nb::object base_type(nb::handle drv) { return vb::call_method(drv, VB_STR("getBaseDriverType")); }

// ---------------------------------------------------------------------------
// The arguments. Addresses are texts (exact str, None where a master has
// none), ports integers and device keys pairs of both, converted where they
// enter (the registry hashes and compares them in its tables); the drivers
// and the front end's objects are registered and asked as given. A value
// that cannot serve is refused naming the argument before any table is
// read or changed, instead of an attribute error from deep inside.
// ---------------------------------------------------------------------------
using Address = common::TextOrNone<"address">;
using Port = common::PortNumber;
// A port registered under a master's address: from 0.
using RegisteredPort = common::RegistryPort;
using Force = common::Flag<"force">;
using DriverClass = vb::AsGiven<"a base-driver class, the key of its driver's entries">;
using Registered = vb::AsGiven<"the driver registered, held as given">;
using DeviceKey = args::DeviceKey<"aName">;

// TypeError "<what> <value> is not a <kind>" for an object without the
// operation `needed` that the registry asks of it.
void require_able(nb::handle value, PyObject *needed, const char *what, const char *kind) {
    if (!value.is_none() && vb::hasattr(value, needed)) return;
    vb::fail(PyExc_TypeError, "%s %R is not a %s", what, value.ptr(), kind);
}

void require_registrable_master(nb::handle drv) {
    require_able(drv, VB_STR("getBaseDriverType"), "drv", "master driver");
}

// ---------------------------------------------------------------------------
// Debug lines through the front end's logger. The registration or removal a
// line reports has already happened when the line is written; a failure
// while writing it (a broken logger, a master that cannot report its
// information) must not make the caller believe otherwise, so it is handed to
// the interpreter's hook for errors that cannot be raised instead of being
// raised here.
// ---------------------------------------------------------------------------
nb::object front_end_logger() {
    nb::object cls = vb::global(VB_STR("CommonDriverManager"));
    nb::object iodd = vb::getattr(cls, VB_STR("iodd"));
    if (!vb::truthy(iodd)) return nb::object();
    return vb::getattr(iodd, VB_STR("_logger"));
}

template <typename F>
void debug_line(const char *context, F &&write) {
    if (vb::Caught e = vb::attempt([&] {
        nb::object logger = front_end_logger();
        if (logger.is_valid()) write(logger);
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        e.discard_as_unraisable(context);
    }
}

// ---------------------------------------------------------------------------
// Construction and base drivers.
// ---------------------------------------------------------------------------
VB_CLASS(CommonDriverManager, "CommonDriverManager", "", R"(Manager for commonly used drivers.)");
VB_ATTR(CommonDriverManager, iodd, nb::none());

VB_METHOD(CommonDriverManager, __init__, "self", (self), nullptr) {
    for (PyObject *name : {VB_STR("_drivers"), VB_STR("_addresses"), VB_STR("_masters"),
                           VB_STR("_openAddresses"), VB_STR("_openMasters"), VB_STR("_ports"),
                           VB_STR("_ioddmasters"), VB_STR("_openDevs")})
        vb::setattr(self, name, nb::dict());
    return nb::none();
}

VB_METHOD(CommonDriverManager, checkBaseDriverActive, "self, drvType", (self, (DriverClass) drvType),
R"(Check if driver is registered.)") {
    return nb::bool_(vb::contains(vb::getattr(self, VB_STR("_drivers")), drvType));
}

VB_METHOD(CommonDriverManager, getBaseDrivers, "self", (self), R"(Get list of all base drivers.)") {
    return vb::call_method(vb::getattr(self, VB_STR("_drivers")), VB_STR("values"));
}

VB_METHOD(CommonDriverManager, getBaseDriver, "self, drvType", (self, (DriverClass) drvType),
R"(Get base driver.)") {
    nb::object drv = lookup(vb::getattr(self, VB_STR("_drivers")), drvType);
    if (!drv.is_valid()) {
        require_able(drvType, VB_STR("driverName"), "drvType", "base-driver class");
        common::refuse_unregistered(vb::call_method(drvType, VB_STR("driverName")));
    }
    return drv;
}

VB_METHOD(CommonDriverManager, addBaseDriver, "self, drv", (self, (Registered) drv),
R"(Register base driver.)") {
    require_able(drv, VB_STR("driverName"), "drv", "base driver");
    nb::handle cls((PyObject *)Py_TYPE(drv.ptr()));
    nb::object drivers = vb::getattr(self, VB_STR("_drivers"));
    if (vb::contains(drivers, cls))
        refuse("Driver already registered: %s.", vb::call_method(drv, VB_STR("driverName")));
    vb::setitem(drivers, cls, drv);
    vb::setitem(vb::getattr(self, VB_STR("_addresses")), cls, nb::list());
    vb::setitem(vb::getattr(self, VB_STR("_openAddresses")), cls, nb::list());
    vb::setitem(vb::getattr(self, VB_STR("_ioddmasters")), cls, nb::dict());
    debug_line("CommonDriverManager.addBaseDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("Opened base driver \"%s\"."),
                        vb::call_method(drv, VB_STR("driverName")));
    });
    return nb::none();
}

VB_METHOD(CommonDriverManager, removeBaseDriver, "self, drvType, force=False",
          (self, (DriverClass) drvType, (Force) force),
R"(Remove base driver.)") {
    nb::object drv = vb::call_method(self, VB_STR("getBaseDriver"), drvType);
    nb::object addresses = vb::call_method(self, VB_STR("getDriverAddresses"), drvType);
    nb::object active = vb::call_method(self, VB_STR("getActiveDriverAddresses"), drvType);
    if (vb::truthy(active) && !vb::truthy(force))
        refuse("Cannot remove active driver %s.", vb::call_method(drv, VB_STR("driverName")));
    // Over a copy: each removal takes its address out of the class's list.
    for (nb::handle address : vb::list_of(addresses))
        vb::call_method(self, VB_STR("removeMasterDriver"), address, force);
    discard_key(vb::getattr(self, VB_STR("_addresses")), drvType);
    discard_key(vb::getattr(self, VB_STR("_openAddresses")), drvType);
    discard_key(vb::getattr(self, VB_STR("_ioddmasters")), drvType);
    discard_key(vb::getattr(self, VB_STR("_drivers")), drvType);
    if (vb::truthy(vb::getattr(drv, VB_STR("_active")))) vb::call_method(drv, VB_STR("close"));
    debug_line("CommonDriverManager.removeBaseDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("Closed base driver \"%s\"."),
                        vb::call_method(drv, VB_STR("driverName")));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Front-end master and device objects.
// ---------------------------------------------------------------------------
VB_METHOD(CommonDriverManager, getIoddMaster, "self, baseType, address",
          (self, (vb::AsGiven<"a base-driver class, the key of its front-end master objects">) baseType,
           (Address) address),
R"(Get Quenlix master.)") {
    nb::object masters = lookup(vb::getattr(self, VB_STR("_ioddmasters")), baseType);
    if (!masters.is_valid() || !vb::truthy(masters)) return nb::none();
    nb::object master = lookup(masters, address);
    return master.is_valid() ? master : nb::none();
}

VB_METHOD(CommonDriverManager, getIoddMasters, "self", (self),
R"(Get list of all Quenlix masters.)") {
    nb::list out;
    for (nb::handle masters : values_list(vb::getattr(self, VB_STR("_ioddmasters"))))
        for (nb::handle master : values_list(masters)) out.append(master);
    return out;
}

// The base-driver class and the address under which a front-end master
// object is filed.
std::pair<nb::object, nb::object> iodd_master_key(nb::handle master) {
    require_able(master, VB_STR("_master"), "master", "front-end master");
    nb::object drv = vb::getattr(master, VB_STR("_master"));
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    return {cls, vb::getattr(master, VB_STR("address"))};
}

using FrontEndMaster =
    vb::AsGiven<"the front end's master object: its master driver (_master) and address are read">;

VB_METHOD(CommonDriverManager, addIoddMaster, "self, master", (self, (FrontEndMaster) master),
R"(Add Quenlix master.)") {
    auto [cls, address] = iodd_master_key(master);
    if (vb::truthy(vb::call_method(self, VB_STR("getIoddMaster"), cls, address)))
        refuse("Master already registered for %s.", address);
    vb::setitem(class_entry(vb::getattr(self, VB_STR("_ioddmasters")), cls), address, master);
    return nb::none();
}

VB_METHOD(CommonDriverManager, removeIoddMaster, "self, master", (self, (FrontEndMaster) master),
R"(Remove Quenlix master.)") {
    auto [cls, address] = iodd_master_key(master);
    if (!vb::truthy(vb::call_method(self, VB_STR("getIoddMaster"), cls, address)))
        refuse("No master registered for %s.", address);
    vb::delitem(vb::getitem(vb::getattr(self, VB_STR("_ioddmasters")), cls), address);
    return nb::none();
}

VB_METHOD(CommonDriverManager, addConnectedDev, "self, aName, aDev",
          (self, (DeviceKey) aName,
           (vb::AsGiven<"the front end's device object, stored as it is">) aDev),
R"(Add connected device.

        Args:
            aName: tuple of address, port
            aDev: Quenlix device
        )") {
    vb::setitem(vb::getattr(self, VB_STR("_openDevs")), aName, aDev);
    return nb::none();
}

VB_METHOD(CommonDriverManager, getConnectedDev, "self, aName", (self, (DeviceKey) aName),
R"(Get connected device.

        Args:
            aName: tuple of address, port

        Returns:
            * None - if not found
            * Quenlix device - otherwise
        )") {
    nb::object dev = lookup(vb::getattr(self, VB_STR("_openDevs")), aName);
    return dev.is_valid() ? dev : nb::none();
}

VB_METHOD(CommonDriverManager, getConnectedDevs, "self", (self),
R"(Get list of connected devices.)") {
    return values_list(vb::getattr(self, VB_STR("_openDevs")));
}

VB_METHOD(CommonDriverManager, getConnectedDevPorts, "self, address=None",
          (self, (Address) address),
R"(Get list of ports of connected devices.

        Args:
            address (str or None): master address
        )") {
    nb::list keys = keys_list(vb::getattr(self, VB_STR("_openDevs")));
    if (!vb::truthy(address)) return keys;
    nb::list ports;
    for (nb::handle key : keys) {
        if (vb::equal(vb::getitem(key, nb::int_(0)), address))
            ports.append(vb::getitem(key, nb::int_(1)));
    }
    return ports;
}

VB_METHOD(CommonDriverManager, removeConnectedDev, "self, aName", (self, (DeviceKey) aName),
R"(Remove connected device.

        Args:
            aName: tuple of address, port

        Returns:
            Quenlix device
        )") {
    return vb::call_method(vb::getattr(self, VB_STR("_openDevs")), VB_STR("pop"), aName);
}

// ---------------------------------------------------------------------------
// Renaming a master address.
// ---------------------------------------------------------------------------
// What the rename writes into one connected device object of the front end:
// its pair (address, port) and its device record, whose _address it sets.
struct DeviceMove {
    nb::object dev, pair, record;
};

// The attribute `name` of the device object of `port`, which the rename
// reads or writes; an AttributeError naming it, the port and the rename
// where the object has none.
nb::object moved_member(nb::handle dev, PyObject *name, nb::handle port, nb::handle oldAddr,
                        nb::handle newAddr) {
    nb::object value = vb::getattr_opt(dev, name);
    if (!value.is_valid())
        vb::fail(PyExc_AttributeError,
                 "Cannot move master %S to %S: the device object of port %S ('%.100s') has no "
                 "attribute '%U'; nothing was moved",
                 oldAddr, newAddr, port, Py_TYPE(dev.ptr())->tp_name, name);
    return value;
}

VB_METHOD(CommonDriverManager, renameAddress, "self, oldAddr, newAddr",
          (self, (common::Text<"oldAddr">) oldAddr, (common::Text<"newAddr">) newAddr),
R"(Rename master address)") {
    // Only a connected master is renamed; the host's key error otherwise.
    nb::object ports = vb::getitem(vb::getattr(self, VB_STR("_ports")), oldAddr);
    if (vb::equal(oldAddr, newAddr)) return nb::none(); // nothing to move

    // Everything the move needs of the connected device objects is read
    // first: an object that lacks it stops the rename before anything moved,
    // so a master is never left half at each address.
    std::vector<DeviceMove> moves;
    nb::object items = vb::list_of(vb::call_method(ports, VB_STR("items")));
    for (nb::handle item : items) {
        nb::object port = vb::item(item, 0);
        nb::object dev = vb::getattr(vb::item(item, 1), VB_STR("_connectediodd"));
        if (!vb::truthy(dev)) continue;
        nb::object oldPort = moved_member(dev, VB_STR("_port"), port, oldAddr, newAddr);
        nb::object pair = vb::tuple_of({newAddr, vb::getitem(oldPort, nb::int_(1))});
        nb::object record = moved_member(dev, VB_STR("_device"), port, oldAddr, newAddr);
        moves.push_back({dev, pair, record});
    }
    for (const DeviceMove &m : moves) {
        vb::setattr(m.dev, VB_STR("_port"), m.pair);
        vb::setattr(m.record, VB_STR("_address"), newAddr);
    }
    for (PyObject *name : {VB_STR("_masters"), VB_STR("_openMasters"), VB_STR("_ports")})
        vb::call_method(self, VB_STR("_renameKey"), vb::getattr(self, name), oldAddr, newAddr);
    for (nb::handle masters : values_list(vb::getattr(self, VB_STR("_ioddmasters"))))
        vb::call_method(self, VB_STR("_renameKey"), masters, oldAddr, newAddr);

    nb::object devs = vb::getattr(self, VB_STR("_openDevs"));
    for (nb::handle key : keys_list(devs)) {
        if (vb::equal(vb::getitem(key, nb::int_(0)), oldAddr))
            vb::call_method(self, VB_STR("_renameKey"), devs, key,
                            vb::tuple_of({newAddr, vb::getitem(key, nb::int_(1))}));
    }

    for (PyObject *name : {VB_STR("_addresses"), VB_STR("_openAddresses")}) {
        for (nb::handle list : values_list(vb::getattr(self, name))) {
            if (!vb::contains(list, oldAddr)) continue;
            vb::call_method(list, VB_STR("remove"), oldAddr);
            if (!vb::contains(list, newAddr)) vb::call_method(list, VB_STR("append"), newAddr);
        }
    }
    return nb::none();
}

VB_STATIC(CommonDriverManager, _renameKey, "adict, old, new",
          ((vb::AsGiven<"a table of the registry, re-keyed in place">) adict,
           (vb::AsGiven<"the key moved from">) old, (vb::AsGiven<"the key moved to">) new_),
          nullptr) {
    if (!vb::contains(adict, old)) return nb::none();
    // Storing under the same key and then deleting it would lose the entry.
    if (vb::equal(old, new_)) return nb::none();
    vb::setitem(adict, new_, vb::getitem(adict, old));
    vb::delitem(adict, old);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Master drivers.
// ---------------------------------------------------------------------------
VB_METHOD(CommonDriverManager, getDriverAddresses, "self, drvType", (self, (DriverClass) drvType),
R"(Get list of master addresses for the specified driver.)") {
    nb::object addresses = lookup(vb::getattr(self, VB_STR("_addresses")), drvType);
    return addresses.is_valid() ? addresses : nb::list();
}

VB_METHOD(CommonDriverManager, getMasterAddresses, "self", (self),
R"(Get list of all master addresses.)") {
    return keys_list(vb::getattr(self, VB_STR("_masters")));
}

VB_METHOD(CommonDriverManager, getMasterDrivers, "self", (self),
R"(Get list of all master drivers.)") {
    return values_list(vb::getattr(self, VB_STR("_masters")));
}

VB_METHOD(CommonDriverManager, getMasterDriver, "self, address", (self, (Address) address),
R"(Get master driver.)") {
    nb::object drv = lookup(vb::getattr(self, VB_STR("_masters")), address);
    if (!drv.is_valid()) refuse("No master registered for %s.", address);
    return drv;
}

VB_METHOD(CommonDriverManager, checkMasterDriver, "self, address", (self, (Address) address),
R"(Check if master is registered.)") {
    return nb::bool_(vb::contains(vb::getattr(self, VB_STR("_masters")), address));
}

VB_METHOD(CommonDriverManager, addMasterDriver, "self, address, drv",
          (self, (Address) address, (Registered) drv),
R"(Register master driver.)") {
    require_registrable_master(drv);
    nb::object masters = vb::getattr(self, VB_STR("_masters"));
    if (vb::contains(masters, address)) refuse("Master already registered for %s.", address);
    vb::call_method(class_entry(vb::getattr(self, VB_STR("_addresses")), base_type(drv)),
                    VB_STR("append"), address);
    vb::setitem(masters, address, drv);
    return nb::none();
}

VB_METHOD(CommonDriverManager, removeMasterDriver, "self, address, force=False",
          (self, (Address) address, (Force) force),
R"(Remove master driver.)") {
    nb::object drv = vb::call_method(self, VB_STR("getMasterDriver"), address);
    // A master still registered as connected is deactivated too, even when
    // it no longer reports itself connected: otherwise its connected-master
    // entries would outlive it.
    if (vb::truthy(vb::call_method(drv, VB_STR("connected"))) ||
        vb::truthy(vb::call_method(self, VB_STR("checkActiveMasterDriver"), address)))
        vb::call_method(self, VB_STR("removeActiveMasterDriver"), address, force);
    discard_key(vb::getattr(self, VB_STR("_masters")), address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    discard_value(lookup(vb::getattr(self, VB_STR("_addresses")), cls), address);
    debug_line("CommonDriverManager.removeMasterDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("%s master \"%s\" removed"),
                        vb::call_method(drv, VB_STR("driverName")), address);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Connected masters.
// ---------------------------------------------------------------------------
VB_METHOD(CommonDriverManager, getActiveDriverAddresses, "self, drvType",
          (self, (DriverClass) drvType),
R"(Get list of active master addresses for the specified driver.)") {
    nb::object addresses = lookup(vb::getattr(self, VB_STR("_openAddresses")), drvType);
    return addresses.is_valid() ? addresses : nb::list();
}

VB_METHOD(CommonDriverManager, getActiveMasterAddresses, "self", (self),
R"(Get list of all active master addresses.)") {
    return keys_list(vb::getattr(self, VB_STR("_openMasters")));
}

VB_METHOD(CommonDriverManager, getInactiveMasterAddresses, "self", (self),
R"(Get list of all inactive master addresses.)") {
    nb::object all = vb::call_method(self, VB_STR("getMasterAddresses"));
    nb::object active = vb::call_method(self, VB_STR("getActiveMasterAddresses"));
    // Asked of a set of them where they all can be: a look-up per address
    // rather than a pass over all active masters.
    nb::object activeSet = vb::checked(PySet_New(nullptr));
    bool hashable = PyList_CheckExact(active.ptr());
    if (hashable) {
        for (nb::handle address : active) {
            if (PySet_Add(activeSet.ptr(), address.ptr()) == 0) continue;
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            hashable = false;
            break;
        }
    }
    nb::handle pool = hashable ? nb::handle(activeSet) : nb::handle(active);
    nb::list out;
    for (nb::handle address : all) {
        if (hashable && PyObject_Hash(address.ptr()) == -1) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            if (!vb::contains(active, address)) out.append(address);
            continue;
        }
        if (!vb::contains(pool, address)) out.append(address);
    }
    return out;
}

VB_METHOD(CommonDriverManager, getActiveMasterDrivers, "self", (self),
R"(Get list of all active master drivers.)") {
    return values_list(vb::getattr(self, VB_STR("_openMasters")));
}

VB_METHOD(CommonDriverManager, getActiveMasterDriver, "self, address", (self, (Address) address),
R"(Get active master driver.)") {
    nb::object drv = lookup(vb::getattr(self, VB_STR("_openMasters")), address);
    if (!drv.is_valid()) refuse("No active master registered for %s.", address);
    return drv;
}

VB_METHOD(CommonDriverManager, checkActiveMasterDriver, "self, address",
          (self, (Address) address),
R"(Check if active master is registered.)") {
    return nb::bool_(vb::contains(vb::getattr(self, VB_STR("_openMasters")), address));
}

// The debug line of a master that has connected: its product name (or code)
// and serial number from the master information.
void log_master_connected(nb::handle logger, nb::handle address, nb::handle drv) {
    nb::object info = vb::getattr(drv, VB_STR("_masterInfo"));
    if (!vb::truthy(info)) info = vb::call_method(drv, VB_STR("getMasterInfo"));
    nb::object name = vb::call_method(info, VB_STR("get"), nb::str("Product Name"));
    if (!vb::truthy(name)) name = vb::call_method(info, VB_STR("get"), nb::str("Product Code"));
    nb::object serial = vb::call_method(info, VB_STR("get"), nb::str("Serial Number"));
    nb::object serialPart = vb::truthy(serial)
                                ? vb::percent(nb::str(", S/N: %s"), vb::items(serial))
                                : nb::object(nb::str(""));
    vb::call_method(logger, VB_STR("debug"), nb::str("%s master connected to \"%s\": %s%s"),
                    vb::call_method(drv, VB_STR("driverName")), address, name, serialPart);
}

VB_METHOD(CommonDriverManager, addActiveMasterDriver, "self, address, drv",
          (self, (Address) address, (Registered) drv),
R"(Register active master driver.)") {
    require_registrable_master(drv);
    nb::object openMasters = vb::getattr(self, VB_STR("_openMasters"));
    if (vb::contains(openMasters, address))
        refuse("Active master already registered for %s.", address);
    vb::call_method(class_entry(vb::getattr(self, VB_STR("_openAddresses")), base_type(drv)),
                    VB_STR("append"), address);
    vb::setitem(openMasters, address, drv);
    vb::setitem(vb::getattr(self, VB_STR("_ports")), address, nb::dict());
    debug_line("CommonDriverManager.addActiveMasterDriver",
               [&](nb::handle logger) { log_master_connected(logger, address, drv); });
    return nb::none();
}

VB_METHOD(CommonDriverManager, removeActiveMasterDriver, "self, address, force=False",
          (self, (Address) address, (Force) force),
R"(Remove active master driver.)") {
    nb::object drv = vb::call_method(self, VB_STR("getActiveMasterDriver"), address);
    nb::object portTable = vb::getattr(self, VB_STR("_ports"));
    nb::object ports = lookup(portTable, address);
    if (ports.is_valid() && vb::truthy(ports)) {
        if (!vb::truthy(force)) refuse("Cannot remove active master %s.", address);
        // Over a copy; a port that an earlier driver's disconnect already
        // took away is skipped.
        for (nb::handle port : keys_list(ports))
            if (vb::contains(ports, port))
                vb::call_method(self, VB_STR("removePort"), address, port, force);
    }
    if (vb::truthy(vb::call_method(drv, VB_STR("connected")))) {
        if (!vb::truthy(force)) refuse("Cannot remove active master %s.", address);
        nb::dict kwargs;
        vb::dict_set(kwargs, VB_STR("removeDriverOrigin"), Py_True);
        vb::call_kw(vb::getattr(drv, VB_STR("disconnect")), kwargs, nb::none(), force);
    }
    discard_key(portTable, address);
    discard_key(vb::getattr(self, VB_STR("_openMasters")), address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    discard_value(lookup(vb::getattr(self, VB_STR("_openAddresses")), cls), address);
    debug_line("CommonDriverManager.removeActiveMasterDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("%s master \"%s\" disconnected"),
                        vb::call_method(drv, VB_STR("driverName")), address);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Ports of connected masters.
// ---------------------------------------------------------------------------
VB_METHOD(CommonDriverManager, addPort, "self, address, port, drv",
          (self, (Address) address, (RegisteredPort) port, (Registered) drv),
R"(Add port.)") {
    if (vb::truthy(vb::call_method(self, VB_STR("checkActivePorts"), address, port)))
        refuse("Master %s has already active port %s.", address, port);
    nb::object ports = lookup(vb::getattr(self, VB_STR("_ports")), address);
    // A port can only be registered on a master registered as connected.
    if (!ports.is_valid()) refuse("No active master registered for %s.", address);
    vb::setitem(ports, port, drv);
    return nb::none();
}

// _getPort's step on an address and a port converted (Address, Port): the
// ports of the address and the driver at port.
struct PortFound {
    nb::object ports, drv;
};
PortFound port_found(nb::handle self, nb::handle address, nb::handle port) {
    nb::object ports = lookup(vb::getattr(self, VB_STR("_ports")), address);
    if (!ports.is_valid() || !vb::truthy(ports))
        refuse("Cannot access port for inactive %s.", address);
    nb::object drv = lookup(ports, port);
    if (!drv.is_valid()) refuse("Port %s not available for %s.", port, address);
    return {std::move(ports), std::move(drv)};
}

// The same as the (ports, driver) pair _getPort answers.
nb::object port_step(nb::handle self, nb::handle address, nb::handle port) {
    PortFound found = port_found(self, address, port);
    return vb::tuple_of({found.ports, found.drv});
}

// self._getPort(address, port) with the values converted: the step itself
// unless the operation is overridden.
nb::object port_entry(nb::handle self, nb::handle address, nb::handle port) {
    return common::own_or_call(self, vb::global(VB_STR("CommonDriverManager")), VB_STR("_getPort"),
                               [&] { return port_step(self, address, port); }, address, port);
}

VB_METHOD(CommonDriverManager, getPorts, "self, address", (self, (Address) address),
          R"(Get ports.)") {
    nb::object ports = lookup(vb::getattr(self, VB_STR("_ports")), address);
    return ports.is_valid() ? ports : nb::dict();
}

VB_METHOD(CommonDriverManager, checkActivePorts, "self, address, port",
          (self, (Address) address, (RegisteredPort) port),
R"(Check if port(s) are registered.)") {
    nb::object ports = lookup(vb::getattr(self, VB_STR("_ports")), address);
    if (!ports.is_valid()) return nb::none();
    if (!vb::truthy(ports)) return ports;
    return nb::bool_(vb::contains(ports, port));
}

VB_METHOD(CommonDriverManager, getPortDriver, "self, address, port",
          (self, (Address) address, (Port) port),
R"(Get port driver.)") {
    // The driver itself, without the pair, unless _getPort is overridden.
    if (common::own_method(self, vb::global(VB_STR("CommonDriverManager")), VB_STR("_getPort")))
        return port_found(self, address, port).drv;
    return vb::getitem(vb::call_method(self, VB_STR("_getPort"), address, port), nb::int_(1));
}

VB_METHOD(CommonDriverManager, getPortDrivers, "self, address=None", (self, (Address) address),
R"(Get port drivers.)") {
    if (vb::truthy(address)) {
        return values_list(vb::call_method(self, VB_STR("getPorts"), address));
    }
    nb::list out;
    for (nb::handle ports : values_list(vb::getattr(self, VB_STR("_ports"))))
        for (nb::handle drv : values_list(ports)) out.append(drv);
    return out;
}

VB_METHOD(CommonDriverManager, removePort, "self, address, port, force=False",
          (self, (Address) address, (Port) port, (common::FlagOrNone<"force">) force),
R"(Remove port.

        Args:
            force (bool or None)
        )") {
    nb::object pair = port_entry(self, address, port);
    nb::object ports = vb::getitem(pair, nb::int_(0));
    nb::object drv = vb::getitem(pair, nb::int_(1));
    // With force None (a port driver unregistering itself from its own
    // disconnect) the driver is not asked.
    if (!force.is_none() && vb::truthy(vb::call_method(drv, VB_STR("connected")))) {
        if (!vb::truthy(force)) refuse("Cannot remove active master %s.", address);
        vb::call_method(drv, VB_STR("disconnect"));
    }
    // The driver's disconnect normally unregisters the port itself already.
    discard_key(ports, port);
    return nb::none();
}

VB_METHOD(CommonDriverManager, _getPort, "self, address, port",
          (self, (Address) address, (Port) port),
R"(Get port data.)") {
    return port_step(self, address, port);
}
} // namespace VB_UNIT
} // namespace
} // namespace brandolt
