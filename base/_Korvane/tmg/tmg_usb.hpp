// Shared by the files of the TMG USB master: the serial-port package as the
// module bound it, and the master's serial line.
#pragma once

#include "serial_port.hpp"
#include "tmg/tmg.hpp"

namespace korvane::tmg::usb {

using common::serial_module;
using common::serial_module_opt;

// The open serial line of the master; DriverException "TMG-USB <address>:
// serial port closed" while it has none.
inline nb::object line_of(nb::handle self) {
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    if (handle.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("TMG-USB %s: serial port closed"),
                              vb::items(vb::getattr(self, VB_STR("address")))));
    return handle;
}

} // namespace korvane::tmg::usb
