#include "brandolt.hpp"

namespace brandolt {

void def_statistics(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
