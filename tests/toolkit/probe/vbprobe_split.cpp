// A class whose members are declared in two files, the extending file linked
// first (vbprobe_split_extra.cpp): the members of the class's own file still
// come first.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Thing, "Thing", "", R"(A class.)");
VB_ATTR(Thing, first, 1);
VB_METHOD(Thing, second, "self", (self), R"(Declared with the class.)") { return nb::none(); }
} // namespace

NB_MODULE(vbprobe_split, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Thing"});
}
