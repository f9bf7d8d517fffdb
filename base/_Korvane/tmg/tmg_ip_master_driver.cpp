// TmgIpMasterDriver: the master driver of one TMG master reached over UDP,
// the IP master mixin joined with the TMG protocol. Here: construction,
// connect and disconnect, the connect command and the connection refresh,
// the master information and record, the port-activation hook, the text
// form, and the transport hooks of the protocol, which hand the frames to
// the base driver's link under the master's own address.
//
// A TMG master keeps a client's connection while it hears from it: the
// connect command (0x99) is confirmed with a first payload octet 0, and the
// base driver notes the time of every confirmed connect and of every event
// poll in lastConnTime. Before an exchange through this master, the connect
// command is sent again when 60 s have passed since then. An exchange made
// while its caller holds the link lock (noLock) does not send it: the link
// lock is not re-entrant, so the refresh waits for the next exchange that
// takes the lock itself (lastConnTime is unchanged until a refresh is
// confirmed).
#include "disconnect_bound.hpp"
#include "link_gate.hpp"
#include "shared/ip_master.hpp"
#include "tmg/tmg_master.hpp"

#include <cmath>
#include <optional>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Seconds. The test is age < kRefreshAge, so a master last heard from 59.9 s ago is left alone,
// and one at exactly 60.0 s gets the connect command again.
constexpr double kRefreshAge = 60.0;

// IpMasterDriver comes first among the bases, so its methods win over those of TmgMasterDriver
// where both define one. The constructor calls the two base constructors itself, in the opposite
// order.
VB_CLASS(TmgIpMasterDriver, "TmgIpMasterDriver", "IpMasterDriver, TmgMasterDriver",
         R"(TMG IP master.)");

// Both commands go directly to the base driver, past the master's own _processTMG. They therefore
// take the gate themselves, and no connection refresh goes out ahead of them.
VB_CLASS(TmgIpMasterCommands, "TmgIpMasterDriver.TmgIpMasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(TMG-IP master commands.)");

// The connect and disconnect commands ask for this record at each use, while a command set asks
// once in its constructor and keeps it as _stat.
nb::object master_stat(nb::handle self) {
    return vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
}

// baseDrv._processTMG(address, frame, stat, raiseErr=False): the exchange
// of a master command, without the connection refresh of this master's own
// hook.
nb::object command_exchange(nb::handle master, nb::handle frame, nb::handle stat) {
    // With raiseErr false, an answer with another code comes back as a triple whose payload is
    // None, so a caller that cares must look at item 0; time-outs still raise. noLock keeps its
    // default of false, so the base driver takes the link lock here and the caller must not hold
    // it already.
    return vb::call_method(base_driver(master), VB_STR("_processTMG"), address_of(master), frame,
                           stat, vb::kw<"raiseErr">(nb::handle(Py_False)));
}

nb::object text_of(const char *fmt, nb::handle value) {
    return vb::percent(nb::str(fmt), vb::items(value));
}

// ---------------------------------------------------------------------------
// Command set.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master; its exchanges are counted in the master's own statistics. TypeError for a master that is no master driver.)") {
    vb::call_method(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("IpMasterCommands")),
                    VB_STR("__init__"), self, master);
    // Fetched once, so all later commands of this set count in the same record.
    vb::setattr(self, VB_STR("_stat"), master_stat(master));
    return nb::none();
}

