// Library modules bound in the module namespace: the code of this module
// finds them there by name, so a test can substitute one.
#include "brandolt.hpp"

namespace brandolt {

void bind_libraries(nb::module_ &m) {
    m.attr("deque") = vb::import("collections").attr("deque");
    for (const char *name : {"time", "datetime", "re", "hashlib", "threading", "array",
                             "traceback", "sys", "json", "copy"})
        m.attr(name) = vb::import(name);
    vb::import("importlib.metadata");
    m.attr("importlib") = vb::import("importlib");
    vb::import("packaging.version");
    m.attr("packaging") = vb::import("packaging");
    try {
        m.attr("np") = vb::import("numpy");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("np") = nb::none();
    }
    m.attr("prettytable") = vb::import("prettytable");
    vb::import("urllib3.util");
    m.attr("urllib3") = vb::import("urllib3");
}

} // namespace brandolt
