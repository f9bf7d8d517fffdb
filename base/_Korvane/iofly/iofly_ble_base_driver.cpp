// IoFlyBleBaseDriver: the base driver of ioFly masters reached over
// Bluetooth LE. At most one is active per process. It holds no link of its
// own: each master driver owns its BLE client; this driver scans (the scan
// of BleBaseDriver, keeping devices that advertise the ioFly service), reads
// a master's identity through a master driver and makes master drivers. Its
// coroutines run on the shared event loop (thread "loop").
#include "iofly/iofly_ble.hpp"
#include "master_setup.hpp"
#include "shared/ip_base_driver.hpp"
#include "unreachable.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;
using namespace korvane::iofly::ble;

// Hands out drivers and identity data for ioFly masters, found by a scan or named by address.
// getMaster awaits IoFlyBleMasterDriver.create and turns Bluetooth failures into one exception;
// getMasterInfo takes the first half of what _getMasterInfo answers, and that one goes through
// getMaster when the registry knows no driver for the address. The registry is the state these
// paths share: it decides whether a driver is reused, refused or made. Arguments are converted on
// the caller's thread, before a coroutine exists, and the steps on the loop work from what was
// kept in the coroutine's state.
constexpr const char *kService = "82d3bd6c-e61e-4c82-f343-77126cdcf903";

VB_CLASS(IoFlyBleBaseDriver, "IoFlyBleBaseDriver", "IoFlyBaseDriver, BleBaseDriver",
         R"(ri-Zid Bluetooth LE base driver.)");

// Both UUIDs are looked up on the class at each use (rw_uuid and pd_uuid in iofly_ble.hpp), so a
// value rebound on the class counts from the next operation on.
VB_ATTR(IoFlyBleBaseDriver, RW_UUID, nb::str("309bafc8-8203-4782-0d4a-7f33a3d1dbc9"));
VB_ATTR(IoFlyBleBaseDriver, R_PD_IN_UUID, nb::str("35163022-af20-20ae-164a-c8d66593bf13"));

VB_METHOD(IoFlyBleBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the base driver's set-up, which no driver reads">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the base driver's set-up, which keeps it">) portNumbering),
R"(Create the one ioFly-BLE base driver of the process (one more use of the shared event loop), the options applied, registered.

A second one while the first is registered raises DriverException "ioFly-BLE already active."; a construction that fails gives its use of the shared loop back.)") {
    // None becomes an empty dictionary once, so the base set-up and refreshOptions below work on
    // the same object.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Set before the first step that can fail, so a construction that stops half way leaves an
    // object that reads as inactive.
    vb::setattr(self, VB_STR("_active"), Py_False);
    // This call stands outside the guarded block: the undo gives back a loop use, which is right
    // only once this set-up has returned.
    vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering);
    vb::on_error([&] {
        // Asked while this object is not yet registered, so the check cannot take it for the first
        // driver.
        ip_base::refuse_second(self);
        vb::setattr(self, VB_STR("_version"), nb::str("1.9.2"));
        vb::setattr(self, VB_STR("_build"), nb::str("0001"));
        vb::setattr(self, VB_STR("_datum"), nb::str("2026/02/01"));
        vb::setattr(self, VB_STR("_active"), Py_True);
        // Options are applied before the registration: one that is refused leaves the registry
        // without this driver.
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        // Kept as the last step: the undo below does not take the driver out of the registry, so a
        // step added after this one could fail and leave a dead driver registered.
        vb::call_method(registry(), VB_STR("addBaseDriver"), self);
    }, [&] {
        // The loop use taken above would keep the thread "loop" for ever.
        vb::setattr(self, VB_STR("_active"), Py_False);
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("unregisterLoop"));
    });
    return nb::none();
}

