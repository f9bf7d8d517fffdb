// The raisers that format a message (vb::fail, vb::fail_overflow): objects
// and handles reach the format as their pointers, C text and numbers as
// they are. Built with VBPROBE_REFUSED set, it passes one argument they
// refuse: each such build must fail to compile.
#include "vb/vb.hpp"

#include <string>
#include <string_view>

namespace nb = nanobind;

namespace {

VB_FUNCTION(fail_with, "obj", (obj), R"(ValueError naming obj in each way of the format.)") {
    vb::fail(PyExc_ValueError, "%R / %S / %s / %d / %zd / %R", nb::borrow(obj), nb::str(obj),
             "text", 7, Py_ssize_t{-2}, obj);
}
VB_FUNCTION(overflow_with, "obj", (obj), R"(The overflow error naming obj's repr.)") {
    vb::fail_overflow("%R does not fit (%s)", vb::call_method(obj, VB_STR("__repr__")), "field");
}

#if VBPROBE_REFUSED == 1
VB_FUNCTION(refused, "obj", (obj), R"(A std::string.)") {
    vb::fail(PyExc_ValueError, "%s", std::string("text"));
}
#elif VBPROBE_REFUSED == 2
VB_FUNCTION(refused, "obj", (obj), R"(A std::string_view.)") {
    vb::fail_overflow("%s", std::string_view("text"));
}
#elif VBPROBE_REFUSED == 3
VB_FUNCTION(refused, "obj", (obj), R"(An attribute accessor.)") {
    vb::fail(PyExc_ValueError, "%R", obj.attr("real"));
}
#endif

} // namespace

NB_MODULE(vbprobe_raise, m) {
    vb::set_this_module(m);
    vb::build_module(m, {"fail_with", "overflow_with"});
}
