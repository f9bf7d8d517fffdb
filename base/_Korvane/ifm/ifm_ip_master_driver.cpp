// IfmIpMasterDriver: the ifm master reached over Ethernet. It joins the IP
// master mixin to the ifm master driver, whose every telegram goes through
// _sendRcv, here the base driver's HTTP exchange. Here: construction,
// connect (with the clean-up of timer subscriptions an earlier connection
// left on the master), disconnect, the master information, the call-back
// address of pushes, and the supervision of an idle link, which a nesting
// counter on the base driver suspends.
#include "accessors.hpp"
#include "ifm/ifm_master.hpp"
#include "shared/ip_master.hpp"
#include "shared/master_contact.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;
using common::address_of;
using common::registry;

// Ties one ifm master to a shared base driver and carries it through construction, connect and
// disconnect. The constructor prepares the transport and the call-back address before the shared
// finishing step contacts the master. Connect then reads the master information, arms the
// supervision, clears old timer subscriptions and only afterwards deals with ports and the event
// timer. Supervision state lives on the base driver, in dictionaries keyed by the master's
// address: the time of the last exchange and a count of suspensions. The call-back host and port
// are kept on the master and serve both the event listener and the subscription URLs.
VB_CLASS(IfmIpMasterDriver, "IfmIpMasterDriver", "IpMasterDriver, IfmMasterDriver",
         R"(ifm IP master.)");

nb::object base_of(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }

nb::object text_of(const char *fmt, nb::handle value) {
    return vb::percent(nb::str(fmt), vb::items(value));
}

VB_METHOD(IfmIpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::HostAddressAs<"address", common::kHostRecord>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the ifm master at address (a text, ":port" allowed, or a discovered-master record), reached through the ifm-IP base driver baseDrv; registered with the driver registry.

The master is always contacted (master information, data-point tree, timer subscriptions left by an earlier connection removed): with connect true it stays connected, otherwise it is disconnected again. Any failure leaves no driver registered.)") {
    // Both base initialisers are called by name, the ifm one first. The attributes below are set
    // after them, so they win over a value either initialiser may have left under the same name.
    vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("IpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    // Read back from the object, because the argument may be a discovered-master record and not a
    // plain text.
    nb::object addr = address_of(self);
    vb::setattr(self, VB_STR("_commAddr"), addr);
    // Stored on the instance before finish_master runs, since contacting the master already needs
    // this exchange.
    vb::setattr(self, VB_STR("_sendRcv"), vb::getattr(baseDrv, VB_STR("_sendRcv")));
    vb::setattr(self, VB_STR("_urlStart"), nb::str("http://"));
    // Finding the local address needs the master's address, so it follows the initialisers. A
    // socket error here ends the construction before the master has been contacted by
    // finish_master.
    vb::setattr(self, VB_STR("_netip"), vb::call_method(self, VB_STR("_initEventCallbackIp")));
    // Copied once: if the base driver's listener port changes later, this master goes on naming
    // the old one in its call-back addresses until the attribute is set again.
    vb::setattr(self, VB_STR("_netport"), vb::getattr(baseDrv, VB_STR("_eventListenPort")));
    // Idle seconds after which _checkMasterComm makes its test read. The static
    // getMinEventCheckPeriod gives the same 1.0 but is written separately, so a change here does
    // not reach it.
    vb::setattr(self, VB_STR("minEventcheckTime"), nb::float_(1.0));
    // Must stay last: this is where the master is contacted, and connect and the clean-up of
    // timers use the attributes set above.
    shared::finish_master(self, options, connect, VB_STR("IfmMasterDriver"),
                          VB_STR("IfmMasterCommands"));
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Connect the master: its master information and data-point tree, supervision armed, timer subscriptions left on the master removed; unless check, the ports counted (once) and (with activatePorts) activated; registered as active; unless check, the event timer started.

DriverException "Master <address> already connected." or "ifm-IP master not found at <address>"; errors of the master pass on. A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    common::connecting(self, [&] {
        nb::object address = address_of(self);
        if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::raise("DriverException", text_of("Master %s already connected.", address));
        // With check set, the master is contacted and cleaned up as usual, but its ports are not
        // touched and the event timer is not started.
        const bool full = !check.value;
        // A wrong option of the port activation this connect makes (unless
        // check, with activatePorts) is refused here, before anything is sent.
        options.refuse_where_read(full && activatePorts.value);
        const double start = wall_clock();
        // An empty answer is treated as no master at this address. Nothing of the supervision
        // state has been written by then.
        if (!vb::truthy(vb::call_method(self, VB_STR("getMasterInfo"))))
            vb::raise("DriverException", text_of("ifm-IP master not found at %s", address));
        nb::object base = base_of(self);
        // _checkMasterComm reads this entry by plain indexing, so it has to exist before the
        // supervision looks at this master. Setting it to now also starts a fresh idle period.
        vb::setitem(vb::getattr(base, VB_STR("_lastEventCheckTime")), address,
                    vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));
        // Starts from zero, so suspensions left from an earlier connection do not keep the
        // supervision of this one switched off.
        vb::setitem(vb::getattr(base, VB_STR("_eventCheckDisabled")), address, nb::int_(0));
        // The returned tree is not used here, but a failure to get it ends the connect before the
        // clean-up, which decides by the tree which timers exist.
        vb::call_method(self, VB_STR("_getTree"));
        // Kept ahead of finish_connect, which starts the event timer. The clean-up goes by this
        // driver's own cid and cannot tell an old subscription from a new one, so running it later
        // could remove subscriptions this connection has just made.
        vb::call_method(self, VB_STR("_unsubscribeTimers"));
        if (full) common::connect_ports(self, options, activatePorts.value);
        shared::finish_connect(self, address, full, start);
    });
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, connected, "self", (self), R"(Whether the master is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(IfmIpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the master: event timer (and with it the pushed-event subscriptions) and streaming stopped, unless check the ports set to the option "disconnectPortMode", unregistered as active.