// The MAC address of the master: its master information's, else its
// discovered-master record's.
std::array<std::uint8_t, 6> master_mac(nb::handle master) {
    nb::object text;
    // Three sources are tried, the cheapest first: the cached master information, the mac
    // attribute of the driver, then a discovery. The information is not read anew here. An entry
    // that is missing or empty falls through to the next source.
    nb::object info = vb::getattr(master, VB_STR("_masterInfo"));
    nb::str key("MAC Address");
    if (vb::truthy(info) && vb::contains(info, key)) text = vb::getitem(info, key);
    if (!text.is_valid() || !vb::truthy(text)) {
        nb::object mac = vb::getattr(master, VB_STR("mac"));
        if (!vb::truthy(mac)) {
            // The last resort, because it sends discovery requests on the network and may repeat
            // them up to connectRetries times. Where a list comes back, its first record is used.
            nb::object record = vb::call_method(master, VB_STR("getIoddMasterBridge"));
            if (PyList_Check(record.ptr())) record = vb::item(record, 0);
            mac = vb::getattr(record, VB_STR("mac"));
        }
        text = mac;
    }
    // Only colons are taken out: "00:11:22:33:44:55" becomes "001122334455", which reads as six
    // octets of hexadecimal text.
    nb::object hex = vb::call_method(vb::str(text), VB_STR("replace"), nb::str(":"), nb::str(""));
    nb::object octets = request_bytes(hex);
    ByteView view(octets);
    // The copy below writes into a fixed array of six octets. A longer address would run past its
    // end and a shorter one would leave zeros in the request, so any other length is refused
    // first.
    if (view.size() != 6)
        vb::fail(PyExc_ValueError, "MAC address %R is not six octets", text.ptr());
    std::array<std::uint8_t, 6> mac{};
    std::copy(view.bytes().begin(), view.bytes().end(), mac.begin());
    return mac;
}

VB_METHOD(TmgIpMasterCommands, factoryReset, "self, password",
          (self, (vb::AsGiven<"compared with the confirmation word as a text; anything else is another word">) password),
R"(Reset the master to its factory settings; password is the confirmation word.

The request names the master by its MAC address (from its master information, else from its discovery record). DriverException "Invalid factory reset password" for another word; nothing is sent then.)") {
    // Held until the method returns. As it comes first, a master that is not connected is refused
    // before the word is even compared.
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    // Compared as the interpreter compares texts: no code of the caller's
    // runs (a text's own __eq__), and what is no text is another word.
    const bool right = PyUnicode_Check(password.ptr()) &&
                       PyUnicode_CompareWithASCIIString(password.ptr(), "qovix") == 0;
    // This has to stay ahead of master_mac, which may start a discovery: with a wrong word, not
    // even that goes out.
    if (!right) vb::raise("DriverException", nb::str("Invalid factory reset password"));
    nb::object master = vb::getattr(self, VB_STR("_master"));
    std::array<std::uint8_t, 6> mac = master_mac(master);
    nb::object base = base_driver(master);
    ByteView discovery(vb::getattr(base, VB_STR("_discovery")));
    nb::object frame = frame_object(factory_reset_request(discovery.bytes(), mac));
    // _sendTMG returns the raw answer frame, and its code is not looked at here. A master that
    // does not answer still raises the time-out.
    vb::call_method(base, VB_STR("_sendTMG"), address_of(master), frame,
                    vb::getattr(self, VB_STR("_stat")));
    return nb::none();
}

