#include "brandolt.hpp"

namespace brandolt {

void def_records(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
