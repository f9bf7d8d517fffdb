// _ModuleLink: the link check between the modules, a class of this module
// derived from a Brandolt class and calling back into it through self.
#include "korvanebase.hpp"

#include <cctype>
#include <string>

namespace {
namespace VB_UNIT {

VB_CLASS(ModuleLink, "_ModuleLink", "Brandolt.Logger", R"(Logger subclass defined by _KorvaneBase.)");

VB_METHOD(ModuleLink, probe, "self, text", (self, text),
R"(Log text at info level through self.info.)") {
    return vb::call_method(self, VB_STR("info"), text);
}

VB_CLASS(Level, "_ModuleLink.Level", "IntEnum", R"(Log levels of the link check.)");
VB_ATTR(Level, ERROR, 1);
VB_ATTR(Level, INFO, 3);

VB_METHOD(Level, __str__, "self", (self), R"(The member's name in lower case.)") {
    std::string name = nb::cast<std::string>(vb::getattr(self, VB_STR("name")));
    for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return nb::str(name.c_str());
}

} // namespace VB_UNIT
} // namespace
