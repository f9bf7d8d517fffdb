// IoFlyBleMasterDriver: the master driver of one ioFly master reached over
// Bluetooth LE: the BLE master mixin (client slot, reconnect), the event
// mixin UsbCommDriver and the ioFly protocol core. Here: construction and
// create, connect and disconnect, the reaction to a lost link and the two
// hooks of the reconnect, the master information, and the command channel:
// a command frame written to the command characteristic, its reply coming
// back as a notification of the same characteristic.
//
// Every operation that talks to the master is a coroutine on the shared
// event loop (thread "loop"), where the BLE library also calls the
// notification handlers and the disconnect call-back; connect, disconnect
// and getMasterInfo are bridged by hybrid_method for synchronous callers.
//
// The exchanges of one master run one at a time (each takes its turn, held
// from the write to the reply or the time-out), each within the base
// driver's reply time-out counted from its call (its turn, write and reply
// together), and a reply notification is taken only while an exchange waits
// for a reply to its own command: a late reply to an earlier request is
// dropped, never taken for the next one. A reply names no more of its
// request than its command (and ISDU object), so the request of an exchange
// that timed out waiting for its reply stays owed by the master
// (shared/owed_answers.hpp, `_owedAnswers`): a reply it may have is its late
// reply, dropped also while an exchange of the same command waits, unless
// that exchange repeats the very request owed (the reply is the same either
// way, and is taken). Where a reply owed may pass for the exchange's own
// (a page read of another address), the exchange writes the barrier first
// (a master information request) and its wait ends as the record says, as
// on every link that keeps owed answers.
#include "iofly/iofly_ble.hpp"
#include "master_setup.hpp"
#include "shared/owed_answers.hpp"

#include <memory>
#include <unordered_map>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;
using namespace korvane::iofly::ble;

constexpr long kNameHandle = 21;
constexpr double kWaitStep = 1.0;  // disconnect looks this often whether a reconnect ended

VB_CLASS(IoFlyBleMasterDriver, "IoFlyBleMasterDriver",
         "BleMasterDriver, UsbCommDriver, IoFlyMasterDriver", R"(ri-Zid Bluetooth LE master.)");

nb::object text_of(const char *fmt, nb::handle value) {
    return vb::percent(nb::str(fmt), vb::items(value));
}


// The address of a target: the text itself, or an object's address.
nb::object target_address(nb::handle target) {
    return PyUnicode_Check(target.ptr()) ? nb::borrow(target)
                                         : vb::getattr(target, VB_STR("address"));
}

VB_METHOD(IoFlyBleMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv, (common::MasterAddress) address,
           (common::Options<"options">) options,
           (common::Flag<"connect">) connect),
R"(The driver of the ioFly master at address (a BLE address, or an object with one as its address); nothing is connected here (create connects).)") {
    nb::object addr = target_address(nb::handle(address));
    vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    addr, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("BleMasterDriver")), VB_STR("__init__"), self, baseDrv, addr,
                    options, connect);
    vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("__init__"), self);
    nb::object aio = asyncio();
    vb::setattr(self, VB_STR("_write_received"), vb::call_method(aio, VB_STR("Event")));
    vb::setattr(self, VB_STR("_cmdBusy"), Py_False);
    vb::setattr(self, VB_STR("_cmdWaiters"),
                vb::call(vb::getattr(vb::import("collections"), VB_STR("deque"))));
    vb::setattr(self, VB_STR("_replyFuture"), nb::none());
    vb::setattr(self, VB_STR("_awaitedCmd"), nb::none());
    vb::setattr(self, VB_STR("_ret"), nb::none());
    vb::setattr(self, VB_STR("_streamDiscard"), nb::int_(0));
    vb::setitem(vb::getattr(self, VB_STR("eventCounters")), nb::int_(0), nb::int_(0));
    return nb::none();
}

// The steps of create. State: "cls", "baseDrv", "address" (as given),
// "target" (its address text), "options", "connect", "drv", "error".
//
// The whole create is one set-up of its master address (claim) and one
// connect in flight on the base driver (flight): a getMaster of the same
// master meanwhile is refused, and a close of the driver waits for it; its
// registration is refused once a close runs, the master then disconnected
// again. A driver a discovery left that it took (taken) is registered
// again when the create fails.
struct CreateSteps {
    enum Stage { start, connected, disconnected, undone };
    int stage = start;
    bool taken = false;
    std::shared_ptr<common::SetUpClaim> claim;
    std::shared_ptr<common::ConnectInFlight> flight;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        const bool stay = vb::truthy(st(state, "connect"));
        switch (stage) {
        case start: {
            // The driver a discovery of this base driver left for the
            // master (its record carries it) is set up as a new one.
            nb::object idle = common::take_idle_master(st(state, "baseDrv"), st(state, "target"));
            taken = idle.is_valid();
            nb::object drv = common::idle_or_new_master(idle, st(state, "target"), st(state, "cls"),
                                                        st(state, "baseDrv"), st(state, "address"),
                                                        st(state, "options"));
            put(state, "drv", drv);
            stage = connected;
            nb::object connecting;
            vb::on_error([&] {
                connecting = vb::call_method(drv, VB_STR("connect"), st(state, "options"),
                                             nb::bool_(!stay));
            }, [&] { put_back(state); });
            return vb::Step::await(connecting);
        }
        case connected: {
            nb::object drv = st(state, "drv");
            put(state, "error", r.failed() ? r.error : nb::none());
            if (r.failed() && !failed_with_exception(r)) {
                put_back(state);
                r.get();
            }
            if (!stay && vb::truthy(vb::getattr(drv, VB_STR("_connected")))) {
                stage = disconnected;
                return vb::Step::await(vb::call_method(drv, VB_STR("disconnect"),
                                                       st(state, "options"),
                                                       vb::kw<"check">(nb::handle(Py_True))));
            }
            return finish(state);
        }
        case disconnected:
            if (!st(state, "error").is_none()) fail(state, st(state, "error"));
            r.get();
            return finish(state);
        case undone:
            // The refusal of the registration is what the caller sees.
            fail(state, st(state, "error"));
        }
        return vb::Step::done();
    }

    // A taken driver whose create failed, registered again for its master.
    void put_back(nb::handle state) {
        if (taken) common::put_back_idle(st(state, "drv"), st(state, "target"));
    }

    [[noreturn]] void fail(nb::handle state, nb::handle error) {
        put_back(state);
        raise_again(error);
    }

    vb::Step finish(nb::handle state) {
        nb::object error = st(state, "error");
        if (!error.is_none()) fail(state, error);
        nb::object drv = st(state, "drv");
        vb::Caught refused = vb::attempt([&] {
            common::register_master(drv, VB_STR("addMasterDriver"), address_of(drv));
        });
        if (!refused) return vb::Step::done(drv);
        if (!refused.matches(PyExc_Exception)) refused.rethrow();
        nb::object refusal = nb::borrow(refused.value());
        if (!vb::truthy(vb::getattr(drv, VB_STR("_connected")))) fail(state, refusal);
        // Refused while connected: disconnected again before the refusal
        // passes on.
        put(state, "error", refusal);
        stage = undone;
        return vb::Step::await(vb::call_method(drv, VB_STR("disconnect"), st(state, "options"),
                                               vb::kw<"force">(nb::handle(Py_True))));
    }
};

