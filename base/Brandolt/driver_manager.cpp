// CommonDriverManager: the process-wide registry of base drivers, master
// drivers, connected masters, their port drivers and the front end's master
// and device objects. Its tables are plain dicts and lists held in instance
// attributes; the operations call one another through the object, so a
// subclass or a test can replace any of them.
#include "brandolt.hpp"

namespace brandolt {
namespace {

// ---------------------------------------------------------------------------
// Small helpers over Python containers.
// ---------------------------------------------------------------------------
nb::object table(nb::handle self, PyObject *name) { return vb::getattr(self, name); }

void delitem(nb::handle container, nb::handle key) {
    if (PyObject_DelItem(container.ptr(), key.ptr()) < 0) throw nb::python_error();
}

// The value stored under `key`, or an invalid object when there is none.
nb::object lookup(nb::handle mapping, nb::handle key) {
    if (!vb::contains(mapping, key)) return nb::object();
    return vb::getitem(mapping, key);
}

// Drop `key` from a mapping when it is there.
void discard_key(nb::handle mapping, nb::handle key) {
    if (vb::contains(mapping, key)) delitem(mapping, key);
}

// Remove the first occurrence of `value` from a list when it is there.
void discard_value(nb::handle list, nb::handle value) {
    if (list.is_valid() && vb::contains(list, value)) vb::call_method(list, VB_STR("remove"), value);
}

nb::list values_list(nb::handle mapping) {
    nb::list out;
    for (nb::handle v : vb::call_method(mapping, VB_STR("values"))) out.append(v);
    return out;
}

nb::list keys_list(nb::handle mapping) {
    nb::list out;
    for (nb::handle k : vb::call_method(mapping, VB_STR("keys"))) out.append(k);
    return out;
}

// A refusal of the registry: a DriverException whose text is `fmt` with the
// values in their text form.
template <typename... A>
[[noreturn]] void refuse(const char *fmt, A &&...values) {
    vb::raise("DriverException", nb::str(fmt).format(std::forward<A>(values)...));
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
    try {
        nb::object logger = front_end_logger();
        if (logger.is_valid()) write(logger);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        e.discard_as_unraisable(context);
    }
}

// ---------------------------------------------------------------------------
// Construction and base drivers.
// ---------------------------------------------------------------------------
nb::object CDM_init(vb::Args &a) {
    nb::handle self = a.self();
    for (PyObject *name : {VB_STR("_drivers"), VB_STR("_addresses"), VB_STR("_masters"),
                           VB_STR("_openAddresses"), VB_STR("_openMasters"), VB_STR("_ports"),
                           VB_STR("_ioddmasters"), VB_STR("_openDevs")})
        vb::setattr(self, name, nb::dict());
    return nb::none();
}

nb::object CDM_checkBaseDriverActive(vb::Args &a) {
    return nb::bool_(vb::contains(table(a.self(), VB_STR("_drivers")), a[1]));
}

nb::object CDM_getBaseDrivers(vb::Args &a) {
    return vb::call_method(table(a.self(), VB_STR("_drivers")), VB_STR("values"));
}

nb::object CDM_getBaseDriver(vb::Args &a) {
    nb::handle drvType = a[1];
    nb::object drv = lookup(table(a.self(), VB_STR("_drivers")), drvType);
    if (!drv.is_valid())
        refuse("No driver registered for {}.", vb::call_method(drvType, VB_STR("driverName")));
    return drv;
}

nb::object CDM_addBaseDriver(vb::Args &a) {
    nb::handle self = a.self(), drv = a[1];
    nb::handle cls((PyObject *)Py_TYPE(drv.ptr()));
    nb::object drivers = table(self, VB_STR("_drivers"));
    if (vb::contains(drivers, cls))
        refuse("Driver already registered: {}.", vb::call_method(drv, VB_STR("driverName")));
    vb::setitem(drivers, cls, drv);
    vb::setitem(table(self, VB_STR("_addresses")), cls, nb::list());
    vb::setitem(table(self, VB_STR("_openAddresses")), cls, nb::list());
    vb::setitem(table(self, VB_STR("_ioddmasters")), cls, nb::dict());
    debug_line("CommonDriverManager.addBaseDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("Opened base driver \"%s\"."),
                        vb::call_method(drv, VB_STR("driverName")));
    });
    return nb::none();
}

