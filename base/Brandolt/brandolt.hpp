// The common include of the Brandolt module's files. Each file declares its
// classes and functions with the toolkit's macros; module.cpp lists the
// module's namespace in its fixed order.
#pragma once

#include "vb/vb.hpp"

namespace brandolt {
namespace nb = nanobind;
} // namespace brandolt
