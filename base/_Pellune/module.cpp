// The _Pellune module: simulated master, simulated IO-Link devices and the
// simulation drivers.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

VB_GLOBAL(_KorvaneBase, vb::import("velmora.base._KorvaneBase"));
VB_GLOBAL(Brandolt, vb::getattr(vb::global(VB_STR("_KorvaneBase")), VB_STR("Brandolt")));

VB_CLASS(ModuleLink, "_ModuleLink", "_KorvaneBase._ModuleLink",
         R"(Subclass of _KorvaneBase._ModuleLink defined by _Pellune.)");

} // namespace

NB_MODULE(_Pellune, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"_KorvaneBase", "Brandolt", "_ModuleLink"});
}
