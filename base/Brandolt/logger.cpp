#include "brandolt.hpp"

namespace brandolt {

void def_logger(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
