// RestIpMasterDriver: the REST master reached over IP, the master that the
// REST-IP base driver makes. It joins the REST master to its base driver's
// HTTP link (send function, lock, gateway information), chooses the command
// set by the master's MAC address, and runs the connection lifecycle. The
// hooks of RestMasterDriver that the lifecycle uses (port count, port
// activation and its test, the wrong-device test) stand here too.
#include "rest/rest.hpp"
#include "shared/master_contact.hpp"
#include "shared/port_activation.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

// Runs the life of a REST master from construction to disconnection and supplies the port hooks it
// relies on. The constructor links the master to the base driver's send function and lock, chooses
// a command set from the gateway information and then contacts the master through connect. A full
// connect sets up the ports, registers the master, notes the newest gateway event and starts the
// event timer, in that order; a check connect leaves out ports, event note and timer. disconnect
// first asks whether it may proceed, then undoes this. _getNumPorts fills the per-port caches,
// among them the modes that the event test consults.
VB_EXTEND(RestMasterDriver, "RestMasterDriver");

// IpMasterDriver precedes RestMasterDriver, so its methods win by Python's method resolution order
// where both define one. The constructor below calls RestMasterDriver.__init__ by name and does
// not go through that order.
VB_CLASS(RestIpMasterDriver, "RestIpMasterDriver", "IpMasterDriver, RestMasterDriver",
         R"(REST API IP master.)");

// fmt must hold exactly one conversion, because a single value is supplied.
nb::object text_of(const char *fmt, nb::handle value) {
    return vb::percent(nb::str(fmt), vb::items(value));
}

// Each call builds a new list, so per-port states made from it can be changed independently. A
// count of 0 or less gives an empty list.
nb::object nones(long n) {
    nb::list l;
    for (long i = 0; i < n; ++i) l.append(nb::none());
    return l;
}

// ---------------------------------------------------------------------------
// Hooks of RestMasterDriver.
// ---------------------------------------------------------------------------
VB_METHOD(RestMasterDriver, _getNumPorts, "self, options=None",
          (self, (vb::AsGiven<"not used">) options),
R"(Read the port count from master 1's capabilities ("numberOfPorts"), size the per-port state by it and read every port's mode.

A count of 0 raises MasterMalfunctionException. options is not used.)") {
    (void)options;
    nb::object caps = request(self, vb::add(master_adr(nb::int_(1), nb::none()),
                                            nb::str("capabilities")),
                              stat_of(self, nb::int_(-1)));
    nb::object n = member(caps, "numberOfPorts");
    // Stops before any per-port state is touched, so the lists of an earlier successful call
    // survive.
    if (!vb::truthy(n)) vb::raise("MasterMalfunctionException", self);
    nb::object address = address_of(self);
    log(front_end_logger(), VB_STR("debug"), "%s: %s ports detected", address, n);
    const long count = int_value(n);
    // These three lists are rebuilt only when the port count differs from the one known; a
    // reconnect to a master with the same count keeps their contents. The modes and the states
    // further down are renewed on every call.
    if (!vb::equal(vb::getattr(self, VB_STR("numPorts")), n)) {
        vb::setattr(self, VB_STR("numPorts"), n);
        nb::list zeros;
        for (long i = 0; i < count; ++i) zeros.append(nb::int_(0));
        vb::setattr(self, VB_STR("_status"), zeros);
        vb::setattr(self, VB_STR("_inspLevels"), nones(count));
        vb::setattr(self, VB_STR("_dioModes"), nones(count));
    }
    // Collected locally and assigned after the loop: when reading one port's mode raises, the
    // earlier _portModes and _portsActivated stay complete. Both lists are indexed by port from 0
    // and must keep the same length.
    nb::list modes, activated;
    nb::object unknown = master_enum(VB_STR("Mode"), VB_STR("UNKNOWN"));
    for (long port = 0; port < count; ++port) {
        nb::object mode = vb::call_method(self, VB_STR("getPortMode"), nb::int_(port));
        // A word outside the table is cached as UNKNOWN: not activated.
        if (PyUnicode_Check(mode.ptr())) mode = unknown;
        modes.append(mode);
        activated.append(vb::call_method(mode, VB_STR("activated")));
    }
    vb::setattr(self, VB_STR("_portModes"), modes);
    vb::setattr(self, VB_STR("_portsActivated"), activated);
    // Each attribute becomes three rows with one None per port, so a master with 4 ports gets 3
    // lists of 4. The rows are separate lists; one list used three times would show a change to
    // one row in all of them.
    for (PyObject *name : {VB_STR("_cqIqInStates"), VB_STR("_cqIqOutStates")}) {
        nb::list states;
        for (int i = 0; i < 3; ++i) states.append(nones(count));
        vb::setattr(self, name, states);
    }
    return nb::none();
}

