// The _Pellune module: simulated master, simulated IO-Link devices and the
// simulation drivers.
#include "vb/vb.hpp"

namespace nb = nanobind;

NB_MODULE(_Pellune, m) {
    vb::set_this_module(m);
    nb::object kb = vb::import("velmora.base._KorvaneBase");
    m.attr("_KorvaneBase") = kb;
    m.attr("Brandolt") = kb.attr("Brandolt");

    vb::Class c(m, "_ModuleLink", {kb.attr("_ModuleLink")},
                "Subclass of _KorvaneBase._ModuleLink defined by _Pellune.");
    c.finish();
}