Refused while devices are connected (unless force) and, with DriverException "Master <address> already disconnected.", when not connected (unless the registry takes the master down: removeDriverOrigin).)") {
    nb::object address = address_of(self);
    // A take-down by the registry passes even when the master is no longer connected, so that the
    // remaining steps can still unregister it.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))) && !removeDriverOrigin.value)
        vb::raise("DriverException", text_of("Master %s already disconnected.", address));
    nb::object framework = vb::global(VB_STR("IoddMasterDriver"));
    // First pass with checkOnly: a refusal because of connected devices comes here, before the
    // event timer, streaming or ports have been touched.
    vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                    vb::kw<"checkOnly">(nb::handle(Py_True)));
    // The waits of the common steps and of the drain keep one bound.
    const common::MasterLockBound bound(self);
    // The master still counts as connected during these steps, because setting the port modes
    // needs exchanges with it. If they raise, the flag below is not cleared and the master stays
    // marked as connected.
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    vb::setattr(self, VB_STR("_connected"), Py_False);
    // Second pass, now without checkOnly, which carries out the unregistration that the first pass
    // only tested.
    vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                    removeDriverOrigin);
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, getMasterInfo, "self", (self),
R"(The master information, read from the master through the base driver (every call) and kept as _masterInfo; None while the master is not connected.)") {
    return shared::read_master_info(self);
}

VB_RAISES(IfmIpMasterDriver, getStatusPdInvalid, "self, port", "NotSupportedError",
          R"(Not supported by this master: raises NotSupportedError.)");

// ---------------------------------------------------------------------------
// Supervision of an idle link.
// ---------------------------------------------------------------------------