VB_CLASSMETHOD(IoFlyBleMasterDriver, create, "cls, baseDrv, address, options=None, connect=False",
               (cls, (common::BaseDriver) baseDrv, (common::MasterAddress) address,
                (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The correct way to init + connect. The driver that a discovery of baseDrv left for the master and no create took yet is set up and answered instead of a new one; a driver handed out before is its caller's (a new one is refused for its registered address), and a create of a master that another create sets up meanwhile is refused with DriverException "ioFly-BLE master already active for "<address>"". A create that fails leaves the registry as it was. A close of baseDrv waits for a create under way (within its bound), which then ends with DriverException "No driver registered for ioFly-BLE.", its master disconnected again and not registered.)") {
    // baseDrv and address are checked where they enter, as the constructor
    // checks them, before the coroutine is made; from here the create holds
    // its address's set-up and counts as a connect in flight on baseDrv.
    nb::object target = common::text_arg(target_address(nb::handle(address)), "address");
    CreateSteps steps;
    steps.claim = std::make_shared<common::SetUpClaim>(baseDrv, target);
    steps.flight = common::connect_coroutine_in_flight(baseDrv);
    nb::dict state = state_of({{"cls", cls}, {"baseDrv", baseDrv}, {"address", address},
                               {"target", target}, {"options", options}, {"connect", connect}});
    return vb::make_coroutine("IoFlyBleMasterDriver.create", std::move(steps), state);
}

// The steps of connect. State: "self", "check", "client", "start",
// "error".
struct ConnectSteps {
    enum Stage { start, linked, initialised, informed, dropped };
    int stage = start;
    // In flight on the base driver from the coroutine's making to its end: a
    // close that comes meanwhile waits for it, and its registration is
    // refused.
    std::shared_ptr<common::ConnectInFlight> flight;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        nb::object address = address_of(self);
        // The master's operations a step makes (its master information)
        // pass the gate of the link before the master counts as connected.
        const common::ConnectingHere here(self);
        switch (stage) {
        case start: {
            if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
                vb::raise("DriverException", text_of("Master %s already connected.", address));
            put(state, "start", nb::float_(wall_clock()));
            nb::dict kw;
            vb::dict_set(kw, "timeout", connect_timeout(self));
            vb::dict_set(kw, "disconnected_callback",
                         vb::getattr(self, VB_STR("_devDisconnectedCb")));
            nb::object client = vb::call_kw(bleak_client(), kw, address);
            put(state, "client", client);
            stage = linked;
            return vb::Step::await(vb::call_method(client, VB_STR("connect")));
        }
        case linked: {
            r.get();
            nb::object client = st(state, "client");
            bool ok = false;
            if (vb::Caught e = vb::attempt([&] {
                nb::object services = vb::getattr(client, VB_STR("services"));
                ok = !vb::call_method(services, VB_STR("get_characteristic"), rw_uuid()).is_none() &&
                     !vb::call_method(services, VB_STR("get_characteristic"), pd_uuid()).is_none();
            })) {
                vb::call_method(client, VB_STR("close"));
                e.rethrow();
            }
            if (!ok) return drop(state, not_found(self));
            vb::setattr(self, VB_STR("_client"), client);
            stage = initialised;
            return vb::Step::await(
                vb::call_method(self, VB_STR("_initAfterConnect"), client));
        }
        case initialised:
            if (failed_with_exception(r)) return drop(state, r.error);
            stage = informed;
            return vb::Step::await(vb::call_method(self, VB_STR("getMasterInfo")));
        case informed: {
            if (failed_with_exception(r)) return drop(state, r.error);
            if (!vb::truthy(r.value)) return drop(state, not_found(self));
            if (vb::Caught e = vb::attempt([&] {
                common::register_master(self, VB_STR("addActiveMasterDriver"), address);
            })) {
                if (!e.matches(PyExc_Exception)) e.rethrow();
                return drop(state, nb::borrow(e.value()));
            }
            if (!vb::truthy(st(state, "check")))
                vb::call_method(self, VB_STR("_connectStat"),
                                nb::float_(wall_clock() - float_value(st(state, "start"))));
            vb::setattr(self, VB_STR("_connected"), Py_True);
            return vb::Step::done();
        }
        case dropped:
            // The link is closed whatever its disconnect says; the error
            // that made the connect fail is the one the caller sees.
            vb::setattr(self, VB_STR("_client"), Py_None);
            if (r.failed() && !failed_with_exception(r)) r.get();
            raise_again(st(state, "error"));
        }
        return vb::Step::done();
    }

    static nb::object not_found(nb::handle self) {
        nb::object e = vb::call(vb::exc_class("DriverException"),
                                vb::percent(nb::str("%s master not found at %s"),
                                            vb::items(vb::call_method(self, VB_STR("driverName")),
                                                      address_of(self))));
        return e;
    }

    // The connect failed after the client connected: its link is closed
    // before the error passes on.
    vb::Step drop(nb::handle state, nb::handle error) {
        put(state, "error", error);
        stage = dropped;
        return vb::Step::await(vb::call_method(st(state, "client"), VB_STR("disconnect")));
    }
};

VB_METHOD(IoFlyBleMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::Options<"options">) options, (common::Flag<"check">) check,
           (vb::AsGiven<"not used: the master's one port needs no activation">) activatePorts),
