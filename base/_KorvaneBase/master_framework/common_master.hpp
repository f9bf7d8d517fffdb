// Shared by the files of CommonMasterDriver: the master event tables as the
// class holds them, the enumerations of the abstract master, the pause and
// the log line of port activation and port configuration.
#pragma once

#include "converters.hpp"
#include "korvanebase.hpp"

#include <utility>

namespace korvanebase::common_master {

// family -> {code: definition}, made from the constant tables of
// common_master_events.cpp. The module's last set-up step merges the TMG
// family into the IFM one.
nb::dict master_event_tables();

inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

inline nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

template <typename... A>
void log_at(nb::handle logger, PyObject *level, const char *fmt, A &&...args) {
    vb::call_method(logger, level, nb::str(fmt), std::forward<A>(args)...);
}

} // namespace korvanebase::common_master
