// RepeatTimer: a threading.Timer whose thread calls its function once per
// period until cancelled. The period runs from the start of one call to the
// start of the next (measured on the monotonic clock); a call that takes
// longer than the period is followed by the next one almost at once.
//
// The calls are due on a grid of one period: the wait before a call ends at
// the time the call is due, not one period after the previous call began.
// A wait never ends exactly when asked (the thread wakes a little later and
// may wait for the interpreter lock); counted from the actual start of each
// call, those delays would add up and a 1 ms timer would run at 0.8 to
// 0.9 kHz. Calls missed by a late wake-up are made up at once, as long as
// the timer is behind by at most one period or 10 ms (the usual jitter of a
// thread's wake-up, which spans several periods of a fast timer), or by up
// to five periods within 50 ms (a GUI thread drawing a live plot holds the
// interpreter lock for 10 to 50 ms at times, which would otherwise cost a
// 10 ms timer one to four slots each time). A timer further behind (a
// stalled process) takes up the grid from its current call instead of
// making up the missed calls in a burst; a call that takes longer than the
// period is followed by the next one almost at once.
//
// The waits cost no Python work: the timer's `finished` event is a
// threading.Event whose set() also wakes the threads waiting on that event,
// and no other, in C++ with the GIL released (timer_wakeup.cpp). A wait of
// at most 5 ms (a fast timer's) is a plain sleep to its deadline, the
// kernel's cheapest wait, and sees a set() when it ends. A `finished`
// replaced by another event is waited on through its own wait(). Slots of
// the grid that the timer could not serve (it was behind by more than its
// make-up window) are counted in `_missedSlots`, so that the owner of the
// timer can tell what was lost.
//
// A host may run thousands of timers in one process (an event timer per
// master), so nothing a timer does costs more the more timers run: a
// cancel wakes its own thread, the threads coming back from their waits
// take the GIL through a gate once many want it at the same time
// (timer_gate.cpp), and a thread's start and stop keep the interpreter's
// record of its non-daemon threads without a pass over all of them
// (timer_thread_record.cpp). Once the interpreter ends (its exit functions
// run), a timer makes no further call; it still ends when cancelled
// (timer_gate.cpp).
#include "repeat_timer.hpp"
#include "numbers.hpp"
#include "arguments.hpp"
#include "clock.hpp"
#include "converters.hpp"

#include <algorithm>
#include <cmath>

