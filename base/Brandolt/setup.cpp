// Library modules bound in the module namespace: the code of this module
// finds them there by name, so a test can substitute one.
#include "brandolt.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

VB_MODULE_STEP(bind_libraries) {
    m.attr("deque") = vb::import("collections").attr("deque");
    for (const char *name : {"time", "datetime", "re", "hashlib", "threading", "array",
                             "traceback", "sys", "json", "copy"})
        m.attr(name) = vb::import(name);
    vb::import("importlib.metadata");
    m.attr("importlib") = vb::import("importlib");
    vb::import("packaging.version");
    m.attr("packaging") = vb::import("packaging");
    if (vb::Caught e = vb::attempt([&] {
        m.attr("np") = vb::import("numpy");
    })) {
        if (!e.matches(PyExc_ImportError)) e.rethrow();
        m.attr("np") = nb::none();
    }
    m.attr("prettytable") = vb::import("prettytable");
    vb::import("urllib3.util");
    m.attr("urllib3") = vb::import("urllib3");

    // The one HTTP pool of the module, shared by every request for the life
    // of the process: 10 s time-out, no retry after a connection, read or
    // status error, at most 3 redirects followed.
    nb::object urllib3 = m.attr("urllib3");
    nb::object retries = urllib3.attr("util").attr("Retry")(
        nb::arg("connect") = 0, nb::arg("read") = 0, nb::arg("status") = 0,
        nb::arg("redirect") = 3);
    m.attr("_http") =
        urllib3.attr("PoolManager")(nb::arg("timeout") = 10.0, nb::arg("retries") = retries);
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