R"(Coroutine: connect the master: a new BLE client connected (time-out: the longer of the base driver's discovery time-out and the BLE connect time-out), the command notifications subscribed, the master information read, the master registered as connected; check: no connect duration is recorded. options and activatePorts are not used.

DriverException "Master <address> already connected." or "ioFly-BLE master not found at <address>" (a device without both ioFly characteristics, or no master information). When the connect fails after the client connected, the client is disconnected and dropped before the error passes on. A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent. A close of the base driver waits for a connect under way (within its bound): the connect ends with that refusal, its client disconnected, when the close comes before the master is registered as connected, and is disconnected by the close otherwise.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    ConnectSteps steps;
    steps.flight = common::connect_coroutine_in_flight(vb::getattr(self, VB_STR("baseDrv")));
    nb::dict state = state_of({{"self", self}, {"check", check}});
    return vb::make_coroutine("IoFlyBleMasterDriver.connect", std::move(steps), state);
}

// The steps of disconnect after its common steps (made where it is called,
// in the caller's thread: begin_disconnect). State: "self", "options",
// "force", "removeDriverOrigin".
struct DisconnectSteps {
    enum Stage { cleaning, cleaned, pdEnded, waiting, closed };
    int stage = cleaning;
    long long waits = 0, maxWaits = 0;
    // A master-side stream ran when the disconnect began and its stop, made
    // on the loop's own thread, left its notifications to the disconnect.
    bool streamed = false;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        nb::object address = address_of(self);
        nb::object logger = front_end_logger();
        for (;;) {
            switch (stage) {
            case cleaning: {
                nb::object client = vb::getattr(self, VB_STR("_client"));
                stage = cleaned;
                if (!client.is_none())
                    return vb::Step::await(
                        vb::call_method(self, VB_STR("_cleanupBeforeDisonnect"), client));
                continue;
            }
            case cleaned: {
                // A link that is gone cannot take the unsubscriptions; the
                // disconnect goes on.
                if (failed_with_exception(r))
                    log(logger, VB_STR("warning"), "%s: Failed to unsubscribe: %s", address,
                        vb::str(r.error));
                r = vb::Resume{nb::none(), nb::object(), r.state};
                stage = pdEnded;
                nb::object client = vb::getattr(self, VB_STR("_client"));
                if (streamed && !client.is_none())
                    return vb::Step::await(
                        vb::call_method(client, VB_STR("stop_notify"), pd_uuid()));
                continue;
            }
            case pdEnded: {
                if (failed_with_exception(r))
                    log(logger, VB_STR("warning"), "%s: Failed to unsubscribe: %s", address,
                        vb::str(r.error));
                vb::setattr(self, VB_STR("_connected"), Py_False);
                vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_disconnectMaster"),
                                self, st(state, "options"), st(state, "force"),
                                st(state, "removeDriverOrigin"));
                if (vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning")))) {
                    log(logger, VB_STR("info"), "%s: Disconnecting: waiting for reconnect to stop...",
                        address);
                    maxWaits = int_value(vb::checked(PyNumber_Long(connect_timeout(self).ptr())));
                }
                stage = waiting;
                continue;
            }
            case waiting:
                r = vb::Resume{nb::none(), nb::object(), r.state};
                if (waits < maxWaits && vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning")))) {
                    ++waits;
                    return vb::Step::await(
                        vb::call_method(asyncio(), VB_STR("sleep"), nb::float_(kWaitStep)));
                }
                {
                    nb::object client = vb::getattr(self, VB_STR("_client"));
                    stage = closed;
                    if (!client.is_none())
                        return vb::Step::await(vb::call_method(client, VB_STR("disconnect")));
                }
                continue;
            case closed:
                if (failed_with_exception(r))
                    log(logger, VB_STR("warning"), "Failed to disconnect BLE client: %s", r.error);
                vb::setattr(self, VB_STR("_client"), Py_None);
                return vb::Step::done();
            }
        }
    }
};