// The base driver's count of event-check suspensions of the master moved
// by `delta`, under the base driver's lock of that count.
void move_check_count(nb::handle self, long delta) {
    nb::object base = base_of(self);
    // Reading, adding and writing back must be one step. Without the lock, two threads could both
    // read 0 and both write 1, and the first enable would then end both suspensions.
    with_lock(vb::getattr(base, VB_STR("_eventCheckLock")), [&] {
        nb::object counts = vb::getattr(base, VB_STR("_eventCheckDisabled"));
        nb::object address = address_of(self);
        // A master without an entry counts from 0. Two suspensions take the count from 0 to 1 to
        // 2; one enableEventChecking brings it to 1, which is still suspended, and the second back
        // to 0.
        vb::setitem(counts, address,
                    vb::add(vb::call_method(counts, VB_STR("get"), address, nb::int_(0)),
                            nb::int_(delta)));
    });
}

VB_METHOD(IfmIpMasterDriver, disableEventChecking, "self", (self),
R"(Suspend the supervision of the link (nested: every call needs its enableEventChecking).)") {
    move_check_count(self, 1);
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, enableEventChecking, "self", (self),
R"(End one suspension of the supervision of the link.)") {
    move_check_count(self, -1);
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _checkMasterComm, "self, stat", (self, stat),
R"(Supervision of an idle link: unless suspended, after minEventcheckTime seconds without an exchange, one read of the master's serial number (time-out 2.0 s); its value is not used and its errors pass on.)") {
    nb::object base = base_of(self);
    nb::object address = address_of(self);
    // The two values are fetched differently: a missing suspension count comes through as None,
    // while a missing last-exchange time raises KeyError. This method therefore needs a master for
    // which connect has already written the time.
    check_idle_link(self, stat,
                    vb::call_method(vb::getattr(base, VB_STR("_eventCheckDisabled")), VB_STR("get"),
                                    address),
                    vb::getitem(vb::getattr(base, VB_STR("_lastEventCheckTime")), address));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Call-back addresses of pushes and events.
// ---------------------------------------------------------------------------
VB_FORWARD(IfmIpMasterDriver, _processEvent,
           "self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True",
           "baseDrv", R"(Store a decoded event, through the base driver.)");

VB_METHOD(IfmIpMasterDriver, _getSubscriptionCallback, "self, callbackAddr", (self, callbackAddr),
R"(The call-back URL of a subscription: a (host, port[, path]) tuple as "http://host:port" and its path (the base driver's call-back path without one); a text not beginning with "/" is a URL already; None (the base driver's call-back path) or a path is taken on this master's call-back address.)") {
    nb::object start = vb::getattr(self, VB_STR("_urlStart"));
    // The default path, used unless the argument brings its own.
    nb::object path = vb::getattr(base_of(self), VB_STR("_cbAdr"));
    auto url = [&](nb::handle host, nb::handle port, nb::handle p) {
        return vb::add(vb::add(vb::add(start, vb::str(host)), vb::add(nb::str(":"), vb::str(port))),
                       p);
    };
    if (PyTuple_Check(callbackAddr.ptr())) {
        if (PyTuple_GET_SIZE(callbackAddr.ptr()) == 3) path = vb::item(callbackAddr, 2);
        return url(vb::item(callbackAddr, 0), vb::item(callbackAddr, 1), path);
    }
    // The length is tested before the first character is read, as an empty text has none. An empty
    // text is thus not taken for a URL but goes on as a path, and the result ends right after the
    // port.
    if (PyUnicode_Check(callbackAddr.ptr()) && PyUnicode_GET_LENGTH(callbackAddr.ptr()) > 0 &&
        PyUnicode_READ_CHAR(callbackAddr.ptr(), 0) != '/')
        return nb::borrow(callbackAddr);
    // What arrives here is None, which keeps the default path, or a path such as "/x", which
    // replaces it. Host and port are this master's own in both cases.
    if (!callbackAddr.is_none()) path = nb::borrow(callbackAddr);
    return url(vb::getattr(self, VB_STR("_netip")), vb::getattr(self, VB_STR("_netport")), path);
}

VB_METHOD(IfmIpMasterDriver, _initEventCallbackIp, "self", (self),
R"(The host's own IPv4 address towards the master (a ":port" of the master's address left out); socket errors pass on.)") {
    // Splits at the last colon only and takes the left part: "host:8080" gives "host", and a plain
    // "host" comes back whole, as the split then has a single element.
    nb::object host = vb::item(
        vb::call_method(address_of(self), VB_STR("rsplit"), nb::str(":"), nb::int_(1)), 0);
    return vb::call_method(vb::global(VB_STR("TcpListenerBaseDriver")), VB_STR("_initCallbackIp"),
                           host);
}

VB_METHOD(IfmIpMasterDriver, _getEventCallbackAddr, "self", (self),
R"((local address, listener port) of this master's pushes.)") {
    // _addEventListener and _removeEventListener both build the pair from here. The two attributes
    // must not change between those calls, or the receiver would be asked to stop under another
    // address than it was started with.
    return vb::tuple_of({vb::getattr(self, VB_STR("_netip")), vb::getattr(self, VB_STR("_netport"))});
}

// ---------------------------------------------------------------------------
// Clean-up at connect.
// ---------------------------------------------------------------------------
VB_METHOD(IfmIpMasterDriver, _unsubscribeSmobTimer, "self", (self),
R"(Remove the smob subscription of timer 0 (call-back path "/", client id 5002) when the master reports one.)") {
    // Path and client id are fixed here instead of coming from the base driver, which is why timer
    // 0 has a method of its own.
    vb::call_method(self, VB_STR("_unsubscribeTimer"), nb::int_(0), nb::str("/"),
                    vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)),
                    vb::kw<"cid">(nb::int_(5002)), vb::kw<"check">(nb::handle(Py_True)));
    return nb::none();
}

