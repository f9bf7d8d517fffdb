#include "brandolt.hpp"

namespace brandolt {

void def_driver_options(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
