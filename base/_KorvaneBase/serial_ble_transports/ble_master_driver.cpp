// The Bluetooth LE master driver.
//
// BleMasterDriver holds a master's BLE client and regains a lost link
// (reconnect) on the shared loop, a coroutine written as a step function
// (vb/coro.hpp) whose Python objects live in its state dictionary. The BLE
// library is reached through the names the module set-up bound, looked up
// at each use.
//
// Hooks of the vendor classes: getMasterInfo() (an awaitable on the loop),
// _devDisconnectedCb(client) and the coroutines _initAfterConnect(client)
// and _cleanupBeforeDisonnect(client).
#include "numbers.hpp"
#include "serial_ble_transports/ble.hpp"

#include <algorithm>
#include <memory>

namespace {
namespace VB_UNIT {

using namespace korvanebase::ble;

// A reconnect that finds another one running looks again after this pause.
constexpr double kWaitStep = 1.0;

nb::object sleep_for(nb::handle seconds) {
    return vb::call_method(asyncio(), VB_STR("sleep"), seconds);
}

// Start a hook's awaitable; an error of the Exception family raised by the
// call itself is dropped (invalid result), others go on.
nb::object start_quietly(nb::handle obj, PyObject *name, nb::handle arg) {
    nb::object started;
    if (vb::Caught e = vb::attempt([&] {
            started = arg.is_valid() ? vb::call_method(obj, name, arg) : vb::call_method(obj, name);
        })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return nb::object();
    }
    return started;
}

// Whether a BLE client reports itself connected; a client that cannot say
// counts as not connected.
bool client_connected(nb::handle client) {
    bool connected = false;
    if (vb::Caught e = vb::attempt(
            [&] { connected = vb::truthy(vb::getattr(client, VB_STR("is_connected"))); })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return false;
    }
    return connected;

}

VB_CLASS(BleMasterDriver, "BleMasterDriver", "", R"(Bluetooth LE master driver)");

VB_ATTR(BleMasterDriver, _minConnectTimeout, nb::float_(41.0));

VB_METHOD(BleMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options,
           (vb::AsGiven<"accepted and not used: the vendor's class connects">) connect),
R"(Set up the BLE side of a master driver (no client yet, a communication lock of its own, no connection error); runs after the master framework's constructor.)") {
    (void)connect;
    vb::setattr(self, VB_STR("_client"), nb::none());
    vb::setattr(self, VB_STR("_commThreadLock"),
                vb::call_method(base_cls(), VB_STR("getThreadingLock")));
    vb::setattr(self, VB_STR("_hasConnErr"), Py_False);
    return nb::none();
}

VB_METHOD(BleMasterDriver, hasConnectionError, "self", (self),
R"(Whether the link to the master has dropped.)") {
    return vb::getattr(self, VB_STR("_hasConnErr"));
}

// The master's _reconnectRunning, set by the reconnect that runs and
// cleared when it ends: at its normal ends, and also when the coroutine
// ends any other way (an error, a cancellation, a close before the end),
// when the step function holding this object is released. The master is
// held by a weak reference, so the coroutine keeps no hidden strong one.
class RunningFlag {
public:
    void arm(nb::handle self) {
        vb::setattr(self, VB_STR("_reconnectRunning"), Py_True);
        // A master that allows no weak reference has its flag cleared at
        // the ends the step function reaches only.
        PyObject *ref = PyWeakref_NewRef(self.ptr(), nullptr);
        if (ref) ref_ = nb::steal(ref);
        else PyErr_Clear();
    }
    void clear(nb::handle self) {
        ref_ = nb::object();
        vb::setattr(self, VB_STR("_reconnectRunning"), Py_False);
    }
    ~RunningFlag() {
        if (!ref_.is_valid()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject *self = nullptr;
        if (vb::compat::weakref_get(ref_.ptr(), &self) > 0 &&
            PyObject_SetAttr(self, VB_STR("_reconnectRunning"), Py_False) < 0)
            PyErr_WriteUnraisable(self);
        Py_XDECREF(self);
        PyErr_Restore(t, v, tb);
    }

private:
    nb::object ref_;
};

// What an awaited step gave, forgotten: the next stage starts afresh.
void forget(vb::Resume &r) {
    nb::object state = r.state;
    r = vb::Resume{nb::none(), nb::object(), state};
}

// The step function of reconnect. State: "self", "retries", "delay",
// "timeout", "client" (the client of the attempt), "old" (the client of the
// link dropped first), "info" (the master information of the last attempt).
struct ReconnectSteps {
    enum Stage {
        start, old_cleaned, old_disconnected, attempt, connected, initialised, answered,
        after_attempt, cleaned, disconnected, pause, slept, wait_cycle, wait_step, waited
    };
    int stage = start;
    bool unlimited = false; // retries < 0: no limit
    long long limit = 0;    // otherwise retries
    long long n = 0;        // attempts made, or waiting cycles
    long long secs = 0, k = 0;
    std::shared_ptr<RunningFlag> flag = std::make_shared<RunningFlag>();

