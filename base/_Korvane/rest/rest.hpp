// Shared by the class files of the REST family: the look-ups of the family's
// classes in the module namespace (read at each use, so a class rebound by a
// test or a subclass is the one asked).
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"

namespace korvane::rest {

using common::registry;

inline nb::object comm_cls() { return vb::global(VB_STR("RestCommDriver")); }
inline nb::object master_cls() { return vb::global(VB_STR("RestMasterDriver")); }
inline nb::object ip_base_cls() { return vb::global(VB_STR("RestIpBaseDriver")); }

} // namespace korvane::rest
