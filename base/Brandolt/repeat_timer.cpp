#include "brandolt.hpp"

namespace brandolt {

void def_repeat_timer(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
