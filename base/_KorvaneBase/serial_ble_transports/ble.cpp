// The Bluetooth LE base and master drivers.
//
// BleBaseDriver holds one use of the shared event loop (thread "loop") from
// construction to close, keeps the BLE time-outs (the reply time-out of the
// driver, and class-wide the scan duration and the minimum connect time-out
// of the masters), scans for masters (_bleDiscover) and checks the adapter
// (exist, checkBluetooth). BleMasterDriver holds a master's BLE client and
// regains a lost link (reconnect) on the shared loop.
//
// The BLE library is reached through the names the module set-up bound
// (BleakScanner, BleakClient, BleakError, BleakBluetoothNotAvailableError),
// looked up at each use. The coroutine operations are written as step
// functions (vb/coro.hpp): each stage ends at an await or at the result, and
// the Python objects a coroutine works on live in its state dictionary.
//
// Hooks of the vendor classes: _processDiscoverAdv(adv) and the coroutine
// _getMasterInfo(address, options) of the base driver; getMasterInfo() (an
// awaitable on the loop), _devDisconnectedCb(client) and the coroutines
// _initAfterConnect(client) and _cleanupBeforeDisonnect(client) of the
// master driver.
#include "serial_ble_transports/usb_serial.hpp"

#include <algorithm>
#include <memory>

namespace {

namespace usb = korvanebase::usb;

// The scan that tells whether an adapter answers.
constexpr double kCheckScan = 0.1;
// A reconnect that finds another one running looks again after this pause.
constexpr double kWaitStep = 1.0;

nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }

nb::object asyncio() { return vb::global(VB_STR("asyncio")); }

nb::object sleep_for(nb::handle seconds) {
    return vb::call_method(asyncio(), VB_STR("sleep"), seconds);
}

// A class of the BLE library as the module set-up bound it; a
// DriverException when the library is not installed.
nb::object bleak(PyObject *name) {
    PyObject *d = PyModule_GetDict(vb::this_module().ptr());
    PyObject *cls = PyDict_GetItemWithError(d, name);
    if (!cls && PyErr_Occurred()) throw nb::python_error();
    if (!cls || cls == Py_None || vb::global(VB_STR("BleakScanner")).is_none())
        vb::raise("DriverException", nb::str("Bleak not installed"));
    return nb::borrow(cls);
}

bool is_exception(nb::handle error) {
    return PyObject_IsInstance(error.ptr(), PyExc_Exception) == 1;
}

// An awaited error that is not of the Exception family (a cancellation) is
// raised again; others are for the caller to judge.
void pass_cancellation(const vb::Resume &r) {
    if (r.failed() && !is_exception(r.error)) r.get();
}

// `get(mapping, key)`: the entry, None when absent.
nb::object entry(nb::handle mapping, const char *key) {
    return vb::call_method(mapping, VB_STR("get"), nb::str(key));
}

nb::object st(nb::handle state, const char *key) { return vb::getitem(state, nb::str(key)); }
void put(nb::handle state, const char *key, nb::handle value) {
    vb::setitem(state, nb::str(key), value);
}

