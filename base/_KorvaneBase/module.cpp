// The _KorvaneBase module: driver enumerations, the driver and master
// framework, streaming and the IP, USB serial and BLE transports.
#include "vb/vb.hpp"

#include <cctype>
#include <string>

namespace nb = nanobind;

namespace {

// probe(self, text): logs `text` at info level through self.info, which a
// subclass may override.
nb::object probe(vb::Args &a) {
    return vb::call_method(a.self(), VB_STR("info"), a[1]);
}

// The member name in lower case: str(Level.INFO) == "info".
nb::object level_str(vb::Args &a) {
    std::string name = nb::cast<std::string>(vb::getattr(a.self(), VB_STR("name")));
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return nb::str(name.c_str());
}

} // namespace

NB_MODULE(_KorvaneBase, m) {
    vb::set_this_module(m);
    nb::object brandolt = vb::import("velmora.base.Brandolt");
    m.attr("Brandolt") = brandolt;

    // Link check between the modules: a class of this module derived from a
    // Brandolt class, calling back into it through self.
    vb::Class c(m, "_ModuleLink", {brandolt.attr("Logger")},
                "Logger subclass defined by _KorvaneBase.");
    c.def("probe", "self, text", probe, "Log text at info level through self.info.");
    vb::Class level(c, "Level", {vb::import("enum").attr("IntEnum")}, "Log levels of the link check.");
    level.value("ERROR", 1).value("INFO", 3);
    level.def("__str__", "self", level_str, "The member's name in lower case.");
    level.finish();
    c.finish();
}
