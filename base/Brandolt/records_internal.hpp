// Internal declarations shared by the record files of the Brandolt module
// (records.cpp, accessors.cpp). Not part of any other module's interface.
#pragma once

#include "brandolt.hpp"

namespace brandolt::records {

// Raise QuenlixException "Error 0x<code as %04X>: <ioc.getError(code)>" for
// a failed write of the front end's communication object `ioc`.
[[noreturn]] void raise_write_error(nb::handle ioc, nb::handle code);

} // namespace brandolt::records