VB_METHOD(TmgIpMasterCommands, setRTC, "self", (self),
R"(Set the master's clock to the local date and time (command 0xB5), as seconds since 1970 in four octets: most significant first, least significant first for a web server whose version is below 2.0.

A local time after 2106-02-07 (or before 1970) does not fit and raises DriverException; nothing is sent then.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = vb::getattr(self, VB_STR("_master"));
    nb::object now = vb::call_method(vb::global(VB_STR("time")), VB_STR("localtime"));
    auto field = [&](const char *name) { return int_value(vb::getattr(now, vb::intern(name))); };
    // The fields of the local clock are counted as they stand, without a time-zone correction: a
    // local reading of 1970-01-02 00:00:00 gives 86400 in every zone.
    const long long seconds = seconds_since_epoch(
        field("tm_year"), static_cast<int>(field("tm_mon")), static_cast<int>(field("tm_mday")),
        static_cast<int>(field("tm_hour")), static_cast<int>(field("tm_min")),
        static_cast<int>(field("tm_sec")));
    // Written as "not below 2.0", so 2.0 itself sends the most significant octet first. For a
    // count of 1 that is 00 00 00 01, and for version 1.9 it is 01 00 00 00.
    const bool bigEndian =
        !vb::compare(vb::getattr(master, VB_STR("webVersion")), nb::float_(2.0), Py_LT);
    nb::object frame;
    // Four octets hold at most 4294967295, which is 2106-02-07 06:28:15. The C++ exception carries
    // the count that did not fit, and it is turned into the driver's own exception before any
    // exchange starts.
    if (auto e = vb::attempt_as<ClockOutOfRange>([&] {
        frame = frame_object(clock_request(seconds, bigEndian));
    })) {
        vb::raise("DriverException",
                  vb::percent(nb::str("%s: local time %s s since 1970 does not fit the master's "
                                      "clock (four octets)"),
                              vb::items(address_of(master), nb::int_(e->seconds))));
    }
    // The result is dropped and error answers are not raised on this path, so only a failure of
    // the exchange itself, such as a time-out, reaches the caller.
    command_exchange(master, frame, vb::getattr(self, VB_STR("_stat")));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Construction, connect and disconnect.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the TMG master at address (a text or a discovered-master record), reached through the TMG-IP base driver baseDrv; registered with the driver registry.

The master is always contacted (connect command and master information): with connect true the connection stays open (ports counted, port modes read, ports activated), otherwise it is closed again. A master that does not answer or refuses raises, and no driver is registered.)") {
    vb::call_method(vb::global(VB_STR("TmgMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("IpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    // Read back from the driver because the argument may be a discovered-master record.
    // lastConnTime must be keyed by the same address that _checkRefreshConnection looks up.
    nb::object addr = address_of(self);
    // Gives the refresh a starting time before the first contact. Without an entry
    // _checkRefreshConnection takes the age as infinite and would send a connect command of its
    // own ahead of the next exchange.
    vb::setitem(vb::getattr(baseDrv, VB_STR("lastConnTime")), addr, nb::float_(wall_clock()));
    const bool stay = connect.value;
    // The command set is chosen from what the master told (a subclass reads
    // its web server's version there), before the driver is registered.
    shared::contact_and_register(
        self, options, stay,
        [&] {
            // check is the reverse of stay: with connect false, stay is false and check true, so
            // only the connect command and the master information are exchanged and the port steps
            // are left out.
            vb::call_method(self, VB_STR("connect"), options, vb::kw<"check">(nb::bool_(!stay)));
        },
        [&] { vb::call_method(self, VB_STR("_initCommands")); });
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, _initCommands, "self", (self),
R"(Set the web version (2.0) and the command set (TMG-IP master commands); called by the constructor once the master has answered.)") {
    // Needed before setRTC can be used, which picks its octet order from this value. At 2.0 the
    // most significant octet goes first.
    vb::setattr(self, VB_STR("webVersion"), nb::float_(2.0));
    vb::setattr(self, VB_STR("commands"), vb::call(vb::getattr(VB_THIS_CLASS(TmgIpMasterDriver),
                                                               VB_STR("TmgIpMasterCommands")),
                                                   self));
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Connect the master: the connect command, the master information, then (unless check) the port count, the port modes and (with activatePorts) the port activation; the master is registered as connected and (unless check) its event timer started.

DriverException "Master <address> already connected.", "Failed to connect" (the master refused the connect command) or "<driver> master not found at <address>" (no master information). A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    common::connecting(self, [&] {
        nb::object address = address_of(self);
        if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::raise("DriverException", text_of("Master %s already connected.", address));
        // The port steps below depend on it, and finish_connect gets it too, since a connect made
        // only as a check starts no event timer.
        const bool full = !check.value;
        // A wrong option of the port activation this connect makes (unless
        // check, with activatePorts) is refused here, before anything is sent.
        options.refuse_where_read(full && activatePorts.value);
        const double start = wall_clock();
        // _recvTMG hands over a parked frame before it reads the socket, so one left from an
        // earlier connection could pass for a new answer. The None default makes the call harmless
        // when nothing is parked.
        vb::call_method(vb::getattr(base_driver(self), VB_STR("_readBuffer")), VB_STR("pop"), address,
                        nb::none());
        // A refusal or missing master information raises here, so the port steps below run only
        // for a master that has accepted the connection and described itself.
        shared::connect_command_and_info(self, address);
        if (full) {
            // A count other than 0 is known from an earlier connect. A reconnect then skips both
            // the count and the reading of the port modes, but still activates the ports.
            if (vb::equal(vb::getattr(self, VB_STR("numPorts")), nb::int_(0))) {
                vb::call_method(self, VB_STR("_getNumPorts"), options);
                vb::call_method(self, VB_STR("_readPortModes"));
            }
            if (activatePorts.value)
                vb::call_method(self, VB_STR("_activatePorts"), nb::none(), options);
        }
        // Comes last so that a failure in any step above leaves the master unregistered as
        // connected.
        shared::finish_connect(self, address, full, start);
    });
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, connected, "self", (self), R"(Whether the master is connected.)") {
    // Only the flag is read and the master is not asked: a master that has gone silent still
    // counts as connected until a disconnect clears the flag.
    return vb::getattr(self, VB_STR("_connected"));
}

VB_METHOD(TmgIpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the master: event timer and streaming stopped, ports set to the option "disconnectPortMode" (unless check), the disconnect command sent, unregistered as connected.

Refused while devices are connected (unless force) and, with DriverException "Master <address> already disconnected.", when not connected (unless the registry takes the master down: removeDriverOrigin). A master that does not confirm the disconnect command counts as disconnected. Every wait (for the master's lock, for the link lock, for the master's answers) keeps _disconnectLockTimeout in all; a disconnect made from a stream's call-back, whose tick holds the link lock, sends the command without waiting for it. When the lock does not come within the bound: DriverException "TMG-IP <address>: time-out waiting for the lock", the master is not told and stays connected (see _disconnectDefault).)") {
    nb::object address = address_of(self);
    // Kept in a local because _connected is cleared further down, and the choice whether to send
    // the disconnect command must rest on the state at the start.
    const bool wasConnected = vb::truthy(vb::call_method(self, VB_STR("connected")));
    if (!wasConnected && !removeDriverOrigin.value)
        vb::raise("DriverException", text_of("Master %s already disconnected.", address));
    // A trial run that only checks whether the disconnect is allowed. A refusal comes here, before
    // any timer or stream is stopped; the same method is called again at the end to do the work.
    vb::call_method(self, VB_STR("_disconnectMaster"), options, force,
                    vb::kw<"checkOnly">(nb::handle(Py_True)));
    // The waits for the locks here and in the common steps keep one bound.
    const common::MasterLockBound bound(self);
    // Must run while _connected is still true: exchanges through this master's _processTMG, such
    // as setting port modes, are refused by the gate once the flag is cleared.
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    common::Take own =
        common::take_master_lock(self, vb::getattr(self, VB_STR("_threadLock")), bound.left());
    if (own.took() != common::Took::taken) bound.refuse();
    own.run([&] {
        // Once the queue is gone, stream frames still arriving from this address are noted in
        // _pdUnknownStreams by the base driver instead of being queued.
        vb::call_method(vb::getattr(base_driver(self), VB_STR("_pdStreamBuffer")), VB_STR("pop"),
                        address, nb::none());
    });
    if (wasConnected) {
        // The master is told under the link lock, taken within what is left
        // of the bound (not taken where this thread holds it: a stream's
        // call-back); past the bound nothing is sent and the master stays
        // connected. The exchange keeps the bound too.
        common::Take link = common::take_lock(vb::getattr(self, VB_STR("_commThreadLock")), self,
                                              false, [&] { return bound.left(); });
        if (!link) bound.refuse();
        link.run([&] {
            // Cleared under the link lock and before the command is sent, so other exchanges
            // through this master are turned away at the gate from here on. The command itself
            // goes to the base driver directly and does not meet that gate.
            vb::setattr(self, VB_STR("_connected"), Py_False);
            // In force for the rest of this block. It shortens each receive of the exchange to
            // what is left of the bound, while the link still sends the command once even if
            // little time remains.
            const LinkDeadline deadline(bound.left());
            if (vb::Caught e = vb::attempt([&] {
                vb::call_method(base_driver(self), VB_STR("_processTMG"), address,
                                empty_frame(kDisconnect, 0), master_stat(self),
                                vb::kw<"raiseErr">(nb::handle(Py_False)),
                                vb::kw<"noLock">(nb::handle(Py_True)));
            })) {
                // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on.
                // Everything else, a time-out included, is only logged, so an unreachable master
                // can still be disconnected.
                if (!e.matches(PyExc_Exception)) e.rethrow();
                log(front_end_logger(), VB_STR("debug"), "TMG-IP: failed to disconnect (error %s)",
                    nb::borrow(e.value()));
            }
        });
    }
    // Already false after the block above; this covers the path where the master was not connected
    // and the registry takes it down.
    vb::setattr(self, VB_STR("_connected"), Py_False);
    // The second call, now without checkOnly, carries the disconnect through once the master has
    // been told.
    vb::call_method(self, VB_STR("_disconnectMaster"), options, force, removeDriverOrigin);
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, getMasterInfo, "self", (self),
R"(The master information, read from the master (every call) and kept as _masterInfo; None while the master is not connected.)") {
    return shared::read_master_info(self);
}

VB_METHOD(TmgIpMasterDriver, getIoddMasterBridge, "self", (self),
R"(The discovered-master record of this master: up to connectRetries discoveries of its address.)") {
    return shared::discovered_record(
        self, "Failed to get master for %s. Please increase connectRetries parameter (actual: %s)");
}

VB_METHOD(TmgIpMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"noLock">) noLock),
R"(Activate the ports with the default policy "auto"; the ports in an activated mode.)") {
    return activate_ports_auto(self, ports, options, noLock);
}

