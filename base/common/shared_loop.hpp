// The shared event loop (IoddBaseDriver._loop, thread "loop") as the
// coroutine operations of every BLE driver reach it from a caller's thread.
#pragma once

#include "accessors.hpp"
#include "thread_tables.hpp"
#include "vb/vb.hpp"
#include "waits.hpp"

namespace common {

namespace nb = nanobind;

// The shared event loop for a call of `driver`; while there is none (the
// BLE base driver that held it was closed), refuse_unregistered with the
// driver's name.
inline nb::object shared_loop(nb::handle driver) {
    nb::object loop = vb::getattr(vb::global(VB_STR("IoddBaseDriver")), VB_STR("_loop"));
    if (loop.is_none()) refuse_unregistered(vb::call_method(driver, VB_STR("driverName")));
    return loop;
}

// Whether this thread runs the shared event loop (the thread "loop",
// IoddBaseDriver._thread): a wait there for the loop, or for what a
// coroutine on it holds, would never end. Without a loop's thread the answer
// is no at once (a disconnect's drain asks it of every master).
inline bool on_shared_loop_thread() {
    nb::object loopThread = vb::getattr(vb::global(VB_STR("IoddBaseDriver")), VB_STR("_thread"));
    return !loopThread.is_none() && is_this_thread(loopThread);
}

// How often a caller waiting for the shared event loop checks that it still
// runs.
inline constexpr double kLoopWaitSlice = 0.25;

// Whether the shared loop `loop` can still run an operation: it runs, and
// the interpreter is not at its end (where the loop's thread, a daemon
// thread, runs no more while the loop still says it runs).
inline bool loop_runs(nb::handle loop) {
    if (vb::compat::is_finalizing()) return false;
    return vb::truthy(vb::call_method(loop, VB_STR("is_running")));
}

// The end of a wait for an operation of `driver` (a master or base driver;
// none for a check of no driver) that the shared loop can no longer finish:
// the package's error, never a builtin one. A driver whose base driver is
// closed (its close stopped the loop) gets the registry's refusal of a
// closed driver (refuse_unregistered); otherwise DriverException
// "<driver>: the shared event loop stopped before the operation finished"
// (without the name for an object that names no driver).
[[noreturn]] inline void refuse_stopped_loop(nb::handle driver) {
    nb::object text = nb::str("the shared event loop stopped before the operation finished");
    nb::object naming = driver.is_valid() && !driver.is_none()
                            ? vb::getattr_opt(driver, VB_STR("driverName"))
                            : nb::object();
    if (!naming.is_valid()) vb::raise("DriverException", text);
    nb::object name = vb::call(naming);
    nb::object base = vb::getattr_opt(driver, VB_STR("baseDrv"));
    if (closing_begun(base.is_valid() ? base : nb::borrow(driver))) refuse_unregistered(name);
    vb::raise("DriverException", vb::percent(nb::str("%s: %s"), vb::items(name, text)));
}

// Blocks until the future of a coroutine of `driver` submitted to the shared
// event loop `loop` is done and returns its result (or raises its error). A
// loop that stops before then, or the interpreter's end, can no longer
// finish it: the wait ends at once with the package's error
// (refuse_stopped_loop) instead of waiting for ever. So does a future
// cancelled: the stopped loop cancels the tasks still pending on it (the
// package cancels no such future otherwise). The wait is made in slices,
// each of which heeds the signals pending first: a Ctrl-C ends it within
// one slice (the operation on the loop runs on to its own end).
inline nb::object wait_for_future(nb::handle future, nb::handle loop, nb::handle driver) {
    for (;;) {
        heed_signals();
        const bool runs = loop_runs(loop);
        // A future done meanwhile gives its result, whatever became of the loop.
        if (!runs && !vb::truthy(vb::call_method(future, VB_STR("done"))))
            refuse_stopped_loop(driver);
        nb::object result;
        vb::Caught e = vb::attempt([&] {
            result = vb::call_method(future, VB_STR("result"), runs ? kLoopWaitSlice : 0.0);
        });
        if (!e) return result;
        if (vb::truthy(vb::call_method(future, VB_STR("cancelled")))) refuse_stopped_loop(driver);
        if (!e.matches(PyExc_TimeoutError)) e.rethrow();
        // A time-out of the operation itself is its result.
        if (vb::truthy(vb::call_method(future, VB_STR("done")))) e.rethrow();
    }
}

// A coroutine that will not run is closed, so that it is not reported as
// never awaited; its own failure to close changes nothing for the caller.
inline void close_unstarted(nb::handle coro) {
    if (vb::attempt([&] {
        nb::object close = vb::getattr_opt(coro, VB_STR("close"));
        if (close.is_valid()) vb::call(close);
    })) {
    }
}

// Runs `coro` of `driver` on the shared loop for a caller on another thread
// and waits for its result (wait_for_future). Without a loop, with a loop
// that can run it no more (refuse_stopped_loop), or called on the loop's own
// thread (where the wait could never end), it raises with the coroutine
// closed unstarted. An error of the hand-over itself
// (asyncio.run_coroutine_threadsafe, Python code at every step of which a
// signal's handler may run: a Ctrl-C) may come once the loop has the
// coroutine, which may be running there already: it is closed only where
// the loop is closed (it will never run it); otherwise it is the loop's, as
// that of a wait a Ctrl-C ended (closed under the loop's feet, an exchange
// kept its master's channel busy for good).
inline nb::object run_on_shared_loop(nb::handle driver, nb::handle coro) {
    nb::object loop, future;
    if (vb::Caught e = vb::attempt([&] {
        loop = shared_loop(driver);
        if (!loop_runs(loop)) refuse_stopped_loop(driver);
        if (on_shared_loop_thread())
            vb::fail(PyExc_RuntimeError, "%S: cannot wait for the shared event loop on its own "
                     "thread", vb::call_method(driver, VB_STR("driverName")).ptr());
    })) {
        close_unstarted(coro);
        e.rethrow();
    }
    if (vb::Caught e = vb::attempt([&] {
        future = vb::call_method(vb::import("asyncio"), VB_STR("run_coroutine_threadsafe"), coro,
                                 loop);
    })) {
        if (vb::truthy(vb::call_method(loop, VB_STR("is_closed")))) close_unstarted(coro);
        e.rethrow();
    }
    return wait_for_future(future, loop, driver);
}

} // namespace common
