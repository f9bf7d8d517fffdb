// CommonDrv: the common device driver, base of the device drivers of real
// masters. It adds the IO-Link state of its port and the process-data
// operations: each checks that the driver is connected and that the process
// data in question exists before it asks the master, so a device without
// process data costs no exchange.
#include "korvanebase.hpp"

#include "driver_core/device.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::device::master_of;
using korvanebase::device::require_connected;

// Whether a process-data length from page 1 says there is process data. A
// length not known yet (None) counts as none.
bool available(nb::handle byteLength) {
    return !byteLength.is_none() && vb::compare(byteLength, nb::int_(0), Py_GT);
}

// The driver's own hasIolink() (so a vendor refinement applies) > 0.
bool in_iolink_mode(nb::handle self) {
    return vb::compare(vb::call_method(self, VB_STR("hasIolink")), nb::int_(0), Py_GT);
}

// Raises DriverException `text` when the port is in an IO-Link mode and the
// process data named by `lengthAttr` does not exist; in SIO mode the length
// is not consulted.
void require_pd(nb::handle self, PyObject *lengthAttr, const char *text) {
    if (in_iolink_mode(self) && !available(vb::getattr(self, lengthAttr)))
        vb::raise("DriverException", nb::str(text));
}

VB_CLASS(CommonDrv, "CommonDrv", "Korvane", R"(Common driver.)");

VB_METHOD(CommonDrv, hasIolink, "self, diag=False",
          (self, (vb::AsGiven<"accepted, without effect">) diag),
R"(IO-Link state of the port: -1 not connected, 0 no IO-Link mode, 1 PREOPERATE (or its fallback), 2 OPERATE (or its fallback).)") {
    (void)diag;
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return nb::int_(-1);
    nb::object m = master_of(self);
    nb::object port = vb::getattr(self, VB_STR("port"));
    // The mode the master has cached; only a port not read yet costs an
    // exchange.
    nb::object mode = vb::getitem(vb::getattr(m, VB_STR("_portModes")), port);
    if (mode.is_none()) mode = vb::call_method(m, VB_STR("getPortMode"), port);
    return vb::call_method(m, VB_STR("_hasIolink"), mode);
}

VB_METHOD(CommonDrv, readProcessData, "self", (self), R"(The process data input of the device.)") {
    require_connected(self);
    require_pd(self, VB_STR("pdInByteLength"), "Process data in is not available.");
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("readProcessData"), vb::getattr(self, VB_STR("port")),
                           vb::getattr(self, VB_STR("stat")));
}

VB_METHOD(CommonDrv, writeProcessData, "self, pdOut",
          (self, (common::PdOutPerPortAs<"pdOut", true>) pdOut),
R"(Write the process data output of the device.)") {
    require_connected(self);
    require_pd(self, VB_STR("pdOutByteLength"), "Process data out is not available.");
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("writeProcessData"), vb::getattr(self, VB_STR("port")),
                           pdOut, vb::getattr(self, VB_STR("stat")));
}

VB_METHOD(CommonDrv, transferProcessData, "self, pdOut",
          (self, (common::PdOutPerPortAs<"pdOut", true>) pdOut),
R"(Write the process data output and return the input read in the same exchange.)") {
    require_connected(self);
    // Both directions must exist, whatever the port mode.
    if (!available(vb::getattr(self, VB_STR("pdInByteLength"))) ||
        !available(vb::getattr(self, VB_STR("pdOutByteLength"))))
        vb::raise("DriverException", nb::str("Process data in/out is not available."));
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("transferProcessData"), vb::getattr(self, VB_STR("port")),
                           pdOut, vb::getattr(self, VB_STR("stat")));
}

VB_METHOD(CommonDrv, getWriteProcessData, "self", (self),
R"(The process data output last written.)") {
    require_connected(self);
    require_pd(self, VB_STR("pdOutByteLength"), "Process data out is not available.");
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("getWriteProcessData"), vb::getattr(self, VB_STR("port")),
                           vb::getattr(self, VB_STR("stat")));
}

} // namespace VB_UNIT
} // namespace
