// The attributes of drivers that every module reads by the same name: a
// driver's master address, its port, the core of a simulated master or
// device, and the process-wide driver registry.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// self.address: the master's address.
inline nb::object address_of(nb::handle self) { return vb::getattr(self, VB_STR("address")); }

// self.port: the port a device driver serves.
inline nb::object port_of(nb::handle self) { return vb::getattr(self, VB_STR("port")); }

// self.core: the simulated master's or device's core.
inline nb::object core_of(nb::handle self) { return vb::getattr(self, VB_STR("core")); }

// IoddBaseDriver.commonDrivers: the process-wide driver registry (read at
// each use: a test installs its own).
inline nb::object registry() {
    return vb::getattr(vb::global(VB_STR("IoddBaseDriver")), VB_STR("commonDrivers"));
}

// DriverException "No driver registered for <name>.": the registry's answer
// for a base-driver class that is not registered, and so the end of a call
// whose base driver was closed under it (by the call's own argument, by
// another thread) when it finds the driver's registration or loop gone.
[[noreturn]] inline void refuse_unregistered(nb::handle name) {
    vb::raise("DriverException",
              vb::percent(nb::str("No driver registered for %s."), vb::items(name)));
}

// The same refusal for a base driver that is closed (its `_active` flag
// cleared; an object without the flag is not judged here): a master of a
// closed driver is neither made nor connected, so nothing opens a serial
// port or socket to the master or sends it a request once its driver has
// closed. Every master's constructor (the framework's) and connect ask it
// first, after their arguments were converted (their code may have closed
// the driver) and before anything else.
inline void refuse_closed_base(nb::handle baseDrv) {
    if (vb::truthy(vb::getattr(baseDrv, VB_STR("_active"), Py_True))) return;
    refuse_unregistered(vb::call_method(baseDrv, VB_STR("driverName")));
}

// refuse_closed_base for the base driver of the master driver `master`.
inline void refuse_closed_master(nb::handle master) {
    refuse_closed_base(vb::getattr(master, VB_STR("baseDrv")));
}

// The master driver that a discovery of `baseDrv` made for `address` and
// left registered (its record carries it), taken out of the registry to be
// set up again by a getMaster as a new driver would be (whose constructor
// registers it again); an invalid object when there is none. Taken only
// while nobody uses it: made by `baseDrv`, not connected, not registered as
// an active master (a master whose link was lost reads as not connected
// while it is still registered as connected) and not reconnecting. Any
// other registered driver is left for the constructor's refusal.
inline nb::object take_idle_master(nb::handle baseDrv, nb::handle address) {
    if (!PyUnicode_Check(address.ptr())) return {};
    nb::object reg = registry();
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) return {};
    nb::object drv = vb::call_method(reg, VB_STR("getMasterDriver"), address);
    if (!vb::getattr(drv, VB_STR("baseDrv")).is(baseDrv) ||
        vb::truthy(vb::getattr(drv, VB_STR("_connected"), Py_False)) ||
        vb::truthy(vb::getattr(drv, VB_STR("_reconnectRunning"), Py_False)) ||
        vb::truthy(vb::call_method(reg, VB_STR("checkActiveMasterDriver"), address)))
        return {};
    vb::call_method(reg, VB_STR("removeMasterDriver"), address);
    return drv;
}

// take_idle_master for the address of `target`, a master's address or its
// discovered-master record (IoddBaseDriver._targetToAddress).
inline nb::object take_idle_master_of(nb::handle baseDrv, nb::handle target) {
    return take_idle_master(baseDrv,
                            vb::call_method(baseDrv, VB_STR("_targetToAddress"), target));
}

// The master driver a base driver's getMaster answers for `target`: `idle`
// (what take_idle_master took for the target's address) set up again by
// its own class's constructor with these arguments, as a new driver is, or,
// when there is none, a new driver of `cls`. A constructor that fails
// leaves `idle` out of the registry, as a new driver that fails is never
// registered.
inline nb::object idle_or_new_master(nb::handle idle, nb::handle cls, nb::handle baseDrv,
                                     nb::handle target, nb::handle options,
                                     nb::handle connect) {
    if (!idle.is_valid()) return vb::call(cls, baseDrv, target, options, connect);
    nb::handle type((PyObject *)Py_TYPE(idle.ptr()));
    vb::call_method(type, VB_STR("__init__"), idle, baseDrv, target, options, connect);
    return nb::borrow(idle);
}

} // namespace common
