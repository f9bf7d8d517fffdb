// The _Pellune module: simulated master, simulated IO-Link devices and the
// simulation drivers.
//
// The namespace is built in this order: the interpreter modules, the
// bit-array library, the driver module and the names taken from it, then
// the classes (every base before the classes derived from it), and the
// link-check class last.
#include "pellune.hpp"

VELMORA_MODULE(_Pellune, m) {
    vb::set_this_module(m);
    vb::build_module(m, {
        "import_libraries", "bitstring", "_KorvaneBase", "Brandolt", "MultiDataFunc",
        "SubAccMode", "IoddBaseDriver", "CommonMasterDriver", "IoddMasterDriver", "Korvane",
        "SimBaseDriver", "SimMasterCommon", "SimMasterCore", "SimMasterDriver", "SimData",
        "SimCommon", "SimCore", "Sim",
        "_ModuleLink"});
}
