// The Brandolt module: errors, logging, statistics, the driver registry,
// options, timers, records and utilities shared by the other modules.
// Names are bound in a fixed order: library modules, module functions, then
// the classes (bases before the classes derived from them).
#include "brandolt.hpp"

namespace nb = nanobind;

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
    brandolt::bind_libraries(m);
    brandolt::def_functions(m);
    brandolt::def_records(m);
    brandolt::def_master_commands(m);
    brandolt::def_repeat_timer(m);
    brandolt::def_stream_table(m);
    brandolt::def_statistics(m);
    brandolt::def_driver_options(m);
    brandolt::def_driver_manager(m);
    brandolt::def_logger(m);
    brandolt::def_error_handler(m);
    brandolt::def_exceptions(m);
    m.attr("__test__") = nb::dict();
}