VB_METHOD(IoFlyBleMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Coroutine: disconnect the master: refused while devices are connected (unless force); streaming stopped, the ports set to the option "disconnectPortMode" (unless check), the notifications unsubscribed, unregistered as connected (unless the registry takes the master down: removeDriverOrigin), a running reconnect waited for, the client disconnected and dropped (a failure of that is a warning).

DriverException "Master <address> already disconnected." when not connected and not removeDriverOrigin; a master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.". The refusals and the common steps (the event timer and the stream stopped, the port modes) are made in the caller's thread before the coroutine is handed back, so that a disconnect made from a stream's call-back stops its own stream there, as its tick's own, instead of on the loop's thread, which would wait for the tick while the tick waits for the disconnect.)") {
    common::refuse_closed_master(self);
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))) && !removeDriverOrigin.value)
        vb::raise("DriverException", text_of("Master %s already disconnected.", address_of(self)));
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_disconnectMaster"), self,
                    options, force, vb::kw<"checkOnly">(nb::handle(Py_True)));
    DisconnectSteps steps;
    // The common steps first: when they fail (the master's lock not
    // obtained in time) the master stays connected with its notifications.
    // Made on the loop's thread, the stop of a master-side stream leaves its
    // notifications to the steps below; elsewhere it stops them itself.
    const bool onLoop = common::on_shared_loop_thread();
    steps.streamed = onLoop && vb::truthy(vb::call_method(self, VB_STR("isStreamingActive")));
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    // The flags' truth was asked where they entered, on the caller's
    // thread: the steps run on the shared loop's, where code of the
    // caller's must not run.
    nb::dict state = state_of({{"self", self}, {"options", options}, {"force", force},
                               {"removeDriverOrigin", removeDriverOrigin}});
    return vb::make_coroutine("IoFlyBleMasterDriver.disconnect", std::move(steps), state);
}

// The steps of getMasterInfo. State: "self", "stat", "name", "values".
struct InfoSteps {
    enum Stage { start, named, serial, texts };
    int stage = start;
    int next = 33;

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        switch (stage) {
        case start: {
            put(state, "stat", vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)));
            nb::object client = vb::getattr(self, VB_STR("_client"));
            nb::object chars =
                vb::getattr(vb::getattr(client, VB_STR("services")), VB_STR("characteristics"));
            nb::object handle = nb::int_(kNameHandle);
            if (vb::contains(chars, handle)) {
                stage = named;
                return vb::Step::await(vb::call_method(client, VB_STR("read_gatt_char"),
                                                       vb::getitem(chars, handle)));
            }
            put(state, "name", vb::str(vb::getattr(client, VB_STR("name"))));
            return ask_serial(state, self);
        }
        case named: {
            nb::object raw = r.get();
            ByteView view(raw);
            put(state, "name",
                vb::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(view.bytes().data()),
                                                 static_cast<Py_ssize_t>(view.size()), "strict")));
            return ask_serial(state, self);
        }
        case serial: {
            nb::object data = r.get();
            ByteView view(data);
            put(state, "serial", str_of(common::hex_octets(view.bytes())));
            stage = texts;
            return ask_text(state, self);
        }
        case texts: {
            vb::call_method(st(state, "values"), VB_STR("append"), r.get());
            if (next <= 36) return ask_text(state, self);
            nb::object v = st(state, "values");  // 33 .. 36
            nb::dict info;
            vb::dict_set(info, "Address", address_of(self));
            vb::dict_set(info, "MAC Address", nb::none());
            vb::dict_set(info, "Vendor ID", nb::none());
            vb::dict_set(info, "Device ID", nb::none());
            vb::dict_set(info, "Serial Number", st(state, "serial"));
            vb::dict_set(info, "Vendor Name", vb::item(v, 1));
            vb::dict_set(info, "Product Name", vb::item(v, 0));
            vb::dict_set(info, "Product Code", nb::none());
            vb::dict_set(info, "Firmware Version", vb::item(v, 3));
            vb::dict_set(info, "Stack Version", vb::item(v, 2));
            vb::dict_set(info, "Hardware-Revision", nb::none());
            vb::dict_set(info, "Application Tag", st(state, "name"));
            vb::setattr(self, VB_STR("_masterInfo"), info);
            return vb::Step::done(info);
        }
        }
        return vb::Step::done();
    }

    vb::Step ask_serial(nb::handle state, nb::handle self) {
        put(state, "values", nb::list());
        stage = serial;
        return vb::Step::await(
            vb::call_method(self, VB_STR("_writeCmd"), nb::int_(32), st(state, "stat")));
    }
    vb::Step ask_text(nb::handle state, nb::handle self) {
        return vb::Step::await(
            vb::call_method(self, VB_STR("_readCmdStr"), nb::int_(next++), st(state, "stat")));
    }
};

VB_METHOD(IoFlyBleMasterDriver, getMasterInfo, "self", (self),
R"(Coroutine: the master information read from the connected master (its name from the characteristic of handle 21, else the client's device name, as "Application Tag"; commands 32 to 36), kept as _masterInfo. An exchange that fails leaves _masterInfo as it was. None for a master that is not connected, which is asked nothing.)") {
    // The gate of the link: a master that is not connected answers None at
    // once (hybrid_method hands a coroutine on the loop an awaitable of it).
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::dict state = state_of({{"self", self}});
    return vb::make_coroutine("IoFlyBleMasterDriver.getMasterInfo", InfoSteps{}, state);
}

VB_METHOD(IoFlyBleMasterDriver, disableEventChecking, "self", (self),
R"(Nothing to suspend: an ioFly master's events arrive as notifications.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(IoFlyBleMasterDriver, enableEventChecking, "self", (self),
R"(Nothing to resume: an ioFly master's events arrive as notifications.)") {
    (void)self;
    return nb::none();
}

// ---------------------------------------------------------------------------
// The command channel.
// ---------------------------------------------------------------------------
// The exchange that holds each master's command channel, by master: its
// part in the record of the replies the master owes
// (shared/owed_answers.hpp), to which the notification handler hands each
// reply. An exchange's steps interleave with other masters' on the loop's
// thread, so it is found by its master, not by the thread. Read and changed
// with the interpreter's lock held.
std::unordered_map<PyObject *, shared::OwedExchange *> &exchanges_in_hand() {
    static std::unordered_map<PyObject *, shared::OwedExchange *> held;
    return held;
}

shared::OwedExchange *exchange_in_hand(nb::handle master) {
    auto &held = exchanges_in_hand();
    auto it = held.find(master.ptr());
    return it == held.end() ? nullptr : it->second;
}

