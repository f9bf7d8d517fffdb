// The Bluetooth LE base driver.
//
// BleBaseDriver holds one use of the shared event loop (thread "loop") from
// construction to close, keeps the BLE time-outs (the reply time-out of the
// driver, and class-wide the scan duration and the minimum connect time-out
// of the masters), scans for masters (_bleDiscover) and checks the adapter
// (exist, checkBluetooth).
//
// The BLE library is reached through the names the module set-up bound
// (BleakScanner, BleakClient, BleakError, BleakBluetoothNotAvailableError),
// looked up at each use. The coroutine operations are written as step
// functions (vb/coro.hpp): each stage ends at an await or at the result, and
// the Python objects a coroutine works on live in its state dictionary.
//
// Hooks of the vendor classes: _processDiscoverAdv(adv) and the coroutine
// _getMasterInfo(address, options).
#include "base_close.hpp"
#include "serial_ble_transports/ble.hpp"
#include "shared_loop.hpp"
#include "unreachable.hpp"

namespace {
namespace VB_UNIT {

using namespace korvanebase::ble;

// The scan that tells whether an adapter answers.
constexpr double kCheckScan = 0.1;

// `get(mapping, key)`: the entry, None when absent.
nb::object entry(nb::handle mapping, const char *key) {
    // Goes through the mapping's own get method, so an identity field that a device left out
    // reaches the record as None instead of raising KeyError.
    return vb::call_method(mapping, VB_STR("get"), nb::str(key));
}

// _bleTimeout and _bleLoopUse belong to one instance and are set by __init__. _discoverTimeout and
// _checkSta live on the class and are written there, so a change made through one driver is seen
// by the others.
VB_CLASS(BleBaseDriver, "BleBaseDriver", "IoddBaseDriver", R"(Bluetooth LE base driver)");

// Seconds. DiscoverSteps reads it through self, so an attribute of the same name on a subclass or
// an instance takes precedence over the value refreshOptions writes here.
VB_ATTR(BleBaseDriver, _discoverTimeout, nb::float_(15.0));
// Turned true by the first checkBluetooth on Windows, which keeps windows_com_setup from being run
// again.
VB_ATTR(BleBaseDriver, _checkSta, nb::bool_(false));

VB_METHOD(BleBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to IoddBaseDriver's constructor">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to IoddBaseDriver's constructor">) portNumbering),
R"(Set up the BLE side of a base driver: reply time-out 2.0 s, and one use of the shared event loop (started by the first BLE driver), held until close(). The options are applied by refreshOptions.)") {
    // Set before the options are handed on, so a "timeout" that refreshOptions stores during the
    // base constructor is not overwritten by this default.
    vb::setattr(self, VB_STR("_bleTimeout"), nb::float_(2.0));
    vb::call_method(base_cls(), VB_STR("__init__"), self, driverPaths, options, portNumbering);
    // Taken only after the base constructor has succeeded: if that raises, no use of the loop is
    // held and none has to be given back.
    vb::call_method(base_cls(), VB_STR("registerLoop"));
    // Given back once only, however often the driver is closed.
    vb::setattr(self, VB_STR("_bleLoopUse"), Py_True);
    return nb::none();
}

VB_METHOD(BleBaseDriver, close, "self", (self),
R"(Close the driver, its masters disconnected (their streams stopped) while the shared event loop still runs their coroutines, then give back the driver's use of the loop (the last one stops it). When a master could not be disconnected (IoddBaseDriver.close) the driver keeps its use of the loop and stays open.)") {
    // Must come before the loop is given back, since disconnecting needs the running loop. An
    // exception here leaves _bleLoopUse as it was, so a later close can try again. The returned
    // bound stays in scope until the method ends.
    const common::CloseBound bound = common::close_masters_first(self);
    // The False default covers a driver whose constructor failed before it took a use: it has no
    // such attribute and gives nothing back.
    if (vb::truthy(vb::getattr(self, VB_STR("_bleLoopUse"), Py_False))) {
        // Cleared before the call, so neither a second close nor an error from unregisterLoop can
        // lead to the same use being given back twice.
        vb::setattr(self, VB_STR("_bleLoopUse"), Py_False);
        vb::call_method(base_cls(), VB_STR("unregisterLoop"));
    }
    return nb::none();
}

VB_METHOD(BleBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(After the next class's options: "timeout" (this driver's reply time-out), "discoverTimeout" (scan duration of every BLE base driver) and "connectTimeout" (minimum connect time-out of every BLE master driver), each a number of seconds above 0 (ValueError naming the option otherwise; the options before it stay applied). Empty options change nothing.)") {
    // Returns ahead of the super call as well, so None or an empty dictionary reaches no other
    // class.
    if (!vb::truthy(options)) return nb::none();
    vb::call_method(vb::super(VB_THIS_CLASS(BleBaseDriver), self), VB_STR("refreshOptions"),
                    options);
    // The key serves both as the lookup and as the name the error reports. It is called only after
    // a contains test, so an absent option is never looked up.
    auto seconds = [&](const char *key) {
        return common::option_seconds(vb::getitem(options, nb::str(key)), key);
    };
    // Options are stored one at a time, without rollback. With {"timeout": 3, "discoverTimeout":
    // 0} the reply time-out becomes 3, then the 0 raises ValueError and "connectTimeout" is not
    // looked at.
    if (vb::contains(options, VB_STR("timeout")))
        vb::setattr(self, VB_STR("_bleTimeout"), seconds("timeout"));
    // Written to the class, not to self. A scan already under way keeps its duration, because the
    // value is read when the scan starts.
    if (vb::contains(options, VB_STR("discoverTimeout")))
        vb::setattr(VB_THIS_CLASS(BleBaseDriver), VB_STR("_discoverTimeout"),
                    seconds("discoverTimeout"));
    if (vb::contains(options, VB_STR("connectTimeout")))
        vb::setattr(vb::global(VB_STR("BleMasterDriver")), VB_STR("_minConnectTimeout"),
                    seconds("connectTimeout"));
    return nb::none();
}

// ---- the scan ----------------------------------------------------------------

// The record of one master found and its debug line.
void add_master(nb::handle state, nb::handle info, nb::handle masterDrv) {
    // "entry" and "adv" were stored by the next_entry stage just before it awaited this master.
    // Masters are asked one after another, so both still belong to the answer being handled.
    nb::object self = st(state, "self"), address = st(state, "entry"), adv = st(state, "adv");
    nb::object special = nb::none(), rssi = nb::none(), txPower = nb::none();
    // Without an advertisement, as when an address was given, special stays None rather than
    // becoming a dictionary of None values.
    if (!adv.is_none()) {
        rssi = vb::getattr(adv, VB_STR("rssi"));
        txPower = vb::getattr(adv, VB_STR("tx_power"));
        nb::dict d;
        vb::dict_set(d, "rssi", rssi);
        vb::dict_set(d, "txPower", txPower);
        special = d;
    }
    // The arguments are positional, so their order must match _genMasterBridge. The address used
    // to reach the device and the "MAC Address" it reported are passed separately, as they may
    // differ.
    nb::object record = vb::call_method(
        self, VB_STR("_genMasterBridge"), address, entry(info, "MAC Address"),
        entry(info, "Vendor ID"), entry(info, "Device ID"), entry(info, "Application Tag"),
        entry(info, "Vendor Name"), entry(info, "Product Name"), entry(info, "Product Code"),
        entry(info, "Firmware Version"), entry(info, "Serial Number"), special, masterDrv);
    nb::object logger = st(state, "logger");
    if (!logger.is_none()) {
        nb::object code = entry(info, "Product Code");
        // The brackets and their leading space are part of this piece, so an empty or absent
        // product code leaves no trace in the line.
        nb::object codePart = vb::truthy(code) ? vb::percent(nb::str(" (%s)"), vb::items(code))
                                               : nb::object(nb::str(""));
        vb::call_method(logger, VB_STR("debug"),
                        nb::str("%s discover: %s, %s %s%s, fw %s, rssi %s, txPower %s"),
                        vb::call_method(self, VB_STR("driverName")), address,
                        entry(info, "Vendor Name"), entry(info, "Product Name"), codePart,
                        entry(info, "Firmware Version"), rssi, txPower);
    }
    // The list takes its own reference to the record. The append comes last, so an error while
    // building or logging the record leaves the list unchanged.
    vb::checked(PyList_Append(st(state, "found").ptr(), record.ptr()));
}

// The step function of _bleDiscover.
struct DiscoverSteps {
    // The stage names where the next resume enters, so it has to be set before each await is
    // returned. scanned and asked read the awaited outcome from r; start and next_entry do not.
    enum Stage { start, scanned, asked, next_entry };
    int stage = start;
    // Kept in the struct because locals do not survive an await. It moves on as an entry is taken,
    // so a skipped or refused entry is not tried again.
    Py_ssize_t index = 0;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self"), address = st(state, "address");
        // Stages that need no waiting follow one another within a single resume; the loop is left
        // only by an await, a result or an exception.
        for (;;) {
            switch (stage) {
            case start:
                if (vb::truthy(address)) {
                    nb::dict scan;
                    // Imitates a scan result, {address: (device, advertisement)}, so both ways
                    // share next_entry. The None advertisement makes that stage skip
                    // _processDiscoverAdv.
                    vb::setitem(scan, address, vb::tuple_of({Py_None, Py_None}));
                    begin(state, scan);
                    stage = next_entry;
                    continue;
                } else {
                    nb::dict kw;
                    vb::dict_set(kw, "timeout", vb::getattr(self, VB_STR("_discoverTimeout")));
                    // With this flag discover returns a dictionary from address to a (device,
                    // advertisement) pair, the shape next_entry takes apart; without it the result
                    // is a plain list of devices.
                    vb::dict_set(kw, "return_adv", nb::bool_(true));
                    // Raises before anything is awaited when the library is not installed. The
                    // address path above does not pass here.
                    nb::object scanner = bleak(VB_STR("BleakScanner"));
                    stage = scanned;
                    return vb::Step::await(
                        vb::call_kw(vb::getattr(scanner, VB_STR("discover")), kw));
                }
            case scanned: {
                nb::object scan;
                // r.get() raises the error of the awaited scan, if there was one. A cancellation
                // is no OSError, so it leaves by the rethrow unchanged.
                if (vb::Caught e = vb::attempt([&] {
                    scan = r.get();
                })) {
                    // The BLE library's own errors pass as they are; an error
                    // of the host's system (on a host without a Bluetooth
                    // service, the message bus that cannot be found) is said
                    // in the driver's words, the error kept as the cause.
                    if (!e.matches(PyExc_OSError)) e.rethrow();
                    common::raise_caused(
                        "DriverException",
                        vb::add(vb::str(vb::call_method(self, VB_STR("driverName"))),
                                nb::str(": cannot scan over Bluetooth LE")),
                        common::bluetooth_failure(e), e);
                }
                if (!vb::truthy(scan)) return vb::Step::done(nb::list());
                begin(state, scan);
                stage = next_entry;
                continue;
            }
            case asked: {
                // Set first, so that each continue below moves on to the following entry.
                stage = next_entry;
                if (r.failed()) {
                    // A master another driver holds is left out.
                    nb::object couldNot = vb::exc_class("CouldNotOpenMasterException");
                    if (PyObject_IsInstance(r.error.ptr(), couldNot.ptr()) == 1) continue;
                    // Raises the stored error, a cancellation included. This ends the whole
                    // discovery, and the records found so far are not returned.
                    r.get();
                }
                // _getMasterInfo has to result in a pair: the identity mapping or None, then the
                // master driver handed on to the record.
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
                // A case-sensitive prefix test: "AB:" keeps "AB:01" and drops "ab:01". None or an
                // empty match filters nothing, and the test also applies when an address was
                // given.
                if (vb::truthy(match) &&
                    !vb::truthy(vb::call_method(key, VB_STR("startswith"), match)))
                    continue;
                if (vb::truthy(address) && !vb::equal(key, address)) continue;
                nb::object adv = vb::item(value, 1);
                if (!adv.is_none() &&
                    !vb::truthy(vb::call_method(self, VB_STR("_processDiscoverAdv"), adv)))
                    continue;
                // Stored for add_master, which runs in a later resume when key and adv are gone.
                put(state, "entry", key);
                put(state, "adv", adv);
                nb::object asking;
                // The hook may raise at the call itself, before there is anything to await.
                // CouldNotOpenMasterException is treated here as in the asked stage: the entry is
                // skipped.
                if (vb::Caught e = vb::attempt([&] {
                    asking = vb::call_method(self, VB_STR("_getMasterInfo"), key, nb::none());
                })) {
                    if (vb::matches(e, "CouldNotOpenMasterException")) continue;
                    e.rethrow();
                }
                // Changed only once there is something to await; the continue above relies on the
                // stage still being next_entry.
                stage = asked;
                return vb::Step::await(asking);
            }
            }
        }
    }

