// Logger: the levelled console logger of the whole system.
//
// A message that passes the level test (and, for the debug levels, the
// debug key) becomes one line "[stamp prefix] HEAD: text" handed to Python's
// print in one call, so lines of concurrent threads never interleave. The
// level test comes first: a suppressed message costs one comparison and is
// never formatted. Every level method goes through self.log, so a subclass
// that redefines log receives every message (the level methods make the
// test themselves, without the call, while log is the class's own).
#include "brandolt_converters.hpp"
#include "own_step.hpp"

#include <string>
#include <vector>

namespace brandolt {
namespace {
namespace VB_UNIT {

// Debug levels (9 and above) print only while Logger._dev holds this key.
nb::handle debug_key() { return VB_CONST(PyBytes_FromStringAndSize("\x1cK", 2)); }

VB_CLASS(Logger, "Logger", "", R"(Quenlix Logger class.)");
VB_ATTR(Logger, _dev, nb::none());

// A log level is an integer (True counts as 1), refused otherwise where it
// is given (args::LogLevel), also the text of an integer: a level read from
// a setting or an environment variable is converted by the caller, so that
// the refusal comes here and not from every later log call in whatever
// thread logs through it.
VB_METHOD(Logger, __init__, "self, logLevel, prefix=''",
          (self, (args::LogLevel) logLevel, (common::Text<"prefix">) prefix),
R"(Create a logger printing messages up to logLevel, prefix inside the brackets.

logLevel is an integer: TypeError "logLevel must be integer" for anything else, the text of an integer ("2") too. prefix is a text, joined to the time stamp as given, without a blank: Logger(3, prefix="x") prints "[15:24:41.9x] INFO: ..." (setPrefix("x") puts a blank before its label: "[15:24:41.9 x]").)") {
    vb::setattr(self, VB_STR("_logLevel"), logLevel);
    vb::setattr(self, VB_STR("_printDate"), Py_True);
    vb::setattr(self, VB_STR("_prefix"), prefix);
    vb::call_method(self, VB_STR("setSecondsDecimals"), 1);
    return nb::none();
}

VB_METHOD(Logger, setPrefix, "self, label", (self, (common::Text<"label">) label),
R"(Set the prefix printed after the time stamp (a blank and the label).)") {
    vb::setattr(self, VB_STR("_prefix"), vb::add(nb::str(" "), label));
    return nb::none();
}

// The clock resolves microseconds: more than 6 decimals would show digits it
// does not have, a negative count makes every stamp fail.
VB_METHOD(Logger, setSecondsDecimals, "self, decimals",
          (self, (vb::Field<6, "decimals">) decimals),
R"(Set the number of decimals of the seconds in the time stamp (0 to 6).)") {
    const long d = decimals.value;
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

VB_GETTER(Logger, logLevel, R"(Highest level of the messages printed: an integer; setting anything else (the text of an integer too) raises TypeError "logLevel must be integer".)") {
    return vb::getattr(self, VB_STR("_logLevel"));
}
VB_SETTER(Logger, logLevel) {
    args::LogLevel level(value);
    vb::setattr(self, VB_STR("_logLevel"), level);
}

VB_STATIC(Logger, enableDbg, "pwd",
          ((vb::AsGiven<"stored as the debug key, whatever it is">) pwd),
R"(Store the developer key that opens the debug levels.)") {
    vb::setattr(vb::global(VB_STR("Logger")), VB_STR("_dev"), pwd);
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
        nb::object frac = vb::checked(
            PyNumber_FloorDivide(us.ptr(), vb::getattr(self, VB_STR("_decimalsscale")).ptr()));
        return vb::percent(fmt, vb::items(vb::getattr(now, VB_STR("hour")),
                                          vb::getattr(now, VB_STR("minute")),
                                          vb::getattr(now, VB_STR("second")), frac));
    }
    return vb::call_method(vb::global(VB_STR("time")), VB_STR("strftime"), fmt);
}

// The level methods, one per row: each is self.log(level, head, msg, *args),
// so a subclass that redefines log receives every message.
struct Level {
    const char *name;
    int level;
    const char *head;
    const char *doc;
    const char *sig = "self, msg, *args";
    const char *params = "(self, msg, args)";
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
     "self, methodCall, *args", "(self, methodCall, args)"},
    {"debugPeriodic", 10, "DEBUG: ", "Log debug output of periodic call-backs (level 10)."},
    {"debugSendRecv", 11, "DEBUG: ", "Log raw send and receive traces (level 11)."},
};

// self.log(level, head, msg, *args); fn_data: (level, head). While log is
// Logger.log as the class made it, a message below the logger's level is
// passed over here, as log's first test would pass it over, without the
// call; an override of log (a subclass's, one set on the instance or
// rebound on the class) receives every message.
nb::object level_method(nb::handle fn_data, nb::handle self, nb::handle msg, nb::handle args) {
    nb::handle level = PyTuple_GET_ITEM(fn_data.ptr(), 0);
    if (common::own_method(self, vb::global(VB_STR("Logger")), VB_STR("log")) &&
        vb::compare(vb::getattr(self, VB_STR("_logLevel")), level, Py_LT))
        return nb::none();
    const Py_ssize_t extra = PyTuple_GET_SIZE(args.ptr());
    const size_t n = 4 + static_cast<size_t>(extra);
    PyObject *small[12];
    std::vector<PyObject *> big;
    PyObject **v = small;
    if (n > 12) {
        big.resize(n);
        v = big.data();
    }
    v[0] = self.ptr();
    v[1] = PyTuple_GET_ITEM(fn_data.ptr(), 0);
    v[2] = PyTuple_GET_ITEM(fn_data.ptr(), 1);
    v[3] = msg.ptr();
    for (Py_ssize_t i = 0; i < extra; ++i) v[4 + i] = PyTuple_GET_ITEM(args.ptr(), i);
    vb::checked(vb::detail::vectorcall_method(VB_STR("log"), v, n, nullptr));
    return nb::none();
}

// What the level methods take: the format string and its arguments, handed
// to self.log as given (a message that fails the level test is never
// looked at, so a message is checked only where it is printed).
using Message = vb::AsGiven<"a format string, formatted with args only when the message is printed">;
using MessageArgs = vb::AsGiven<"the format's arguments, handed to log as given">;
constexpr vb::Describe level_params[] = {nullptr, &Message::describe, &MessageArgs::describe,
                                         nullptr};

VB_CLASS_STEP(Logger) {
    for (const Level &l : levels)
        cls.def(l.name, l.sig, vb::detail::thunk<&level_method>, l.doc,
                vb::tuple_of({nb::int_(l.level), nb::str(l.head)}), l.params, nullptr,
                level_params);
}

VB_METHOD(Logger, log, "self, level, head, msg, *args",
          (self, (common::Integer<"level">) level,
           (vb::AsGiven<"a text, joined to the line only when it is printed">) head,
           (Message) msg, (MessageArgs) args),
R"(Print one line: time stamp, prefix, head and msg formatted with args. TypeError for a level that is no integer.)") {
    if (vb::compare(vb::getattr(self, VB_STR("_logLevel")), level, Py_LT)) return nb::none();
    if (vb::compare(level, VB_CONST(PyLong_FromLong(9)), Py_GE) &&
        !vb::equal(vb::getattr(vb::global(VB_STR("Logger")), VB_STR("_dev")), debug_key()))
        return nb::none();

    nb::object line = vb::add(nb::str("["), stamp(self));
    line = vb::add(line, vb::getattr(self, VB_STR("_prefix")));
    line = vb::add(line, nb::str("] "));
    line = vb::add(line, head);
    line = vb::add(line, vb::percent(msg, args));

    nb::handle builtins = VB_CONST(PyImport_ImportModule("builtins"));
    vb::call(vb::getattr(builtins, VB_STR("print")), line);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
