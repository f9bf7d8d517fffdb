// Members added to vbprobe_split's class from a file of their own.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_EXTEND(Thing, "Thing");
VB_METHOD(Thing, third, "self", (self), R"(Declared in another file.)") { return nb::none(); }
VB_ATTR(Thing, fourth, 4);
} // namespace
