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

// The close's mark on a base driver (`_closeBegun`): set by the close where
// it marks the driver closed (`_active` cleared, its masters gone), before
// the transport's own steps close the socket or the pool; cleared by the
// framework's constructor, which a driver set up again runs anew. It tells a
// closed driver from one being built: both have `_active` false, but the
// constructors of the base drivers open their socket or pool before they
// set `_active` (a user's own base driver on a transport class too), and
// only the closed one is refused.
inline void mark_closed(nb::handle baseDrv) {
    vb::setattr(baseDrv, VB_STR("_closeBegun"), Py_True);
    vb::setattr(baseDrv, VB_STR("_active"), Py_False);
}

// Whether the close of the base driver `baseDrv` has marked it closed
// (mark_closed). An object that carries no mark (a base driver of the
// caller's own that neither the framework's constructor nor its close ever
// touched) is judged by its `_active` flag alone, and one without either
// not at all.
inline bool closing_begun(nb::handle baseDrv) {
    nb::object mark = vb::getattr_opt(baseDrv, VB_STR("_closeBegun"));
    if (mark.is_valid()) return vb::truthy(mark);
    nb::object active = vb::getattr_opt(baseDrv, VB_STR("_active"));
    return active.is_valid() && !vb::truthy(active);
}

// The same refusal for a base driver that is closed (closing_begun; a driver
// being built, whose `_active` is still false, is not refused): a master of
// a closed driver is neither made nor connected, so nothing opens a serial
// port or socket to the master or sends it a request once its driver has
// closed. Every master's constructor (the framework's) and connect ask it
// first, after their arguments were converted (their code may have closed
// the driver) and before anything else.
inline void refuse_closed_base(nb::handle baseDrv) {
    if (!closing_begun(baseDrv)) return;
    refuse_unregistered(vb::call_method(baseDrv, VB_STR("driverName")));
}

// refuse_closed_base for the base driver of the master driver `master`.
inline void refuse_closed_master(nb::handle master) {
    refuse_closed_base(vb::getattr(master, VB_STR("baseDrv")));
}

} // namespace common
