// IoFlyIpMasterDriver: the master driver of one ioFly master reached over
// UDP, the IP master mixin joined with the ioFly protocol core. Here:
// construction, connect and disconnect, the connect command with its
// rotating address and the connection refresh, the master information and
// record, ISDU and process data, and the command forwarders that hand
// frames to the base driver's link under the master's own address.
//
// An ioFly master has no connection the host opens or closes: the host
// connects by sending command 1 (a one-octet Direct Parameter read) and
// keeps the master attached by repeating it whenever the link has been idle
// for a while (a "connection timer" checks every 1.5 s).
#include "iofly/iofly_ip.hpp"
#include "ports.hpp"
#include "shared/ip_master.hpp"
#include "shared/master_contact.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

// Turns calls on one master into commands for the base driver's link. The parameter and process
// data methods build a payload and pass it to _writeCmd or _writeCmdEx, which check the gate and
// put the master's address in front; readProcessData instead takes the last sample the base driver
// kept. The refresh and connect share state on the base driver: lastConnTime tells how long the
// master was idle, and _udpTimeout, which connect may raise, sets how much idle time is allowed.
// The constructor sets the rotation and timer fields before its first contact, and connect starts
// the timer as its last step.
constexpr long kRotations = 16;         // Direct Parameter addresses 1 .. 16
// The check period adds to the idle limit. A check that finds 2.0 s of idle time does nothing, and
// the next one, at about 3.5 s, sends the refresh, so with the 2.1 s limit a refresh goes out at
// roughly 2.1 to 3.6 s.
constexpr double kRefreshPeriod = 1.5;  // seconds between the refresh timer's checks
// A refresh holds the link lock while it waits, so a short time-out keeps a silent master from
// holding up the other users of the link for the full base time-out.
constexpr double kRefreshTimeout = 0.1; // socket time-out of a refresh
constexpr double kCycleFactor = 232.0;  // time-out = cycle time (s) x 232
// Counts replies in a row: read sets its counter back to 0 as soon as a reply brings data.
constexpr int kEmptyPageReplies = 3;    // empty replies a page read takes before it gives up

VB_CLASS(IoFlyIpMasterDriver, "IoFlyIpMasterDriver", "IpMasterDriver, IoFlyMasterDriver",
         R"(ri-Zid IP master.)");

nb::object text_of(const char *fmt, nb::handle value) {
    return vb::percent(nb::str(fmt), vb::items(value));
}

// ---------------------------------------------------------------------------
// Construction, connect and disconnect.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyIpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the ioFly master at address (an IPv4 address text or a discovered-master record), reached through the ioFly-IP base driver baseDrv; registered with the driver registry.

