// The front end's main object and its logger, as the driver modules reach
// them: Brandolt.CommonDriverManager.iodd, looked up at each use (the front
// end installs and replaces it), and log lines that are skipped while no
// front end is installed.
#pragma once

#include "vb/vb.hpp"

#include <utility>

namespace common {

namespace nb = nanobind;

// CommonDriverManager.iodd: the front end's main object, None (or another
// false value) while none is installed.
inline nb::object front_end() {
    nb::object manager =
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("CommonDriverManager"));
    return vb::getattr(manager, VB_STR("iodd"));
}

// The front end's logger, or an invalid object while no front end is
// installed: nothing is logged then (see log()).
inline nb::object front_end_logger() {
    nb::object iodd = front_end();
    if (!vb::truthy(iodd)) return nb::object();
    return vb::getattr(iodd, VB_STR("_logger"));
}

// The front end's logger where one must be installed: without a front end,
// the AttributeError of reading `_logger` from it.
inline nb::object front_end_logger_required() {
    return vb::getattr(front_end(), VB_STR("_logger"));
}

// logger.<level>(fmt, args...), nothing without a logger (an invalid
// object). On hot paths the format is an interned text (VB_STR), made once.
template <typename... A>
void log(nb::handle logger, PyObject *level, const char *fmt, A &&...args) {
    if (!logger.is_valid()) return;
    vb::call_method(logger, level, nb::str(fmt), std::forward<A>(args)...);
}
template <typename... A>
void log(nb::handle logger, PyObject *level, PyObject *fmt, A &&...args) {
    if (!logger.is_valid()) return;
    vb::call_method(logger, level, nb::handle(fmt), std::forward<A>(args)...);
}

} // namespace common
