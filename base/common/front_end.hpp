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

// The front end's logger where `driver` must have one to work: without a
// front end, or with one that has no logger, DriverException "<driver
// name>: a front end with a logger must be installed first
// (Brandolt.CommonDriverManager.iodd)". The name is the driver's
// driverName() (its class name when it has none).
inline nb::object front_end_logger_required(nb::handle driver) {
    nb::object iodd = front_end();
    nb::object logger;
    if (vb::truthy(iodd)) logger = vb::getattr_opt(iodd, VB_STR("_logger"));
    if (logger.is_valid() && !logger.is_none()) return logger;
    nb::object name;
    if (nb::object named = vb::getattr_opt(driver, VB_STR("driverName")); named.is_valid())
        name = vb::str(vb::call(named));
    else
        name = vb::getattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(driver.ptr()))),
                           VB_STR("__name__"));
    vb::raise("DriverException",
              vb::add(name, nb::str(": a front end with a logger must be installed first "
                                    "(Brandolt.CommonDriverManager.iodd)")));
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

// The process's statistics, IoddBaseDriver.globalStat, which the front end
// (or the import of _Korvane) sets: DriverException "IoddBaseDriver.globalStat
// is not set: ..." while it is None. A master's connect asks for it before it
// does anything, instead of failing on None once the master is connected.
inline nb::object global_stat() {
    nb::object stat = vb::getattr(vb::global(VB_STR("IoddBaseDriver")), VB_STR("globalStat"));
    if (stat.is_none())
        vb::raise("DriverException",
                  nb::str("IoddBaseDriver.globalStat is not set: the statistics "
                          "(Brandolt.Statistics over the device-driver classes in use) are "
                          "needed before a master connects"));
    return stat;
}

} // namespace common
