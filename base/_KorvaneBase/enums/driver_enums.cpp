// The driver enumerations outside the master and device classes: the
// sub-index access mode, the multi-data function codes, the plot back end
// and the HTTP request mode.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

// A plain enumeration: SubAccMode.DIRECT is not the integer 1.
VB_CLASS(SubAccMode, "SubAccMode", "Enum", R"(Sub index access mode.

NONE: no sub-index access
DIRECT: direct sub-index access
INDIRECT_RECORD: indirect (emulated) record sub-index access
INDIRECT_ARRAY: indirect (emulated) array sub-index access)");
VB_ATTR(SubAccMode, NONE, 0);
VB_ATTR(SubAccMode, DIRECT, 1);
VB_ATTR(SubAccMode, INDIRECT_RECORD, 2);
VB_ATTR(SubAccMode, INDIRECT_ARRAY, 3);

// Bit flags, not an enumeration: a code is target (bit 0) + raw (bit 1) +
// operation (bits 2 to 7); RW_MASK keeps the operation.
VB_CLASS(MultiDataFunc, "MultiDataFunc", "", R"(Multi data function)");
VB_ATTR(MultiDataFunc, MASTER, 0);
VB_ATTR(MultiDataFunc, DEVICE, 1);
VB_ATTR(MultiDataFunc, RAW, 2);
VB_ATTR(MultiDataFunc, READ, 4);
VB_ATTR(MultiDataFunc, WRITE, 8);
VB_ATTR(MultiDataFunc, PROCESS_DATA, 16);
VB_ATTR(MultiDataFunc, READ_PROCESS_DATA, 16 + 4);
VB_ATTR(MultiDataFunc, WRITE_PROCESS_DATA, 16 + 8);
VB_ATTR(MultiDataFunc, DIGITAL_IO, 32);
VB_ATTR(MultiDataFunc, READ_DIGITAL_INPUT, 32 + 4);
VB_ATTR(MultiDataFunc, WRITE_DIGITAL_OUTPUT, 32 + 8);
VB_ATTR(MultiDataFunc, RW_MASK, 0xFC);

VB_CLASS(PlotBackendEnum, "PlotBackendEnum", "DrvStrEnum", nullptr);
VB_ATTR(PlotBackendEnum, AUTO, "auto");
VB_ATTR(PlotBackendEnum, TK, "Tk");
VB_ATTR(PlotBackendEnum, PySide6, "PySide6");
VB_ATTR(PlotBackendEnum, QT6, "Qt6");

// Whether the member is PlotBackendEnum.<name> (plain-enum equality: a
// member equals only itself, never its value text).
nb::object is_backend(nb::handle self, PyObject *name) {
    nb::object other = vb::getattr(vb::global(VB_STR("PlotBackendEnum")), name);
    return korvanebase::truth(vb::equal(self, other));
}

VB_METHOD(PlotBackendEnum, isAuto, "self", (self), R"(Whether the back end is chosen automatically.)") {
    return is_backend(self, VB_STR("AUTO"));
}
VB_METHOD(PlotBackendEnum, isTk, "self", (self), R"(Whether the back end is Tk.)") {
    return is_backend(self, VB_STR("TK"));
}
VB_METHOD(PlotBackendEnum, isQt6, "self", (self), R"(Whether the back end is Qt6.)") {
    return is_backend(self, VB_STR("QT6"));
}
VB_METHOD(PlotBackendEnum, isPySide6, "self", (self), R"(Whether the back end is PySide6.)") {
    return is_backend(self, VB_STR("PySide6"));
}
VB_METHOD(PlotBackendEnum, isQt, "self", (self), R"(Whether the back end is a Qt one (PySide6 or Qt6).)") {
    nb::object r = vb::call_method(self, VB_STR("isPySide6"));
    return vb::truthy(r) ? r : vb::call_method(self, VB_STR("isQt6"));
}

VB_CLASS(ReqMode, "HttpBaseDriver.ReqMode", "IntEnum", R"(Request mode)");
VB_ATTR(ReqMode, REQ_GET, 0);
VB_ATTR(ReqMode, REQ_POST, 1);
VB_ATTR(ReqMode, REQ_DELETE, 2);

} // namespace VB_UNIT
} // namespace
