// A nested class placed by VB_NESTED that nothing declares.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Outer, "Outer", "", R"(Outer.)");
VB_NESTED(Outer, Ghost);
} // namespace

NB_MODULE(vbprobe_unplaced, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Outer"});
}
