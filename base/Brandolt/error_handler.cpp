// ErrorHandler: the front end's error policy, and format_exception.
//
// handleError turns an exception into one line of text, records it as the
// last error with its code, logs it at error level, keeps it in a bounded
// list and, in mode "raise" (1), raises the same exception again. In mode
// "lastError" (2) the caller reads the error back with getLastError and
// getLastErrorCode.
#include "brandolt_converters.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

nb::handle one() { return VB_CONST(PyLong_FromLong(1)); }
nb::handle minus_one() { return VB_CONST(PyLong_FromLong(-1)); }

// `raise error`: the same object, with the traceback it already carries.
[[noreturn]] void reraise(nb::handle error) {
    if (!PyExceptionInstance_Check(error.ptr()))
        vb::fail(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// A failure of a property setter is reported through self.handleError,
// which raises it again in mode "raise".
void report(nb::handle self, const vb::Caught &e) {
    if (!e.matches(PyExc_Exception)) throw;
    nb::object error = nb::borrow(e.value());
    vb::call_method(self, VB_STR("handleError"), error);
}

VB_CLASS(ErrorHandler, "ErrorHandler", "", R"(Quenlix error handler.)");
// One logger at level 0, shared by every handler made without one.
VB_SCOPE(ErrorHandler, _defaultLogger, vb::call(vb::global(VB_STR("Logger")), 0));

VB_METHOD(ErrorHandler, __init__, "self, mode='raise', logger=_defaultLogger",
          (self, (vb::AsGiven<"a mode name, set through the mode property (which refuses others)">) mode,
           (vb::AsGiven<"the logger every handled error is written to, stored">) logger),
R"(Create an error handler in mode "raise" or "lastError", logging through logger.)") {
    vb::setattr(self, VB_STR("_mode"), one());
    vb::setattr(self, VB_STR("maxStackLength"), VB_CONST(PyLong_FromLong(100)));
    vb::setattr(self, VB_STR("_logger"), logger);
    vb::setattr(self, VB_STR("_errorStack"), nb::list());
    // Through the property: an invalid name is logged, stacked and raised.
    vb::setattr(self, VB_STR("mode"), mode);
    vb::call_method(self, VB_STR("clearLastError"));
    return nb::none();
}

VB_GETTER(ErrorHandler, mode,
R"(Error mode: "raise" raises handled errors, "lastError" keeps the last one.)") {
    nb::object mode = vb::getattr(self, VB_STR("_mode"));
    if (vb::equal(mode, one())) return nb::borrow(VB_STR("raise"));
    if (vb::equal(mode, VB_CONST(PyLong_FromLong(2)))) return nb::borrow(VB_STR("lastError"));
    return nb::none();
}
VB_SETTER(ErrorHandler, mode) {
    nb::handle names = VB_CONST(Py_BuildValue("{s:i,s:i}", "raise", 1, "lastError", 2));
    if (vb::Caught e = vb::attempt([&] {
        nb::handle mode = vb::dict_get(names, value);
        if (!mode.is_valid())
            vb::fail(PyExc_Exception, vb::add(nb::str("invalid mode: "), vb::str(value)));
        vb::setattr(self, VB_STR("_mode"), mode);
    })) {
        report(self, e);
    }
}

VB_GETTER(ErrorHandler, logLevel, R"(Log level of the handler's logger.)") {
    return vb::getattr(vb::getattr(self, VB_STR("_logger")), VB_STR("logLevel"));
}
VB_SETTER(ErrorHandler, logLevel) {
    if (vb::Caught e = vb::attempt([&] {
        vb::setattr(vb::getattr(self, VB_STR("_logger")), VB_STR("logLevel"), value);
    })) {
        report(self, e);
    }
}

// " ".join(str(a) for a in args).rstrip(), as str.rstrip() strips: the
// trailing characters Python counts as white space.
nb::object joined_args(nb::handle args) {
    nb::list texts;
    vb::for_each(args, [&](nb::handle arg) {
        vb::checked(PyList_Append(texts.ptr(), vb::str(arg).ptr()));
    });
    nb::object text = vb::checked(PyUnicode_Join(VB_CONST(PyUnicode_FromString(" ")).ptr(),
                                                 texts.ptr()));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    Py_ssize_t end = n;
    while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    if (end == n) return text;
    return vb::checked(PyUnicode_Substring(text.ptr(), 0, end));
}

// The text of a handled error; also records the last error and its code.
nb::object error_text(nb::handle self, nb::handle error, nb::handle errInfo) {
    if (nb::object message = vb::getattr_opt(error, VB_STR("message")); message.is_valid()) {
        vb::setattr(self, VB_STR("_lastError"), message);
        nb::object text = message;
        nb::object code = vb::getattr_opt(error, VB_STR("code"));
        if (code.is_valid() && vb::compare(code, minus_one(), Py_NE)) {
            vb::setattr(self, VB_STR("_lastErrorCode"), code);
            text = vb::percent(VB_CONST(PyUnicode_FromString("%s (error code %s)")),
                               vb::items(message, code));
        }
        if (vb::truthy(errInfo))
            text = vb::add(text, vb::percent(VB_CONST(PyUnicode_FromString(" [%s]")),
                                             vb::items(errInfo)));
        return text;
    }
    if (nb::object args = vb::getattr_opt(error, VB_STR("args")); args.is_valid()) {
        if (vb::len(args) == 2) {
            nb::object first = vb::item(args, 0), second = vb::item(args, 1);
            vb::setattr(self, VB_STR("_lastError"), second);
            if (PyTuple_Check(second.ptr()) && PyTuple_GET_SIZE(second.ptr()) == 4) {
                // A syntax error: message and (file, line, column, source).
                PyObject *t = second.ptr();
                return vb::percent(
                    VB_CONST(PyUnicode_FromString("%s: File \"%s\", line %s, col %s: %s")),
                    vb::items(first, PyTuple_GET_ITEM(t, 0), PyTuple_GET_ITEM(t, 1),
                              PyTuple_GET_ITEM(t, 2), PyTuple_GET_ITEM(t, 3)));
            }
            return vb::percent(VB_CONST(PyUnicode_FromString("%s (%s)")),
                               vb::items(second, first));
        }
        // Each argument's text and a blank, trailing white space stripped.
        nb::object text = joined_args(args);
        vb::setattr(self, VB_STR("_lastError"), text);
        return text;
    }
    nb::handle text = VB_CONST(PyUnicode_FromString("DANGEROUS"));
    vb::setattr(self, VB_STR("_lastError"), text);
    return nb::borrow(text);
}

VB_METHOD(ErrorHandler, handleError, "self, error, mode=None, errInfo=None",
          (self, (vb::AsGiven<"the error handled, raised again itself in the mode \"raise\"">) error,
           (vb::AsGiven<"a mode for this call, compared with 1 (raise)">) mode,
           (vb::AsGiven<"shown in its text form after the error's text">) errInfo),
R"(Record, log and list an error; raise it again when the mode is "raise".)") {
    vb::setattr(self, VB_STR("_lastErrorCode"), minus_one());
    nb::object active = mode.is_none() ? vb::getattr(self, VB_STR("_mode")) : nb::borrow(mode);
    nb::object text = error_text(self, error, errInfo);

    // The text is an argument, not the format: a "%" in an error message
    // (or a message that is not text) must not turn into a logging error.
    vb::call_method(vb::getattr(self, VB_STR("_logger")), VB_STR("error"),
                    VB_CONST(PyUnicode_FromString("%s")), text);

    nb::object stack = vb::getattr(self, VB_STR("_errorStack"));
    const bool list = PyList_CheckExact(stack.ptr());
    if (list) vb::checked(PyList_Append(stack.ptr(), text.ptr()));
    else vb::call_method(stack, VB_STR("append"), text);
    nb::object size = vb::checked(PyLong_FromSsize_t(vb::len(stack)));
    if (vb::compare(size, vb::getattr(self, VB_STR("maxStackLength")), Py_GT)) {
        if (list) vb::checked(PySequence_DelItem(stack.ptr(), 0));
        else vb::call_method(stack, VB_STR("pop"), 0);
    }

    if (vb::equal(active, one())) reraise(error);
    return nb::none();
}

VB_METHOD(ErrorHandler, clearLastError, "self", (self),
R"(Clear the last error and its code.)") {
    vb::setattr(self, VB_STR("_lastErrorCode"), VB_CONST(PyLong_FromLong(0)));
    vb::setattr(self, VB_STR("_lastError"), VB_CONST(PyUnicode_FromString("")));
    return nb::none();
}

VB_METHOD(ErrorHandler, getErrorList, "self", (self),
R"(Return the list of the texts of the last handled errors, oldest first.)") {
    return vb::getattr(self, VB_STR("_errorStack"));
}

VB_METHOD(ErrorHandler, getLastError, "self", (self),
R"(Return the last error ("" when none).)") {
    return vb::getattr(self, VB_STR("_lastError"));
}

VB_METHOD(ErrorHandler, getLastErrorCode, "self", (self),
R"(Return the code of the last error (0: none, -1: no code).)") {
    return vb::getattr(self, VB_STR("_lastErrorCode"));
}

VB_STATIC(ErrorHandler, getErrorMsg, "errCode", ((common::Integer<"errCode">) errCode),
R"(Return the standard text of an IO-Link error code. TypeError for an errCode that is no integer.)") {
    return vb::percent(VB_CONST(PyUnicode_FromString("IO-Link error code 0x%04X")),
                       vb::items(errCode));
}

// format_exception(e): the traceback text of the exception being handled.
// The argument is not read: the exception is the one being handled.
VB_FUNCTION(format_exception, "e",
            ((vb::AsGiven<"not read: the exception being handled is the one formatted">) e),
R"(Return the traceback text of the exception being handled.)") {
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

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
