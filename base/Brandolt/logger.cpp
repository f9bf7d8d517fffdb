// Logger: the levelled console logger of the whole system.
//
// A message that passes the level test (and, for the debug levels, the
// debug key) becomes one line "[stamp prefix] HEAD: text" handed to Python's
// print in one call, so lines of concurrent threads never interleave. The
// level test comes first: a suppressed message costs one comparison and is
// never formatted. Every level method goes through self.log, so a subclass
// that redefines log receives every message.
#include "brandolt.hpp"

#include <string>
#include <vector>

namespace brandolt {
namespace {

// Debug levels (9 and above) print only while Logger._dev holds this key.
nb::handle debug_key() {
    static PyObject *key = PyBytes_FromStringAndSize("\x1cK", 2);
    return key;
}

nb::object Logger_init(vb::Args &a) {
    nb::handle self = a.self();
    vb::setattr(self, VB_STR("_logLevel"), a[1]);
    vb::setattr(self, VB_STR("_printDate"), Py_True);
    vb::setattr(self, VB_STR("_prefix"), a[2]);
    vb::call_method(self, VB_STR("setSecondsDecimals"), 1);
    return nb::none();
}

nb::object Logger_setPrefix(vb::Args &a) {
    vb::setattr(a.self(), VB_STR("_prefix"), vb::add(nb::str(" "), a[1]));
    return nb::none();
}

nb::object Logger_setSecondsDecimals(vb::Args &a) {
    nb::handle self = a.self(), decimals = a[1];
    // The clock resolves microseconds: more than 6 decimals would show
    // digits it does not have, a negative count makes every stamp fail.
    long d = -1;
    if (PyLong_Check(decimals.ptr())) {
        int overflow = 0;
        d = PyLong_AsLongAndOverflow(decimals.ptr(), &overflow);
        if (overflow) d = -1;
    }
    if (d < 0 || d > 6) {
        PyErr_Format(PyExc_ValueError, "decimals must be an integer from 0 to 6, not %R",
                     decimals.ptr());
        throw nb::python_error();
    }
    vb::setattr(self, VB_STR("_printSecDecimals"), decimals);
    if (d) {
        std::string fmt = "%.2d:%.2d:%.2d.%." + std::to_string(d) + "d";
        long scale = 1;
        for (long i = d; i < 6; ++i) scale *= 10;
        vb::setattr(self, VB_STR("_dateformat"), nb::str(fmt.c_str()));
        vb::setattr(self, VB_STR("_decimalsscale"), nb::int_(scale));
    } else {
        vb::setattr(self, VB_STR("_dateformat"), nb::str("%H:%M:%S"));
    }
    return nb::none();
}

nb::object Logger_getLogLevel(vb::Args &a) { return vb::getattr(a.self(), VB_STR("_logLevel")); }

nb::object Logger_setLogLevel(vb::Args &a) {
    if (!PyLong_Check(a[1].ptr())) vb::raise_builtin(PyExc_TypeError, "logLevel must be integer");
    vb::setattr(a.self(), VB_STR("_logLevel"), a[1]);
    return nb::none();
}

nb::object Logger_enableDbg(vb::Args &a) {
    vb::setattr(vb::global(VB_STR("Logger")), VB_STR("_dev"), a[0]);
    return nb::none();
}

// The time stamp of a printed line.
nb::object stamp(nb::handle self) {
    if (!vb::truthy(vb::getattr(self, VB_STR("_printDate")))) return nb::str("");
    nb::object fmt = vb::getattr(self, VB_STR("_dateformat"));
    if (vb::truthy(vb::getattr(self, VB_STR("_printSecDecimals")))) {
        nb::object now = vb::call_method(vb::getattr(vb::global(VB_STR("datetime")),
                                                     VB_STR("datetime")),
                                         VB_STR("now"));
        nb::object us = vb::getattr(now, VB_STR("microsecond"));
        PyObject *frac = PyNumber_FloorDivide(
            us.ptr(), vb::getattr(self, VB_STR("_decimalsscale")).ptr());
        if (!frac) throw nb::python_error();
        nb::tuple parts = nb::make_tuple(vb::getattr(now, VB_STR("hour")),
                                         vb::getattr(now, VB_STR("minute")),
                                         vb::getattr(now, VB_STR("second")), nb::steal(frac));
        return vb::percent(fmt, parts);
    }
    return vb::call_method(vb::global(VB_STR("time")), VB_STR("strftime"), fmt);
}

// log(self, level, head, msg, *args)
nb::object Logger_log(vb::Args &a) {
    nb::handle self = a.self(), level = a[1], head = a[2], msg = a[3];
    static PyObject *nine = PyLong_FromLong(9);
    if (vb::compare(vb::getattr(self, VB_STR("_logLevel")), level, Py_LT)) return nb::none();
    if (vb::compare(level, nine, Py_GE) &&
        !vb::compare(vb::getattr(vb::global(VB_STR("Logger")), VB_STR("_dev")), debug_key(), Py_EQ))
        return nb::none();

    nb::object line = vb::add(nb::str("["), stamp(self));
    line = vb::add(line, vb::getattr(self, VB_STR("_prefix")));
    line = vb::add(line, nb::str("] "));
    line = vb::add(line, head);
    line = vb::add(line, vb::percent(msg, a.varargs()));

    static PyObject *builtins = PyImport_ImportModule("builtins");
    vb::call(vb::getattr(builtins, VB_STR("print")), line);
    return nb::none();
}

// A level method: self.log(level, head, msg, *args). data: (level, head)
nb::object Logger_level(vb::Args &a) {
    nb::tuple d = nb::borrow<nb::tuple>(a.data());
    nb::tuple rest = a.varargs();
    const size_t n = 4 + static_cast<size_t>(PyTuple_GET_SIZE(rest.ptr()));
    PyObject *small[12];
    std::vector<PyObject *> big;
    PyObject **v = small;
    if (n > 12) {
        big.resize(n);
        v = big.data();
    }
    v[0] = a.self().ptr();
    v[1] = d[0].ptr();
    v[2] = d[1].ptr();
    v[3] = a[1].ptr();
    for (size_t i = 4; i < n; ++i) v[i] = PyTuple_GET_ITEM(rest.ptr(), i - 4);
    PyObject *r = PyObject_VectorcallMethod(VB_STR("log"), v, n, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
    return nb::none();
}

struct Level {
    const char *name;
    int level;
    const char *head;
    const char *doc;
    const char *sig = "self, msg, *args";
};

const Level levels[] = {
    {"deprecated", 0, "DEPRECATED: ", "Log a deprecation notice (level 0)."},
    {"error", 1, "ERROR: ", "Log an error (level 1)."},
    {"warning", 2, "WARNING: ", "Log a warning (level 2)."},
    {"info", 3, "INFO: ", "Log an information (level 3)."},
    {"rw", 4, "R/W: ", "Log a read/write trace (level 4)."},
    {"rwr", 5, "R/W Result: ", "Log a read/write result (level 5)."},
    {"rwv", 5, "R/W Value: ", "Log a written value (level 5)."},
    {"rwd", 6, "R/W Data: ", "Log read/write data (level 6)."},
    {"debug", 9, "DEBUG: ", "Log debug output (level 9)."},
    {"debugExecute", 9, "DEBUG: calling ", "Log a method execution on debug level (level 9).",
     "self, methodCall, *args"},
    {"debugPeriodic", 10, "DEBUG: ", "Log debug output of periodic call-backs (level 10)."},
    {"debugSendRecv", 11, "DEBUG: ", "Log raw send and receive traces (level 11)."},
};

} // namespace

void def_logger(nb::module_ &m) {
    vb::Class c(m, "Logger", {}, "Quenlix Logger class.");
    c.attr("_dev", nb::none());
    c.def("__init__", "self, logLevel, prefix=''", Logger_init,
          "Create a logger printing messages up to logLevel, prefix inside the brackets.");
    c.def("setPrefix", "self, label", Logger_setPrefix,
          "Set the prefix printed after the time stamp (a blank and the label).");
    c.def("setSecondsDecimals", "self, decimals", Logger_setSecondsDecimals,
          "Set the number of decimals of the seconds in the time stamp (0 to 6).");
    c.property("logLevel", Logger_getLogLevel, Logger_setLogLevel,
               "Highest level of the messages printed.");
    c.def_static("enableDbg", "pwd", Logger_enableDbg,
                 "Store the developer key that opens the debug levels.");
    for (const Level &l : levels)
        c.def(l.name, l.sig, Logger_level, l.doc, nb::make_tuple(l.level, nb::str(l.head)));
    c.def("log", "self, level, head, msg, *args", Logger_log,
          "Print one line: time stamp, prefix, head and msg formatted with args.");
    c.finish();
}

} // namespace brandolt
