// A forward whose signature takes *args: refused at import.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Thing, "Thing", "", R"(A class.)");
VB_FORWARD(Thing, put, "self, *values", "core", R"(Store.)");
} // namespace

NB_MODULE(vbprobe_badforward, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Thing"});
}