    bool more() const { return unlimited || n <= limit; }

    // Start the awaitable made by `make`, to go on at `next` once it is
    // done; false when making it failed with an error of the Exception
    // family (the caller decides what that means).
    template <typename F>
    bool begin(F &&make, int next, nb::object &awaited) {
        stage = next;
        awaited = make();
        return awaited.is_valid();
    }

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        nb::object aw;
        for (;;) {
            switch (stage) {
            case start: {
                nb::object retries = st(state, "retries");
                unlimited = vb::compare(retries, nb::int_(0), Py_LT);
                if (!unlimited) limit = as_count(retries);
                nb::object discover = vb::getattr(vb::getattr(self, VB_STR("baseDrv")),
                                                  VB_STR("_discoverTimeout"));
                nb::object minimum = vb::getattr(self, VB_STR("_minConnectTimeout"));
                nb::object timeout = vb::compare(discover, minimum, Py_GT) ? discover : minimum;
                put(state, "timeout", timeout);
                if (vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning")))) {
                    // Another reconnect of this master runs: wait for it,
                    // at least one pause per cycle, so that the loop gets
                    // its thread back also for a time-out under 1 s.
                    secs = std::max<long long>(1, as_count(timeout));
                    n = 0;
                    stage = wait_cycle;
                    continue;
                }
                // No await between the test above and this.
                flag->arm(self);
                put(state, "info", nb::none());
                nb::object old = vb::getattr(self, VB_STR("_client"));
                stage = attempt;
                if (old.is_none()) continue;
                if (!client_connected(old)) {
                    vb::setattr(self, VB_STR("_client"), Py_None);
                    continue;
                }
                put(state, "old", old);
                if (begin([&] { return start_quietly(self, VB_STR("_cleanupBeforeDisonnect"), old); },
                          old_cleaned, aw))
                    return vb::Step::await(aw);
                forget(r);
                continue;
            }
            case old_cleaned:
                pass_cancellation(r);
                if (begin([&] { return start_quietly(st(state, "old"), VB_STR("disconnect"), {}); },
                          old_disconnected, aw))
                    return vb::Step::await(aw);
                forget(r);
                continue;
            case old_disconnected:
                pass_cancellation(r);
                put(state, "old", nb::none());
                vb::setattr(self, VB_STR("_client"), Py_None);
                stage = attempt;
                continue;

            case attempt: {
                if (!more()) return finish(self, state);
                if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) {
                    // Disconnected meanwhile: nothing to regain.
                    flag->clear(self);
                    return vb::Step::done();
                }
                ++n;
                nb::dict kw;
                vb::dict_set(kw, "timeout", st(state, "timeout"));
                vb::dict_set(kw, "disconnected_callback",
                             vb::getattr(self, VB_STR("_devDisconnectedCb")));
                nb::object client = vb::call_kw(bleak(VB_STR("BleakClient")), kw,
                                                vb::getattr(self, VB_STR("address")));
                put(state, "client", client);
                if (begin([&] { return start_quietly(client, VB_STR("connect"), {}); }, connected, aw))
                    return vb::Step::await(aw);
                failed_attempt(self);
                continue;
            }
            case connected:
                pass_cancellation(r);
                if (r.failed()) {
                    failed_attempt(self);
                    continue;
                }
                if (begin([&] {
                        return start_quietly(self, VB_STR("_initAfterConnect"), st(state, "client"));
                    }, initialised, aw))
                    return vb::Step::await(aw);
                failed_attempt(self);
                continue;
            case initialised:
                pass_cancellation(r);
                if (r.failed()) {
                    failed_attempt(self);
                    continue;
                }
                vb::setattr(self, VB_STR("_client"), st(state, "client"));
                if (begin([&] { return start_quietly(self, VB_STR("getMasterInfo"), {}); }, answered,
                          aw))
                    return vb::Step::await(aw);
                failed_attempt(self);
                continue;
            case answered:
                pass_cancellation(r);
                if (r.failed()) {
                    failed_attempt(self);
                    continue;
                }
                put(state, "info", r.value);
                // An empty answer is no answer.
                if (!vb::truthy(r.value)) vb::setattr(self, VB_STR("_client"), Py_None);
                stage = after_attempt;
                continue;

            case after_attempt: {
                if (vb::truthy(st(state, "info"))) return finish(self, state);
                // A client left connected by the failed attempt is let go.
                nb::object client = st(state, "client");
                stage = pause;
                if (!client_connected(client)) continue;
                if (begin([&] {
                        return start_quietly(self, VB_STR("_cleanupBeforeDisonnect"), client);
                    }, cleaned, aw))
                    return vb::Step::await(aw);
                forget(r);
                continue;
            }
            case cleaned:
                pass_cancellation(r);
                if (begin([&] { return start_quietly(st(state, "client"), VB_STR("disconnect"), {}); },
                          disconnected, aw))
                    return vb::Step::await(aw);
                forget(r);
                continue;
            case disconnected:
                pass_cancellation(r);
                stage = pause;
                continue;
            case pause:
                // Also after the last failed attempt.
                stage = slept;
                return vb::Step::await(sleep_for(st(state, "delay")));
            case slept:
                r.get();
                stage = attempt;
                continue;

            case wait_cycle:
                if (!vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning"))) || !more()) {
                    // The other reconnect left no client: the master is
                    // not back (unless this call waits without limit).
                    if (!unlimited && vb::getattr(self, VB_STR("_client")).is_none())
                        vb::call_method(self, VB_STR("_reconnectCheck"), nb::none());
                    return vb::Step::done();
                }
                ++n;
                k = 0;
                stage = wait_step;
                continue;
            case wait_step:
                if (k >= secs || !vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning")))) {
                    stage = wait_cycle;
                    continue;
                }
                ++k;
                stage = waited;
                return vb::Step::await(sleep_for(nb::float_(kWaitStep)));
            case waited:
                r.get();
                stage = wait_step;
                continue;
            }
        }
    }

