#include "brandolt.hpp"

namespace brandolt {

void def_exceptions(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
