// The one coroutine event loop of the process, shared by every driver whose
// link library works with coroutines (BLE). It runs on a daemon thread named
// "loop", started by the first registerLoop and stopped by the last
// unregisterLoop. The loop, its thread and the use count are class
// attributes of IoddBaseDriver, always read and written through the class.
//
// Registration and removal are serialised by one lock, and registerLoop
// returns only once the loop runs: a removal that follows at once then finds
// a running loop to stop, and concurrent users cannot make two loops or lose
// a count.
#include "korvanebase.hpp"

#include <chrono>

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddBaseDriver, "IoddBaseDriver");

// How long registration waits for the lock and for a new loop to run.
constexpr double kLockTimeout = 10.0;
constexpr double kStartPoll = 0.05;
constexpr int kStartPolls = 100; // 5 s
// How long the last removal waits for the loop thread to end.
constexpr double kJoinTimeout = 2.0;
// How long the stopped loop runs the cancelled tasks still pending on it to
// their end: within the removal's wait for its thread.
constexpr double kEndTasksLimit = 1.0;

PyObject *&loop_lock_slot() {
    static PyObject *lock = nullptr;
    return lock;
}

// The lock is made with the class, while the module is built.
VB_CLASS_STEP(IoddBaseDriver) {
    if (!loop_lock_slot())
        loop_lock_slot() =
            vb::call_method(vb::global(VB_STR("threading")), VB_STR("Lock")).release().ptr();
}

// The loop lock, held by a registration or a removal: taken through the one
// take (in turn; a Ctrl-C heard within its slices), within kLockTimeout, and
// given back however the step ends, as the guard goes. A take of it inside
// a step of this thread (a signal handler's registration) is refused at
// once instead of waiting for that step.
common::Take loop_lock() {
    common::Take held =
        common::take_lock(loop_lock_slot(), nb::handle(), false, [] { return kLockTimeout; });
    if (held.took() == common::Took::held_here)
        vb::fail(PyExc_RuntimeError,
                 "the shared event loop is busy: refused inside its own thread's registration");
    if (!held)
        vb::fail(PyExc_TimeoutError,
                 "the shared event loop is busy: registration waited %d s", int(kLockTimeout));
    return held;
}

nb::object base_class() { return vb::global(VB_STR("IoddBaseDriver")); }

// A debug line through the front end's logger, when the front end is set.
void front_end_debug(const char *text) {
    common::log(common::front_end_logger(), VB_STR("debug"), text);
}

void add_uses(nb::handle cls, long delta) {
    nb::object uses = vb::add(vb::getattr(cls, VB_STR("_loop_uses")), nb::int_(delta));
    vb::setattr(cls, VB_STR("_loop_uses"), uses);
}

// The loop has been made and its thread started, but the loop never ran:
// undo the registration, leaving no loop behind.
[[noreturn]] void abandon_start(nb::handle cls, nb::handle loop, nb::handle thread) {
    add_uses(cls, -1);
    vb::call_method(loop, VB_STR("call_soon_threadsafe"), vb::getattr(loop, VB_STR("stop")));
    vb::call_method(thread, VB_STR("join"), kJoinTimeout);
    if (!vb::truthy(vb::call_method(loop, VB_STR("is_running"))))
        vb::call_method(loop, VB_STR("close"));
    vb::setattr(cls, VB_STR("_loop"), nb::none());
    vb::fail(PyExc_RuntimeError, "the shared event loop did not start");
}

VB_STATIC(IoddBaseDriver, registerLoop, "", (),
R"(Register one more user of the shared event loop; the first one starts the loop on the daemon thread "loop" and returns once it runs.)") {
    const common::Take guard = loop_lock();
    nb::object cls = base_class();
    add_uses(cls, 1);
    if (!vb::getattr(cls, VB_STR("_loop")).is_none()) return nb::none();
    front_end_debug("Starting async event loop");

    nb::object asyncio = vb::global(VB_STR("asyncio"));
    nb::object threading = vb::global(VB_STR("threading"));
    nb::object loop = vb::call_method(asyncio, VB_STR("new_event_loop"));
    vb::setattr(cls, VB_STR("_loop"), loop);
    // The first thing the running loop does is to say so.
    nb::object ready = vb::call_method(threading, VB_STR("Event"));
    vb::call_method(loop, VB_STR("call_soon_threadsafe"), vb::getattr(ready, VB_STR("set")));

    nb::dict kwargs;
    kwargs["target"] = vb::getattr(cls, VB_STR("_run_event_loop"));
    kwargs["name"] = "loop";
    kwargs["daemon"] = true;
    nb::object thread = vb::call_kw(vb::getattr(threading, VB_STR("Thread")), kwargs);
    vb::setattr(cls, VB_STR("_thread"), thread);
    vb::call_method(thread, VB_STR("start"));

    for (int i = 0; !vb::truthy(vb::call_method(ready, VB_STR("wait"), kStartPoll)); ++i) {
        bool alive = vb::truthy(vb::call_method(thread, VB_STR("is_alive")));
        if ((!alive || i >= kStartPolls) && !vb::truthy(vb::call_method(ready, VB_STR("is_set"))))
            abandon_start(cls, loop, thread);
    }
    return nb::none();
}

