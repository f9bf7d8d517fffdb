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

} // namespace common