VB_METHOD(IoFlyBleMasterDriver, _rwHandler, "self, characteristic, data",
          (self, characteristic, data),
R"(Notification of the command characteristic: an event frame (5 or 7) is decoded and its master event applied (not buffered); a reply is handed to the exchange waiting for a reply to its command, any other reply dropped, and so is the late reply to the request of an exchange that timed out (a reply that request may have, unless the waiting exchange repeats that very request: the reply is the same either way). An empty notification is skipped; an error is logged, never raised into the BLE library.)") {
    (void)characteristic;
    nb::object logger = front_end_logger();
    if (vb::Caught e = vb::attempt([&] {
        std::uint8_t first;
        {
            ByteView view(data);
            if (view.size() == 0) return;
            first = view.bytes()[0];
        }
        if (first == kShortEvent || first == kFullEvent) {
            // The protocol core's master-event rule, which keeps this
            // master's lost-device state (the event mixin's hook of the
            // same name stands before it in the class order).
            nb::object hook = vb::call(vb::getattr(vb::import("types"), VB_STR("MethodType")),
                                       vb::getattr(vb::global(VB_STR("IoFlyMasterDriver")),
                                                   VB_STR("_processMasterEventsState")),
                                       self);
            vb::call_method(self, VB_STR("_processEvent"), nb::int_(0), data, address_of(self),
                            vb::getattr(vb::global(VB_STR("IoFlyMasterDriver")),
                                        VB_STR("_parseIoFlyRawEvent")),
                            hook, nb::handle(Py_False));
            return;
        }
        // The exchange that holds the channel sorts the reply by the record
        // of owed replies (shared/owed_answers.hpp); between exchanges a
        // reply an owed request may have settles it.
        shared::OwedExchange *x = exchange_in_hand(self);
        shared::Arrival verdict = shared::Arrival::drop;
        if (x) {
            nb::object awaited = vb::getattr(self, VB_STR("_awaitedCmd"));
            const bool own = !awaited.is_none() && vb::equal(awaited, nb::int_(first));
            verdict = x->arrival(data, own ? shared::Arrival::answer : shared::Arrival::drop);
        } else if (shared::settle_owed(shared::owed_record(self, nb::none(), false), data,
                                       may_answer)) {
            verdict = shared::Arrival::late;
        }
        if (verdict == shared::Arrival::late) {
            log(logger, VB_STR("debug"), "ioFly-BLE %s: dropping late reply: %s",
                address_of(self), data);
            return;
        }
        if (verdict != shared::Arrival::answer) {
            log(logger, VB_STR("debug"), "ioFly-BLE %s: dropping reply nobody waits for: %s",
                address_of(self), data);
            return;
        }
        // The reply of the exchange, or (while its barrier is awaited) the
        // end of the barrier's wait.
        if (!x->resyncing()) {
            vb::setattr(self, VB_STR("_awaitedCmd"), nb::none());
            vb::setattr(self, VB_STR("_ret"), data);
            vb::call_method(vb::getattr(self, VB_STR("_write_received")), VB_STR("set"));
        }
        nb::object reply = vb::getattr(self, VB_STR("_replyFuture"));
        if (!reply.is_none() && !vb::truthy(vb::call_method(reply, VB_STR("done"))))
            vb::call_method(reply, VB_STR("set_result"), nb::none());
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        log(logger, VB_STR("warning"), "ioFly-BLE %s: dropping notification %s: %s",
            address_of(self), data, nb::borrow(e.value()));
    }
    return nb::none();
}

// The steps of _writeCmdEx. State: "self", "cmd", "stat", "frame", "turn"
// (the future this exchange waits on for its turn), "task" (the task that
// runs the exchange) and "timer" (the end of its bound).
//
// One exchange of a master at a time: the first takes the channel at once
// (_cmdBusy); a later one queues a future in _cmdWaiters and is handed the
// channel by the one before it. The reply is awaited as a future of the
// loop (_replyFuture), which the notification handler completes.
//
// The whole exchange, its turn, the write (which ends when the master has
// acknowledged it) and the reply, keeps the base driver's _bleTimeout
// counted from the call: a timer of the loop cancels the task that runs the
// exchange at the deadline, wherever it waits then, as asyncio.timeout does,
// and the exchange ends with TimeoutError. A cancellation of the task from
// elsewhere goes on as a cancellation. One timer serves all three waits:
// the write is awaited in the exchange's own task, with no task of its own.
//
// Once the channel is the exchange's, it keeps its part in the record of
// the replies the master owes (shared/owed_answers.hpp: `owed`, in
// exchanges_in_hand for the notification handler): where a reply owed may
// be taken for its own (a page read of another address), the barrier (a
// master information request) is written first and its wait ends as the
// record says, within the same bound; then the exchange's own frame.
struct ExchangeSteps {
    enum Stage { start, turn, barrierWritten, barrierAnswered, written, answered };
    int stage = start;
    bool gated = false;         // made while the gate was open: asked again as it goes out
    bool timed = false;         // a statistics record is kept
    double until = 0;           // the deadline, on the monotonic clock
    long long cancelling = 0;   // the task's cancellations asked for before the exchange
    double t0 = 0, t1 = 0;      // the write began, the write was acknowledged
    std::shared_ptr<shared::OwedExchange> owed;  // from the channel taken to the end
    PyObject *master = nullptr;                  // whose channel it holds

    ExchangeSteps() = default;
    ExchangeSteps(const ExchangeSteps &) = default;
    ~ExchangeSteps() { forget(); }

    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        // Whatever ends the exchange with an error ends its bound with it
        // (and its part in the record, where the error's own handling did
        // not end it: a failed exchange, whose sendings are owed unless a
        // reply was taken).
        return vb::on_error([&] { return step(r, state); }, [&] {
            disarm(state);
            end_owed(true);
        });
    }

    // The exchange's part in the record ended: its sendings left
    // unanswered stay owed (`failed`: it ended with an error, before a
    // reply came where none was taken).
    void end_owed(bool failed) {
        if (!owed) return;
        forget();
        std::shared_ptr<shared::OwedExchange> x = std::move(owed);
        x->finish(failed);
    }

    // No longer the exchange the handler hands replies to.
    void forget() {
        if (!owed) return;
        auto &held = exchanges_in_hand();
        auto it = held.find(master);
        if (it != held.end() && it->second == owed.get()) held.erase(it);
    }

    vb::Step step(vb::Resume &r, nb::handle state) {
        nb::object self = st(state, "self");
        switch (stage) {
        case start:
            arm(state);
            if (!vb::truthy(vb::getattr(self, VB_STR("_cmdBusy"))) &&
                !vb::truthy(vb::getattr(self, VB_STR("_cmdWaiters")))) {
                vb::setattr(self, VB_STR("_cmdBusy"), Py_True);
                return write(state, self);
            } else {
                nb::object fut = vb::call_method(running_loop(), VB_STR("create_future"));
                vb::call_method(vb::getattr(self, VB_STR("_cmdWaiters")), VB_STR("append"), fut);
                put(state, "turn", fut);
                stage = turn;
                return vb::Step::await(fut);
            }
        case turn:
            if (r.failed()) {
                // Handed the channel but ended before taking it: the next
                // one gets it.
                nb::object fut = st(state, "turn");
                if (vb::truthy(vb::call_method(fut, VB_STR("done"))) &&
                    !vb::truthy(vb::call_method(fut, VB_STR("cancelled"))))
                    release(self);
                end_failed(state, r, nb::handle());
            }
            return write(state, self);
        case barrierWritten:
            if (r.failed()) {
                release(self);
                end_failed(state, r, self);
            }
            stage = barrierAnswered;
            return vb::Step::await(vb::getattr(self, VB_STR("_replyFuture")));
        case barrierAnswered:
            if (r.failed()) {
                release(self);
                end_failed(state, r, self);
            }
            owed->barrier_ended();
            return write_own(state, self, true);
        case written:
            if (r.failed()) {
                release(self);
                end_failed(state, r, self);
            }
            if (timed) t1 = wall_clock();
            stage = answered;
            return vb::Step::await(vb::getattr(self, VB_STR("_replyFuture")));
        case answered: {
            release(self);
            if (r.failed()) end_failed(state, r, self);
            end_owed(false);
            disarm(state);
            vb::setattr(self, VB_STR("_hasConnErr"), Py_False);
            if (timed) {
                nb::object stat = st(state, "stat");
                const double now = wall_clock();
                vb::call_method(vb::getattr(stat, VB_STR("receiveDuration")), VB_STR("add"),
                                nb::float_(now - t1));
                vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")), VB_STR("add"),
                                nb::float_(now - t0));
            }
            nb::object ret = vb::getattr(self, VB_STR("_ret"));
            vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")), VB_STR("_checkCmdRet"), ret,
                            st(state, "cmd"));
            return vb::Step::done(ret);
        }
        }
        return vb::Step::done();
    }

    static nb::object running_loop() {
        return vb::call_method(asyncio(), VB_STR("get_running_loop"));
    }

    // The cancellation's message by which the exchange knows its own timer's.
    static PyObject *expiry() { return VB_STR("ioFly-BLE exchange time-out"); }

    // The timer of the bound, set on the task that runs the exchange; past
    // the deadline already, TimeoutError before anything is done.
    void arm(nb::handle state) {
        const double left = until - common::monotonic_clock();
        if (left <= 0) {
            PyErr_SetNone(PyExc_TimeoutError);
            throw nb::python_error();
        }
        nb::object task = vb::call_method(asyncio(), VB_STR("current_task"));
        if (task.is_none())
            vb::fail(PyExc_RuntimeError, "an ioFly-BLE exchange runs in a task of the loop");
        cancelling = int_value(vb::call_method(task, VB_STR("cancelling")));
        put(state, "task", task);
        put(state, "timer", vb::call_method(running_loop(), VB_STR("call_later"),
                                            nb::float_(left), vb::getattr(task, VB_STR("cancel")),
                                            nb::handle(expiry())));
    }

    // The timer stopped (the exchange has ended); nothing once stopped.
    static void disarm(nb::handle state) {
        nb::object timer = nb::borrow(vb::dict_get(state, VB_STR("timer")));
        if (!timer.is_valid() || timer.is_none()) return;
        put(state, "timer", nb::none());
        put(state, "task", nb::none());
        vb::call_method(timer, VB_STR("cancel"));
    }

    // The exchange ends with the error of its wait (r): the cancellation
    // its own timer made as TimeoutError (a further cancellation asked of
    // the task meanwhile goes on as it came), any other error as it came.
    // A time-out of the write or of the reply (link: the master) marks the
    // connection as failed; the request written and not answered stays owed
    // by the master where the exchange timed out or was cancelled (its
    // reply may still come).
    [[noreturn]] void end_failed(nb::handle state, vb::Resume &r, nb::handle link) {
        nb::object error = r.error;
        nb::object task = nb::borrow(vb::dict_get(state, VB_STR("task")));
        bool expired = false;
        if (task.is_valid() && !task.is_none() &&
            PyObject_IsInstance(error.ptr(),
                                vb::getattr(asyncio(), VB_STR("CancelledError")).ptr()) == 1) {
            nb::object args = vb::getattr(error, VB_STR("args"));
            if (vb::len(args) == 1 && vb::item(args, 0).ptr() == expiry()) {
                const long long left = int_value(vb::call_method(task, VB_STR("uncancel")));
                expired = left <= cancelling;
            }
        }
        disarm(state);
        if (expired) {
            nb::object timeout = vb::call(nb::handle(PyExc_TimeoutError));
            PyException_SetCause(timeout.ptr(), error.inc_ref().ptr());
            error = timeout;
        }
        const bool timedOut = PyObject_IsInstance(error.ptr(), PyExc_TimeoutError) == 1;
        if (link.is_valid() && timedOut) vb::setattr(link, VB_STR("_hasConnErr"), Py_True);
        end_owed(true);
        raise_again(error);
    }

    // The channel is this exchange's: the gate is asked again (the master
    // may have been disconnected, or its base driver closed, while the
    // exchange waited for its turn or for the loop), and the exchange takes
    // its part in the record of owed replies; the barrier first where one
    // is wanted, else the frame.
    vb::Step write(nb::handle state, nb::handle self) {
        return vb::on_error([&] {
            if (gated) {
                const common::Gate again(self);
            }
            master = self.ptr();
            owed = std::make_shared<shared::OwedExchange>(shared::OwedExchange::Unlisted{}, self,
                                                          st(state, "frame"), may_answer,
                                                          &kBarrier);
            exchanges_in_hand()[master] = owed.get();
            nb::object barrier = owed->barrier_wanted();
            if (barrier.is_none()) return write_own(state, self);
            // The barrier's reply, and the owed ones before it, are sorted
            // by the record; its wait ends as the record brings the link
            // into step (the reply future).
            vb::setattr(self, VB_STR("_replyFuture"),
                        vb::call_method(running_loop(), VB_STR("create_future")));
            vb::setattr(self, VB_STR("_awaitedCmd"), nb::none());
            nb::object writing = write_frame(self, barrier);
            if (owed->barrier_written(barrier))
                vb::call_method(vb::getattr(self, VB_STR("_replyFuture")), VB_STR("set_result"),
                                nb::none());
            stage = barrierWritten;
            return vb::Step::await(writing);
        }, [&] { release(self); });
    }

    // The exchange's own frame: replies to its command are taken from now
    // on (also one that comes before the write is acknowledged). After a
    // barrier the gate is asked again: the master may have been
    // disconnected while the barrier's reply was awaited.
    vb::Step write_own(nb::handle state, nb::handle self, bool afterBarrier = false) {
        return vb::on_error([&] {
            if (afterBarrier && gated) {
                const common::Gate again(self);
            }
            vb::call_method(vb::getattr(self, VB_STR("_write_received")), VB_STR("clear"));
            vb::setattr(self, VB_STR("_replyFuture"),
                        vb::call_method(running_loop(), VB_STR("create_future")));
            vb::setattr(self, VB_STR("_awaitedCmd"), st(state, "cmd"));
            timed = common::stat_kept(st(state, "stat"));
            if (timed) t0 = wall_clock();
            nb::object writing = write_frame(self, st(state, "frame"));
            owed->sending();
            owed->written();
            stage = written;
            return vb::Step::await(writing);
        }, [&] { release(self); });
    }

    // The write of `frame` to the command characteristic (awaitable).
    static nb::object write_frame(nb::handle self, nb::handle frame) {
        nb::object client = client_of(self);
        return vb::call_kw(vb::getattr(client, VB_STR("write_gatt_char")),
                           VB_CONST(kw_response()), rw_uuid(), frame);
    }

    static PyObject *kw_response() {
        PyObject *d = PyDict_New();
        if (d && PyDict_SetItemString(d, "response", Py_True) < 0) Py_CLEAR(d);
        return d;
    }

    // No reply is taken any more; the channel goes to the next exchange
    // waiting for it, if any.
    static void release(nb::handle self) {
        vb::setattr(self, VB_STR("_awaitedCmd"), Py_None);
        vb::setattr(self, VB_STR("_replyFuture"), Py_None);
        nb::object waiters = vb::getattr(self, VB_STR("_cmdWaiters"));
        while (vb::truthy(waiters)) {
            nb::object next = vb::call_method(waiters, VB_STR("popleft"));
            if (vb::truthy(vb::call_method(next, VB_STR("done")))) continue;
            vb::call_method(next, VB_STR("set_result"), nb::none());
            return;
        }
        vb::setattr(self, VB_STR("_cmdBusy"), Py_False);
    }
};

