// What every wait of ours does besides waiting: it hears a signal.
//
// Python runs a signal's handler in the main thread at the next check for
// pending signals: a system call of that thread interrupted by the signal
// checks at once, and the interpreter checks between the instructions of
// Python code. Our exchanges send, wait and send again in C++ with no
// Python code between, so a signal that came while the main thread was not
// in a system call (taken by another thread, come while the thread waited
// for the interpreter lock or worked, or made pending by
// _thread.interrupt_main(), as IDEs and debuggers do) was handled only
// once the whole exchange had ended: a Ctrl-C waited out every repeat and
// every wait of it. So each wait of ours (a receive, a pause, a wait for
// the shared loop) asks first (heed_signals), and a wait that fails asks
// again before its error passes on (heeded): a Ctrl-C ends the exchange
// within one wait, as a KeyboardInterrupt, not as the wait's time-out; and
// each repeat of a sending asks before it goes out (shared/link_exchange.hpp).
// Outside the main thread the question costs one look at a flag.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// Runs the handlers of the signals pending for this thread (the main
// thread's: elsewhere none runs); an error a handler raises (the
// KeyboardInterrupt of a Ctrl-C) is raised here.
inline void heed_signals() {
    if (PyErr_CheckSignals() < 0) throw nb::python_error();
}

// One wait of ours, `wait()` (its result an nb::object): the signals pending
// heeded first, and, where the wait fails (its time-out, an error of the
// line), heeded again before that error passes on, so that a signal that
// came during the wait without interrupting it ends the operation as
// itself.
template <typename Wait>
nb::object heeded(Wait &&wait) {
    heed_signals();
    nb::object got;
    if (vb::Caught e = vb::attempt([&] { got = wait(); })) {
        // The wait's error is held by `e`: none is set while the handlers run.
        heed_signals();
        e.rethrow();
    }
    return got;
}

// Whether this thread is the interpreter's main thread, the one where the
// signal handlers run (threading's main thread, as it names it after a
// fork too).
inline bool in_main_thread() {
    nb::object main = vb::call_method(vb::import("threading"), VB_STR("main_thread"));
    nb::object ident = vb::getattr(main, VB_STR("ident"));
    if (!PyLong_Check(ident.ptr())) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.ptr());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return id == PyThread_get_thread_ident();
}

// The longest wait of ours for a lock in the main thread: a signal that
// comes after the look for pending signals but before the system's wait
// has begun does not interrupt that wait, which would run its whole
// time-out (up to the hang limit) before the Ctrl-C is heard. Waits of the
// main thread are made in slices of this length, each after a look.
inline constexpr double kSignalSlice = 0.05;

// Of `left` seconds of a wait for a lock, the part this thread waits at
// once: all of it outside the main thread, at most kSignalSlice in it.
inline double signal_slice(double left) {
    return left > kSignalSlice && in_main_thread() ? kSignalSlice : left;
}

// A pause of ours: time.sleep(seconds) of the module's `time` (looked up at
// each call, so that a test's substitute is seen), the signals pending
// heeded first.
inline void pause(nb::handle seconds) {
    heed_signals();
    vb::call_method(vb::global(VB_STR("time")), VB_STR("sleep"), seconds);
}
inline void pause(double seconds) { pause(nb::float_(seconds)); }

} // namespace common
