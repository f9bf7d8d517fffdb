// A class declared but left out of the module's order.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Listed, "Listed", "", R"(Listed.)");
VB_CLASS(Forgotten, "Forgotten", "", R"(Not listed.)");
} // namespace

NB_MODULE(vbprobe_unlisted, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Listed"});
}
