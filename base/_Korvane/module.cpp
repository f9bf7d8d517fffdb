// The _Korvane module: vendor drivers and the ordered driver list.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {

VB_GLOBAL(_KorvaneBase, vb::import("velmora.base._KorvaneBase"));
VB_GLOBAL(_Pellune, vb::import("velmora.base._Pellune"));
VB_GLOBAL(Brandolt, vb::import("velmora.base.Brandolt"));

// Bases from two modules: the method resolution order is Python's.
VB_CLASS(ModuleLink, "_ModuleLink", "_Pellune._ModuleLink, Brandolt.ErrorHandler",
         R"(Class of _Korvane with bases from _Pellune and Brandolt.)");

} // namespace

NB_MODULE(_Korvane, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"_KorvaneBase", "_Pellune", "Brandolt", "_ModuleLink"});
}