The master is always contacted (connect command and master information): with connect true the connection stays, otherwise it is closed again. The option "connectRetries" (default 3; int() of the value, raised to 1 when below it: -5, 0 and 1.5 give 1) counts the discoveries of getIoddMasterBridge. A master that does not answer raises, and no driver is registered. TypeError for an address that is no text, ValueError for a text that is no IPv4 address (four numbers 0 to 255 joined by dots), before anything is sent.)") {
    // The record's address (or the text) is an IPv4 address, checked before
    // anything is stored.
    common::ipv4_address(PyUnicode_Check(address.ptr()) ? nb::borrow(address)
                                                        : vb::getattr(address, VB_STR("address")),
                         "address");
    // With None replaced by a new dict, the options lookup below needs no special case, and both
    // base initialisers get the same object.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Both bases are initialised by explicit calls through their class names, the protocol core
    // first and the IP part second, with the same base driver, address and options.
    vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, opts, connect, nb::int_(0));
    vb::call_method(vb::global(VB_STR("IpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, opts, connect);
    // These fields must exist before the contact at the end of the constructor: _sendConnectCmd
    // reads _sendConnectRot without a default, and connect ends by starting the timer.
    vb::setattr(self, VB_STR("_refreshConnTimer"), nb::none());
    vb::setattr(self, VB_STR("_sendConnectRot"), nb::int_(1));
    vb::setattr(self, VB_STR("_streamReqCnt"), nb::int_(0));
    nb::object addr = address_of(self);
    // Idle time counts from construction. Without an entry, _checkRefreshConnection would fall
    // back to 0.0 and see a master idle since the epoch.
    vb::setitem(vb::getattr(baseDrv, VB_STR("lastConnTime")), addr, nb::float_(wall_clock()));
    vb::setattr(self, VB_STR("_retries"),
                common::option_count(vb::call_method(opts, VB_STR("get"),
                                                     nb::str("connectRetries"), nb::int_(3)),
                                     "connectRetries", 1));
    const bool stay = connect.value;
    // The flag passed on to connect is check = !stay. A master contacted only to be verified
    // therefore skips the cycle time step and leaves the base driver's time-out as it was, while
    // one that stays connected runs the whole sequence.
    shared::contact_and_register(self, opts, stay, [&] {
        vb::call_method(self, VB_STR("connect"), opts, nb::bool_(!stay));
    });
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::Options<"options">) options, (common::Flag<"check">) check,
           (vb::AsGiven<"not used: the master's one port needs no activation">) activatePorts),
R"(Connect the master: the connect command, the master information, the registration as connected and (unless check) the device's cycle time, which raises the base driver's time-out to 232 cycle times when that is longer; then the connection timer runs.

DriverException "Master <address> already connected.", "Failed to connect" (no reply data) or "ioFly-IP master not found at <address>". When a later step fails the registration as connected is undone. options and activatePorts are not used. A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent.)") {
    // Comes ahead of every other step, so that a closed base driver ends the call before any state
    // is touched.
    common::refuse_closed_master(self);
    common::global_stat();
    common::connecting(self, [&] {
        (void)options;
        (void)activatePorts;
        nb::object address = address_of(self);
        if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::raise("DriverException", text_of("Master %s already connected.", address));
        // The time handed to _connectStat covers the connect command, the master information, the
        // registration and the cycle time read. With check set, no time is reported.
        const double start = wall_clock();
        shared::connect_command_and_info(self, address);
        nb::object reg = registry();
        common::register_master(self, VB_STR("addActiveMasterDriver"), address);
        // Everything that can fail after the registration runs inside this attempt, so that one
        // handler can take the registration back. The steps before it need no undoing, as the
        // master is not yet registered by then.
        if (vb::Caught e = vb::attempt([&] {
            if (!check.value) {
                nb::object base = base_driver(self);
                // Port 0, index 0, subindex 2 is the single octet at Direct Parameter address 2.
                // It holds the cycle time in coded form, and the first item of what
                // parseCycleTimeMs returns is the value in milliseconds.
                nb::object octet = vb::call_method(self, VB_STR("read"), nb::int_(0), nb::int_(0),
                                                   nb::int_(2));
                nb::object cycle = vb::item(
                    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("parseCycleTimeMs"),
                                    vb::item(octet, 0)),
                    0);
                // The cycle time is in milliseconds and the time-out in seconds. A cycle of 20 ms
                // gives 0.02 x 232 = 4.64 s, and one of 25 ms gives 5.8 s, which also moves the
                // idle limit in _checkRefreshConnection from 2.1 s to 10 s.
                const double timeout = float_value(cycle) / 1000.0 * kCycleFactor;
                // The time-out belongs to the base driver, not to this master, so it is raised
                // here but not lowered: a faster master that connects later must not shorten the
                // wait a slower one needs.
                if (vb::compare(nb::float_(timeout), vb::getattr(base, VB_STR("_udpTimeout")), Py_GT)) {
                    log(front_end_logger(), VB_STR("info"),
                        "%s %s: Increasing timeout to %.1f s (master cycle time %s ms)",
                        vb::call_method(self, VB_STR("driverName")), address, nb::float_(timeout),
                        cycle);
                    // The new value is stored first, because setUdpTimeout called without an
                    // argument goes back to the base driver's own time-out. The call runs under
                    // the link lock so that the socket's time-out does not change in the middle of
                    // another exchange.
                    vb::setattr(base, VB_STR("_udpTimeout"), nb::float_(timeout));
                    with_link_lock(base, address,
                                   [&] { return vb::call_method(base, VB_STR("setUdpTimeout")); });
                }
                vb::call_method(self, VB_STR("_connectStat"), nb::float_(wall_clock() - start));
            }
        })) {
            // Not connected after all: the registry must not keep the master
            // as connected (a later connect would be refused).
            if (vb::attempt([&] {
                // An error from the removal itself is dropped, so the caller gets the error that
                // made the connect fail and not a later one from the clean-up.
                vb::call_method(reg, VB_STR("removeActiveMasterDriver"), address, nb::handle(Py_True));
            })) {
            }
            e.rethrow();
        }
        // Reached when all earlier steps have succeeded, so a failed connect neither marks the
        // master as connected nor leaves a timer running for it.
        vb::setattr(self, VB_STR("_connected"), Py_True);
        vb::call_method(self, VB_STR("_startConnRefresh"));
    });
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the master: refused while devices are connected (unless force); streaming stopped, the ports set to the option "disconnectPortMode" (unless check), the connection timer stopped, unregistered as connected. Nothing is sent to the master.

