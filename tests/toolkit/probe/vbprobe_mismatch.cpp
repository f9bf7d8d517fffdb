// A body whose parameter names do not follow its signature.
#include "vb/vb.hpp"

namespace nb = nanobind;

namespace {
VB_CLASS(Thing, "Thing", "", R"(A class.)");
VB_METHOD(Thing, put, "self, index, value", (self, value, index), R"(Store.)") {
    return vb::tuple_of({index, value});
}
} // namespace

NB_MODULE(vbprobe_mismatch, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"Thing"});
}