VB_METHOD(RestMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"noLock">) noLock),
R"(Activate the ports with the default policy "auto"; the ports in an activated mode.)") {
    return shared::activate_ports_auto(self, ports, options, noLock);
}

VB_METHOD(RestMasterDriver, _isPortActive, "self, port, noLock=False",
          (self, (PortOrSegment) port, (common::Flag<"noLock">) noLock),
R"((whether a device is online at port, its device ID from its identification when online, else None, the port status text) from the port status ("statusInfo").)") {
    nb::object info = member(vb::call_method(self, VB_STR("_getPortStatus"), port, noLock),
                             "statusInfo");
    // Only this exact text counts as online. With any other status the identification is not
    // requested and the device ID stays None.
    const bool online = vb::equal(info, nb::str("DEVICE_ONLINE"));
    nb::object did = nb::none();
    if (online) {
        nb::object ident = request(self, vb::add(dev_adr(port), nb::str("identification")),
                                   stat_of(self, port), vb::kw<"noLock">(noLock));
        // A reply that is no dict, or one without "deviceId", leaves the ID None although the port
        // is still reported as online.
        if (PyDict_Check(ident.ptr()))
            did = vb::call_method(ident, VB_STR("get"), nb::str("deviceId"));
    }
    // DEVICE_ONLINE becomes "ok", NOT_AVAILABLE "not connected" and COMMUNICATION_LOST "error"; a
    // status outside these three is passed on unchanged, so callers must expect other texts.
    nb::object text = info;
    if (online)
        text = nb::str("ok");
    else if (vb::equal(info, nb::str("NOT_AVAILABLE")))
        text = nb::str("not connected");
    else if (vb::equal(info, nb::str("COMMUNICATION_LOST")))
        text = nb::str("error");
    return vb::tuple_of({nb::bool_(online), did, text});
}

VB_METHOD(RestMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, (vb::AsGiven<"not used: nothing to re-activate">) port,
           (vb::AsGiven<"not used">) portMode, (vb::AsGiven<"not used">) dsCfg,
           (vb::AsGiven<"not used">) outBytes, (vb::AsGiven<"not used">) checkConn,
           (vb::AsGiven<"not used">) noLock),
R"(Nothing to do: a REST master brings its ports into IO-Link itself. 0: no port re-activated.)") {
    (void)self, (void)port, (void)portMode, (void)dsCfg, (void)outBytes, (void)checkConn,
        (void)noLock;
    return nb::int_(0);
}

VB_METHOD(RestMasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked for its "
                              "inspection-level and lost-device tests">) iodd),
R"(Whether the device of iodd is not the one its port expects: the device's inspection-level test, a lost device never counting as wrong.)") {
    (void)self;
    nb::object wrong = vb::call_method(iodd, VB_STR("_checkInspectionLevelWrongDev"));
    // A false test result is returned as it came, and the lost-device test is then not asked. A
    // device that fails the inspection test gives True when it is present and False when it is
    // lost.
    if (!vb::truthy(wrong)) return wrong;
    return nb::bool_(!vb::truthy(vb::call_method(iodd, VB_STR("_checkLostDev"))));
}

// ---------------------------------------------------------------------------
// The IP master.
// ---------------------------------------------------------------------------
nb::object command_set(nb::handle info) {
    // Stays None when there is no gateway information or it has no "Mac Address", and the generic
    // command set is then used.
    nb::object mac = nb::none();
    if (vb::truthy(info)) mac = vb::call_method(info, VB_STR("get"), nb::str("Mac Address"));
    const char *name = "RestMasterCommands";
    if (PyUnicode_Check(mac.ptr())) {
        // A plain text comparison of the first three bytes with their colons: "00:19:31:0A:0B:0C"
        // matches, while the same address written with hyphens falls through to the generic set.
        if (vb::truthy(vb::call_method(mac, VB_STR("startswith"), nb::str("00:19:31:"))))
            name = "BalluffRestMasterCommands";
        else if (vb::truthy(vb::call_method(mac, VB_STR("startswith"), nb::str("00:06:77:"))))
            name = "SickRestMasterCommands";
    }
    // Gives the class found on the master class, not an instance; the constructor calls it with
    // the master to make the commands object.
    return vb::getattr(master_cls(), vb::intern(name));
}

