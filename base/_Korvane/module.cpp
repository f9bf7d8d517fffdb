// The _Korvane module: vendor drivers and the ordered driver list.
#include "vb/vb.hpp"

namespace nb = nanobind;

NB_MODULE(_Korvane, m) {
    vb::set_this_module(m);
    nb::object kb = vb::import("velmora.base._KorvaneBase");
    nb::object pe = vb::import("velmora.base._Pellune");
    nb::object br = vb::import("velmora.base.Brandolt");
    m.attr("_KorvaneBase") = kb;
    m.attr("_Pellune") = pe;
    m.attr("Brandolt") = br;

    // Bases from two modules: the method resolution order is Python's.
    vb::Class c(m, "_ModuleLink", {pe.attr("_ModuleLink"), br.attr("ErrorHandler")},
                "Class of _Korvane with bases from _Pellune and Brandolt.");
    c.finish();
}