VB_METHOD(IoFlyBleMasterDriver, _writeCmdEx, "self, cmd, stat, value=b''", (self, cmd, stat, value),
R"(Coroutine: write the frame of command cmd with the payload value to the command characteristic and wait for its reply: the reply frame. One exchange of the master at a time. The whole exchange (its turn after the exchanges before it, the write until the master acknowledges it, the reply) keeps the base driver's _bleTimeout, counted from the call. An exchange made while the master was connected is refused as the master's operations are (MasterNotConnectedException; DriverException "No driver registered for <driver>." once its base driver is closed) when that is no longer so as its turn comes, and nothing is written; so is its frame once the barrier written before it (a master information request, where a reply owed may be taken for its own) has been answered.

Past the time-out: the loop's TimeoutError, and nothing more of the exchange is awaited; a write or reply that did not come in time marks the connection as failed until a reply comes in time. stat gets the wait ("receiveDuration") and write and wait ("sendReceiveDuration").)") {
    nb::object frame =
        vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")), VB_STR("_genCmd"), cmd, value);
    nb::dict state = state_of(
        {{"self", self}, {"cmd", cmd}, {"stat", common::stat_arg(stat)}, {"frame", frame}});
    ExchangeSteps steps;
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    steps.until = common::monotonic_clock() + float_value(vb::getattr(base, VB_STR("_bleTimeout")));
    // The exchanges a connect makes before the master counts as connected
    // (its master information) pass without the gate: they are the
    // connect's own.
    steps.gated = common::gate_state(self) == common::GateState::open;
    return vb::make_coroutine("IoFlyBleMasterDriver._writeCmdEx", std::move(steps), state);
}