// ---------------------------------------------------------------------------
// The connect command and the refresh.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, _checkRefreshConnection, "self", (self),
R"(Send the connect command again when 60 s have passed since the master's last confirmed connect or event poll. Takes the link lock: not for a caller that holds it.)") {
    nb::object address = address_of(self);
    nb::object last =
        vb::call_method(vb::getattr(base_driver(self), VB_STR("lastConnTime")), VB_STR("get"),
                        address);
    // A master without an entry counts as infinitely old and is always refreshed. Otherwise, with
    // a last time of 1000.0, a call at 1059.9 returns without sending and a call at 1060.0 sends.
    const double age = last.is_none() ? INFINITY : wall_clock() - float_value(last);
    if (age < kRefreshAge) return nb::none();
    log(front_end_logger(), VB_STR("debug"), "TMG-IP: %s: sending connection refresh (%.1f s)",
        address, nb::float_(age));
    // The True or False result is not used: a refusal leaves lastConnTime as it was, so the next
    // exchange tries the refresh again. A time-out passes on and keeps the caller's own request
    // from being sent.
    vb::call_method(self, VB_STR("_sendConnectCmd"));
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, _sendConnectCmd, "self", (self),
R"(Send the connect command; True when the master accepted it (its lastConnTime renewed), False when it refused or answered otherwise (a confirmation without payload counts as a refusal). Time-outs pass on.)") {
    nb::object base = base_driver(self);
    ByteView client(vb::getattr(base, VB_STR("_dtool")));
    nb::object frame = frame_object(connect_request(client.bytes()));
    // The payload is None when the master answered with another code, which is treated below like
    // a refusal.
    nb::object payload = vb::item(command_exchange(self, frame, master_stat(self)), 0);
    bool ok = false;
    if (!payload.is_none()) {
        ByteView view(payload);
        // The size is tested first, so an empty payload is never indexed. A payload of 00 is
        // accepted, while 01 or an empty one counts as refused.
        ok = view.size() > 0 && view.bytes()[0] == 0;
    }
    if (!ok) return nb::bool_(false);
    // The exchange above took and released the link lock itself. It is taken again only now
    // because it is not re-entrant, and because lastConnTime is shared by all masters of the base
    // driver.
    common::hold_link(
        vb::getattr(self, VB_STR("_commThreadLock")), self, common::kLinkWaitLimit,
        [&] { return common::lock_timeout_text(self); },
        [&] {
            vb::setitem(vb::getattr(base, VB_STR("lastConnTime")), address_of(self),
                        nb::float_(wall_clock()));
            return nb::none();
        });
    return nb::bool_(true);
}

