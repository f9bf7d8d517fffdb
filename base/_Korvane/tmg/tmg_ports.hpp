// Shared by the files of TmgMasterDriver's port operations (port modes,
// port configuration, device identification): the exchange of a port
// command whose confirmation names its port, and the per-port caches.
#pragma once

#include "tmg/tmg_master.hpp"

namespace korvane::tmg {

// The TMG master class as the module names it now.
inline nb::object tmg_class() { return vb::global(VB_STR("TmgMasterDriver")); }

inline nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

inline nb::object stat_of(nb::handle self, nb::handle port) {
    return vb::call_method(self, VB_STR("_getStat"), port);
}

inline bool activated(nb::handle mode) { return vb::truthy(vb::call_method(mode, VB_STR("activated"))); }

// Stores value as item `port` of the per-port list `attr`, when the list
// reaches that far (the lists are sized by port detection).
inline void store_cached(nb::handle self, PyObject *attr, nb::handle port, nb::handle value) {
    nb::object list = vb::getattr(self, attr);
    if (!PyList_Check(list.ptr()) || !PyLong_Check(port.ptr())) {
        vb::setitem(list, port, value);
        return;
    }
    long long p = int_value(port);
    if (p >= 0 && p < static_cast<long long>(vb::len(list))) vb::setitem(list, port, value);
}

// One exchange whose confirmation names its port: the request's own code is
// expected, an error answer raises (errStr as its text when given), and the
// answering port must be `port`. The confirmation's payload.
inline nb::object port_exchange(nb::handle self, nb::handle frame, nb::handle port, nb::handle stat,
                         nb::handle noLock, nb::handle errStr = nb::handle()) {
    nb::object ret;
    if (errStr.is_valid())
        ret = vb::call_method(self, VB_STR("_processTMG"), frame, stat,
                              vb::kw<"retPort">(nb::handle(Py_True)), vb::kw<"errStr">(errStr),
                              vb::kw<"noLock">(noLock));
    else
        ret = vb::call_method(self, VB_STR("_processTMG"), frame, stat,
                              vb::kw<"retPort">(nb::handle(Py_True)), vb::kw<"noLock">(noLock));
    vb::call_method(self, VB_STR("_checkPortRet"), port, vb::item(ret, 2));
    return payload_of(self, ret, frame);
}

[[noreturn]] inline void port_not_available() {
    vb::raise("DriverException", nb::str("Port not available"));
}

} // namespace korvane::tmg
