// The _KorvaneBase module: driver enumerations, the driver and master
// framework, streaming and the IP, USB serial and BLE transports.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

// probe(self, text): logs `text` at info level through self.info, which a
// subclass may override.
nb::object probe(vb::Args &a) {
    return vb::call_method(a.self(), VB_STR("info"), a[1]);
}

} // namespace

NB_MODULE(_KorvaneBase, m) {
    vb::set_this_module(m);
    nb::object brandolt = vb::import("velmora.base.Brandolt");
    m.attr("Brandolt") = brandolt;

    // Link check between the modules: a class of this module derived from a
    // Brandolt class, calling back into it through self.
    vb::Class c(m, "_ModuleLink", {brandolt.attr("Logger")},
                "Logger subclass defined by _KorvaneBase.");
    c.def("probe", "self, text", probe, "Log text at info level through self.info.");
    c.finish();
}
