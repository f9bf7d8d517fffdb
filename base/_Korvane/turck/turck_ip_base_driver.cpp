// TurckIpBaseDriver: the base driver of Turck masters reached over IP. At
// most one is active per process; it owns the UDP discovery socket (local
// port 51558, requests to port 58553) and the HTTP pool, makes the master
// drivers (each with a TCP connection of its own) and reads master
// information. Here: the bit-reversal table, the constructor and close, the
// master creation and information, the options and the small hooks. The
// discovery is in turck_discovery.cpp, the static frame layer in
// turck_frames.cpp.
#include "master_setup.hpp"
#include "shared/ip_base_driver.hpp"
#include "unreachable.hpp"
#include "turck/turck.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

// The remote port, handed to the UdpBaseDriver constructor. The local port below takes another
// way, to ip_base::open_udp_and_finish, so the two must not be swapped.
constexpr long kDiscoveryPort = 58553;
constexpr long kLocalPort = 51558;

// Each of the three bases is initialised by a call of its own in __init__, so a base added here
// needs its call there too. The order counts as well: Python's method lookup reaches
// HttpBaseDriver before UdpBaseDriver.
VB_CLASS(TurckIpBaseDriver, "TurckIpBaseDriver", "HttpBaseDriver, UdpBaseDriver, IpCommDriver",
         R"(Turck IP base driver.)");

nb::object reflect_table() {
    nb::object t = vb::checked(PyTuple_New(256));
    // PyTuple_SET_ITEM takes over the reference it is given, hence the release. It does not check
    // the index, and a new tuple starts with null slots, so the loop has to fill all 256 before
    // the tuple is handed out.
    for (Py_ssize_t i = 0; i < 256; ++i)
        PyTuple_SET_ITEM(t.ptr(), i, nb::int_(kReflectTable[i]).release().ptr());
    return t;
}

VB_ATTR(TurckIpBaseDriver, REFLECT_TABLE, reflect_table());

VB_METHOD(TurckIpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"the driver paths, handed on to the base constructors">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"the port numbering, handed on to the base constructors">) portNumbering),
R"(Create the one Turck-IP base driver of the process: its UDP socket bound to local port 51558, the options applied, the HTTP pool made, registered.

A second one while the first is registered raises DriverException. When a later step fails the socket is closed again and nothing is registered.)") {
    // None becomes a fresh dict here, so that both base constructors and refreshOptions below
    // receive the same options object and need not agree on what None means.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Set before the first step that can refuse, so that an instance whose construction fails
    // still has the attribute, with the value False.
    vb::setattr(self, VB_STR("_active"), Py_False);
    // Comes ahead of the base constructors and the opening of the socket, so a refused second
    // driver has not touched the port that the first one holds.
    ip_base::refuse_second(self);
    vb::setattr(self, VB_STR("_hasConnErr"), nb::dict());
    vb::setattr(self, VB_STR("_masterThreadLocks"), nb::dict());
    // The base constructors are called through their classes with self passed explicitly, because
    // each takes different arguments: this one also needs the remote port, and IpCommDriver below
    // takes nothing but self.
    vb::call_method(vb::global(VB_STR("UdpBaseDriver")), VB_STR("__init__"), self,
                    nb::int_(kDiscoveryPort), driverPaths, opts, portNumbering);
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering, nb::float_(10.0));
    vb::setattr(self, VB_STR("_version"), nb::str("1.7.0"));
    vb::setattr(self, VB_STR("_build"), nb::str("0002"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2025/03/23"));
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::dict());
    // The steps that need the open socket, or that must be undone with it, go into the lambda. An
    // exception from any of them makes the helper close the socket, so a new step that can fail
    // after the opening belongs inside as well.
    ip_base::open_udp_and_finish(self, kLocalPort, [&] {
        // These defaults must be set before refreshOptions, which replaces a value only when the
        // options name it. Set afterwards, they would overwrite what the caller asked for.
        vb::setattr(self, VB_STR("_discoverRetries"), nb::int_(3));
        vb::setattr(self, VB_STR("_maxConnections"), nb::int_(10));
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        // Reads _maxConnections after the options are applied: with maxConnections 4 in the
        // options initHttp gets 4, without it the default 10.
        vb::call_method(self, VB_STR("initHttp"), vb::getattr(self, VB_STR("_maxConnections")));
        // Registration is the last step, so the registry never holds a driver whose options or
        // HTTP pool failed.
        vb::call_method(registry(), VB_STR("addBaseDriver"), self);
    });
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, close, "self", (self),
R"(Close the driver: its masters disconnected while the UDP socket and the HTTP connections are open, then the socket closed and the HTTP connections cleared; the driver leaves the registry.)") {
    ip_base::close_udp_then_http(self);
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, discoveryBlink, "self, target",
          (self, (vb::AsGiven<"an address text or a discovered master's record, read once for its address">) target),
R"(Turck masters are not asked to signal: the statistics record of target is made, nothing is sent.)") {
    // Reduces both accepted forms of target to the plain address, which is the key that _getStat
    // needs.
    nb::object address = common::target_address(target);
    vb::call_method(self, VB_STR("_getStat"), address, nb::int_(-1));
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self,
           (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Create the master driver of target (an address or a discovered-master record) with the driver's options merged in; with connect false it reads the master's information and disconnects again. The driver that a discovery or getMasterInfo made for the master and left registered, and no getMaster took yet, is set up so instead of a new one. A master driver handed out before is its caller's: a getMaster of its master is refused by the new driver's constructor (DriverException "Turck-IP master already active for "<address>""), and so is a getMaster of a master that another getMaster sets up meanwhile, before anything is opened. A refused getMaster leaves the registry as it was.

An operating-system error of the connection (refused, no answer in time, a host name that does not resolve, ...) raises CouldNotOpenMasterException naming the master, its TCP port and the cause, with the error's text and the error as its cause.)") {
    // Merged outside the attempt below, so an error in the options reaches the caller as it is and
    // is not taken for a failed connection.
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), options);
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
            // A discovery or getMasterInfo leaves the driver it made
            // registered for the master: the first getMaster of the master
            // takes it (common/master_setup.hpp).
            master = common::set_up_master(self, vb::global(VB_STR("TurckIpMasterDriver")), target,
                                           opts, connect);
        })) {
        // A null cause means the error is not an operating-system failure of the connection. Such
        // errors, like the DriverException for a master already active, are rethrown unchanged.
        const char *cause = common::socket_failure(e);
        if (!cause) e.rethrow();
        // Has to leave by an exception, since master is still unset here and the return below
        // would hand out a null object. The caught error goes along to become the cause of the new
        // one.
        common::raise_unreachable(self, target, common::tcp_link(kTcpPort), cause, e);
    }
    return master;

}