    void failed_attempt(nb::handle self) {
        vb::setattr(self, VB_STR("_client"), Py_None);
        stage = after_attempt;
    }

    // The end of the attempts: the flag is cleared before the check, so a
    // failed reconnect clears it too.
    vb::Step finish(nb::handle self, nb::handle state) {
        flag->clear(self);
        vb::call_method(self, VB_STR("_reconnectCheck"), st(state, "info"));
        if (nb::object logger = common::front_end_logger(); logger.is_valid())
            vb::call_method(logger, VB_STR("warning"), nb::str("%s: Connection back again"),
                            vb::getattr(self, VB_STR("address")));
        return vb::Step::done();
    }

    // A number of attempts or seconds, truncated to an integer.
    static long long as_count(nb::handle value) {
        nb::object n = vb::checked(PyNumber_Long(value.ptr()));
        long long v = PyLong_AsLongLong(n.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return v;
    }
};

VB_METHOD(BleMasterDriver, reconnect, "self, options=None, *, retries=0, delay=3.0",
          (self, (common::Options<"options">) options, (common::SignedCount<"retries">) retries,
           (common::Seconds<"delay">) delay),
R"(Find the master again after its link dropped: connect a new client (time-out: the larger of the base driver's scan duration and _minConnectTimeout), set it up and read the master information; retries further attempts (negative: until the master answers or is disconnected), each failed one followed by delay seconds.

Returns None when the master answers again, when it was disconnected meanwhile, or after waiting for a reconnect of the same master that was already running; DriverException "Master not found: ..." when it does not answer. Synchronous callers get the result, coroutines on the shared loop the coroutine. options: not used. TypeError for retries or delay that is no number, ValueError for a delay that is negative, not finite or above 1e9, before any attempt.)") {
    (void)options;
    nb::dict state;
    vb::dict_set(state, "self", self);
    vb::dict_set(state, "retries", retries);
    vb::dict_set(state, "delay", delay);
    return vb::make_coroutine("BleMasterDriver.reconnect", ReconnectSteps{}, state);
}

// Synchronous callers get the result, coroutines on the shared loop the
// coroutine to await.
VB_CLASS_STEP(BleMasterDriver) {
    cls.attr("reconnect", vb::call(vb::global(VB_STR("hybrid_method")), cls.entry("reconnect")));
}

VB_ABSTRACT(BleMasterDriver, _devDisconnectedCb, "self, client",
R"(Called by the BLE library on the shared loop when the link of client drops; must not wait there for a reconnect.)");
VB_ABSTRACT(BleMasterDriver, _initAfterConnect, "self, client",
R"(Coroutine: set up the link of a newly connected client (notifications ...); an error fails the connect attempt.)");
VB_ABSTRACT(BleMasterDriver, _cleanupBeforeDisonnect, "self, client",
R"(Coroutine: clean up the link of client before it is disconnected; errors are ignored.)");

} // namespace VB_UNIT
} // namespace
