// TmgMasterDriver: the identification texts of the devices on the ports,
// read by the shared identification loop (shared/device_ident.hpp).
#include "shared/device_ident.hpp"
#include "tmg/tmg_ports.hpp"

namespace {
namespace VB_UNIT {

namespace shared = korvane::shared;
using korvane::tmg::stat_of;

// Collects the identification texts of connected devices by handing two callbacks to the shared
// loop. The first decides from getMode whether a port has an operating device, the second reads
// one ISDU index from it. Port selection, text decoding and the shape of the result are left to
// that loop.
VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

VB_METHOD(TmgMasterDriver, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelection) ports,
           (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"the logger of the read trace, asked for its lines">) logger),
R"(The identification texts of the devices on ports (one port, a list, or None for all): for each port a dictionary from parameter name to text (None for a read that failed), empty for a port without an operating device or when no read returned data.

identIndexes: the ISDU indexes read (one or several); an index the front end does not describe is skipped. logger: the logger of the read trace (default: the front end's). One dictionary for a single port not given as a list, else a list.)") {
    return shared::read_identification(
        self, ports, identIndexes, logger,
        [&](nb::handle port) {
            // An operating device: a device ID and a master cycle time.
            nb::object r = vb::call_method(self, VB_STR("getMode"), port);
            // Both conditions are needed, since getMode can report a device ID for a port outside
            // IO-Link, where the cycle time is "none".
            return vb::compare(vb::getitem(r, nb::str("DeviceID")), nb::int_(0), Py_GT) &&
                   !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        },
        [&](nb::handle port, nb::handle index, nb::handle front) {
            // The stat is fetched anew for each read, from the port being read; the 0 follows the
            // index.
            return vb::call_method(self, VB_STR("read"), port, index, nb::int_(0),
                                   stat_of(self, port), front);
        });
}

} // namespace VB_UNIT
} // namespace
