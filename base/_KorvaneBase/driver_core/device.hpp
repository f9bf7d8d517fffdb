// What the device drivers (Korvane, CommonDrv) check before they reach the
// master driver of their port.
#pragma once

#include "korvanebase.hpp"

namespace korvanebase::device {

// The device driver's master driver; without one the port cannot be reached.
inline nb::object master_of(nb::handle self) {
    nb::object m = vb::getattr(self, VB_STR("master"));
    if (!vb::truthy(m)) vb::raise("MasterNotConnectedException");
    return m;
}

// The device driver's own connected() (so a subclass's notion applies).
inline void require_connected(nb::handle self) {
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))))
        vb::raise("NotConnectedException");
}

} // namespace korvanebase::device
