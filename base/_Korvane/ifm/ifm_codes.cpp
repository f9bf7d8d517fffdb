// The status codes of IoT-core answers on IfmIpBaseDriver: the table
// `_codes` (made from the engine's table) and its three texts, which the
// telegram layer of both ifm carriers uses; and the time-out of a tree
// read. The rest of the IP base driver is the IP transport's.
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_EXTEND(IfmIpBaseDriver, "IfmIpBaseDriver");

VB_ATTR(IfmIpBaseDriver, _discoverTimeout, 5.0);

nb::object code_table() {
    nb::object codes = vb::checked(PyDict_New());
    for (const CodeEntry &e : kCodes)
        vb::dict_set(codes, nb::int_(e.code),
                     vb::tuple_of({str_of(std::string(e.text)), str_of(std::string(e.description))}));
    return codes;
}
VB_ATTR(IfmIpBaseDriver, _codes, code_table());

// The entry of a code in the class's table as it is now, or nothing.
nb::handle entry_of(nb::handle code) {
    nb::object codes = vb::getattr(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_codes"));
    if (!vb::contains(codes, code)) return nb::handle();
    return vb::getitem(codes, code).release();
}

nb::object code_fallback(nb::handle code) { return vb::add(nb::str("code "), vb::str(code)); }

VB_STATIC(IfmIpBaseDriver, _getCodeText, "code", (code),
R"(The short text of a status code and the code in parentheses, or "code <code>" for a code not in the table.)") {
    nb::object entry = nb::steal(entry_of(code));
    if (!entry.is_valid()) return code_fallback(code);
    return vb::add(vb::add(vb::item(entry, 0), nb::str(" (")), vb::add(vb::str(code), nb::str(")")));
}

VB_STATIC(IfmIpBaseDriver, _getError, "code", (code), R"(Get error text)") {
    nb::object entry = nb::steal(entry_of(code));
    if (!entry.is_valid()) return code_fallback(code);
    return vb::item(entry, 0);
}

VB_STATIC(IfmIpBaseDriver, _getErrorDescription, "code", (code), R"(Get error description)") {
    nb::object codes = vb::getattr(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_codes"));
    return vb::item(vb::getitem(codes, code), 1);
}

} // namespace VB_UNIT
} // namespace
