// The module's names around its classes: the interpreter modules the
// classes use, the bit-array library the device core reads values with, the
// driver module it builds on and the names taken from it. The classes find
// them here by name when they run, so a test can substitute one.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

// The interpreter's facilities, in this order: the integer enumeration
// base, the double-ended queue, regular expressions, CRC-32, the
// thread-safe FIFO queue, time, JSON, threads, packing of numbers and the
// file-path functions.
VB_MODULE_STEP(import_libraries) {
    m.attr("IntEnum") = vb::getattr(vb::import("enum"), VB_STR("IntEnum"));
    m.attr("deque") = vb::getattr(vb::import("collections"), VB_STR("deque"));
    m.attr("re") = vb::import("re");
    m.attr("crc32") = vb::getattr(vb::import("zlib"), VB_STR("crc32"));
    m.attr("Queue") = vb::getattr(vb::import("queue"), VB_STR("Queue"));
    for (const char *name : {"time", "json", "threading", "struct"}) m.attr(name) = vb::import(name);
    m.attr("path") = vb::import("os.path");
}

VB_GLOBAL(bitstring, vb::import("bitstring"));
VB_GLOBAL(_KorvaneBase, vb::import("velmora.base._KorvaneBase"));

nb::object from_korvanebase(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("_KorvaneBase")), name);
}

VB_GLOBAL(Brandolt, from_korvanebase(VB_STR("Brandolt")));
VB_GLOBAL(MultiDataFunc, from_korvanebase(VB_STR("MultiDataFunc")));
VB_GLOBAL(SubAccMode, from_korvanebase(VB_STR("SubAccMode")));
VB_GLOBAL(IoddBaseDriver, from_korvanebase(VB_STR("IoddBaseDriver")));
VB_GLOBAL(CommonMasterDriver, from_korvanebase(VB_STR("CommonMasterDriver")));
VB_GLOBAL(IoddMasterDriver, from_korvanebase(VB_STR("IoddMasterDriver")));
VB_GLOBAL(Korvane, from_korvanebase(VB_STR("Korvane")));

} // namespace VB_UNIT
} // namespace
