// DbgThreadingLock: the tracing lock handed out instead of a plain one while
// IoddBaseDriver.dbgLocks is set.
//
// It wraps a plain Python lock (so any thread may release it) and writes one
// line per acquisition, release, entry and exit to lock_dbg_<n>.txt in the
// working directory: running number, time of day, the thread that made the
// lock, the lock's state and identity, and the four functions that led to the
// call. All debug locks share that file. Its lines are written under a mutex
// of their own, so numbers are unique and lines whole whatever the threads
// do; a line that cannot be written never leaves the wrapped lock held.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

nb::object cls() { return vb::global(VB_STR("DbgThreadingLock")); }

// The mutex of the log: counter and file. Reentrant, because opening the
// file on the first line happens while a line is being written.
nb::handle log_mutex() {
    return VB_ONCE(vb::call(vb::getattr(vb::import("threading"), VB_STR("RLock"))));
}

// Holds the log mutex for its lifetime; waiting for it releases the GIL.
struct LogGuard {
    LogGuard() { vb::call_method(log_mutex(), VB_STR("acquire")); }
    ~LogGuard() {
        PyObject *exc_type, *exc_value, *exc_tb;
        PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
        PyObject *r = PyObject_CallMethodNoArgs(log_mutex().ptr(), VB_STR("release"));
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(log_mutex().ptr());
        PyErr_Restore(exc_type, exc_value, exc_tb);
    }
    LogGuard(const LogGuard &) = delete;
    LogGuard &operator=(const LogGuard &) = delete;
};

nb::object code_name(PyFrameObject *f) {
    nb::object code = vb::checked(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
    return vb::getattr(code, VB_STR("co_name"));
}

// The names of up to four frames, starting at `f` and going outwards,
// joined with "." outermost first; None when there is no frame. Fewer than
// four frames give the names there are.
nb::object join_callers(nb::object f) {
    nb::list names;
    for (int i = 0; i < 4 && f.is_valid(); ++i) {
        auto *frame = reinterpret_cast<PyFrameObject *>(f.ptr());
        names.insert(0, code_name(frame));
        f = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(frame)));
    }
    if (vb::len(names) == 0) return nb::none();
    return vb::call_method(nb::str("."), VB_STR("join"), names);
}

nb::object current_frame() {
    PyFrameObject *f = PyEval_GetFrame(); // borrowed; null outside Python code
    if (!f) return nb::object();
    return nb::borrow(reinterpret_cast<PyObject *>(f));
}

// The caller of a lock operation. The operations run as C code, so the
// innermost Python frame is their direct caller, unless it is a Python
// override of the same operation calling down to this one: then its caller.
nb::object caller_of(const char *op) {
    nb::object f = current_frame();
    if (f.is_valid() && vb::equal(code_name(reinterpret_cast<PyFrameObject *>(f.ptr())),
                                  nb::str(op)))
        f = nb::steal(
            reinterpret_cast<PyObject *>(PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(f.ptr()))));
    return join_callers(f);
}

void write_log(nb::handle self, const char *fmt, nb::handle caller) {
    vb::call_method(self, VB_STR("_writeLog"), vb::percent(nb::str(fmt), vb::items(caller)));
}

nb::object inner(nb::handle self) { return vb::getattr(self, VB_STR("_lock")); }

VB_CLASS(DbgThreadingLock, "DbgThreadingLock", "", R"(Debug threading lock)");
// Shared by every debug lock of the process: the log file (opened on the
// first line) and the number of lines written.
VB_ATTR(DbgThreadingLock, _logFile, nb::none());
VB_ATTR(DbgThreadingLock, _cnt, 0);

// The time-out of an acquire as threading.Lock takes it: -1 for no limit,
// else seconds from 0 (at most 1e9), as an exact int or float.
struct LockTimeout : vb::Converted {
    LockTimeout(nb::handle h) : vb::Converted(timeout(h)) {}
    static nb::object timeout(nb::handle h) {
        nb::object t = common::real_number(h, "timeout", common::Negative::allowed,
                                           common::kMaxSeconds);
        const double d = PyFloat_Check(t.ptr()) ? PyFloat_AS_DOUBLE(t.ptr())
                                                : PyLong_AsDouble(t.ptr());
        if (d < 0 && d != -1.0) vb::fail(PyExc_ValueError, "timeout %R is negative", h.ptr());
        return t;
    }
    static nb::object describe() {
        return vb::text("finite number: timeout, seconds from 0, or -1 for no limit");
    }
};

VB_METHOD(DbgThreadingLock, __init__, "self", (self), R"(A new, unlocked debug lock.)") {
    nb::object threading = vb::global(VB_STR("threading"));
    vb::setattr(self, VB_STR("_lock"), vb::call(vb::getattr(threading, VB_STR("Lock"))));
    vb::setattr(self, VB_STR("ownerThread"), vb::call_method(threading, VB_STR("current_thread")));
    return nb::none();
}

VB_METHOD(DbgThreadingLock, acquire, "self, blocking=True, timeout=-1",
          (self, (common::Flag<"blocking">) blocking, (LockTimeout) timeout),
R"(Acquire the lock as threading.Lock does (timeout: -1 for no limit, else seconds from 0, at most 1e9: TypeError or ValueError naming it otherwise); log when it was obtained.)") {
    nb::object caller = caller_of("acquire");
    nb::object lock = inner(self);
    nb::object got = vb::call_method(lock, VB_STR("acquire"), blocking, timeout);
    if (vb::truthy(got)) {
        if (vb::Caught e = vb::attempt([&] {
            write_log(self, "acquired %s", caller);
        })) {
            vb::call_method(lock, VB_STR("release"));
            e.rethrow();
        }
    }
    return got;
}