VB_METHOD(IoFlyBleBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self,
           (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Coroutine: a new, registered ioFly-BLE master driver for target (a BLE address or a discovered-master record), made by IoFlyBleMasterDriver.create with this driver's options; connect true leaves it connected. The target's address (a text), the options and connect are read on the caller's thread, before the coroutine runs: TypeError for a target that is neither an address text nor an object holding one as its address.

A master that cannot be reached (a time-out, a device that is not found, an error of the BLE library, a host without a Bluetooth service) raises CouldNotOpenMasterException naming the master, Bluetooth LE and the cause, with the error's text and the error as its cause.)") {
    // The caller's objects are read here, on the caller's thread (the steps
    // run on the shared loop's): the address of the target (a text, or a
    // record's address), this driver's options merged from the given ones,
    // and the truth of connect.
    nb::object address = common::text_arg(
        PyUnicode_Check(target.ptr()) ? nb::borrow(target) : vb::getattr(target, VB_STR("address")),
        "target");
    // The result holds this driver's settings with the given ones merged in; the steps use this
    // merged object, not the caller's.
    nb::object opts =
        vb::call_method(self, VB_STR("getOptions"), options.is_none() ? nb::object(nb::dict()) : nb::borrow(options));
    // The lambda below captures no Python object. What it needs lives in this dictionary, which
    // the coroutine holds as its state.
    nb::dict state = state_of({{"self", self}, {"target", address}, {"options", opts},
                               {"connect", connect}});
    return vb::make_coroutine(
        "IoFlyBleBaseDriver.getMaster",
        [stage = 0](vb::Resume &r) mutable {
            nb::handle state = r.state;
            // The first run starts create and waits; the second run finds its result or its error
            // in r.
            if (stage++ == 0) {
                return vb::Step::await(vb::call_method(vb::global(VB_STR("IoFlyBleMasterDriver")),
                                                       VB_STR("create"), st(state, "self"),
                                                       st(state, "target"), st(state, "options"),
                                                       st(state, "connect")));
            }
            // r.get() raises the kept error inside attempt, which turns it into a Caught that can
            // be classified and passed on as the cause.
            if (r.failed()) {
                if (vb::Caught e = vb::attempt([&] {
                    r.get();
                })) {
                    // A null cause means the error does not count as a Bluetooth failure; it then
                    // goes on unchanged instead of being reported as an unreachable master.
                    const char *cause = common::bluetooth_failure(e);
                    if (!cause) e.rethrow();
                    common::raise_unreachable(st(state, "self"), st(state, "target"),
                                              "over Bluetooth LE", cause, e);
                }
            }
            return vb::Step::done(r.get());
        },
        state);
}

VB_METHOD(IoFlyBleBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::Text<"address">) address, (common::Stat) stat,
           (vb::AsGiven<"handed to _getMasterInfo, which does not use it">) noLock),
R"(Coroutine: the master information of the master at address (the query gets no options). TypeError for an address that is no text, before the coroutine is made. stat and noLock are not used.)") {
    // _getMasterInfo is not among the methods wrapped at the end of this file, so this gives a
    // coroutine and not a result. Its check of the address runs during this call, which is why a
    // wrong type is raised before the outer coroutine is made.
    nb::object asking =
        vb::call_method(self, VB_STR("_getMasterInfo"), address, nb::none(), noLock);
    return vb::make_coroutine(
        "IoFlyBleBaseDriver.getMasterInfo",
        [stage = 0](vb::Resume &r) mutable {
            // The state is the inner coroutine itself, not a dictionary, so it can be awaited
            // directly.
            if (stage++ == 0) return vb::Step::await(r.state);
            // The inner answer is the pair (information, master driver); the driver is dropped
            // here.
            return vb::Step::done(vb::item(r.get(), 0));
        },
        asking);
}

VB_METHOD(IoFlyBleBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::TextOrNone<"address">) address, (common::Options<"options">) options,
           (common::TextOrNone<"match">) match),
R"(The ioFly masters found by one BLE scan (_bleDiscover on the shared loop; the caller waits): their discovered-master records. address and match are texts (or None), taken as exact texts on the caller's thread. On the shared loop's thread RuntimeError: the wait there could never end.)") {
    // The texts are exact copies, taken where they entered: none of the
    // caller's code runs on the loop's thread, where a close of this driver
    // could not join it.
    nb::object coro = vb::call_method(self, VB_STR("_bleDiscover"), address, options, match);
    return common::run_on_shared_loop(self, coro);
}