    // The entries of the scan in its order, the list of records and the
    // front end's logger (None without a front end).
    static void begin(nb::handle state, nb::handle scan) {
        // A list of its own gives the entries a fixed order and length, so index stays valid from
        // one await to the next.
        put(state, "entries", vb::list_of(vb::call_method(scan, VB_STR("items"))));
        put(state, "found", nb::list());
        nb::object logger = common::front_end_logger();
        // A dictionary cannot hold a null object, so None stands for the absent logger; add_master
        // tests for that.
        put(state, "logger", logger.is_valid() ? logger : nb::none());
    }

    // The shape of the result depends on the call. With an address, one hit gives the bare record
    // and no hit an empty list; without an address it is a list even for a single master.
    static vb::Step finish(nb::handle state, nb::handle address) {
        nb::object found = st(state, "found");
        if (vb::truthy(address) && vb::len(found) == 1) return vb::Step::done(vb::item(found, 0));
        return vb::Step::done(found);
    }
};

VB_METHOD(BleBaseDriver, _bleDiscover, "self, address=None, options=None, match=None",
          (self, (common::TextOrNone<"address">) address,
           (vb::AsGiven<"accepted and not used">) options, (common::TextOrNone<"match">) match),
R"(Coroutine: scan for masters of this driver for _discoverTimeout seconds and return their records (IoddMasterBridge).

address: ask that master only, without a scan (its record alone is returned when found); match: only addresses beginning with it. Advertisements the driver's _processDiscoverAdv rejects are skipped unopened; a master that raises CouldNotOpenMasterException is left out. options: not used.

A scan that fails with an error of the host's system (a host without a Bluetooth service) raises DriverException "<driver name>: cannot scan over Bluetooth LE: <cause>", the error's text in brackets; the BLE library's own errors pass as they are.)") {
    // Converted on the caller's thread: the scan compares them on the
    // shared loop's thread, where none of the caller's code runs.
    (void)options;
    // The dictionary keeps self and the converted texts alive for as long as the coroutine exists.
    nb::dict state;
    vb::dict_set(state, "self", self);
    vb::dict_set(state, "address", address);
    vb::dict_set(state, "match", match);
    // No scan starts here, only when the coroutine is awaited. Each call gets a fresh
    // DiscoverSteps, so stage and index are not shared between discoveries.
    return vb::make_coroutine("BleBaseDriver._bleDiscover", DiscoverSteps{}, state);
}

