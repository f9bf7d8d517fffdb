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

// Whether code is a key of the table cls.getMasterEventDef() gives (false
// for a value that is no event code: common::is_event_code). The code is
// looked up as the exact int it stands for: an integer of the caller's
// (through __index__) finds its entry, and the table's look-up runs none
// of the caller's code.
inline nb::object is_master_event_code(nb::handle cls, nb::handle code) {
    if (!common::is_event_code(code)) return nb::bool_(false);
    nb::object key = vb::checked(PyNumber_Index(code.ptr()));
    return nb::bool_(vb::contains(vb::call_method(cls, VB_STR("getMasterEventDef")), key));
}

// The name of code (and mode) in that table, by the framework's
// IoddMasterDriver.getMasterEventNameEx.
inline nb::object master_event_name(nb::handle cls, nb::handle code, nb::handle mode) {
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           vb::call_method(cls, VB_STR("getMasterEventDef")), code, mode);
}

} // namespace korvane::shared
