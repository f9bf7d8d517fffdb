// Steps of a master driver reached through its base driver's IP link: its
// master information, its discovered-master record, the first and last
// steps of its connect and its connection timer.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "link_gate.hpp"
#include "master_registration.hpp"
#include "owed_record.hpp"

namespace korvane::shared {

// The master information, read from the master through the base driver
// (statistics of the pseudo-port -1) and kept as _masterInfo; None for a
// master that is not connected (the gate of the link), which is not asked.
inline nb::object read_master_info(nb::handle self) {
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object info = vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("getMasterInfo"),
                                      common::address_of(self),
                                      vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)));
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

// The first steps of a connect: the master's connect command (DriverException
// "Failed to connect" when it refuses) and its master information
// (DriverException "<driver> master not found at <address>" when empty).
// The connect confirmed starts the master's exchanges anew: the master
// answers in order, so no answer of a request made before it is still to
// come, and what it owed before is settled (common::OwedBefore).
inline void connect_command_and_info(nb::handle self, nb::handle address) {
    const common::OwedBefore owed(self);
    if (!vb::truthy(vb::call_method(self, VB_STR("_sendConnectCmd"))))
        vb::raise("DriverException", nb::str("Failed to connect"));
    owed.settle();
    if (!vb::truthy(vb::call_method(self, VB_STR("getMasterInfo"))))
        vb::raise("DriverException",
                  vb::percent(nb::str("%s master not found at %s"),
                              vb::items(vb::call_method(self, VB_STR("driverName")), address)));
}

// The last steps of a connect: registered as active master (refused once
// the base driver is closed or while it closes: common::register_master),
// then, for a
// full connect (not a check), the connect time recorded (from `start`, on
// the wall clock; _connectStat takes the master's lock itself), connected,
// and for a full connect the event timer set up under the master's lock.
inline void finish_connect(nb::handle self, nb::handle address, bool full, double start) {
    common::register_master(self, VB_STR("addActiveMasterDriver"), address);
    if (full) vb::call_method(self, VB_STR("_connectStat"), nb::float_(wall_clock() - start));
    vb::setattr(self, VB_STR("_connected"), Py_True);
    if (full)
        common::with_own_lock(self,
                  [&] { return vb::call_method(self, VB_STR("_setupEventTimer")); });
}

// The discovered-master record of the master: up to `_retries`
// discoveries of its address; DriverException with `failure` (a format of
// the address and the count) when none found it.
inline nb::object discovered_record(nb::handle self, const char *failure) {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    nb::object address = common::address_of(self);
    nb::object retries = vb::getattr(self, VB_STR("_retries"));
    for (long long i = 0, n = int_value(retries); i < n; ++i) {
        nb::object found = vb::call_method(base, VB_STR("discover"), address);
        if (vb::truthy(found)) return found;
    }
    vb::raise("DriverException", vb::percent(nb::str(failure), vb::items(address, retries)));
}

// The "connection timer": a RepeatTimer calling _checkRefreshConnection
// every `period` seconds, kept as _refreshConnTimer; a timer already
// running is stopped and replaced. A daemon thread: a keep-alive left
// running (a master whose disconnect could not get its lock) must not keep
// the interpreter from ending.
inline void start_conn_refresh(nb::handle self, double period) {
    nb::object old = vb::getattr(self, VB_STR("_refreshConnTimer"));
    if (!old.is_none()) {
        vb::setattr(self, VB_STR("_refreshConnTimer"), nb::none());
        vb::call_method(old, VB_STR("cancel"));
    }
    log(front_end_logger(), VB_STR("debug"), "%s",
        vb::add(nb::str("Start connection refresh timer: "), vb::str(common::address_of(self))));
    nb::object timer = vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("RepeatTimer")),
                                nb::str("connection timer"), nb::float_(period),
                                vb::getattr(self, VB_STR("_checkRefreshConnection")));
    vb::setattr(timer, VB_STR("daemon"), Py_True);
    vb::setattr(self, VB_STR("_refreshConnTimer"), timer);
    vb::call_method(timer, VB_STR("start"));
}

// The connection timer stopped, if one runs (a running check finishes).
inline void stop_conn_refresh(nb::handle self) {
    nb::object timer = vb::getattr(self, VB_STR("_refreshConnTimer"));
    if (timer.is_none()) return;
    log(front_end_logger(), VB_STR("debug"), "%s",
        vb::add(nb::str("Stop connection refresh timer: "), vb::str(common::address_of(self))));
    vb::setattr(self, VB_STR("_refreshConnTimer"), nb::none());
    vb::call_method(timer, VB_STR("cancel"));
}

} // namespace korvane::shared
