// RepeatTimer: a threading.Timer whose thread calls its function once per
// period until cancelled. The period runs from the start of one call to the
// start of the next (measured on the monotonic clock); a call that takes
// longer than the period is followed by the next one almost at once.
#include "brandolt.hpp"

namespace brandolt {

namespace {

nb::object timer_class() {
    return vb::getattr(vb::global(VB_STR("threading")), VB_STR("Timer"));
}

double monotonic() {
    nb::object clock = vb::getattr(vb::global(VB_STR("time")), VB_STR("monotonic"));
    nb::object t = vb::call(clock);
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Traceback text of a caught error, as the interpreter prints it.
nb::object traceback_text(nb::python_error &e) {
    nb::object lines = vb::call_method(
        vb::global(VB_STR("traceback")), VB_STR("format_exception"), e.type(), e.value(),
        e.traceback().is_valid() ? nb::object(e.traceback()) : nb::object(nb::none()));
    nb::object text = vb::checked(PyUnicode_Join(nb::str("").ptr(), lines.ptr()));
    return vb::call_method(text, VB_STR("rstrip"));
}

void write_stderr(nb::handle text) {
    nb::object err = vb::getattr(vb::global(VB_STR("sys")), VB_STR("stderr"), nb::none());
    if (err.is_none()) return;
    try {
        vb::call_method(err, VB_STR("write"), text);
        vb::call_method(err, VB_STR("flush"));
    } catch (nb::python_error &) {
        // Nowhere left to report to.
    }
}

// An exception of the timer's function (or of its logger) is reported
// through the timer's logger at error level, or on standard error when the
// timer has no logger or the logger fails; the timer keeps running.
void report(nb::handle self, nb::python_error &e) {
    nb::object name = vb::getattr(self, VB_STR("name"), nb::str("RepeatTimer"));
    nb::object text = traceback_text(e);
    static PyObject *fmt = vb::intern("%s callback raised an exception: %s");
    nb::object logger = vb::getattr(self, VB_STR("_logger"), nb::none());
    if (vb::truthy(logger)) {
        try {
            vb::call_method(logger, VB_STR("error"), nb::handle(fmt), name, text);
            return;
        } catch (nb::python_error &le) {
            if (!le.matches(PyExc_Exception)) throw;
            write_stderr(nb::str("Logger of timer {} failed: {}\n")
                             .format(vb::str(name), traceback_text(le)));
        }
    }
    write_stderr(vb::percent(nb::str("Exception in timer %s (timer keeps running):\n%s\n"),
                             nb::make_tuple(name, text)));
}

nb::object RepeatTimer_init(vb::Args &a) {
    nb::handle self = a[0], name = a[1], interval = a[2], function = a[3], logger = a[4];
    vb::setattr(self, VB_STR("_logger"), logger);
    vb::getattr(timer_class(), VB_STR("__init__"))(self, interval, function, a.varargs(),
                                                    a.kwargs());
    if (vb::truthy(name)) vb::setattr(self, VB_STR("name"), name);
    vb::setattr(self, VB_STR("cancelled"), Py_False);
    return nb::none();
}

nb::object RepeatTimer_cancel(vb::Args &a) {
    nb::handle self = a[0];
    vb::setattr(self, VB_STR("cancelled"), Py_True);
    vb::getattr(timer_class(), VB_STR("cancel"))(self);
    return nb::none();
}

nb::object RepeatTimer_run(vb::Args &a) {
    nb::handle self = a[0];
    static PyObject *overrun =
        vb::intern("WARNING: %s callback took longer than timer period: per %ss, dt %.4fs");
    nb::object wait = vb::getattr(self, VB_STR("interval"));
    for (;;) {
        // Event.wait releases the GIL while it blocks.
        nb::object finished = vb::getattr(self, VB_STR("finished"));
        if (vb::truthy(vb::call_method(finished, VB_STR("wait"), wait))) break;
        // The clock is read before `cancelled`, so that nothing that may run
        // Python code (and let a cancel() slip in) stands between the check
        // and the call.
        const double t0 = monotonic();
        if (vb::truthy(vb::getattr(self, VB_STR("cancelled")))) break;
        try {
            nb::object function = vb::getattr(self, VB_STR("function"));
            nb::object args = vb::checked(PySequence_Tuple(vb::getattr(self, VB_STR("args")).ptr()));
            nb::object kwargs = vb::getattr(self, VB_STR("kwargs"));
            if (!PyDict_Check(kwargs.ptr()))
                kwargs = vb::call(reinterpret_cast<PyObject *>(&PyDict_Type), kwargs);
            vb::checked(PyObject_Call(function.ptr(), args.ptr(), kwargs.ptr()));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            report(self, e);
        }
        const double dt = monotonic() - t0;

        nb::object interval = vb::getattr(self, VB_STR("interval"));
        nb::object dt_obj = vb::checked(PyFloat_FromDouble(dt));
        wait = vb::checked(PyNumber_Subtract(interval.ptr(), dt_obj.ptr()));
        if (vb::compare(wait, nb::int_(0), Py_LT)) {
            wait = vb::checked(PyFloat_FromDouble(0.0001));
            nb::object logger = vb::getattr(self, VB_STR("_logger"));
            if (vb::truthy(logger)) {
                try {
                    vb::call_method(logger, VB_STR("debugPeriodic"), nb::handle(overrun),
                                    vb::getattr(self, VB_STR("name")), interval, dt_obj);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    report(self, e);
                }
            }
        }
    }
    return nb::none();
}

} // namespace

void def_repeat_timer(nb::module_ &m) {
    vb::Class c(m, "RepeatTimer", {timer_class()}, "Repeat timer class.");
    c.def("__init__", "self, name, interval, function, logger=None, *args, **kwargs",
          RepeatTimer_init,
          "Timer thread calling function(*args, **kwargs) every interval seconds.\n\n"
          "    The thread is named name when that is not empty; logger (or None)\n"
          "    receives a warning when a call takes longer than the interval.\n"
          "    ");
    c.def("cancel", "self", RepeatTimer_cancel,
          "Stop the timer; a call in progress completes, no further call starts.");
    c.def("run", "self", RepeatTimer_run, "Thread body: call the function once per interval.");
    c.finish();
}

} // namespace brandolt
