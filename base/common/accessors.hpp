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

} // namespace common