nb::object CDM_removeBaseDriver(vb::Args &a) {
    nb::handle self = a.self(), drvType = a[1], force = a[2];
    nb::object drv = vb::call_method(self, VB_STR("getBaseDriver"), drvType);
    nb::object addresses = vb::call_method(self, VB_STR("getDriverAddresses"), drvType);
    nb::object active = vb::call_method(self, VB_STR("getActiveDriverAddresses"), drvType);
    if (vb::truthy(active) && !vb::truthy(force))
        refuse("Cannot remove active driver {}.", vb::call_method(drv, VB_STR("driverName")));
    // Over a copy: each removal takes its address out of the class's list.
    for (nb::handle address : nb::list(addresses))
        vb::call_method(self, VB_STR("removeMasterDriver"), address, force);
    discard_key(table(self, VB_STR("_addresses")), drvType);
    discard_key(table(self, VB_STR("_openAddresses")), drvType);
    discard_key(table(self, VB_STR("_ioddmasters")), drvType);
    discard_key(table(self, VB_STR("_drivers")), drvType);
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
nb::object CDM_getIoddMaster(vb::Args &a) {
    nb::object masters = lookup(table(a.self(), VB_STR("_ioddmasters")), a[1]);
    if (!masters.is_valid() || !vb::truthy(masters)) return nb::none();
    nb::object master = lookup(masters, a[2]);
    return master.is_valid() ? master : nb::none();
}

nb::object CDM_getIoddMasters(vb::Args &a) {
    nb::list out;
    for (nb::handle masters : values_list(table(a.self(), VB_STR("_ioddmasters"))))
        for (nb::handle master : values_list(masters)) out.append(master);
    return out;
}

// The base-driver class and the address under which a front-end master
// object is filed.
std::pair<nb::object, nb::object> iodd_master_key(nb::handle master) {
    nb::object drv = vb::getattr(master, VB_STR("_master"));
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    return {cls, vb::getattr(master, VB_STR("address"))};
}

nb::object CDM_addIoddMaster(vb::Args &a) {
    nb::handle self = a.self(), master = a[1];
    auto [cls, address] = iodd_master_key(master);
    if (vb::truthy(vb::call_method(self, VB_STR("getIoddMaster"), cls, address)))
        refuse("Master already registered for {}.", address);
    vb::setitem(vb::getitem(table(self, VB_STR("_ioddmasters")), cls), address, master);
    return nb::none();
}

nb::object CDM_removeIoddMaster(vb::Args &a) {
    nb::handle self = a.self(), master = a[1];
    auto [cls, address] = iodd_master_key(master);
    if (!vb::truthy(vb::call_method(self, VB_STR("getIoddMaster"), cls, address)))
        refuse("No master registered for {}.", address);
    delitem(vb::getitem(table(self, VB_STR("_ioddmasters")), cls), address);
    return nb::none();
}

nb::object CDM_addConnectedDev(vb::Args &a) {
    vb::setitem(table(a.self(), VB_STR("_openDevs")), a[1], a[2]);
    return nb::none();
}

nb::object CDM_getConnectedDev(vb::Args &a) {
    nb::object dev = lookup(table(a.self(), VB_STR("_openDevs")), a[1]);
    return dev.is_valid() ? dev : nb::none();
}

nb::object CDM_getConnectedDevs(vb::Args &a) {
    return values_list(table(a.self(), VB_STR("_openDevs")));
}

nb::object CDM_getConnectedDevPorts(vb::Args &a) {
    nb::handle address = a[1];
    nb::list keys = keys_list(table(a.self(), VB_STR("_openDevs")));
    if (!vb::truthy(address)) return keys;
    nb::list ports;
    for (nb::handle key : keys) {
        if (vb::equal(vb::getitem(key, nb::int_(0)), address))
            ports.append(vb::getitem(key, nb::int_(1)));
    }
    return ports;
}

nb::object CDM_removeConnectedDev(vb::Args &a) {
    return vb::call_method(table(a.self(), VB_STR("_openDevs")), VB_STR("pop"), a[1]);
}

// ---------------------------------------------------------------------------
// Renaming a master address.
// ---------------------------------------------------------------------------
nb::object CDM_renameAddress(vb::Args &a) {
    nb::handle self = a.self(), oldAddr = a[1], newAddr = a[2];
    // Only a connected master is renamed; the host's key error otherwise.
    nb::object ports = vb::getitem(table(self, VB_STR("_ports")), oldAddr);
    if (vb::equal(oldAddr, newAddr)) return nb::none(); // nothing to move

    for (nb::handle drv : values_list(ports)) {
        nb::object dev = vb::getattr(drv, VB_STR("_connectediodd"));
        if (!vb::truthy(dev)) continue;
        nb::object oldPort = vb::getattr(dev, VB_STR("_port"));
        vb::setattr(dev, VB_STR("_port"), nb::make_tuple(newAddr, vb::getitem(oldPort, nb::int_(1))));
        vb::setattr(vb::getattr(dev, VB_STR("_device")), VB_STR("_address"), newAddr);
    }
    for (PyObject *name : {VB_STR("_masters"), VB_STR("_openMasters"), VB_STR("_ports")})
        vb::call_method(self, VB_STR("_renameKey"), table(self, name), oldAddr, newAddr);
    for (nb::handle masters : values_list(table(self, VB_STR("_ioddmasters"))))
        vb::call_method(self, VB_STR("_renameKey"), masters, oldAddr, newAddr);

    nb::object devs = table(self, VB_STR("_openDevs"));
    for (nb::handle key : keys_list(devs)) {
        if (vb::equal(vb::getitem(key, nb::int_(0)), oldAddr))
            vb::call_method(self, VB_STR("_renameKey"), devs, key,
                            nb::make_tuple(newAddr, vb::getitem(key, nb::int_(1))));
    }

    for (PyObject *name : {VB_STR("_addresses"), VB_STR("_openAddresses")}) {
        for (nb::handle list : values_list(table(self, name))) {
            if (!vb::contains(list, oldAddr)) continue;
            vb::call_method(list, VB_STR("remove"), oldAddr);
            if (!vb::contains(list, newAddr)) vb::call_method(list, VB_STR("append"), newAddr);
        }
    }
    return nb::none();
}

nb::object CDM_renameKey(vb::Args &a) {
    nb::handle adict = a[0], old = a[1], new_ = a[2];
    if (!vb::contains(adict, old)) return nb::none();
    // Storing under the same key and then deleting it would lose the entry.
    if (vb::equal(old, new_)) return nb::none();
    vb::setitem(adict, new_, vb::getitem(adict, old));
    delitem(adict, old);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Master drivers.
// ---------------------------------------------------------------------------
nb::object CDM_getDriverAddresses(vb::Args &a) {
    nb::object addresses = lookup(table(a.self(), VB_STR("_addresses")), a[1]);
    return addresses.is_valid() ? addresses : nb::list();
}

nb::object CDM_getMasterAddresses(vb::Args &a) {
    return keys_list(table(a.self(), VB_STR("_masters")));
}

nb::object CDM_getMasterDrivers(vb::Args &a) {
    return values_list(table(a.self(), VB_STR("_masters")));
}

nb::object CDM_getMasterDriver(vb::Args &a) {
    nb::object drv = lookup(table(a.self(), VB_STR("_masters")), a[1]);
    if (!drv.is_valid()) refuse("No master registered for {}.", a[1]);
    return drv;
}

nb::object CDM_checkMasterDriver(vb::Args &a) {
    return nb::bool_(vb::contains(table(a.self(), VB_STR("_masters")), a[1]));
}

nb::object CDM_addMasterDriver(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], drv = a[2];
    nb::object masters = table(self, VB_STR("_masters"));
    if (vb::contains(masters, address)) refuse("Master already registered for {}.", address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    vb::call_method(vb::getitem(table(self, VB_STR("_addresses")), cls), VB_STR("append"), address);
    vb::setitem(masters, address, drv);
    return nb::none();
}

nb::object CDM_removeMasterDriver(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], force = a[2];
    nb::object drv = vb::call_method(self, VB_STR("getMasterDriver"), address);
    // A master still registered as connected is deactivated too, even when
    // it no longer reports itself connected: otherwise its connected-master
    // entries would outlive it.
    if (vb::truthy(vb::call_method(drv, VB_STR("connected"))) ||
        vb::truthy(vb::call_method(self, VB_STR("checkActiveMasterDriver"), address)))
        vb::call_method(self, VB_STR("removeActiveMasterDriver"), address, force);
    discard_key(table(self, VB_STR("_masters")), address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    discard_value(lookup(table(self, VB_STR("_addresses")), cls), address);
    debug_line("CommonDriverManager.removeMasterDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("%s master \"%s\" removed"),
                        vb::call_method(drv, VB_STR("driverName")), address);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Connected masters.
// ---------------------------------------------------------------------------
nb::object CDM_getActiveDriverAddresses(vb::Args &a) {
    nb::object addresses = lookup(table(a.self(), VB_STR("_openAddresses")), a[1]);
    return addresses.is_valid() ? addresses : nb::list();
}

nb::object CDM_getActiveMasterAddresses(vb::Args &a) {
    return keys_list(table(a.self(), VB_STR("_openMasters")));
}

nb::object CDM_getInactiveMasterAddresses(vb::Args &a) {
    nb::handle self = a.self();
    nb::object all = vb::call_method(self, VB_STR("getMasterAddresses"));
    nb::object active = vb::call_method(self, VB_STR("getActiveMasterAddresses"));
    nb::list out;
    for (nb::handle address : all)
        if (!vb::contains(active, address)) out.append(address);
    return out;
}

nb::object CDM_getActiveMasterDrivers(vb::Args &a) {
    return values_list(table(a.self(), VB_STR("_openMasters")));
}

nb::object CDM_getActiveMasterDriver(vb::Args &a) {
    nb::object drv = lookup(table(a.self(), VB_STR("_openMasters")), a[1]);
    if (!drv.is_valid()) refuse("No active master registered for {}.", a[1]);
    return drv;
}

nb::object CDM_checkActiveMasterDriver(vb::Args &a) {
    return nb::bool_(vb::contains(table(a.self(), VB_STR("_openMasters")), a[1]));
}

// The debug line of a master that has connected: its product name (or code)
// and serial number from the master information.
void log_master_connected(nb::handle logger, nb::handle address, nb::handle drv) {
    nb::object info = vb::getattr(drv, VB_STR("_masterInfo"));
    if (!vb::truthy(info)) info = vb::call_method(drv, VB_STR("getMasterInfo"));
    nb::object name = vb::call_method(info, VB_STR("get"), nb::str("Product Name"));
    if (!vb::truthy(name)) name = vb::call_method(info, VB_STR("get"), nb::str("Product Code"));
    nb::object serial = vb::call_method(info, VB_STR("get"), nb::str("Serial Number"));
    nb::object serialPart = vb::truthy(serial) ? nb::object(nb::str(", S/N: {}").format(serial))
                                               : nb::object(nb::str(""));
    vb::call_method(logger, VB_STR("debug"), nb::str("%s master connected to \"%s\": %s%s"),
                    vb::call_method(drv, VB_STR("driverName")), address, name, serialPart);
}

nb::object CDM_addActiveMasterDriver(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], drv = a[2];
    nb::object openMasters = table(self, VB_STR("_openMasters"));
    if (vb::contains(openMasters, address))
        refuse("Active master already registered for {}.", address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    vb::call_method(vb::getitem(table(self, VB_STR("_openAddresses")), cls), VB_STR("append"),
                    address);
    vb::setitem(openMasters, address, drv);
    vb::setitem(table(self, VB_STR("_ports")), address, nb::dict());
    debug_line("CommonDriverManager.addActiveMasterDriver",
               [&](nb::handle logger) { log_master_connected(logger, address, drv); });
    return nb::none();
}

nb::object CDM_removeActiveMasterDriver(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], force = a[2];
    nb::object drv = vb::call_method(self, VB_STR("getActiveMasterDriver"), address);
    nb::object portTable = table(self, VB_STR("_ports"));
    nb::object ports = lookup(portTable, address);
    if (ports.is_valid() && vb::truthy(ports)) {
        if (!vb::truthy(force)) refuse("Cannot remove active master {}.", address);
        // Over a copy; a port that an earlier driver's disconnect already
        // took away is skipped.
        for (nb::handle port : keys_list(ports))
            if (vb::contains(ports, port))
                vb::call_method(self, VB_STR("removePort"), address, port, force);
    }
    if (vb::truthy(vb::call_method(drv, VB_STR("connected")))) {
        if (!vb::truthy(force)) refuse("Cannot remove active master {}.", address);
        nb::object disconnect = vb::getattr(drv, VB_STR("disconnect"));
        disconnect(nb::none(), force, nb::arg("removeDriverOrigin") = true);
    }
    discard_key(portTable, address);
    discard_key(table(self, VB_STR("_openMasters")), address);
    nb::object cls = vb::call_method(drv, VB_STR("getBaseDriverType"));
    discard_value(lookup(table(self, VB_STR("_openAddresses")), cls), address);
    debug_line("CommonDriverManager.removeActiveMasterDriver", [&](nb::handle logger) {
        vb::call_method(logger, VB_STR("debug"), nb::str("%s master \"%s\" disconnected"),
                        vb::call_method(drv, VB_STR("driverName")), address);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Ports of connected masters.
// ---------------------------------------------------------------------------
nb::object CDM_addPort(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], port = a[2], drv = a[3];
    if (vb::truthy(vb::call_method(self, VB_STR("checkActivePorts"), address, port)))
        refuse("Master {} has already active port {}.", address, port);
    nb::object ports = lookup(table(self, VB_STR("_ports")), address);
    // A port can only be registered on a master registered as connected.
    if (!ports.is_valid()) refuse("No active master registered for {}.", address);
    vb::setitem(ports, port, drv);
    return nb::none();
}

nb::object CDM_getPorts(vb::Args &a) {
    nb::object ports = lookup(table(a.self(), VB_STR("_ports")), a[1]);
    return ports.is_valid() ? ports : nb::dict();
}

nb::object CDM_checkActivePorts(vb::Args &a) {
    nb::object ports = lookup(table(a.self(), VB_STR("_ports")), a[1]);
    if (!ports.is_valid()) return nb::none();
    if (!vb::truthy(ports)) return ports;
    return nb::bool_(vb::contains(ports, a[2]));
}

nb::object CDM_getPortDriver(vb::Args &a) {
    nb::object pair = vb::call_method(a.self(), VB_STR("_getPort"), a[1], a[2]);
    return vb::getitem(pair, nb::int_(1));
}

nb::object CDM_getPortDrivers(vb::Args &a) {
    nb::handle self = a.self(), address = a[1];
    if (vb::truthy(address))
        return values_list(vb::call_method(self, VB_STR("getPorts"), address));
    nb::list out;
    for (nb::handle ports : values_list(table(self, VB_STR("_ports"))))
        for (nb::handle drv : values_list(ports)) out.append(drv);
    return out;
}

nb::object CDM_removePort(vb::Args &a) {
    nb::handle self = a.self(), address = a[1], port = a[2], force = a[3];
    nb::object pair = vb::call_method(self, VB_STR("_getPort"), address, port);
    nb::object ports = vb::getitem(pair, nb::int_(0));
    nb::object drv = vb::getitem(pair, nb::int_(1));
    // With force None (a port driver unregistering itself from its own
    // disconnect) the driver is not asked.
    if (!force.is_none() && vb::truthy(vb::call_method(drv, VB_STR("connected")))) {
        if (!vb::truthy(force)) refuse("Cannot remove active master {}.", address);
        vb::call_method(drv, VB_STR("disconnect"));
    }
    // The driver's disconnect normally unregisters the port itself already.
    discard_key(ports, port);
    return nb::none();
}

nb::object CDM_getPort(vb::Args &a) {
    nb::handle address = a[1], port = a[2];
    nb::object ports = lookup(table(a.self(), VB_STR("_ports")), address);
    if (!ports.is_valid() || !vb::truthy(ports))
        refuse("Cannot access port for inactive {}.", address);
    nb::object drv = lookup(ports, port);
    if (!drv.is_valid()) refuse("Port {} not available for {}.", port, address);
    return nb::make_tuple(ports, drv);
}

} // namespace

void def_driver_manager(nb::module_ &m) {
    vb::Class c(m, "CommonDriverManager", {}, "Manager for commonly used drivers.");
    c.attr("iodd", nb::none());
    c.def("__init__", "self", CDM_init);
    c.def("checkBaseDriverActive", "self, drvType", CDM_checkBaseDriverActive,
          "Check if driver is registered.");
    c.def("getBaseDrivers", "self", CDM_getBaseDrivers, "Get list of all base drivers.");
    c.def("getBaseDriver", "self, drvType", CDM_getBaseDriver, "Get base driver.");
    c.def("addBaseDriver", "self, drv", CDM_addBaseDriver, "Register base driver.");
    c.def("removeBaseDriver", "self, drvType, force=False", CDM_removeBaseDriver,
          "Remove base driver.");
    c.def("getIoddMaster", "self, baseType, address", CDM_getIoddMaster, "Get Quenlix master.");
    c.def("getIoddMasters", "self", CDM_getIoddMasters, "Get list of all Quenlix masters.");
    c.def("addIoddMaster", "self, master", CDM_addIoddMaster, "Add Quenlix master.");
    c.def("removeIoddMaster", "self, master", CDM_removeIoddMaster, "Remove Quenlix master.");
    c.def("addConnectedDev", "self, aName, aDev", CDM_addConnectedDev,
          "Add connected device.\n\n"
          "        Args:\n"
          "            aName: tuple of address, port\n"
          "            aDev: Quenlix device\n        ");
    c.def("getConnectedDev", "self, aName", CDM_getConnectedDev,
          "Get connected device.\n\n"
          "        Args:\n"
          "            aName: tuple of address, port\n\n"
          "        Returns:\n"
          "            * None - if not found\n"
          "            * Quenlix device - otherwise\n        ");
    c.def("getConnectedDevs", "self", CDM_getConnectedDevs, "Get list of connected devices.");
    c.def("getConnectedDevPorts", "self, address=None", CDM_getConnectedDevPorts,
          "Get list of ports of connected devices.\n\n"
          "        Args:\n"
          "            address (str or None): master address\n        ");
    c.def("removeConnectedDev", "self, aName", CDM_removeConnectedDev,
          "Remove connected device.\n\n"
          "        Args:\n"
          "            aName: tuple of address, port\n\n"
          "        Returns:\n"
          "            Quenlix device\n        ");
    c.def("renameAddress", "self, oldAddr, newAddr", CDM_renameAddress, "Rename master address");
    c.def_static("_renameKey", "adict, old, new", CDM_renameKey);
    c.def("getDriverAddresses", "self, drvType", CDM_getDriverAddresses,
          "Get list of master addresses for the specified driver.");
    c.def("getMasterAddresses", "self", CDM_getMasterAddresses,
          "Get list of all master addresses.");
    c.def("getMasterDrivers", "self", CDM_getMasterDrivers, "Get list of all master drivers.");
    c.def("getMasterDriver", "self, address", CDM_getMasterDriver, "Get master driver.");
    c.def("checkMasterDriver", "self, address", CDM_checkMasterDriver,
          "Check if master is registered.");
    c.def("addMasterDriver", "self, address, drv", CDM_addMasterDriver,
          "Register master driver.");
    c.def("removeMasterDriver", "self, address, force=False", CDM_removeMasterDriver,
          "Remove master driver.");
    c.def("getActiveDriverAddresses", "self, drvType", CDM_getActiveDriverAddresses,
          "Get list of active master addresses for the specified driver.");
    c.def("getActiveMasterAddresses", "self", CDM_getActiveMasterAddresses,
          "Get list of all active master addresses.");
    c.def("getInactiveMasterAddresses", "self", CDM_getInactiveMasterAddresses,
          "Get list of all inactive master addresses.");
    c.def("getActiveMasterDrivers", "self", CDM_getActiveMasterDrivers,
          "Get list of all active master drivers.");
    c.def("getActiveMasterDriver", "self, address", CDM_getActiveMasterDriver,
          "Get active master driver.");
    c.def("checkActiveMasterDriver", "self, address", CDM_checkActiveMasterDriver,
          "Check if active master is registered.");
    c.def("addActiveMasterDriver", "self, address, drv", CDM_addActiveMasterDriver,
          "Register active master driver.");
    c.def("removeActiveMasterDriver", "self, address, force=False",
          CDM_removeActiveMasterDriver, "Remove active master driver.");
    c.def("addPort", "self, address, port, drv", CDM_addPort, "Add port.");
    c.def("getPorts", "self, address", CDM_getPorts, "Get ports.");
    c.def("checkActivePorts", "self, address, port", CDM_checkActivePorts,
          "Check if port(s) are registered.");
    c.def("getPortDriver", "self, address, port", CDM_getPortDriver, "Get port driver.");
    c.def("getPortDrivers", "self, address=None", CDM_getPortDrivers, "Get port drivers.");
    c.def("removePort", "self, address, port, force=False", CDM_removePort,
          "Remove port.\n\n"
          "        Args:\n"
          "            force (bool or None)\n        ");
    c.def("_getPort", "self, address, port", CDM_getPort, "Get port data.");
    c.finish();
}

} // namespace brandolt
