// The parameter memory of a simulated device (SimCore.data) and its reset:
// the bodies of SimCore's _reset, _setPdLen, _resetPdValues and
// _updateDSchecksum, declared where the class lists its operations.
#pragma once

#include "pellune.hpp"

namespace pellune {

nb::object reset_memory(nb::handle self);
nb::object set_pd_len(nb::handle self, nb::handle pdDef);
nb::object reset_pd_values(nb::handle self);
nb::object update_ds_checksum(nb::handle self);

} // namespace pellune
