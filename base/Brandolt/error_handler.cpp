// ErrorHandler: the front end's error policy, and format_exception.
//
// handleError turns an exception into one line of text, records it as the
// last error with its code, logs it at error level, keeps it in a bounded
// list and, in mode "raise" (1), raises the same exception again. In mode
// "lastError" (2) the caller reads the error back with getLastError and
// getLastErrorCode.
#include "brandolt.hpp"

namespace brandolt {
namespace {

nb::handle one() {
    static PyObject *v = PyLong_FromLong(1);
    return v;
}

// `raise error`: the same object, with the traceback it already carries.
[[noreturn]] void reraise(nb::handle error) {
    if (!PyExceptionInstance_Check(error.ptr()))
        vb::fail(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// A failure of a property setter is reported through self.handleError,
// which raises it again in mode "raise".
void report(nb::handle self, nb::python_error &e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object error = nb::borrow(e.value());
    vb::call_method(self, VB_STR("handleError"), error);
}

nb::object ErrorHandler_init(vb::Args &a) {
    nb::handle self = a.self();
    vb::setattr(self, VB_STR("_mode"), one());
    vb::setattr(self, VB_STR("maxStackLength"), nb::int_(100));
    vb::setattr(self, VB_STR("_logger"), a[2]);
    vb::setattr(self, VB_STR("_errorStack"), nb::list());
    // Through the property: an invalid name is logged, stacked and raised.
    vb::setattr(self, VB_STR("mode"), a[1]);
    vb::call_method(self, VB_STR("clearLastError"));
    return nb::none();
}

nb::object ErrorHandler_getMode(vb::Args &a) {
    nb::object mode = vb::getattr(a.self(), VB_STR("_mode"));
    if (vb::compare(mode, one(), Py_EQ)) return nb::str("raise");
    if (vb::compare(mode, nb::int_(2), Py_EQ)) return nb::str("lastError");
    return nb::none();
}

nb::object ErrorHandler_setMode(vb::Args &a) {
    static PyObject *names = [] {
        nb::dict d;
        d["raise"] = 1;
        d["lastError"] = 2;
        return d.release().ptr();
    }();
    nb::handle self = a.self(), value = a[1];
    try {
        PyObject *mode = PyDict_GetItemWithError(names, value.ptr());
        if (!mode) {
            if (PyErr_Occurred()) throw nb::python_error();
            vb::fail(PyExc_Exception, vb::add(nb::str("invalid mode: "), vb::str(value)));
        }
        vb::setattr(self, VB_STR("_mode"), mode);
    } catch (nb::python_error &e) {
        report(self, e);
    }
    return nb::none();
}

nb::object ErrorHandler_getLogLevel(vb::Args &a) {
    return vb::getattr(vb::getattr(a.self(), VB_STR("_logger")), VB_STR("logLevel"));
}

nb::object ErrorHandler_setLogLevel(vb::Args &a) {
    try {
        vb::setattr(vb::getattr(a.self(), VB_STR("_logger")), VB_STR("logLevel"), a[1]);
    } catch (nb::python_error &e) {
        report(a.self(), e);
    }
    return nb::none();
}

// The text of a handled error; also records the last error and its code.
nb::object error_text(nb::handle self, nb::handle error, nb::handle errInfo) {
    const nb::handle missing;
    if (nb::object message = vb::getattr(error, VB_STR("message"), missing); message.is_valid()) {
        vb::setattr(self, VB_STR("_lastError"), message);
        nb::object text = message;
        nb::object code = vb::getattr(error, VB_STR("code"), missing);
        if (code.is_valid() && vb::compare(code, nb::int_(-1), Py_NE)) {
            vb::setattr(self, VB_STR("_lastErrorCode"), code);
            text = vb::percent(nb::str("%s (error code %s)"), vb::items(message, code));
        }
        if (vb::truthy(errInfo))
            text = vb::add(text, vb::percent(nb::str(" [%s]"), vb::items(errInfo)));
        return text;
    }
    if (nb::object args = vb::getattr(error, VB_STR("args"), missing); args.is_valid()) {
        if (vb::len(args) == 2) {
            nb::object first = vb::item(args, 0), second = vb::item(args, 1);
            vb::setattr(self, VB_STR("_lastError"), second);
            if (PyTuple_Check(second.ptr()) && PyTuple_GET_SIZE(second.ptr()) == 4) {
                // A syntax error: message and (file, line, column, source).
                nb::tuple t = nb::borrow<nb::tuple>(second);
                return vb::percent(nb::str("%s: File \"%s\", line %s, col %s: %s"),
                                   vb::items(first, t[0], t[1], t[2], t[3]));
            }
            return vb::percent(nb::str("%s (%s)"), vb::items(second, first));
        }
        // Each argument's text and a blank, trailing white space stripped.
        nb::list texts;
        for (nb::handle arg : args) texts.append(vb::str(arg));
        nb::object text = vb::call_method(
            vb::call_method(nb::str(" "), VB_STR("join"), texts), VB_STR("rstrip"));
        vb::setattr(self, VB_STR("_lastError"), text);
        return text;
    }
    nb::object text = nb::str("DANGEROUS");
    vb::setattr(self, VB_STR("_lastError"), text);
    return text;
}

// handleError(self, error, mode=None, errInfo=None)
nb::object ErrorHandler_handleError(vb::Args &a) {
    nb::handle self = a.self(), error = a[1], errInfo = a[3];
    vb::setattr(self, VB_STR("_lastErrorCode"), nb::int_(-1));
    nb::object mode = a[2].is_none() ? vb::getattr(self, VB_STR("_mode")) : nb::borrow(a[2]);
    nb::object text = error_text(self, error, errInfo);

    // The text is an argument, not the format: a "%" in an error message
    // (or a message that is not text) must not turn into a logging error.
    vb::call_method(vb::getattr(self, VB_STR("_logger")), VB_STR("error"), nb::str("%s"), text);

    nb::object stack = vb::getattr(self, VB_STR("_errorStack"));
    vb::call_method(stack, VB_STR("append"), text);
    if (vb::compare(nb::int_(vb::len(stack)), vb::getattr(self, VB_STR("maxStackLength")), Py_GT))
        vb::call_method(stack, VB_STR("pop"), 0);

    if (vb::compare(mode, one(), Py_EQ)) reraise(error);
    return nb::none();
}

nb::object ErrorHandler_clearLastError(vb::Args &a) {
    vb::setattr(a.self(), VB_STR("_lastErrorCode"), nb::int_(0));
    vb::setattr(a.self(), VB_STR("_lastError"), nb::str(""));
    return nb::none();
}

nb::object ErrorHandler_getErrorList(vb::Args &a) {
    return vb::getattr(a.self(), VB_STR("_errorStack"));
}

nb::object ErrorHandler_getLastError(vb::Args &a) {
    return vb::getattr(a.self(), VB_STR("_lastError"));
}

nb::object ErrorHandler_getLastErrorCode(vb::Args &a) {
    return vb::getattr(a.self(), VB_STR("_lastErrorCode"));
}

nb::object ErrorHandler_getErrorMsg(vb::Args &a) {
    return vb::percent(nb::str("IO-Link error code 0x%04X"), vb::items(a[0]));
}

// format_exception(e): the traceback text of the exception being handled.
nb::object format_exception(vb::Args &) {
    nb::object traceback = vb::global(VB_STR("traceback"));
    nb::object info = vb::call_method(vb::global(VB_STR("sys")), VB_STR("exc_info"));
    // The stack up to the caller's frame. This function has no frame of its
    // own, so only the caller's frame is dropped: the traceback below starts
    // with it again.
    nb::object stack = vb::call_method(traceback, VB_STR("format_stack"));
    nb::object entries = vb::checked(PySequence_GetSlice(stack.ptr(), 0, vb::len(stack) - 1));
    vb::call_method(entries, VB_STR("extend"),
                    vb::call_method(traceback, VB_STR("format_tb"), vb::item(info, 2)));
    vb::call_method(entries, VB_STR("extend"),
                    vb::call_method(traceback, VB_STR("format_exception_only"),
                                    vb::item(info, 0), vb::item(info, 1)));
    nb::object text = vb::add(nb::str("Traceback (most recent call last):\n"),
                          vb::call_method(nb::str(""), VB_STR("join"), entries));
    return vb::checked(PySequence_GetSlice(text.ptr(), 0, vb::len(text) - 1));
}

} // namespace

void def_format_exception(nb::module_ &m) {
    vb::def_function(m, "format_exception", "e", format_exception,
                     "Return the traceback text of the exception being handled.");
}

void def_error_handler(nb::module_ &m) {
    vb::Class c(m, "ErrorHandler", {}, "Quenlix error handler.");
    // One logger at level 0, shared by every handler made without one.
    c.scope("_defaultLogger", vb::call(vb::global(VB_STR("Logger")), 0));
    c.def("__init__", "self, mode='raise', logger=_defaultLogger", ErrorHandler_init,
          "Create an error handler in mode \"raise\" or \"lastError\", logging through logger.");
    c.property("mode", ErrorHandler_getMode, ErrorHandler_setMode,
               "Error mode: \"raise\" raises handled errors, \"lastError\" keeps the last one.");
    c.property("logLevel", ErrorHandler_getLogLevel, ErrorHandler_setLogLevel,
               "Log level of the handler's logger.");
    c.def("handleError", "self, error, mode=None, errInfo=None", ErrorHandler_handleError,
          "Record, log and list an error; raise it again when the mode is \"raise\".");
    c.def("clearLastError", "self", ErrorHandler_clearLastError,
          "Clear the last error and its code.");
    c.def("getErrorList", "self", ErrorHandler_getErrorList,
          "Return the list of the texts of the last handled errors, oldest first.");
    c.def("getLastError", "self", ErrorHandler_getLastError,
          "Return the last error (\"\" when none).");
    c.def("getLastErrorCode", "self", ErrorHandler_getLastErrorCode,
          "Return the code of the last error (0: none, -1: no code).");
    c.def_static("getErrorMsg", "errCode", ErrorHandler_getErrorMsg,
                 "Return the standard text of an IO-Link error code.");
    c.finish();
}

} // namespace brandolt