DriverException "Master <address> already disconnected." when not connected, unless the registry takes the master down (removeDriverOrigin).)") {
    nb::object address = address_of(self);
    // When the registry takes the master down, the master may already count as disconnected. The
    // clean-up below still has to run then, so the check is passed over.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))) && !removeDriverOrigin.value)
        vb::raise("DriverException", text_of("Master %s already disconnected.", address));
    nb::object cls = vb::global(VB_STR("IoddMasterDriver"));
    // First of two calls to _disconnectMaster. With checkOnly it just decides whether the
    // disconnect is allowed, before anything changes: a refusal because of connected devices
    // leaves streaming, port modes and the connection timer as they were.
    vb::call_method(cls, VB_STR("_disconnectMaster"), self, options, force,
                    vb::kw<"checkOnly">(nb::handle(Py_True)));
    // The waits of the common steps and of the drain keep one bound.
    const common::MasterLockBound bound(self);
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    vb::setattr(self, VB_STR("_connected"), Py_False);
    // The timer is stopped before the master is unregistered below, so that no new check starts a
    // refresh for a master the registry no longer has as connected.
    vb::call_method(self, VB_STR("_stopConnRefresh"));
    // The second call, now without checkOnly, does the unregistering that the first one only
    // tested.
    vb::call_method(cls, VB_STR("_disconnectMaster"), self, options, force, removeDriverOrigin);
    return nb::none();
}

// ---------------------------------------------------------------------------
// ISDU and process data.
// ---------------------------------------------------------------------------

VB_METHOD(IoFlyIpMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat, (DeviceObject) iodd, (common::Flag<"noLock">) noLock),
R"(Read a parameter of the device: index 0 is the Direct Parameter page 1 (16 octets for subIdx 0, else the one octet at address subIdx, by command 1), any other index an ISDU read (command 4); the octets read.

noLock: the caller holds the link lock. An index or subindex out of range raises OverflowError, IndexError for a port the master does not have, before anything is sent; a master that keeps answering command 1 without data raises DriverException after a few replies.)") {
    nb::object st = port_stat(self, port, stat);
    if (index.value != 0) {
        // Passing rwIsdu makes _writeCmdEx return the ISDU data instead of the whole reply. The
        // tuple carries index, subindex and iodd along with the request.
        return vb::call_method(self, VB_STR("_writeCmdEx"), nb::int_(kIsduCommand), st,
                               isdu_payload(index.value, subIdx.value),
                               vb::kw<"noLock">(noLock),
                               vb::kw<"rwIsdu">(vb::tuple_of({index, subIdx, iodd})));
    }
    // The loop does not rely on how many octets one reply brings. For the whole page, replies of
    // one octet take 16 exchanges at addresses 0 to 15, while a single reply of 16 octets ends it
    // at once.
    const std::size_t want = subIdx.value == 0 ? 16 : 1;
    std::string data;
    int empty = 0;
    while (data.size() < want) {
        // The next address is the start plus what has arrived so far: with subIdx 0 and 5 octets
        // collected, the next request asks for address 5.
        const std::size_t at = subIdx.value + data.size();
        // The address travels as a one-octet payload, so 255 is the last one that can be asked
        // for. A larger one raises here and is not cut down to a wrong address.
        if (at > 0xFF)
            vb::fail_overflow("Direct Parameter address %zu does not fit in one octet", at);
        nb::object got = vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kConnectCmd), st,
                                         one_octet(static_cast<long>(at)), vb::kw<"noLock">(noLock));
        ByteView view(got);
        if (view.size() == 0) {
            // An empty reply leaves the address unchanged, so the same request is sent again. The
            // third empty reply in a row raises; without this bound a master that answers without
            // data would keep the loop running forever.
            if (++empty >= kEmptyPageReplies)
                vb::raise("DriverException",
                          vb::percent(nb::str("ioFly-IP %s: no Direct Parameter data at address "
                                              "%s after %s replies"),
                                      vb::items(address_of(self), nb::int_(at),
                                                nb::int_(kEmptyPageReplies))));
            continue;
        }
        empty = 0;
        data.append(reinterpret_cast<const char *>(view.bytes().data()), view.size());
    }
    // Drops what a reply brought beyond the request. If 16 octets come back for a single address,
    // only the first is returned.
    data.resize(want);
    return nb::bytes(data.data(), data.size());
}