// ---- the adapter check -----------------------------------------------------------

// Put the thread running the check into the COM apartment mode the BLE
// library needs on Windows; errors are dropped, the scan runs anyway.
void windows_com_setup() {
    nb::object allowSta;
    if (vb::Caught e = vb::attempt([&] {
        allowSta =
            vb::getattr(vb::import("bleak.backends.winrt.util"), VB_STR("allow_sta"));
    })) {
        // An installed library without this module or function needs no set-up, so the thread's
        // COM state is left untouched.
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return;
        e.rethrow();
    }
    if (vb::Caught e = vb::attempt([&] {
        nb::object ole32 = vb::getattr(
            vb::getattr(vb::global(VB_STR("ctypes")), VB_STR("windll")), VB_STR("ole32"));
        // The reply tells how the thread stood. On 1, COM was already initialised and the library
        // is told to accept that. On 0, this call did the initialising, so it is undone and
        // repeated with mode 0. Other replies change nothing.
        nb::object result = vb::call_method(ole32, VB_STR("CoInitializeEx"), nb::none(), nb::int_(2));
        if (vb::equal(result, nb::int_(1))) {
            if (nb::object logger = common::front_end_logger(); logger.is_valid())
                vb::call_method(logger, VB_STR("debug"), nb::str("Bleak: enabling sta"));
            vb::call(allowSta);
        } else if (vb::equal(result, nb::int_(0))) {
            vb::call_method(ole32, VB_STR("CoUninitialize"));
            vb::call_method(ole32, VB_STR("CoInitializeEx"), nb::none(), nb::int_(0));
        }
    })) {
        // Only the Exception family is dropped; a KeyboardInterrupt, for example, still gets
        // through.
        if (!e.matches(PyExc_Exception)) e.rethrow();
    }
}