VB_METHOD(DbgThreadingLock, release, "self", (self), R"(Log, then release the lock.)") {
    nb::object caller = caller_of("release");
    nb::object lock = inner(self);
    if (vb::Caught e = vb::attempt([&] {
        write_log(self, "  released %s", caller);
    })) {
        vb::call_method(lock, VB_STR("release"));
        e.rethrow();
    }
    vb::call_method(lock, VB_STR("release"));
    return nb::none();
}

VB_METHOD(DbgThreadingLock, locked, "self", (self), R"(Is the lock held?)") {
    return vb::call_method(inner(self), VB_STR("locked"));
}

VB_METHOD(DbgThreadingLock, __enter__, "self", (self),
R"(Log, wait for the lock, log again.)") {
    nb::object caller = caller_of("__enter__");
    nb::object lock = inner(self);
    write_log(self, "entering %s ...", caller);
    nb::object r = vb::call_method(lock, VB_STR("__enter__"));
    if (vb::Caught e = vb::attempt([&] {
        write_log(self, "  entered %s", caller);
    })) {
        vb::call_method(lock, VB_STR("release"));
        e.rethrow();
    }
    return r;
}

VB_METHOD(DbgThreadingLock, __exit__, "self, type, value, traceback",
          (self, (vb::AsGiven<"the with block's exception, handed to the plain lock's __exit__">) type,
           (vb::AsGiven<"the with block's exception, handed to the plain lock's __exit__">) value,
           (vb::AsGiven<"the with block's exception, handed to the plain lock's __exit__">)
               traceback),
R"(Log, then release the lock (an exception of the block is not suppressed).)") {
    nb::object caller = caller_of("__exit__");
    nb::object lock = inner(self);
    if (vb::Caught e = vb::attempt([&] {
        write_log(self, "    exiting %s", caller);
    })) {
        vb::call_method(lock, VB_STR("__exit__"), type, value, traceback);
        e.rethrow();
    }
    return vb::call_method(lock, VB_STR("__exit__"), type, value, traceback);
}

VB_METHOD(DbgThreadingLock, _writeLog, "self, text", (self, text),
R"(Write one line of this lock to the log file.)") {
    nb::object ident = vb::repr(inner(self));
    ident = vb::call_method(ident, VB_STR("replace"), nb::str("_thread.lock object "), nb::str(""));
    ident = vb::call_method(ident, VB_STR("rjust"), 28);
    nb::object thread = vb::getattr(vb::getattr(self, VB_STR("ownerThread")), VB_STR("name"));
    nb::object c = cls();

    LogGuard guard;
    // The time is taken under the mutex, so times rise with the numbers.
    // Milliseconds always, also at a whole second.
    nb::object now = vb::call_method(
        vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime")), VB_STR("now"));
    nb::object time = vb::call_method(vb::call_method(now, VB_STR("time")), VB_STR("isoformat"),
                                      nb::str("milliseconds"));
    vb::call_method(c, VB_STR("_initialize"));
    nb::object number = vb::add(vb::getattr(c, VB_STR("_cnt")), nb::int_(1));
    nb::object line = vb::percent(nb::str("%4d %s <%s> %s %s\n"),
                                  vb::items(number, time, thread, ident, text));
    nb::object file = vb::getattr(c, VB_STR("_logFile"));
    vb::call_method(file, VB_STR("write"), line);
    vb::setattr(c, VB_STR("_cnt"), number);
    vb::call_method(file, VB_STR("flush"));
    return nb::none();
}

VB_STATIC(DbgThreadingLock, _initialize, "", (),
R"(Open the log file unless one is open: the first free lock_dbg_<n>.txt, n from 1.)") {
    nb::object c = cls();
    LogGuard guard;
    if (vb::truthy(vb::getattr(c, VB_STR("_logFile")))) return nb::none();
    nb::object path = vb::getattr(vb::global(VB_STR("os")), VB_STR("path"));
    nb::object open = vb::getattr(vb::import("builtins"), VB_STR("open"));
    for (long n = 1;; ++n) {
        nb::object name = vb::percent(nb::str("lock_dbg_%d.txt"), vb::items(nb::int_(n)));
        if (vb::truthy(vb::call_method(path, VB_STR("lexists"), name))) continue;
        // Created exclusively: a file that appeared meanwhile is never
        // overwritten, the next number is taken instead.
        vb::Caught e = vb::attempt(
            [&] { vb::setattr(c, VB_STR("_logFile"), vb::call(open, name, nb::str("x"))); });
        if (!e) return nb::none();
        if (!e.matches(PyExc_FileExistsError)) e.rethrow();

    }
}

VB_STATIC(DbgThreadingLock, _getName, "name", (name),
R"(Names of the four functions that led to the innermost call of the function `name`, outermost first and joined with "."; None when no such call is running.)") {
    nb::object f = current_frame();
    while (f.is_valid()) {
        auto *frame = reinterpret_cast<PyFrameObject *>(f.ptr());
        nb::object back = nb::steal(reinterpret_cast<PyObject *>(PyFrame_GetBack(frame)));
        if (vb::equal(code_name(frame), name)) {
            nb::object names = join_callers(back);
            return names.is_none() ? nb::object(nb::str("")) : names;
        }
        f = back;
    }
    return nb::none();
}

VB_STATIC(DbgThreadingLock, close, "", (), R"(Close the log file; the next line opens a new one.)") {
    nb::object c = cls();
    LogGuard guard;
    nb::object file = vb::getattr(c, VB_STR("_logFile"));
    if (!vb::truthy(file)) return nb::none();
    // Forgotten first: a file that fails to close is not written again.
    vb::setattr(c, VB_STR("_logFile"), nb::none());
    vb::call_method(file, VB_STR("close"));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