VB_METHOD(IoFlyBleBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options of the BLE base driver: "timeout" (this driver's reply time-out), "discoverTimeout" and "connectTimeout" (for every BLE driver of the process).)") {
    // The base is named outright because IoFlyBaseDriver stands first in the list of bases, and an
    // inherited lookup would ask it before BleBaseDriver.
    vb::call_method(vb::global(VB_STR("BleBaseDriver")), VB_STR("refreshOptions"), self, options);
    return nb::none();
}

// The steps of _getMasterInfo. State: "self", "address", "options",
// "master".
struct MasterInfoSteps {
    // Each stage after start names the awaited result that the next run receives. The paths are
    // start to made for an unknown address, start to connected_info for a connected driver, and
    // start to checked to disconnected for an idle one.
    enum Stage { start, connected_info, checked, disconnected, made };
    int stage = start;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        switch (stage) {
        case start: {
            nb::object address = st(state, "address");
            nb::object reg = registry();
            if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) {
                // The stage is set before the await is handed back, since the next run enters the
                // switch with it. getMaster gets no connect argument, so its default leaves the
                // new driver unconnected.
                stage = made;
                return vb::Step::await(vb::call_method(self, VB_STR("getMaster"), address,
                                                       st(state, "options")));
            }
            nb::object master = vb::call_method(reg, VB_STR("getMasterDriver"), address);
            put(state, "master", master);
            // Compared by identity and before any traffic, so a driver that belongs to another
            // base driver is neither connected nor queried.
            if (!vb::getattr(master, VB_STR("baseDrv")).is(self))
                vb::raise("CouldNotOpenMasterException", nb::str("Occupied by another driver"));
            // A connected driver may be in use, so its link is left up and the information is read
            // over it.
            if (vb::truthy(vb::call_method(master, VB_STR("connected")))) {
                stage = connected_info;
                return vb::Step::await(vb::call_method(master, VB_STR("getMasterInfo")));
            }
            // An idle driver is connected here and must go back to idle, hence the two further
            // stages.
            stage = checked;
            return vb::Step::await(vb::call_method(master, VB_STR("connect"), st(state, "options"),
                                                   vb::kw<"check">(nb::handle(Py_True))));
        }
        case connected_info:
            return vb::Step::done(vb::tuple_of({r.get(), st(state, "master")}));
        case checked:
            // A failed connect is raised here, and the disconnect below is then not started.
            r.get();
            stage = disconnected;
            return vb::Step::await(vb::call_method(st(state, "master"), VB_STR("disconnect")));
        case disconnected: {
            r.get();
            nb::object master = st(state, "master");
            // The link is down by now; the information comes from what the driver keeps in
            // _masterInfo.
            return vb::Step::done(
                vb::tuple_of({vb::getattr(master, VB_STR("_masterInfo")), master}));
        }
        case made: {
            // If getMaster failed, this raises, and the address is not recorded.
            nb::object master = r.get();
            // Left registered for the master's first getMaster.
            common::leave_idle(master);
            vb::call_method(self, VB_STR("_registerMasterIp"), st(state, "address"));
            return vb::Step::done(
                vb::tuple_of({vb::getattr(master, VB_STR("_masterInfo")), master}));
        }
        }
        // Each case above returns or raises; this line closes the function for a value outside
        // them.
        return vb::Step::done();
    }
};

VB_METHOD(IoFlyBleBaseDriver, _getMasterInfo, "self, address, options=None, noLock=False",
          (self, address, options, noLock),
R"(Coroutine: (master information, master driver) of the master at address.

A master driver registered for the address answers: a connected one reads its information afresh, another is connected for a check, read and disconnected again; one of another base driver raises CouldNotOpenMasterException "Occupied by another driver". Otherwise a new master driver is made (registered, left disconnected) and the address recorded. noLock is not used.)") {
    (void)noLock;
    // text_arg runs while the dictionary is built, so an address that is no text fails at the call
    // itself. The options are kept as given, None included: on the path through getMaster they are
    // merged there.
    nb::dict state = state_of(
        {{"self", self}, {"address", common::text_arg(address, "address")}, {"options", options}});
    return vb::make_coroutine("IoFlyBleBaseDriver._getMasterInfo", MasterInfoSteps{}, state);
}

VB_METHOD(IoFlyBleBaseDriver, _processDiscoverAdv, "self, adv", (self, adv),
R"(Whether the advertisement adv lists the ioFly service among its service UUIDs.)") {
    (void)self;
    // The test is Python's "in" on the advertised UUID texts, so the spelling of kService, lower
    // case included, has to match theirs exactly.
    return nb::bool_(vb::contains(vb::getattr(adv, VB_STR("service_uuids")), nb::str(kService)));
}

VB_METHOD(IoFlyBleBaseDriver, _checkAndStopStreaming, "self, stat", (self, stat),
R"(Nothing to stop: the BLE scan does not call this hook.)") {
    (void)self;
    (void)stat;
    return nb::none();
}

VB_STATIC_VALUE(IoFlyBleBaseDriver, isAsync, nb::bool_(true), R"(Return True, iff async driver)");

VB_STATIC_VALUE(IoFlyBleBaseDriver, driverName, nb::str("ioFly-BLE"), R"(Returns driver name)");

VB_STATIC_GLOBAL(IoFlyBleBaseDriver, getMasterDriverType, "IoFlyBleMasterDriver",
R"(Class of the master driver.)");

// getMaster and getMasterInfo serve synchronous callers too.
VB_CLASS_STEP(IoFlyBleBaseDriver) {
    // The wrapped versions replace the plain entries under the same names. _getMasterInfo stays
    // plain because its callers await it, and discover needs no wrapping because it waits by
    // itself.
    nb::object hybrid = vb::global(VB_STR("hybrid_method"));
    cls.attr("getMaster", vb::call(hybrid, cls.entry("getMaster")));
    cls.attr("getMasterInfo", vb::call(hybrid, cls.entry("getMasterInfo")));
}

} // namespace VB_UNIT
} // namespace