// ---------------------------------------------------------------------------
// Transport hooks.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, _processTMGmsg, "self, ret, confCode, retPort=None",
          (self, (common::OctetsAs<"ret">) ret, (ConfCode) confCode,
           (vb::AsGiven<"has no effect: the port is always split off">) retPort),
R"(Check a received frame against confCode: (payload from octet 5, code, port), or (None, the frame from octet 3, None) for another code. The port is always split off.)") {
    (void)self;
    (void)retPort;
    return checked_frame(ret, confCode, true);
}

VB_METHOD(TmgIpMasterDriver, _processTMG,
          "self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, "
          "retPort=None, noLock=False",
          (self, (RequestAs<"data">) data, (common::Stat) stat, (ConfCode) confCode, (Pause) wait,
           (common::Flag<"raiseErr">) raiseErr, (common::TextOrNone<"errStr">) errStr,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd,
           (vb::AsGiven<"has no effect: the port is always split off">) retPort,
           (common::Flag<"noLock">) noLock),
R"(Exchange the request data with the master through the base driver's link: (payload from octet 5, code, port).

A master that is not connected sends nothing: MasterNotConnectedException (the gate of the link). The connection refresh, when due, goes first; with noLock (the caller holds the link lock) it waits for the next exchange that takes the lock. Made by a close, disconnect or stop of this master, the exchange keeps what is left of its bound (_disconnectLockTimeout): the link lock is waited for that long at most (DriverException "TMG-IP <address>: time-out waiting for the lock"; from a stream's call-back, whose tick holds the lock, it is not waited for), and so are the master's answers.)") {
    (void)retPort;
    nb::object base = base_driver(self);
    // The arguments go by position and must keep the order of the base driver's _processTMG.
    // withoutLock lands on its noLock: true when the link lock is already held, false to let the
    // base driver take it.
    auto exchange = [&](nb::handle withoutLock) {
        return vb::call_method(base, VB_STR("_processTMG"), address_of(self), data, stat,
                               confCode, wait, raiseErr, errStr, iodd, nb::handle(Py_True),
                               withoutLock);
    };
    // An exchange made by a close, disconnect or stop is kept within the remaining time of that
    // operation. No connection refresh is sent on this path, since it would use up time on a link
    // that is being ended.
    if (std::optional<double> left = common::MasterLockBound::left_under_way(self)) {
        const LinkDeadline deadline(*left);
        if (noLock.value) {
            const common::Gate gate(self);
            return exchange(Py_True);
        }
        // The link lock is taken here, within the remaining time, instead of in the base driver
        // with its own longer limit. The exchange is therefore told not to take it a second time.
        return common::on_master_link(
            self, *left, [&] { return common::lock_timeout_text(self); },
            [&] { return exchange(Py_True); });
    }
    // The gate of the link: a master that is not connected sends nothing.
    const common::Gate gate(self);
    // Returns ahead of the refresh because _checkRefreshConnection takes the link lock, which this
    // caller already holds.
    if (noLock.value) return exchange(Py_True);
    // Has to finish before the exchange starts, as each of the two takes the link lock for itself.
    // In between the lock is free, so another master's exchange may slip in.
    vb::call_method(self, VB_STR("_checkRefreshConnection"));
    return exchange(Py_False);
}