VB_METHOD(IoFlyBleMasterDriver, _writeCmd, "self, cmd, stat, value=b''", (self, cmd, stat, value),
R"(Coroutine: the exchange of command cmd with the payload value; the reply's data (DriverException when its status is not 0).)") {
    nb::object exchange = vb::call_method(self, VB_STR("_writeCmdEx"), cmd, stat, value);
    return vb::make_coroutine(
        "IoFlyBleMasterDriver._writeCmd",
        [stage = 0](vb::Resume &r) mutable {
            if (stage++ == 0) return vb::Step::await(vb::item(r.state, 0));
            return vb::Step::done(vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")),
                                                  VB_STR("_processCmdRet"), r.get(),
                                                  vb::item(r.state, 1)));
        },
        vb::tuple_of({exchange, cmd}));
}

VB_METHOD(IoFlyBleMasterDriver, _readCmdStr, "self, cmd, stat", (self, cmd, stat),
R"(Coroutine: the exchange of command cmd without payload; the reply's data as UTF-8 text.)") {
    nb::object exchange = vb::call_method(self, VB_STR("_writeCmd"), cmd, stat);
    return vb::make_coroutine(
        "IoFlyBleMasterDriver._readCmdStr",
        [stage = 0](vb::Resume &r) mutable {
            if (stage++ == 0) return vb::Step::await(r.state);
            nb::object data = r.get();
            ByteView view(data);
            return vb::Step::done(vb::checked(
                PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(view.bytes().data()),
                                     static_cast<Py_ssize_t>(view.size()), "strict")));
        },
        exchange);
}

