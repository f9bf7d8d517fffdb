// Look-up of a text key in any letter case, for the names a caller hands
// in a dictionary ("Name", "name", "NAME").
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// The entry of `d` under `key` in any letter case (the last such entry when
// several keys differ in case only), or None. Keys that are no text never
// match.
inline nb::object entry_any_case(nb::handle d, const char *key) {
    nb::object wanted = vb::call_method(nb::str(key), VB_STR("lower"));
    nb::object found = nb::none();
    nb::list items = vb::list_of(vb::call_method(d, VB_STR("items")));
    for (nb::handle pair : items) {
        nb::object k = vb::item(pair, 0);
        if (!PyUnicode_Check(k.ptr())) continue;
        if (vb::equal(vb::call_method(k, VB_STR("lower")), wanted)) found = vb::item(pair, 1);
    }
    return found;
}

} // namespace korvane::shared