VB_METHOD(TmgIpMasterDriver, _sendTMGdata, "self, data, wait=0",
          (self, (RequestAs<"data">) data, (Pause) wait),
R"(Send one frame to the master without reading an answer.)") {
    // No gate, refresh or link lock applies on this path: the frame goes straight to the base
    // driver, which needs only an open socket.
    vb::call_method(base_driver(self), VB_STR("_sendTMGdata"), address_of(self), data, wait);
    return nb::none();
}

// How many stream frames of other masters one stream-mode receive on a
// socket that does not wait stores before it gives up.
constexpr int kOtherStreamLimit = 64;

VB_METHOD(TmgIpMasterDriver, _recvTMG, "self, stat, readStream=False",
          (self, (common::Stat) stat, (common::Flag<"readStream">) readStream),
R"(The next frame received for the master.

With readStream the master's own stream frames are returned too. The link hands over stream frames of any master then; one of another master is stored for that master (in its stream queue, or noted as a stream nobody asked for) and the receive goes on, at most _recvRetries socket time-outs from its start (TimeoutError, the master's connection marked as failed), or, on a socket that does not wait, until nothing is left (BlockingIOError). Made by a close, disconnect or stop of this master (a stream's last read), the receive keeps what is left of its bound.)") {
    // Declared outside the if so that the deadline, once set, stays in force for every receive of
    // this call and ends with it.
    std::optional<LinkDeadline> closing;
    if (std::optional<double> left = common::MasterLockBound::left_under_way(self))
        closing.emplace(*left);
    nb::object base = base_driver(self);
    nb::object address = address_of(self);
    // Without readStream the base driver sorts away stream frames and parks frames of other
    // masters itself, so what it returns is from this address and the sender can be dropped.
    if (!readStream.value)
        return vb::item(vb::call_method(base, VB_STR("_recvTMG"), address, stat, readStream), 0);
    bool bounded = false, nonBlocking = false;
    double deadline = 0;
    int others = 0;
    for (;;) {
        // With readStream the base driver returns a stream frame before it compares the sender
        // with the address, so the sender has to be checked here.
        nb::object got = vb::call_method(base, VB_STR("_recvTMG"), address, stat,
                                         nb::handle(Py_True));
        nb::object sender = vb::item(got, 1);
        if (vb::equal(sender, address)) return vb::item(got, 0);
        vb::call_method(base, VB_STR("_processStream"), sender, vb::item(got, 0));
        // Runs once, after the first frame of another master. A receive that meets the master's
        // own frame at once never needs these values.
        if (!bounded) {
            // The first frame came at once or within one receive's time.
            nb::object perRead = vb::call_method(vb::getattr(base, VB_STR("_udp")),
                                                 VB_STR("gettimeout"));
            if (perRead.is_none()) perRead = vb::getattr(base, VB_STR("_udpTimeout"));
            const double wait = float_value(perRead);
            long long retries = int_value(vb::getattr(base, VB_STR("_recvRetries")));
            if (retries < 1) retries = 1;
            nonBlocking = wait <= 0;
            // With 3 retries and a socket time-out of 0.5 s the loop may go on for 1.5 s. It is
            // set once and not renewed by further frames, so steady streams of other masters
            // cannot hold the loop open.
            deadline = monotonic_clock() + static_cast<double>(retries) * wait;
            bounded = true;
        }
        if (nonBlocking) {
            // With a time-out of 0 the deadline would be due at once, so frames are counted
            // instead: 63 frames of other masters are stored and the loop goes on, and the 64th is
            // stored and then ends it.
            if (++others >= kOtherStreamLimit)
                vb::fail(PyExc_BlockingIOError, "TMG-IP %S: no stream frame among %d waiting",
                         address.ptr(), kOtherStreamLimit);
        } else if (monotonic_clock() >= deadline) {
            // The base driver clears this mark whenever it receives a frame for a call with this
            // address, even one sent by another master. It must be set again here, as this master
            // itself sent nothing.
            vb::setitem(vb::getattr(base, VB_STR("_hasConnErr")), address, nb::handle(Py_True));
            vb::fail(PyExc_TimeoutError, "timed out");
        }
    }
}

// ---------------------------------------------------------------------------
// Text form, name and types.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    // While the master's lock is held nothing is asked of the master.
    return master_text(self);
}

VB_STATIC_FORWARD(TmgIpMasterDriver, driverName, "TmgIpBaseDriver", R"(Name of the driver type.)");

VB_STATIC_GLOBAL(TmgIpMasterDriver, getBaseDriverType, "TmgIpBaseDriver",
R"(Class of the base driver.)");

// The counterpart of TmgIp's getMasterDriverType, which names this class; the two must be kept in
// step.
VB_STATIC_GLOBAL(TmgIpMasterDriver, getDriverType, "TmgIp", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
