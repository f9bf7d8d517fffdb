#include "brandolt.hpp"

namespace brandolt {

void def_functions(nb::module_ &m) {
    def_format_exception(m);
}

} // namespace brandolt
