#include "brandolt.hpp"

namespace brandolt {

void def_driver_manager(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
