#include "brandolt.hpp"

namespace brandolt {

void def_master_commands(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
