// The Brandolt module: errors, logging, statistics, the driver registry,
// options, timers, records and utilities shared by the other modules.
// Names are bound in a fixed order: library modules, module functions, then
// the classes (bases before the classes derived from them).
#include "brandolt.hpp"

namespace nb = nanobind;

namespace {
// MIGRATION ONLY: the definers not yet declared with the toolkit's macros.
VB_MODULE_STEP(bind_libraries) { brandolt::bind_libraries(m); }
VB_MODULE_STEP(def_functions) { brandolt::def_functions(m); }
VB_MODULE_STEP(def_repeat_timer) { brandolt::def_repeat_timer(m); }
} // namespace

NB_MODULE(Brandolt, m) {
    vb::set_this_module(m);
    // A module built for another interpreter version may misbehave: say so,
    // and go on.
    nb::object vi = vb::import("sys").attr("version_info");
    int major = nb::cast<int>(vi[0]);
    int minor = nb::cast<int>(vi[1]);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s "
                             "runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, "velmora.base.Brandolt",
                             "does not match", major, minor) < 0)
            throw nb::python_error();
    }
    vb::build_module(m, {"bind_libraries", "def_functions", "DeviceStatus", "IoddDev",
                         "IoddEvent", "_IoddVarAccess", "_IoddSysAccess", "AccessLocks",
                         "DeviceContent", "MasterCommands", "def_repeat_timer",
                         "ProcessDataStreamTable", "_StatCore", "Stat", "StatMs", "StatSec",
                         "StatMerge", "BaseStatistics", "Statistics", "MasterStatistics",
                         "DevStatistics", "ConnStatistics", "DriverOptions",
                         "CommonDriverManager", "Logger", "ErrorHandler", "exception_tree"});
    m.attr("__test__") = nb::dict();
}
