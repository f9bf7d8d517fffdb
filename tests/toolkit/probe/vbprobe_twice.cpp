// One member declared twice (as two files might): the module must not load.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Thing, "Thing", "", R"(A class.)");
VB_ABSTRACT(Thing, read, "self", R"(Abstract.)");
VB_METHOD(Thing, read_, "self", (self), R"(Read.)") { return nb::none(); }
VB_ABSTRACT(Thing, read, "self, index", R"(Declared again.)");
} // namespace

NB_MODULE(vbprobe_twice, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Thing"});
}