VB_METHOD(RestIpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the REST master at address (a text or a discovered-master record), reached through the REST-IP base driver baseDrv; registered with the driver registry.

The gateway information chooses the command set by the MAC address (Balluff for "00:19:31:", SICK for "00:06:77:", the generic set otherwise). The master is always contacted: with connect true it stays connected, otherwise it is disconnected again. Any failure leaves no driver registered.)") {
    // Must come first: address may be a discovered-master record, and address_of is asked for the
    // address only after this initialiser has received it.
    vb::call_method(vb::global(VB_STR("RestMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    nb::object addr = address_of(self);
    vb::setattr(self, VB_STR("_commAddr"), addr);
    // The send function and the lock are the base driver's own objects, so masters made by the
    // same base driver share one lock.
    vb::setattr(self, VB_STR("_sendRcv"), vb::getattr(baseDrv, VB_STR("_sendRcv")));
    vb::setattr(self, VB_STR("_commThreadLock"), vb::getattr(baseDrv, VB_STR("_threadLock")));
    // Asked of the base driver directly, because this master's own getMasterInfo answers None
    // while it is not connected. A gateway that fails to answer ends the construction here, before
    // registration.
    nb::object info = vb::call_method(baseDrv, VB_STR("getMasterInfo"), addr, nb::none());
    vb::setattr(self, VB_STR("commands"), vb::call(command_set(info), self));
    const bool stay = connect.value;
    // With connect false, stay is false and connect runs with check true, a brief contact without
    // port set-up or event timer. With connect true, check is false and the full set-up is made.
    shared::contact_and_register(self, options, stay, [&] {
        vb::call_method(self, VB_STR("connect"), options, vb::kw<"check">(nb::bool_(!stay)));
    });
    return nb::none();
}

VB_METHOD(RestIpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Connect the master: the gateway information, then (unless check) the port count with the port modes and (with activatePorts) the port activation; registered as active, and (unless check) the gateway's newest event noted, so that only later events are reported (and all of them), then the event timer started.

DriverException "Master <address> already connected." or "REST-IP master not found at <address>". A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    common::connecting(self, [&] {
        nb::object address = address_of(self);
        if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::raise("DriverException", text_of("Master %s already connected.", address));
        // A check connect still reads the gateway information, registers the master and marks it
        // connected; what it skips are the ports, the connect statistics, the event note and the
        // timer.
        const bool full = !check.value;
        // A wrong option of the port activation this connect makes (unless
        // check, with activatePorts) is refused here, before anything is sent.
        options.refuse_where_read(full && activatePorts.value);
        // Taken after the options were tested, so the time given to _connectStat covers the
        // gateway read, the port set-up and the registration.
        const double start = wall_clock();
        nb::object info = vb::call_method(self, VB_STR("getMasterInfo"));
        if (!vb::truthy(info))
            vb::raise("DriverException", text_of("REST-IP master not found at %s", address));
        if (full) common::connect_ports(self, options, activatePorts.value);
        // Registration precedes the connected flag and the base driver's list, so when it raises,
        // neither of them has been set by this call.
        common::register_master(self, VB_STR("addActiveMasterDriver"), address);
        if (full) vb::call_method(self, VB_STR("_connectStat"), nb::float_(wall_clock() - start));
        vb::setattr(self, VB_STR("_connected"), Py_True);
        nb::object base = base_driver(self);
        vb::call_method(base, VB_STR("addConnected"), address);
        // The result of the poll is ignored: on a first poll the newest entry is noted and found
        // at position 0, so nothing is decoded and no event is returned. An empty gateway list is
        // noted as None. With _eventReadLastest at 3 no note is made, and the first regular poll
        // reports up to three existing entries.
        if (full) {
            // The gateway's newest event is noted before the event timer can
            // poll, so that its first poll reports what came after the connect.
            // A note kept from an earlier connect stays: the events since are
            // still to be reported, none of them dropped here.
            if (!vb::truthy(vb::getattr(base, VB_STR("_eventReadLastest"))) &&
                !vb::contains(vb::getattr(base, VB_STR("_lastEvent")), address))
                vb::call_method(base, VB_STR("readGatewayEvent"), address,
                                vb::getattr(self, VB_STR("_sendRcv")),
                                vb::kw<"parsePorts">(vb::getattr(self, VB_STR("_parsePorts"))));
            common::with_own_lock(self,
                      [&] { return vb::call_method(self, VB_STR("_setupEventTimer")); });
        }
    });
    return nb::none();
}

VB_METHOD(RestIpMasterDriver, connected, "self", (self), R"(Whether the master is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(RestIpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the master: event timer and streaming stopped, ports set to the option "disconnectPortMode", no longer connected on the base driver, unregistered as active.

Refused while devices are connected (unless force) and, with DriverException "Master <address> already disconnected.", when not connected (unless the registry takes the master down: removeDriverOrigin).)") {
    nb::object address = address_of(self);
    // Read once at the start, since the flag is cleared further down. Without a connection only a
    // call with removeDriverOrigin gets past the test.
    const bool wasConnected = vb::truthy(vb::call_method(self, VB_STR("connected")));
    if (!wasConnected && !removeDriverOrigin.value)
        vb::raise("DriverException", text_of("Master %s already disconnected.", address));
    // A trial pass with checkOnly: a refusal raised here comes before the event timer, the ports
    // or the connected flag have been touched, so the master goes on working as before.
    vb::call_method(self, VB_STR("_disconnectMaster"), options, force,
                    vb::kw<"checkOnly">(nb::handle(Py_True)));
    // The waits of the common steps and of the drain keep one bound.
    const common::MasterLockBound bound(self);
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    // Cleared only after the common steps, so work done there, such as setting the port modes,
    // still finds the master marked as connected.
    vb::setattr(self, VB_STR("_connected"), Py_False);
    // A master the registry takes down without having been connected is not
    // on the base driver's list.
    nb::object base = base_driver(self);
    if (vb::truthy(vb::call_method(base, VB_STR("isConnected"), address)))
        vb::call_method(base, VB_STR("removeConnected"), address);
    // The real pass, without checkOnly, runs last, when the flag and the base driver's list
    // already show the master as disconnected.
    vb::call_method(self, VB_STR("_disconnectMaster"), options, force, removeDriverOrigin);
    return nb::none();
}

VB_METHOD(RestIpMasterDriver, getMasterInfo, "self", (self),
R"(The gateway information, read from the master (every call) and kept as _masterInfo; None while the master is not connected.)") {
    // This form of the gate is tested instead of raising, which lets a master that is not
    // connected answer None; the plain form in getStatusEventAvailable refuses with an exception.
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object info = vb::call_method(base_driver(self), VB_STR("getMasterInfo"), address_of(self),
                                      stat_of(self, nb::int_(-1)));
    // Replaced only after a successful read, so a request that raises leaves the earlier
    // information in place.
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

VB_METHOD(RestIpMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrList) port),
R"(Whether events of port (None: of any port) are waiting: from the event buffer while the event timer runs, else read from the gateway (_getStatusEventAvailableDirect). A master that is not connected refuses (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    // While the timer runs, the question goes to the base driver's buffer, and numPorts tells it
    // how many ports this master has.
    if (vb::truthy(vb::getattr(self, VB_STR("_eventTimer"))))
        return vb::call_method(base_driver(self), VB_STR("_getStatusEventAvailableFromBuffer"),
                               address_of(self), port, vb::getattr(self, VB_STR("numPorts")));
    // This path may poll the gateway for each activated port that has no kept events, so asking
    // about all ports can take several requests, each with a time-out of at least 7.0 s.
    return vb::call_method(self, VB_STR("_getStatusEventAvailableDirect"), port);
}

VB_STATIC_VALUE(RestIpMasterDriver, getMinEventCheckPeriod, nb::float_(1.0),
                R"(The shortest event-check period of a REST master in seconds: 1.0.)");

// Forwarded to the base driver's class, so a master reports the same name, "REST-IP".
VB_STATIC_FORWARD(RestIpMasterDriver, driverName, "RestIpBaseDriver", R"(Name of the driver type.)");

VB_STATIC_GLOBAL(RestIpMasterDriver, getBaseDriverType, "RestIpBaseDriver",
                 R"(Class of the base driver.)");

VB_STATIC_GLOBAL(RestIpMasterDriver, getDriverType, "RestIp", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