// The message of a failed adapter scan.
nb::object check_message(nb::handle error) {
    // Tested before BleakError, so an error that matches both gets the fixed sentence. The name
    // may be bound to None, which isinstance would reject with a TypeError.
    nb::object notAvailable = vb::global(VB_STR("BleakBluetoothNotAvailableError"));
    if (!notAvailable.is_none() && PyObject_IsInstance(error.ptr(), notAvailable.ptr()) == 1)
        return nb::str("Bluetooth is turned off or no adapter was found.");
    // A name that is not bound gives an invalid object instead of an exception, and the error then
    // falls to the general text below.
    nb::object bleakError = vb::getattr_opt(vb::this_module(), VB_STR("BleakError"));
    if (bleakError.is_valid() && PyObject_IsInstance(error.ptr(), bleakError.ptr()) == 1)
        return vb::str(error);
    return vb::add(nb::str("Bluetooth: an unexpected error occurred: "), vb::str(error));
}

// The message is None on success. exist() reads both items by position.
nb::object check_result(bool ok, nb::handle message) {
    return vb::tuple_of({ok ? Py_True : Py_False, message});
}

VB_STATIC(BleBaseDriver, checkBluetooth, "", (),
R"(Coroutine: (True, None) when a Bluetooth adapter answers a 0.1 s scan, else (False, message). On Windows the first check sets up the thread's COM apartment for the BLE library.)") {
    // The captured counter separates the two resumes: the first starts the scan, the second judges
    // its outcome.
    return vb::make_coroutine("BleBaseDriver.checkBluetooth", [stage = 0](vb::Resume &r) mutable {
        if (stage++ == 0) {
            nb::object cls = vb::global(VB_STR("BleBaseDriver"));
            bool windows = vb::equal(
                vb::call_method(vb::global(VB_STR("platform")), VB_STR("system")),
                nb::str("Windows"));
            if (windows && !vb::truthy(vb::getattr(cls, VB_STR("_checkSta")))) {
                // Set before the set-up runs, so an attempt that fails is not repeated by later
                // checks.
                vb::setattr(cls, VB_STR("_checkSta"), Py_True);
                windows_com_setup();
            }
            // Read directly rather than through bleak(), which would raise: this check reports a
            // missing library as a result.
            nb::object scanner = vb::global(VB_STR("BleakScanner"));
            if (scanner.is_none()) return vb::Step::done(check_result(false, nb::str("Bleak not installed")));
            nb::dict kw;
            vb::dict_set(kw, "timeout", nb::float_(kCheckScan));
            nb::object scan;
            if (vb::Caught e = vb::attempt(
                    [&] { scan = vb::call_kw(vb::getattr(scanner, VB_STR("discover")), kw); })) {
                if (!e.matches(PyExc_Exception)) e.rethrow();
                return vb::Step::done(check_result(false, check_message(e.value())));
            }
            return vb::Step::await(scan);
        }
        // Must precede the failed() test; otherwise a cancelled check would end normally with
        // (False, message) and its task would not count as cancelled.
        pass_cancellation(r);
        if (r.failed()) return vb::Step::done(check_result(false, check_message(r.error)));
        // What the scan found is not looked at. Completing is enough, so an adapter with no device
        // in range still gives (True, None).
        return vb::Step::done(check_result(true, nb::none()));
    });
}

