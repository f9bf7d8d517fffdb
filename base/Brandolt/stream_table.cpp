#include "brandolt.hpp"

namespace brandolt {

void def_stream_table(nb::module_ &m) {
    (void)m;
}

} // namespace brandolt
