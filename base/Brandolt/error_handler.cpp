#include "brandolt.hpp"

namespace brandolt {

void def_format_exception(nb::module_ &m) {
    (void)m;
}

void def_error_handler(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