// Start a hook's awaitable; an error of the Exception family raised by the
// call itself is dropped (invalid result), others go on.
nb::object start_quietly(nb::handle obj, PyObject *name, nb::handle arg) {
    try {
        return arg.is_valid() ? vb::call_method(obj, name, arg) : vb::call_method(obj, name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nb::object();
    }
}

// Whether a BLE client reports itself connected; a client that cannot say
// counts as not connected.
bool client_connected(nb::handle client) {
    try {
        return vb::truthy(vb::getattr(client, VB_STR("is_connected")));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// ===========================================================================
VB_CLASS(BleBaseDriver, "BleBaseDriver", "IoddBaseDriver", R"(Bluetooth LE base driver)");

VB_ATTR(BleBaseDriver, _discoverTimeout, nb::float_(15.0));
VB_ATTR(BleBaseDriver, _checkSta, nb::bool_(false));

VB_METHOD(BleBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, driverPaths, options, portNumbering),
R"(Set up the BLE side of a base driver: reply time-out 2.0 s, and one use of the shared event loop (started by the first BLE driver), held until close(). The options are applied by refreshOptions.)") {
    vb::setattr(self, VB_STR("_bleTimeout"), nb::float_(2.0));
    vb::call_method(base_cls(), VB_STR("__init__"), self, driverPaths, options, portNumbering);
    vb::call_method(base_cls(), VB_STR("registerLoop"));
    // Given back once only, however often the driver is closed.
    vb::setattr(self, VB_STR("_bleLoopUse"), Py_True);
    return nb::none();
}

VB_METHOD(BleBaseDriver, close, "self", (self),
R"(Give back the driver's use of the shared event loop (the last one stops it) and close the driver.)") {
    if (vb::truthy(vb::getattr(self, VB_STR("_bleLoopUse"), Py_False))) {
        vb::setattr(self, VB_STR("_bleLoopUse"), Py_False);
        vb::call_method(base_cls(), VB_STR("unregisterLoop"));
    }
    vb::call_method(base_cls(), VB_STR("close"), self);
    return nb::none();
}

VB_METHOD(BleBaseDriver, refreshOptions, "self, options", (self, options),
R"(After the next class's options: "timeout" (this driver's reply time-out), "discoverTimeout" (scan duration of every BLE base driver) and "connectTimeout" (minimum connect time-out of every BLE master driver), each taken as given. Empty options change nothing.)") {
    if (!vb::truthy(options)) return nb::none();
    vb::call_method(vb::super(VB_THIS_CLASS(BleBaseDriver), self), VB_STR("refreshOptions"),
                    options);
    if (vb::contains(options, VB_STR("timeout")))
        vb::setattr(self, VB_STR("_bleTimeout"), vb::getitem(options, nb::str("timeout")));
    if (vb::contains(options, VB_STR("discoverTimeout")))
        vb::setattr(VB_THIS_CLASS(BleBaseDriver), VB_STR("_discoverTimeout"),
                    vb::getitem(options, nb::str("discoverTimeout")));
    if (vb::contains(options, VB_STR("connectTimeout")))
        vb::setattr(vb::global(VB_STR("BleMasterDriver")), VB_STR("_minConnectTimeout"),
                    vb::getitem(options, nb::str("connectTimeout")));
    return nb::none();
}

// ---- the scan ----------------------------------------------------------------

// The record of one master found and its debug line.
void add_master(nb::handle state, nb::handle info, nb::handle masterDrv) {
    nb::object self = st(state, "self"), address = st(state, "entry"), adv = st(state, "adv");
    nb::object special = nb::none(), rssi = nb::none(), txPower = nb::none();
    if (!adv.is_none()) {
        rssi = vb::getattr(adv, VB_STR("rssi"));
        txPower = vb::getattr(adv, VB_STR("tx_power"));
        nb::dict d;
        vb::dict_set(d, "rssi", rssi);
        vb::dict_set(d, "txPower", txPower);
        special = d;
    }
    nb::object record = vb::call_method(
        self, VB_STR("_genMasterBridge"), address, entry(info, "MAC Address"),
        entry(info, "Vendor ID"), entry(info, "Device ID"), entry(info, "Application Tag"),
        entry(info, "Vendor Name"), entry(info, "Product Name"), entry(info, "Product Code"),
        entry(info, "Firmware Version"), entry(info, "Serial Number"), special, masterDrv);
    nb::object logger = st(state, "logger");
    if (!logger.is_none()) {
        nb::object code = entry(info, "Product Code");
        nb::object codePart = vb::truthy(code) ? vb::percent(nb::str(" (%s)"), vb::items(code))
                                               : nb::object(nb::str(""));
        vb::call_method(logger, VB_STR("debug"),
                        nb::str("%s discover: %s, %s %s%s, fw %s, rssi %s, txPower %s"),
                        vb::call_method(self, VB_STR("driverName")), address,
                        entry(info, "Vendor Name"), entry(info, "Product Name"), codePart,
                        entry(info, "Firmware Version"), rssi, txPower);
    }
    vb::checked(PyList_Append(st(state, "found").ptr(), record.ptr()));
}

// The step function of _bleDiscover.
struct DiscoverSteps {
    enum Stage { start, scanned, asked, next_entry };
    int stage = start;
    Py_ssize_t index = 0;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self"), address = st(state, "address");
        for (;;) {
            switch (stage) {
            case start:
                if (vb::truthy(address)) {
                    nb::dict scan;
                    vb::setitem(scan, address, vb::tuple_of({Py_None, Py_None}));
                    begin(state, scan);
                    stage = next_entry;
                    continue;
                } else {
                    nb::dict kw;
                    vb::dict_set(kw, "timeout", vb::getattr(self, VB_STR("_discoverTimeout")));
                    vb::dict_set(kw, "return_adv", nb::bool_(true));
                    nb::object scanner = bleak(VB_STR("BleakScanner"));
                    stage = scanned;
                    return vb::Step::await(
                        vb::call_kw(vb::getattr(scanner, VB_STR("discover")), kw));
                }
            case scanned: {
                nb::object scan = r.get();
                if (!vb::truthy(scan)) return vb::Step::done(nb::list());
                begin(state, scan);
                stage = next_entry;
                continue;
            }
            case asked: {
                stage = next_entry;
                if (r.failed()) {
                    // A master another driver holds is left out.
                    nb::object couldNot = vb::exc_class("CouldNotOpenMasterException");
                    if (PyObject_IsInstance(r.error.ptr(), couldNot.ptr()) == 1) continue;
                    r.get();
                }
                nb::object pair = r.value;
                nb::object info = vb::item(pair, 0);
                // A device that gave no identity is no master to report.
                if (!info.is_none()) add_master(state, info, vb::item(pair, 1));
                continue;
            }
            case next_entry: {
                nb::object entries = st(state, "entries");
                if (index >= vb::len(entries)) return finish(state, address);
                nb::object item = vb::item(entries, index++);
                nb::object key = vb::item(item, 0), value = vb::item(item, 1);
                nb::object match = st(state, "match");
                if (vb::truthy(match) &&
                    !vb::truthy(vb::call_method(key, VB_STR("startswith"), match)))
                    continue;
                if (vb::truthy(address) && !vb::equal(key, address)) continue;
                nb::object adv = vb::item(value, 1);
                if (!adv.is_none() &&
                    !vb::truthy(vb::call_method(self, VB_STR("_processDiscoverAdv"), adv)))
                    continue;
                put(state, "entry", key);
                put(state, "adv", adv);
                nb::object asking;
                try {
                    asking = vb::call_method(self, VB_STR("_getMasterInfo"), key, nb::none());
                } catch (nb::python_error &e) {
                    if (vb::matches(e, "CouldNotOpenMasterException")) continue;
                    throw;
                }
                stage = asked;
                return vb::Step::await(asking);
            }
            }
        }
    }

    // The entries of the scan in its order, the list of records and the
    // front end's logger (None without a front end).
    static void begin(nb::handle state, nb::handle scan) {
        put(state, "entries", vb::list_of(vb::call_method(scan, VB_STR("items"))));
        put(state, "found", nb::list());
        nb::object logger = common::front_end_logger();
        put(state, "logger", logger.is_valid() ? logger : nb::none());
    }

    static vb::Step finish(nb::handle state, nb::handle address) {
        nb::object found = st(state, "found");
        if (vb::truthy(address) && vb::len(found) == 1) return vb::Step::done(vb::item(found, 0));
        return vb::Step::done(found);
    }
};

VB_METHOD(BleBaseDriver, _bleDiscover, "self, address=None, options=None, match=None",
          (self, address, options, match),
R"(Coroutine: scan for masters of this driver for _discoverTimeout seconds and return their records (IoddMasterBridge).

address: ask that master only, without a scan (its record alone is returned when found); match: only addresses beginning with it. Advertisements the driver's _processDiscoverAdv rejects are skipped unopened; a master that raises CouldNotOpenMasterException is left out. options: not used.)") {
    nb::dict state;
    vb::dict_set(state, "self", self);
    vb::dict_set(state, "address", address);
    vb::dict_set(state, "match", match);
    return vb::make_coroutine("BleBaseDriver._bleDiscover", DiscoverSteps{}, state);
}

// ---- the adapter check -----------------------------------------------------------

// Put the thread running the check into the COM apartment mode the BLE
// library needs on Windows; errors are dropped, the scan runs anyway.
void windows_com_setup() {
    nb::object allowSta;
    try {
        allowSta =
            vb::getattr(vb::import("bleak.backends.winrt.util"), VB_STR("allow_sta"));
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return;
        throw;
    }
    try {
        nb::object ole32 = vb::getattr(
            vb::getattr(vb::global(VB_STR("ctypes")), VB_STR("windll")), VB_STR("ole32"));
        nb::object result = vb::call_method(ole32, VB_STR("CoInitializeEx"), nb::none(), nb::int_(2));
        if (vb::equal(result, nb::int_(1))) {
            if (nb::object logger = common::front_end_logger(); logger.is_valid())
                vb::call_method(logger, VB_STR("debug"), nb::str("Bleak: enabling sta"));
            vb::call(allowSta);
        } else if (vb::equal(result, nb::int_(0))) {
            vb::call_method(ole32, VB_STR("CoUninitialize"));
            vb::call_method(ole32, VB_STR("CoInitializeEx"), nb::none(), nb::int_(0));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The message of a failed adapter scan.
nb::object check_message(nb::handle error) {
    nb::object notAvailable = vb::global(VB_STR("BleakBluetoothNotAvailableError"));
    if (!notAvailable.is_none() && PyObject_IsInstance(error.ptr(), notAvailable.ptr()) == 1)
        return nb::str("Bluetooth is turned off or no adapter was found.");
    nb::object bleakError = vb::getattr_opt(vb::this_module(), VB_STR("BleakError"));
    if (bleakError.is_valid() && PyObject_IsInstance(error.ptr(), bleakError.ptr()) == 1)
        return vb::str(error);
    return vb::add(nb::str("Bluetooth: an unexpected error occurred: "), vb::str(error));
}

nb::object check_result(bool ok, nb::handle message) {
    return vb::tuple_of({ok ? Py_True : Py_False, message});
}

VB_STATIC(BleBaseDriver, checkBluetooth, "", (),
R"(Coroutine: (True, None) when a Bluetooth adapter answers a 0.1 s scan, else (False, message). On Windows the first check sets up the thread's COM apartment for the BLE library.)") {
    return vb::make_coroutine("BleBaseDriver.checkBluetooth", [stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0) {
            nb::object cls = vb::global(VB_STR("BleBaseDriver"));
            bool windows = vb::equal(
                vb::call_method(vb::global(VB_STR("platform")), VB_STR("system")),
                nb::str("Windows"));
            if (windows && !vb::truthy(vb::getattr(cls, VB_STR("_checkSta")))) {
                vb::setattr(cls, VB_STR("_checkSta"), Py_True);
                windows_com_setup();
            }
            nb::object scanner = vb::global(VB_STR("BleakScanner"));
            if (scanner.is_none()) return vb::Step::done(check_result(false, nb::str("Bleak not installed")));
            nb::dict kw;
            vb::dict_set(kw, "timeout", nb::float_(kCheckScan));
            try {
                return vb::Step::await(vb::call_kw(vb::getattr(scanner, VB_STR("discover")), kw));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return vb::Step::done(check_result(false, check_message(e.value())));
            }
        }
        pass_cancellation(r);
        if (r.failed()) return vb::Step::done(check_result(false, check_message(r.error)));
        return vb::Step::done(check_result(true, nb::none()));
    });
}

// checkBluetooth() run on the shared loop, holding a use of it meanwhile.
nb::object check_on_shared_loop() {
    nb::object base = base_cls();
    vb::call_method(base, VB_STR("registerLoop"));
    try {
        nb::object loop = vb::getattr(base, VB_STR("_loop"));
        nb::object coro = vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("checkBluetooth"));
        nb::object future =
            vb::call_method(asyncio(), VB_STR("run_coroutine_threadsafe"), coro, loop);
        nb::object result = korvanebase::wait_for_future(future, loop);
        vb::call_method(base, VB_STR("unregisterLoop"));
        return result;
    } catch (...) {
        vb::call_method(base, VB_STR("unregisterLoop"));
        throw;
    }
}

VB_STATIC(BleBaseDriver, exist, "searchPaths=None", (searchPaths),
R"(Whether Bluetooth LE is usable: (ok, False, None, message); "Bleak not installed" without the BLE library.

Runs checkBluetooth on a loop of its own, or, called from a running event loop, on the shared loop (the caller waits). Not to be called on the shared loop's thread. searchPaths: not used.)") {
    (void)searchPaths;
    if (vb::global(VB_STR("BleakScanner")).is_none())
        return vb::tuple_of({Py_False, Py_False, Py_None, nb::str("Bleak not installed").ptr()});
    nb::object running = nb::none();
    try {
        running = vb::call_method(asyncio(), VB_STR("get_running_loop"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    nb::object result;
    if (running.is_none()) {
        nb::object coro = vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("checkBluetooth"));
        result = vb::call_method(asyncio(), VB_STR("run"), coro);
    } else {
        nb::object current =
            vb::call_method(vb::global(VB_STR("threading")), VB_STR("current_thread"));
        // The check would be queued behind the caller on its own thread.
        if (current.is(vb::getattr(base_cls(), VB_STR("_thread"))))
            vb::fail(PyExc_RuntimeError, "exist() cannot wait on the shared event loop's own thread");
        result = check_on_shared_loop();
    }
    return vb::tuple_of({vb::item(result, 0), nb::handle(Py_False), nb::handle(Py_None),
                         vb::item(result, 1)});
}

// ===========================================================================
VB_CLASS(BleMasterDriver, "BleMasterDriver", "", R"(Bluetooth LE master driver)");

VB_ATTR(BleMasterDriver, _minConnectTimeout, nb::float_(41.0));

VB_METHOD(BleMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, baseDrv, address, options, connect),
R"(Set up the BLE side of a master driver (no client yet, a communication lock of its own, no connection error); runs after the master framework's constructor.)") {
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
        PyObject *self = PyWeakref_GetObject(ref_.ptr());
        if (self && self != Py_None &&
            PyObject_SetAttr(self, VB_STR("_reconnectRunning"), Py_False) < 0)
            PyErr_WriteUnraisable(self);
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
          (self, options, retries, delay),
R"(Find the master again after its link dropped: connect a new client (time-out: the larger of the base driver's scan duration and _minConnectTimeout), set it up and read the master information; retries further attempts (negative: until the master answers or is disconnected), each failed one followed by delay seconds.

Returns None when the master answers again, when it was disconnected meanwhile, or after waiting for a reconnect of the same master that was already running; DriverException "Master not found: ..." when it does not answer. Synchronous callers get the result, coroutines on the shared loop the coroutine. options: not used.)") {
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

} // namespace