VB_STATIC(IoddBaseDriver, unregisterLoop, "", (),
R"(Release one use of the shared event loop; the last one stops the loop, waits up to 2 s for its thread and closes it.)") {
    const common::Take guard = loop_lock();
    nb::object cls = base_class();
    nb::object loop = vb::getattr(cls, VB_STR("_loop"));
    if (loop.is_none()) return nb::none();
    add_uses(cls, -1);
    if (vb::compare(vb::getattr(cls, VB_STR("_loop_uses")), nb::int_(0), Py_GT))
        return nb::none();
    // The last user: the loop is stopped, also when it stopped running on
    // its own, so that the next user starts a fresh one.
    front_end_debug("Stopping async event loop");
    vb::call_method(loop, VB_STR("call_soon_threadsafe"), vb::getattr(loop, VB_STR("stop")));
    nb::object thread = vb::getattr(cls, VB_STR("_thread"));
    if (!thread.is_none()) vb::call_method(thread, VB_STR("join"), kJoinTimeout);
    // Fails while the thread still runs the loop; the loop then stays.
    vb::call_method(loop, VB_STR("close"));
    vb::setattr(cls, VB_STR("_loop"), nb::none());
    return nb::none();
}

// The tasks still pending on the stopped loop (an operation whose caller's
// wait the stop ended, a coroutine a user left on the loop) are cancelled
// and run to their end, for at most kEndTasksLimit seconds, as asyncio.run
// ends its loop: their clean-up runs and their errors are taken. A task left
// pending would be destroyed later by the cycle collector, in whatever
// thread it runs, and asyncio would then log "Task was destroyed but it is
// pending!" at error level; in a thread the threading module does not list
// (one it did not start, or one of its own at its very start or end) that
// log makes a dummy thread, which stays among the threads for good.
void end_pending_tasks(nb::handle loop) {
    nb::object asyncio = vb::global(VB_STR("asyncio"));
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(kEndTasksLimit);
    // A task that the cancelled ones start is cancelled in the next round.
    for (;;) {
        nb::object tasks = vb::call_method(asyncio, VB_STR("all_tasks"), loop);
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (vb::len(tasks) == 0 || left <= 0) break;
        vb::for_each(tasks, [](nb::handle task) { vb::call_method(task, VB_STR("cancel")); });
        nb::dict kw;
        kw["timeout"] = nb::float_(left);
        vb::call_method(loop, VB_STR("run_until_complete"),
                        vb::call_kw(vb::getattr(asyncio, VB_STR("wait")), kw, tasks));
        vb::for_each(tasks, [](nb::handle task) {
            if (vb::truthy(vb::call_method(task, VB_STR("done"))) &&
                !vb::truthy(vb::call_method(task, VB_STR("cancelled"))))
                vb::call_method(task, VB_STR("exception"));
        });
    }
    vb::call_method(loop, VB_STR("run_until_complete"),
                    vb::call_method(loop, VB_STR("shutdown_asyncgens")));
}

VB_STATIC(IoddBaseDriver, _run_event_loop, "", (),
R"(Body of the thread "loop": run the shared event loop until it is stopped; then the tasks still pending on it are cancelled and run to their end (for at most 1 s), and its asynchronous generators closed.)") {
    nb::object loop = vb::getattr(base_class(), VB_STR("_loop"));
    vb::call_method(vb::global(VB_STR("asyncio")), VB_STR("set_event_loop"), loop);
    vb::call_method(loop, VB_STR("run_forever"));
    end_pending_tasks(loop);
    return nb::none();
}

VB_STATIC_VALUE(IoddBaseDriver, isAsync, nb::bool_(false),
R"(Whether the driver's master and device operations are coroutine operations.)");

} // namespace VB_UNIT
} // namespace