VB_METHOD(IfmIpMasterDriver, _unsubscribeTimers, "self", (self),
R"(Remove the timer subscriptions an earlier connection left on the master: timer 0's smob subscription, then this driver's subscriptions of timers 1 and 2, each only where the master's tree has the timer's counter. Errors pass on.)") {
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    // One tree and one status value serve the whole loop; only the smob step fetches its own
    // status.
    nb::object tree = vb::call_method(self, VB_STR("_getTree"));
    nb::object comm = vb::global(VB_STR("IfmCommDriver"));
    nb::object master = vb::global(VB_STR("IfmMasterDriver"));
    for (int idx = 0; idx <= 2; ++idx) {
        nb::object counter = vb::call_method(master, VB_STR("_getTimerCounterAdr"), nb::int_(idx));
        // A master lacking this timer's counter is not sent a request for it, and the loop goes on
        // with the next index. If the tree holds only the counters of timers 0 and 1, index 2 is
        // skipped.
        if (!vb::truthy(vb::call_method(comm, VB_STR("_hasService"), tree, counter))) continue;
        // Timer 0 belongs to another client id, so it takes the separate method. Timers 1 and 2
        // are removed under the base driver's cid, the one _addEventListener also uses for port
        // events.
        if (idx == 0)
            vb::call_method(self, VB_STR("_unsubscribeSmobTimer"));
        else
            vb::call_method(self, VB_STR("_unsubscribeTimer"), nb::int_(idx), nb::none(), stat,
                            vb::kw<"cid">(vb::getattr(base_of(self), VB_STR("_cid"))),
                            vb::kw<"check">(nb::handle(Py_True)));
    }
    return nb::none();
}

VB_STATIC_VALUE(IfmIpMasterDriver, getMinEventCheckPeriod, nb::float_(1.0),
                R"(The shortest event-check period of an ifm-IP master in seconds: 1.0.)");

VB_STATIC_FORWARD(IfmIpMasterDriver, driverName, "IfmIpBaseDriver", R"(Name of the driver type.)");

VB_STATIC_GLOBAL(IfmIpMasterDriver, getBaseDriverType, "IfmIpBaseDriver",
                 R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IfmIpMasterDriver, getDriverType, "IfmIp", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