// checkBluetooth() run on the shared loop, holding a use of it meanwhile.
nb::object check_on_shared_loop() {
    nb::object base = base_cls();
    // Taken before _loop is read, so that there is a running loop to read and it is not stopped
    // during the check.
    vb::call_method(base, VB_STR("registerLoop"));
    // The second function serves the failing path and the call after it the successful one, so the
    // use is given back once either way.
    nb::object result = vb::on_error(
        [&] {
            nb::object loop = vb::getattr(base, VB_STR("_loop"));
            nb::object coro =
                vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("checkBluetooth"));
            // Hands the coroutine to the loop's thread and returns a future this thread can block
            // on. On the loop's own thread that wait would never end, which exist() rules out
            // beforehand.
            nb::object future =
                vb::call_method(asyncio(), VB_STR("run_coroutine_threadsafe"), coro, loop);
            return common::wait_for_future(future, loop, nb::none());
        },
        [&] { vb::call_method(base, VB_STR("unregisterLoop")); });
    vb::call_method(base, VB_STR("unregisterLoop"));
    return result;

}

VB_STATIC(BleBaseDriver, exist, "searchPaths=None",
          ((vb::AsGiven<"accepted and not used">) searchPaths),
R"(Whether Bluetooth LE is usable: (ok, False, None, message); "Bleak not installed" without the BLE library.

Runs checkBluetooth on a loop of its own, or, called from a running event loop, on the shared loop (the caller waits). Not to be called on the shared loop's thread. searchPaths is accepted and not used.)") {
    (void)searchPaths;
    if (vb::global(VB_STR("BleakScanner")).is_none())
        return vb::tuple_of({Py_False, Py_False, Py_None, nb::str("Bleak not installed").ptr()});
    nb::object running = nb::none();
    // get_running_loop raises RuntimeError when this thread runs no loop; running then stays None
    // and selects the first branch below.
    if (vb::Caught e = vb::attempt([&] {
        running = vb::call_method(asyncio(), VB_STR("get_running_loop"));
    })) {
        if (!e.matches(PyExc_RuntimeError)) e.rethrow();
    }
    nb::object result;
    if (running.is_none()) {
        // asyncio.run refuses to start inside a running loop, hence the separate way for callers
        // that have one.
        nb::object coro = vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("checkBluetooth"));
        result = vb::call_method(asyncio(), VB_STR("run"), coro);
    } else {
        // The check would be queued behind the caller on its own thread.
        if (common::on_shared_loop_thread())
            vb::fail(PyExc_RuntimeError, "exist() cannot wait on the shared event loop's own thread");
        result = check_on_shared_loop();
    }
    // Spreads the pair over the first and last places: (False, "Bleak not installed") becomes
    // (False, False, None, "Bleak not installed").
    return vb::tuple_of({vb::item(result, 0), nb::handle(Py_False), nb::handle(Py_None),
                         vb::item(result, 1)});
}

} // namespace VB_UNIT
} // namespace
