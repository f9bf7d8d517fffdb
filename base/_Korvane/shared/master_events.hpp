// The master-event hooks of a master family: its table in the framework's
// CommonMasterDriver._masterEvents (looked up at each call, so a rebound
// table counts), whether a code is in it, and a code's name.
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// CommonMasterDriver._masterEvents[family]: the table itself, not a copy.
inline nb::object master_event_table(const char *family) {
    return vb::getitem(
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents")),
        nb::str(family));
}

// Whether code (common::EventCodeOrNone: the exact int of an event code,
// None for any other value) is a key of the table owner.getMasterEventDef()
// gives: an integer of the caller's (through __index__) finds its entry, and
// the table's look-up runs none of the caller's code.
inline nb::object is_master_event_code(nb::handle owner, const common::EventCodeOrNone &code) {
    if (code.is_none()) return nb::bool_(false);
    return nb::bool_(vb::contains(vb::call_method(owner, VB_STR("getMasterEventDef")), code));
}

// The name of code (and mode) in that table, by the framework's
// IoddMasterDriver.getMasterEventNameEx.
inline nb::object master_event_name(nb::handle cls, nb::handle code, nb::handle mode) {
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           vb::call_method(cls, VB_STR("getMasterEventDef")), code, mode);
}

} // namespace korvane::shared
