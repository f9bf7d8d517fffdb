// The module's names around its classes: the driver module it builds on,
// the names taken from it, and the bit-array library the device core reads
// values with. The classes find them here by name when they run, so a test
// can substitute one.
#include "pellune.hpp"

namespace {

VB_GLOBAL(_KorvaneBase, vb::import("velmora.base._KorvaneBase"));

nb::object from_korvanebase(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("_KorvaneBase")), name);
}

VB_GLOBAL(Brandolt, from_korvanebase(VB_STR("Brandolt")));
VB_GLOBAL(bitstring, vb::import("bitstring"));
VB_GLOBAL(SubAccMode, from_korvanebase(VB_STR("SubAccMode")));
VB_GLOBAL(IoddBaseDriver, from_korvanebase(VB_STR("IoddBaseDriver")));
VB_GLOBAL(CommonMasterDriver, from_korvanebase(VB_STR("CommonMasterDriver")));
VB_GLOBAL(IoddMasterDriver, from_korvanebase(VB_STR("IoddMasterDriver")));
VB_GLOBAL(Korvane, from_korvanebase(VB_STR("Korvane")));

} // namespace