VB_METHOD(IoFlyIpMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat, (DeviceObject) iodd),
R"(ISDU write of data to (index, subIdx), also for index 0 (command 4): 1 when the reply carries data, else 0. An index, subindex or data that do not fit the frame (at most 247 octets of data) raise OverflowError, IndexError for a port the master does not have, before anything is sent.)") {
    // The payload is built before the exchange is started, so an index, subindex or data length
    // that does not fit raises with nothing sent.
    nb::object payload = isdu_payload(index.value, subIdx.value, data.bytes());
    nb::object ret = vb::call_method(self, VB_STR("_writeCmdEx"), nb::int_(kIsduCommand),
                                     port_stat(self, port, stat), payload,
                                     vb::kw<"rwIsdu">(vb::tuple_of({index, subIdx, iodd})));
    return flag_of(ret);
}

VB_METHOD(IoFlyIpMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (PortsNotUsed) ports, (common::Stat) stat,
           (vb::AsGiven<"not used">) noLock),
R"(The process data in of the master's last sample (None before the first); nothing is sent. A master that is not connected (its base driver closed too) has no live process data: MasterNotConnectedException. ports, stat and noLock are not used.)") {
    // What the base driver kept of a master that is not connected is no
    // process data of a live master: the read is refused at the gate of the
    // link as an exchange is.
    const common::Gate gate(self);
    nb::object base = base_driver(self);
    // Looks up the sample by this master's address, since the base driver keeps those of its
    // masters in one table. A missing entry gives None and no KeyError.
    return vb::call_method(vb::getattr(base, VB_STR("_pdIn")), VB_STR("get"), address_of(self));
}

VB_METHOD(IoFlyIpMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (PortsNotUsed) ports, (common::OctetsAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Write the process data out pdOut (command 6): 1 when the reply carries data, else 0. Process data out of more than 251 octets raise the overflow error, and nothing is sent. ports is not used.)") {
    return flag_of(vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kWriteProcessDataCmd), stat,
                                   process_data_out_payload(pdOut.bytes())));
}

VB_METHOD(IoFlyIpMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (PortsNotUsed) ports, (common::OctetsAs<"pdOut">) pdOut, (common::Stat) stat),
R"(The process data in (as readProcessData), then pdOut written (as writeProcessData). ports is not used.)") {
    // The input is taken first, so the result is the sample from before pdOut went out. A master
    // that is not connected raises here, before any output is written. The 1 or 0 that
    // writeProcessData returns is dropped.
    nb::object pdIn = vb::call_method(self, VB_STR("readProcessData"), ports, stat);
    vb::call_method(self, VB_STR("writeProcessData"), ports, pdOut, stat);
    return pdIn;
}

VB_METHOD(IoFlyIpMasterDriver, setWriteProcessDataValid, "self, port, pdValid",
          (self, (common::MasterPort) port, (common::Flag<"pdValid">) pdValid),
R"(Mark the process data out valid (command 8 with 0x98) or invalid (0x99): 1 when the reply carries data, else 0. IndexError for a port the master does not have, before anything is sent.)") {
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
    return flag_of(vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kProcessDataValidCmd), stat,
                                   one_octet(pdValid.value ? 0x98 : 0x99)));
}