VB_METHOD(TurckIpBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::Text<"address">) address,
           (common::Stat) stat,
           (vb::AsGiven<"not used: kept for the common signature">) noLock),
R"(The master information of the master at address, registered as a known master IP.

A master driver registered for address answers from what it holds; otherwise a master driver is made for it (and stays registered). stat and noLock are not used. TypeError for an address that is no text.)") {
    (void)stat;
    (void)noLock;
    // Answering may make a master driver and leave it registered, so this call is more than a
    // read: the next getMaster of that master takes the driver over.
    return ip_base::registered_master_info(self, address);
}

VB_METHOD(TurckIpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels, then "udpTimeout" (the socket's receive time-out, at once), "httpTimeout", "maxConnections" (an integer, at least 1) and "discoverRetries" (an integer, at least 1).)") {
    // None counts as no options given, so the values already set on the driver stay as they are.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The Ethernet level applies the base level's options first.
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    nb::str conns("maxConnections");
    // Tested for presence, so a missing option keeps the current number. Only the number is stored
    // here; the constructor calls initHttp after this method and so passes the new value on.
    if (vb::contains(opts, conns))
        vb::setattr(self, VB_STR("_maxConnections"),
                    common::option_integer(vb::getitem(opts, conns), "maxConnections", 1));
    // The name of the time-out option is passed in because the helper is shared code; this driver
    // calls it "udpTimeout".
    ip_base::apply_udp_options(self, opts, "udpTimeout");
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, _processMasterEventsState, "self, mode, code, instance, address, port",
          (self, mode, code, instance, address, port),
R"(Hand a master event's state to the master driver's decoder with the wrong-device and lost-device entries of address.)") {
    // Called on the class, not on a driver object, so the instance travels as an ordinary
    // argument. The last two arguments are only this address's entries of the two maps, which are
    // kept on the base driver; the order of all seven must match the decoder's parameters.
    vb::call_method(vb::global(VB_STR("TurckIpMasterDriver")), VB_STR("_processMasterEventsState"),
                    mode, code, instance, address, port,
                    vb::getitem(vb::getattr(self, VB_STR("_wrongDevice")), address),
                    vb::getitem(vb::getattr(self, VB_STR("_lostDevice")), address));
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, _checkUpdateEvents, "self, address=None", (self, address),
R"(Nothing to do: Turck events are read from the master's event history.)") {
    (void)self;
    (void)address;
    return nb::none();
}

VB_METHOD(TurckIpBaseDriver, _processDiscoverRet, "self, data, addr", (self, data, addr),
R"(Every datagram received during a discovery goes on to the answer decoder: (data, True).)") {
    (void)self;
    (void)addr;
    // The sender's address is not looked at, so no datagram is filtered out here: the answer
    // decoder has to cope with data from any sender. The borrow takes a reference of its own for
    // the tuple.
    return vb::tuple_of({nb::borrow(data), nb::bool_(true)});
}

VB_METHOD(TurckIpBaseDriver, _checkAndStopStreaming, "self, stat", (self, stat),
R"(Nothing to do: no Turck master streams over the discovery socket.)") {
    (void)self;
    (void)stat;
    return nb::none();
}

VB_STATIC_VALUE(TurckIpBaseDriver, driverName, nb::str("Turck-IP"), R"(Name of the driver type.)");

// Names the same class that getMaster passes to common::set_up_master; the two have to be changed
// together.
VB_STATIC_GLOBAL(TurckIpBaseDriver, getMasterDriverType, "TurckIpMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
