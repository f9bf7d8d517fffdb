// A module order naming something nobody declares.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Listed, "Listed", "", R"(Listed.)");
} // namespace

NB_MODULE(vbprobe_undeclared, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Listed", "Missing"});
}