// ---------------------------------------------------------------------------
// The link's life.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyBleMasterDriver, _devDisconnectedCb, "self, client", (self, client),
R"(The BLE client's call when its link ends: a link lost while the master is connected (and no reconnect runs) marks the connection as failed, warns and starts an endless reconnect on the shared loop (not waited for). A wanted disconnect passes unnoticed.)") {
    (void)client;
    if (vb::truthy(vb::getattr(self, VB_STR("_reconnectRunning"))) ||
        !vb::truthy(vb::getattr(self, VB_STR("_connected"))))
        return nb::none();
    vb::setattr(self, VB_STR("_hasConnErr"), Py_True);
    log(front_end_logger(), VB_STR("warning"),
        "%s: Connection lost: master out of range or no power. Try reconnecting...",
        address_of(self));
    nb::object coro = vb::call_method(self, VB_STR("reconnect"), vb::kw<"retries">(nb::int_(-1)));
    nb::object loop;
    if (vb::Caught e = vb::attempt([&] { loop = common::shared_loop(self); })) {
        common::close_unstarted(coro);
        e.rethrow();
    }
    vb::call_method(asyncio(), VB_STR("run_coroutine_threadsafe"), coro, loop);
    return nb::none();
}

// start_notify / stop_notify of the command characteristic, then of the
// process-data one while a stream runs.
nb::object notifications(const char *qualname, nb::handle self, nb::handle client, bool start) {
    return vb::make_coroutine(
        qualname,
        [stage = 0, start](vb::Resume &r) mutable {
            nb::object self = vb::item(r.state, 0), client = vb::item(r.state, 1);
            switch (stage++) {
            case 0:
                return vb::Step::await(
                    start ? vb::call_method(client, VB_STR("start_notify"), rw_uuid(),
                                            vb::getattr(self, VB_STR("_rwHandler")))
                          : vb::call_method(client, VB_STR("stop_notify"), rw_uuid()));
            case 1:
                r.get();
                if (!vb::truthy(vb::call_method(self, VB_STR("isStreamingActive"))))
                    return vb::Step::done();
                return vb::Step::await(
                    start ? vb::call_method(client, VB_STR("start_notify"), pd_uuid(),
                                            vb::getattr(self, VB_STR("_pdHandler")))
                          : vb::call_method(client, VB_STR("stop_notify"), pd_uuid()));
            default:
                r.get();
                return vb::Step::done();
            }
        },
        vb::tuple_of({self, client}));
}

VB_METHOD(IoFlyBleMasterDriver, _initAfterConnect, "self, client", (self, client),
R"(Coroutine: subscribe to the notifications of the command characteristic, and of the process-data one while a stream runs (after every connect and reconnect).)") {
    return notifications("IoFlyBleMasterDriver._initAfterConnect", self, client, true);
}

VB_METHOD(IoFlyBleMasterDriver, _cleanupBeforeDisonnect, "self, client", (self, client),
R"(Coroutine: end the notifications subscribed by _initAfterConnect.)") {
    return notifications("IoFlyBleMasterDriver._cleanupBeforeDisonnect", self, client, false);
}

VB_STATIC_VALUE(IoFlyBleMasterDriver, getMinEventCheckPeriod, nb::int_(0),
R"(0: no polled event checking (an ioFly master's events arrive as notifications).)");

VB_STATIC_FORWARD(IoFlyBleMasterDriver, driverName, "IoFlyBleBaseDriver", R"(Returns driver name)");

VB_STATIC_GLOBAL(IoFlyBleMasterDriver, getBaseDriverType, "IoFlyBleBaseDriver",
R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IoFlyBleMasterDriver, getDriverType, "IoFlyBle", R"(Class of the device driver.)");

// The operations synchronous callers use as well.
VB_CLASS_STEP(IoFlyBleMasterDriver) {
    nb::object hybrid = vb::global(VB_STR("hybrid_method"));
    for (const char *name : {"connect", "disconnect", "getMasterInfo"})
        cls.attr(name, vb::call(hybrid, cls.entry(name)));
}

} // namespace VB_UNIT
} // namespace