// ---------------------------------------------------------------------------
// Identity.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyIpMasterDriver, getMasterInfo, "self", (self),
R"(The master information, read from the master (every call) and kept as _masterInfo.)") {
    return shared::read_master_info(self);
}

VB_METHOD(IoFlyIpMasterDriver, getIoddMasterBridge, "self", (self),
R"(The discovered-master record of this master: up to connectRetries discoveries of its address.)") {
    return shared::discovered_record(self, "Failed to get master for %s. Please reboot master or "
                                           "increase connectRetries parameter (actual: %s)");
}

VB_METHOD(IoFlyIpMasterDriver, disableEventChecking, "self", (self),
R"(Nothing to suspend: an ioFly master's events arrive unasked.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, enableEventChecking, "self", (self),
R"(Nothing to resume: an ioFly master's events arrive unasked.)") {
    (void)self;
    return nb::none();
}

// ---------------------------------------------------------------------------
// The connect command and the connection refresh.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyIpMasterDriver, _startConnRefresh, "self", (self),
R"(Start the connection timer ("connection timer", every 1.5 s: _checkRefreshConnection); one already running is replaced.)") {
    shared::start_conn_refresh(self, kRefreshPeriod);
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, _stopConnRefresh, "self", (self),
R"(Stop the connection timer (a running check finishes its exchange).)") {
    shared::stop_conn_refresh(self);
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, _checkRefreshConnection, "self", (self),
R"(Send the connect command (socket time-out 0.1 s) when the master has been idle for 2.1 s (10 s once the base driver's time-out is 5 s or more); socket errors are dropped, the next check tries again.)") {
    nb::object base = base_driver(self);
    nb::object address = address_of(self);
    // A master without an entry counts as last heard at time 0.0, which makes it idle far beyond
    // either limit, so it is refreshed at the next check.
    nb::object last = vb::call_method(vb::getattr(base, VB_STR("lastConnTime")), VB_STR("get"),
                                      address, nb::float_(0.0));
    const double idle = wall_clock() - float_value(last);
    // The limit has two steps and does not grow with the time-out: 4.64 s still gives 2.1 s, while
    // 5.0 s and above give 10 s.
    const double limit = float_value(vb::getattr(base, VB_STR("_udpTimeout"))) < 5.0 ? 2.1 : 10.0;
    if (idle < limit) return nb::none();
    log(front_end_logger(), VB_STR("debug"), "ioFly-IP: %s: sending connection refresh (%.1f s)",
        address, nb::float_(idle));
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("_sendConnectCmd"),
                        vb::kw<"timeout">(nb::float_(kRefreshTimeout)));
    })) {
        // Python's TimeoutError is an OSError, so a master that does not answer in time ends the
        // check quietly. Other exceptions are passed on.
        if (!e.matches(PyExc_OSError)) e.rethrow();
    }
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, _sendConnectCmd, "self, noLock=False, timeout=None",
          (self, noLock, timeout),
