// The Brandolt module: errors, logging, statistics, the driver registry,
// options, timers, records and utilities shared by the other modules.
// Names are bound in a fixed order: library modules, module functions, then
// the classes (bases before the classes derived from them).
#include "brandolt.hpp"

namespace nb = nanobind;

VELMORA_MODULE(Brandolt, m) {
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
    vb::build_module(m, {"bind_libraries", "checkModuleVersion", "equals", "notequals", "toHex",
                         "toHexDelim", "undefIfNone", "dict_depth", "postUrl", "readUrl",
                         "postUrlNoException", "readUrlNoException", "format_exception",
                         "is_list", "is_int_list", "is_str_list", "is_list_none",
                         "matlabConvert", "isMatlabNaming", "find_line_data", "filesha256",
                         "getRootNamespace", "getRootSchema", "getModuleVersions",
                         "parseMseqCapability", "dictRename", "dictRenameCapitals",
                         "dictReplace", "_convertToAscii", "_dictMatlabReplace",
                         "_convertMatlabFieldName", "DeviceStatus", "IoddDev",
                         "IoddEvent", "_IoddVarAccess", "_IoddSysAccess", "AccessLocks",
                         "DeviceContent", "MasterCommands", "_TimerWakeup", "RepeatTimer", "timer_exit_hook",
                         "ProcessDataStreamTable", "_StatCore", "Stat", "StatMs", "StatSec",
                         "StatMerge", "BaseStatistics", "Statistics", "MasterStatistics",
                         "DevStatistics", "ConnStatistics", "DriverOptions",
                         "CommonDriverManager", "Logger", "ErrorHandler", "exception_tree",
                         "_FieldOverflowError"});
    m.attr("__test__") = nb::dict();
}
