// The module functions, split by theme over util_values.cpp,
// util_naming.cpp and util_io.cpp; functions.cpp binds them in the
// module's fixed order.
#pragma once

#include "brandolt.hpp"

namespace brandolt::fn {

// util_values.cpp
nb::object equals(vb::Args &a);
// The handlers share one shape, a vb::Args reference in and an nb::object out, which lets
// functions.cpp bind them through the same call. Parameter names and defaults are therefore not
// visible here; they stand in the signature texts there.
nb::object notequals(vb::Args &a);
nb::object toHex(vb::Args &a);
nb::object toHexDelim(vb::Args &a);
nb::object undefIfNone(vb::Args &a);
nb::object dict_depth(vb::Args &a);
nb::object is_list(vb::Args &a);
nb::object is_int_list(vb::Args &a);
nb::object is_str_list(vb::Args &a);
nb::object is_list_none(vb::Args &a);
nb::object matlabConvert(vb::Args &a);
nb::object find_line_data(vb::Args &a);
// Grouped here by theme only: it is bound much later, between getModuleVersions and dictRename.
nb::object parseMseqCapability(vb::Args &a);

// util_naming.cpp
nb::object isMatlabNaming(vb::Args &a);
nb::object dictRename(vb::Args &a);
nb::object dictRenameCapitals(vb::Args &a);
nb::object dictReplace(vb::Args &a);
// Python sees this function and the two below with a leading underscore, as in _convertToAscii.
nb::object convertToAscii(vb::Args &a);
nb::object dictMatlabReplace(vb::Args &a);
nb::object convertMatlabFieldName(vb::Args &a);

// util_io.cpp
nb::object checkModuleVersion(vb::Args &a);
nb::object getModuleVersions(vb::Args &a);
nb::object postUrl(vb::Args &a);
nb::object readUrl(vb::Args &a);
nb::object postUrlNoException(vb::Args &a);
nb::object readUrlNoException(vb::Args &a);
nb::object filesha256(vb::Args &a);
nb::object getRootNamespace(vb::Args &a);
nb::object getRootSchema(vb::Args &a);

} // namespace brandolt::fn