R"(Send the connect command (command 1 reading the Direct Parameter address 1 to 16 in turn) under the link lock, with the socket time-out timeout for this exchange when given: True when the master answered with data (its lastConnTime renewed), False otherwise or while the socket is closed. noLock is not used: the lock is always taken here.)") {
    (void)noLock;
    nb::object base = base_driver(self);
    // A first look without the lock, so that a closed socket is reported at once and not after a
    // wait for the link. It is repeated under the lock because the socket may close in between.
    if (!vb::truthy(vb::getattr(base, VB_STR("_udp")))) return nb::bool_(false);
    nb::object address = address_of(self);
    nb::object data = with_link_lock(base, address, [&] {
        // Closed while this waited for the lock (a check that waited
        // behind a long stream tick while the driver closed).
        if (!vb::truthy(vb::getattr(base, VB_STR("_udp")))) return nb::object(nb::none());
        const bool timed = !timeout.is_none();
        if (timed) vb::call_method(base, VB_STR("setUdpTimeout"), timeout);
        nb::object reply;
        if (vb::Caught e = vb::attempt([&] {
            // The address is read and advanced under the link lock, so two senders, such as the
            // timer and a stream start, cannot use the same turn or lose a step.
            nb::object rot = vb::getattr(self, VB_STR("_sendConnectRot"));
            // noLock is true because with_link_lock already holds the lock around this exchange.
            reply = vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kConnectCmd), nb::none(),
                                    one_octet(static_cast<long>(int_value(rot))),
                                    vb::kw<"noLock">(nb::handle(Py_True)));
            // Moves on only after the exchange returned; one that raised tries the same address
            // next time. After 16 the next value would be 17, which is above kRotations, so it
            // starts again at 1.
            const long long next = int_value(rot) + 1;
            vb::setattr(self, VB_STR("_sendConnectRot"), nb::int_(next > kRotations ? 1 : next));
        })) {
            // The base driver's time-out is restored on the failure path too, and still under the
            // lock. Otherwise the next exchange on the shared socket would run with this call's
            // short time-out.
            if (timed) vb::call_method(base, VB_STR("setUdpTimeout"));
            e.rethrow();
        }
        if (timed) vb::call_method(base, VB_STR("setUdpTimeout"));
        return reply;
    });
    // None from a closed socket and a reply without data both end here. lastConnTime stays as it
    // was, so the master still counts as idle and the next check sends again.
    if (!vb::truthy(data)) return nb::bool_(false);
    vb::setitem(vb::getattr(base, VB_STR("lastConnTime")), address, nb::float_(wall_clock()));
    return nb::bool_(true);
}

// ---------------------------------------------------------------------------
// Commands through the base driver's link.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyIpMasterDriver, _readCmdStr, "self, cmd, stat, noLock=False", (self, cmd, stat, noLock),
R"(Command cmd to this master through the base driver's link; its reply data as text. A master that is not connected sends nothing (MasterNotConnectedException).)") {
    // The gate is a local object, so it lives until the forwarded call below has returned. The
    // three forwarders share this pattern: pass the gate, then add the master's address as the
    // first argument.
    const common::Gate gate(self);
    return vb::call_method(base_driver(self), VB_STR("_readCmdStr"), address_of(self), cmd, stat,
                           noLock);
}

VB_METHOD(IoFlyIpMasterDriver, _writeCmd, "self, cmd, stat, value=b'', noLock=False",
          (self, cmd, stat, value, noLock),
R"(Command cmd with the payload value to this master through the base driver's link; its reply data. A master that is not connected sends nothing (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    return vb::call_method(base_driver(self), VB_STR("_writeCmd"), address_of(self), cmd, stat,
                           value, noLock);
}

VB_METHOD(IoFlyIpMasterDriver, _writeCmdEx,
          "self, cmd, stat, value=b'', noLock=False, rwIsdu=None, retries=None",
          (self, cmd, stat, value, noLock, rwIsdu, retries),
R"(The exchange of command cmd with this master through the base driver's link: the whole reply, or for an ISDU request the ISDU data. A master that is not connected sends nothing (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    // rwIsdu and retries go through unchanged. The default None leaves the choice to the base
    // driver, while the stream request passes retries 1 to get a single try.
    return vb::call_method(base_driver(self), VB_STR("_writeCmdEx"), address_of(self), cmd, stat,
                           value, noLock, rwIsdu, retries);
}

// ---------------------------------------------------------------------------
// Names, types and timing.
// ---------------------------------------------------------------------------
VB_STATIC_VALUE(IoFlyIpMasterDriver, getStreamPdInterval, nb::float_(0.1),
R"(Period in seconds of the stream timer while the master streams by itself.)");

VB_STATIC_VALUE(IoFlyIpMasterDriver, getMinEventCheckPeriod, nb::int_(0),
R"(0: no polled event checking (an ioFly master's events arrive unasked).)");

// Forwards to the base driver class, so the master reports the same name as its base driver;
// connect puts it in its log line.
VB_STATIC_FORWARD(IoFlyIpMasterDriver, driverName, "IoFlyIpBaseDriver", R"(Returns driver name)");

VB_STATIC_GLOBAL(IoFlyIpMasterDriver, getBaseDriverType, "IoFlyIpBaseDriver",
R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IoFlyIpMasterDriver, getDriverType, "IoFlyIp", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
