// The port activation of the masters that activate their ports at connect.
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// _activatePorts of such a master: the framework's _activatePortsEx with
// the default policy "auto".
inline nb::object activate_ports_auto(nb::handle self, nb::handle ports, nb::handle options,
                                      nb::handle noLock) {
    return vb::call_method(self, VB_STR("_activatePortsEx"), ports, options, nb::str("auto"),
                           noLock);
}

} // namespace korvane::shared