namespace brandolt {
namespace {
namespace VB_UNIT {

nb::object timer_class() {
    return vb::getattr(vb::global(VB_STR("threading")), VB_STR("Timer"));
}

// time.monotonic(), looked up at each use (common/clock.hpp).
double monotonic() { return common::monotonic_clock(); }

// How far behind its grid a timer makes up missed calls, in seconds: one
// period, at least 10 ms, and up to five periods within 50 ms.
double catch_up_window(double period) {
    return std::max({period, 0.01, std::min(5 * period, 0.05)});
}

// A period in seconds (int or float) as a double.
double to_seconds(nb::handle interval) {
    double v = PyFloat_AsDouble(interval.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// Traceback text of a kept error, as the interpreter prints it.
nb::object traceback_text(const vb::Caught &e) {
    nb::object lines = vb::call_method(vb::global(VB_STR("traceback")),
                                       VB_STR("format_exception"), e.type(), e.value(),
                                       e.traceback());
    nb::object text = vb::checked(PyUnicode_Join(VB_STR(""), lines.ptr()));
    return vb::call_method(text, VB_STR("rstrip"));
}

// The traceback text of `e`, or its stand-in where formatting fails.
nb::object report_text(const vb::Caught &e) {
    nb::object text;
    if (vb::attempt([&] { text = traceback_text(e); })) text = vb::unprintable(e);
    return text;
}

// Writes `text` on standard error, where there is one; a failure to write
// is dropped: there is nowhere left to report to.
void write_stderr(nb::handle text) {
    (void)vb::attempt([&] {
        nb::object err = vb::getattr(vb::global(VB_STR("sys")), VB_STR("stderr"), nb::none());
        if (err.is_none()) return;
        vb::call_method(err, VB_STR("write"), text);
        vb::call_method(err, VB_STR("flush"));
    });
}

// The report of report() below, which may fail where the timer's name or
// logger misbehave.
void report_through_logger(nb::handle self, const vb::Caught &e) {
    nb::object name = vb::getattr(self, VB_STR("name"), VB_STR("RepeatTimer"));
    nb::object text = report_text(e);
    nb::object logger = vb::getattr(self, VB_STR("_logger"), nb::none());
    if (vb::truthy(logger)) {
        vb::Caught failed = vb::attempt([&] {
            vb::call_method(logger, VB_STR("error"),
                            VB_CONST(PyUnicode_FromString("%s callback raised an exception: %s")),
                            name, text);
        });
        if (!failed) return;
        write_stderr(
            vb::percent(VB_CONST(PyUnicode_FromString("Logger of timer %s failed: %s\n")),
                        vb::items(name, report_text(failed))));
    }
    write_stderr(vb::percent(
        VB_CONST(PyUnicode_FromString("Exception in timer %s (timer keeps running):\n%s\n")),
        vb::items(name, text)));
}

// An exception of the timer's function (or of its logger) is reported
// through the timer's logger at error level, or on standard error when the
// timer has no logger or the logger fails; the timer keeps running. That
// holds for every exception class: the function is its owner's code (a
// user's call-back, or a driver's step that runs one), and a SystemExit or
// KeyboardInterrupt it raises would otherwise end the thread without a word
// (threading's own hook says nothing of a SystemExit) while the timer's
// owner still counts on it. An error whose traceback cannot be formatted is
// reported by its class's name, and a report that fails all the same (the
// timer's name cannot be printed) by a line of C text: the report never
// ends the thread. It runs after the function's handler has ended
// (vb::attempt), since it calls Python.
void report(nb::handle self, const vb::Caught &e) {
    if (!vb::attempt([&] { report_through_logger(self, e); })) return;
    // The thread's name where it is a str, read without calling Python.
    nb::object name;
    if (PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr)) {
        PyObject *n = PyDict_GetItemWithError(dict, VB_STR("_name"));
        if (n && PyUnicode_Check(n)) name = nb::borrow(n);
        Py_DECREF(dict);
    }
    PyErr_Clear();
    nb::object line = nb::steal(
        name.is_valid()
            ? PyUnicode_FromFormat("Exception in RepeatTimer %U: %s (unprintable)\n", name.ptr(),
                                   Py_TYPE(e.value().ptr())->tp_name)
            : PyUnicode_FromFormat("Exception in RepeatTimer: %s (unprintable)\n",
                                   Py_TYPE(e.value().ptr())->tp_name));
    if (!line.is_valid()) {
        PyErr_Clear();
        return;
    }
    write_stderr(line);

}

// The bookkeeping of a call starting at t0: it serves the earliest open slot
// of the grid, unless that slot lies further back than the make-up window;
// the slots behind the latest one due by t0 are then missed, added to
// `_missedSlots` (written only when it changes).
void count_missed(nb::handle self, double t0, double &slot, double period) {
    if (!(period > 0)) return;
    const double late = t0 - slot;
    if (late > catch_up_window(period)) {
        const double missed = std::floor(late / period + 1e-9);
        slot += missed * period;
        nb::object count = vb::getattr(self, VB_STR("_missedSlots"), nb::int_(0));
        vb::setattr(self, VB_STR("_missedSlots"),
                    vb::add(count, nb::int_(static_cast<long long>(missed))));
    }
    slot += period;
}

VB_CLASS(RepeatTimer, "RepeatTimer", "threading.Timer", R"(Repeat timer class.)");

VB_CLASS(Finished, "RepeatTimer._Finished", "threading.Event",
R"(The event that ends a repeat timer (threading.Event); its set() also wakes the timer's thread.)");

VB_METHOD(Finished, set, "self", (self), R"(Set the flag and wake every thread waiting for it (a timer's wait of at most 5 ms sees it when it ends).)") {
    vb::call(vb::getattr(vb::getattr(vb::global(VB_STR("threading")), VB_STR("Event")),
                         VB_STR("set")),
             self);
    timer::wake_waiters(self);
    return nb::none();
}

// finished.wait(seconds): whether the event is set. The timer's own event is
// waited for in C++ with the GIL released, on the event's wake-up (slack:
// see timer::wait_event); any other event through its wait(), given
// seconds_obj, or the seconds as a float where that is invalid.
bool wait_finished(nb::handle finished, nb::handle seconds_obj, double seconds, double slack) {
    if (Py_TYPE(finished.ptr()) != reinterpret_cast<PyTypeObject *>(VB_THIS_CLASS(Finished).ptr()))
        return vb::truthy(vb::call_method(
            finished, VB_STR("wait"),
            seconds_obj.is_valid() ? nb::borrow(seconds_obj)
                                   : vb::checked(PyFloat_FromDouble(seconds))));
    return timer::wait_event(finished, seconds, slack);
}

// The function of a timer: a callable (None too is refused: TypeError
// "function None is not callable"), handed on as given.
struct TimerFunction : nb::handle {
    TimerFunction(nb::handle h) : nb::handle(h) { common::require_callable(h, "function", false); }
    static nb::object describe() { return vb::text("call-back: function, a callable"); }
};

VB_METHOD(RepeatTimer, __init__, "self, name, interval, function, logger=None, *args, **kwargs",
          (self, (common::TextOrNone<"name">) name, (vb::AsGiven<"the period, kept as given: the timer reads it again at every call, in "
                        "its own arithmetic (checked here as a number of seconds)">) interval,
           (TimerFunction) function,
           (vb::AsGiven<"the logger of the overrun warnings, asked for nothing else">) logger,
           (vb::AsGiven<"the arguments of every call, kept as the timer's own tuple">) args,
           (vb::AsGiven<"the keyword arguments of every call, a dictionary of the call's own">)
               kwargs),
R"(Timer thread calling function(*args, **kwargs) every interval seconds.

    The thread is named name when that is not empty; logger (or None)
    receives a warning when a call takes longer than the interval.
    An exception that function raises, of whatever class (SystemExit and
    KeyboardInterrupt included), is logged with its trace through logger
    at error level (without a logger: on standard error) and the timer
    goes on.

    name is a text or None; interval is a number of seconds, 0 or more (0: the calls follow each
    other without a wait); function is callable. Anything else is refused
    here, before a thread exists: TypeError "name <value> is not a text",
    TypeError "interval <value> is not a
    number", ValueError for a negative, NaN or infinite interval or one
    above 1e9, TypeError "function <value> is not callable".
    )") {
    // Refused at the call, not met as a busy loop (a negative interval) or
    // as an error at every tick (a function that cannot be called).
    common::real_value(interval, "interval", common::Negative::refused, common::kMaxSeconds);
    vb::setattr(self, VB_STR("_logger"), logger);
    vb::call(vb::getattr(timer_class(), VB_STR("__init__")), self, interval, function, args,
             kwargs);
    if (vb::truthy(name)) vb::setattr(self, VB_STR("name"), name);
    vb::setattr(self, VB_STR("cancelled"), Py_False);
    vb::setattr(self, VB_STR("finished"), vb::call(VB_THIS_CLASS(Finished)));
    vb::setattr(self, VB_STR("_missedSlots"), nb::int_(0));
    return nb::none();
}

nb::object thread_class() {
    return vb::getattr(vb::global(VB_STR("threading")), VB_STR("Thread"));
}

// The thread's start and stop keep the interpreter's record of its
// non-daemon threads through timer_thread_record.cpp.
VB_METHOD(RepeatTimer, _set_tstate_lock, "self", (self),
R"(Set the lock that the interpreter releases when the thread's state is deleted, and enter it among the locks of the threads the interpreter waits for at its end (a non-daemon thread); the locks of ended threads are dropped when their set has doubled.)") {
    timer::ShutdownLocks rec;
    nb::object sentinel = vb::getattr_opt(vb::global(VB_STR("threading")), VB_STR("_set_sentinel"));
    if (!sentinel.is_valid() || !timer::shutdown_locks(rec))
        return vb::call(vb::getattr(thread_class(), VB_STR("_set_tstate_lock")), self);
    nb::object lock = vb::call(sentinel);
    vb::setattr(self, VB_STR("_tstate_lock"), lock);
    vb::call_method(lock, VB_STR("acquire"));
    if (vb::truthy(vb::getattr(self, VB_STR("daemon")))) return nb::none();
    timer::enter_shutdown_lock(rec, lock);
    return nb::none();
}

VB_METHOD(RepeatTimer, _stop, "self", (self),
R"(Mark the thread stopped once its state lock is released, and drop that lock from the locks the interpreter waits for at its end.)") {
    timer::ShutdownLocks rec;
    if (!timer::shutdown_locks(rec))
        return vb::call(vb::getattr(thread_class(), VB_STR("_stop")), self);
    nb::object lock = vb::getattr(self, VB_STR("_tstate_lock"));
    vb::setattr(self, VB_STR("_is_stopped"), Py_True);
    vb::setattr(self, VB_STR("_tstate_lock"), nb::none());
    if (lock.is_none() || vb::truthy(vb::getattr(self, VB_STR("daemon")))) return nb::none();
    timer::drop_shutdown_lock(rec, lock);
    return nb::none();
}

VB_METHOD(RepeatTimer, cancel, "self", (self),
R"(Stop the timer; a call in progress completes, no further call starts.)") {
    vb::setattr(self, VB_STR("cancelled"), Py_True);
    vb::call(vb::getattr(timer_class(), VB_STR("cancel")), self);
    return nb::none();
}

VB_METHOD(RepeatTimer, run, "self", (self),
R"(Thread body: call the function once per interval.

    An error that a call raises is reported (by its class's name where
    its trace cannot be formatted) and the calls go on.
    )") {
    // The first wait is `interval` itself; later ones are waitSeconds (an
    // event other than the timer's own is handed them as a float).
    nb::object wait = vb::getattr(self, VB_STR("interval"));
    double period = to_seconds(wait);
    // The time the next call is due; the first one interval from now.
    double due = monotonic() + period;
    // The earliest slot of the grid neither served nor counted as missed,
    // and the period it was reckoned with.
    double slot = due, slotPeriod = period;
    double waitSeconds = period;
    // However the thread leaves its calls, its turn ends with them.
    struct TurnEnds {
        ~TurnEnds() { timer::turn_ends(); }
    } turnEnds;
    for (;;) {
        nb::object finished = vb::getattr(self, VB_STR("finished"));
        if (wait_finished(finished, wait, waitSeconds, catch_up_window(slotPeriod))) break;
        wait = nb::object();
        // The clock is read before `cancelled`, so that nothing that may run
        // Python code (and let a cancel() slip in) stands between the check
        // and the call.
        const double t0 = monotonic();
        if (vb::truthy(vb::getattr(self, VB_STR("cancelled")))) break;
        count_missed(self, t0, slot, slotPeriod);
        if (vb::Caught e = vb::attempt([&] {
            nb::object function = vb::getattr(self, VB_STR("function"));
            nb::object args = vb::tuple_from(vb::getattr(self, VB_STR("args")));
            nb::object kwargs = vb::getattr(self, VB_STR("kwargs"));
            if (!PyDict_Check(kwargs.ptr()))
                kwargs = vb::call(reinterpret_cast<PyObject *>(&PyDict_Type), kwargs);
            vb::call_object(function, args, kwargs);
        })) {
            report(self, e);
        }
        const double t1 = monotonic();
        const double dt = t1 - t0;

        // interval - dt < 0: in doubles for a float or int interval (what
        // Python's arithmetic does with them), else by the interval's own.
        nb::object interval = vb::getattr(self, VB_STR("interval"));
        const bool plain = PyFloat_CheckExact(interval.ptr()) || PyLong_CheckExact(interval.ptr());
        if (plain) period = to_seconds(interval);
        nb::object dt_obj;
        bool overrun;
        if (plain) {
            overrun = period - dt < 0;
        } else {
            dt_obj = vb::checked(PyFloat_FromDouble(dt));
            nb::object rest = vb::checked(PyNumber_Subtract(interval.ptr(), dt_obj.ptr()));
            overrun = vb::compare(rest, VB_CONST(PyLong_FromLong(0)), Py_LT);
        }
        if (overrun) {
            // The call itself took longer than the period.
            waitSeconds = 0.0001;
            due = t1 + 0.0001;
            if (!dt_obj.is_valid()) dt_obj = vb::checked(PyFloat_FromDouble(dt));
            nb::object logger = vb::getattr(self, VB_STR("_logger"));
            if (vb::truthy(logger)) {
                if (vb::Caught e = vb::attempt([&] {
                    vb::call_method(logger, VB_STR("debugPeriodic"),
                                    VB_CONST(PyUnicode_FromString(
                                        "WARNING: %s callback took longer than timer period: "
                                        "per %ss, dt %.4fs")),
                                    vb::getattr(self, VB_STR("name")), interval, dt_obj);
                })) {
                    report(self, e);
                }
            }
            continue;
        }
        if (!plain) period = to_seconds(interval);
        if (period != slotPeriod) {
            // A new period: its grid starts at this call.
            slotPeriod = period;
            slot = t0 + period;
        }
        due += period;
        // Too far behind the grid to make up the missed calls: the grid
        // starts anew at this call.
        if (t1 - due > catch_up_window(period)) due = t0 + period;
        // Behind the grid: the next call at once.
        waitSeconds = std::clamp(due - t1, 0.0, period);
    }
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
