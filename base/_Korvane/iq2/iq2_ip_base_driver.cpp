// Iq2IpBaseDriver: the base driver of IQ2 masters reached over Ethernet. At
// most one is active per process; it owns the UDP socket of discovery (port
// 30718), keeps the connection-error flags and event buffers of all IQ2
// masters reached over TCP, and makes their master drivers.
#include "iq2/iq2.hpp"
#include "master_setup.hpp"
#include "shared/ip_base_driver.hpp"
#include "unreachable.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Finds IQ2 masters by UDP and makes the drivers that talk to them over TCP. Construction sets up
// the parent classes, then opens the socket, applies the options and registers the driver, in that
// order. For discovery, discover sends the request, _processDiscoverRet judges a datagram by its
// length and _processDiscoverData turns an answer into a record, which getMaster accepts as well
// as an address. The master drivers read and clear the _hasConnErr flags kept here under their
// addresses.
constexpr long kUdpPort = 30718;

// The constructor calls the parents' constructors by name instead of chaining them, so a further
// parent with a set-up of its own needs its own call there.
VB_CLASS(Iq2IpBaseDriver, "Iq2IpBaseDriver",
         "UdpBaseDriver, IoddBaseDriver, Iq2BaseDriver, Iq2IpCommDriver", R"(IQ2 IP base driver.)");

VB_METHOD(Iq2IpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the base driver's set-up">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the base driver's set-up, which keeps it">) portNumbering),
R"(Create the one IQ2-IP base driver of the process: its UDP socket bound to local port 30718, the options applied, registered.

A second one while the first is registered raises DriverException before anything is opened. When a later step fails the socket is closed again and nothing is registered.)") {
    // None becomes a fresh dictionary, so both parent constructors and refreshOptions work with
    // the same object.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Set before the first step that can raise, so the attribute exists even on a driver whose
    // construction fails.
    vb::setattr(self, VB_STR("_active"), Py_False);
    vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering);
    // Must stay ahead of the socket: a refused second driver then has nothing to close and never
    // competes for the local port.
    ip_base::refuse_second(self);
    // Maps a master's address to its failed state. The master drivers read it with get, so a
    // missing address counts as not failed and no entry is needed beforehand.
    vb::setattr(self, VB_STR("_hasConnErr"), nb::dict());
    vb::call_method(vb::global(VB_STR("Iq2IpCommDriver")), VB_STR("__init__"), self);
    // Takes the same port constant as the opening step below; the two have to agree.
    vb::call_method(vb::global(VB_STR("UdpBaseDriver")), VB_STR("__init__"), self,
                    nb::int_(kUdpPort), driverPaths, opts, portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::str("1.7.1"));
    vb::setattr(self, VB_STR("_build"), nb::str("0001"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2025/05/05"));
    // The master's TCP time-out until an option says otherwise.
    vb::setattr(self, VB_STR("_httpTimeout"), nb::float_(2.0));
    // These steps run with the socket open, and it is closed again if one raises. The default
    // time-out has to be set before them, because refreshOptions may replace it and a later
    // default would undo the option.
    ip_base::open_udp_and_finish(self, kUdpPort, [&] {
        vb::setattr(self, VB_STR("_discoverRetries"), nb::int_(3));
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        // Registration follows the options, so a driver whose options are refused never reaches
        // the registry.
        vb::call_method(registry(), VB_STR("addBaseDriver"), self);
    });
    return nb::none();
}

VB_METHOD(Iq2IpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self, (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Create the master driver of target (an address or a discovered-master record) with the driver's options merged in; with connect false it reads the master's information and disconnects again. The driver that getMasterInfo made for the master and left registered, and no getMaster took yet, is set up so instead of a new one. A master driver handed out before is its caller's: a getMaster of its master is refused by the new driver's constructor (DriverException "IQ2-IP master already active for "<address>""), and so is a getMaster of a master that another getMaster sets up meanwhile, before anything is opened. A refused getMaster leaves the registry as it was.

A master that cannot be reached (connection refused, no answer in time, a host name that does not resolve, any other error of the connection) or an answer that is no JSON raises CouldNotOpenMasterException naming the master, its TCP port and the cause, with the error as its cause; other errors pass on.)") {
    // Stays outside the guarded block, so an error in merging the options passes on as it is and
    // is not examined as a connection failure.
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), options);
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
            // getMasterInfo leaves the driver it made registered for the
            // master: the first getMaster of the master takes it
            // (common/master_setup.hpp).
            master = common::set_up_master(self, vb::global(VB_STR("Iq2IpMasterDriver")), target,
                                           opts, connect);
        })) {
        // Gives a cause text for a connection error and null for others. A refused connection is
        // therefore reported as an unreachable master, an undecodable answer gets its own text,
        // and an "already active" DriverException matches neither test and is rethrown unchanged.
        const char *cause = common::socket_failure(e);
        if (!cause && e.matches(vb::getattr(vb::global(VB_STR("json")), VB_STR("JSONDecodeError"))))
            cause = "an answer that is not JSON";
        if (!cause) e.rethrow();
        // Has to leave by an exception: master is still empty here and must not reach the return
        // below.
        common::raise_unreachable(self, target, common::tcp_link(kTcpPort), cause, e);
    }
    return master;
}

VB_METHOD(Iq2IpBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::Text<"address">) address, (common::Stat) stat,
           (vb::AsGiven<"not used">) noLock),
R"(The master information of the master at address, registered as a known master IP.

A master driver registered for address answers from what it holds; otherwise a master driver is made for it (contacted once and disconnected again; it stays registered). stat and noLock are not used. TypeError for an address that is no text.)") {
    (void)stat;
    (void)noLock;
    return ip_base::registered_master_info(self, address);
}

VB_METHOD(Iq2IpBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"not used">) match),
R"(The IQ2 masters that answer the discovery request 00 01 00 F6 on UDP port 30718: a list of master records. address: None (every interface, by broadcast), one address or a list; options: "addrCheck"; match has no effect.)") {
    // The elements are one octet each, so sizeof is also the length of the request, 4.
    static constexpr std::uint8_t kRequest[] = {0x00, 0x01, 0x00, 0xF6};
    return vb::call_method(self, VB_STR("_udpDiscover"), bytes_of({kRequest, sizeof kRequest}),
                           address, options, match);
}

VB_RAISES(Iq2IpBaseDriver, discoveryBlink, "self, target", "NotSupportedError",
          R"(An IQ2 master reached over Ethernet cannot be made to signal: NotSupportedError.)");

VB_METHOD(Iq2IpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels ("debugEventTimer", "interfaces"), then "timeout" (seconds above 0), kept as the link time-out device drivers compare theirs with.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The Ethernet level applies the base level's options first.
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    nb::str timeout("timeout");
    // Without the key the current time-out stays, so refreshing only "interfaces" keeps the 2.0 s
    // default or an earlier setting. The Ethernet options are already in force here, even if the
    // time-out value is then refused.
    if (vb::contains(opts, timeout))
        vb::setattr(self, VB_STR("_httpTimeout"),
                    common::option_seconds(vb::getitem(opts, timeout), "timeout"));
    return nb::none();
}

VB_METHOD(Iq2IpBaseDriver, _processDiscoverRet, "self, data, addr",
          (self, (common::Octets) data, (vb::AsGiven<"not used">) addr),
R"(A datagram is an answer when it holds at least 30 octets: (data, accepted).)") {
    (void)self, (void)addr;
    // The MAC address ends at octet 29, so 30 octets are the least that contain it. A datagram of
    // 29 is still returned, but with False. The sender plays no part.
    return vb::tuple_of({nb::borrow(data), nb::bool_(data.size() >= kDiscoveryAnswer)});
}

VB_METHOD(Iq2IpBaseDriver, _processDiscoverData, "self, data, addr, options=None",
          (self, (vb::AsGiven<"the answer's octets, copied once; anything else gives None">) data,
           (vb::AsGiven<"not used">) addr, (vb::AsGiven<"not used">) options),
R"(The record of a discovery answer: (MAC address from octets 24 to 29, None, 576, 0, None, "IQ2", "iqInterface", None, None); None when no MAC address can be formed.)") {
    (void)self, (void)addr, (void)options;
    std::string mac;
    bool tooShort = false;
    // Two kinds of failure meet here. An answer of 20 octets makes the engine throw ReplyTooShort,
    // caught inside and noted in tooShort; data that is no octet string raises a Python exception,
    // caught outside. Both end in None, while exceptions outside Python's Exception, such as
    // KeyboardInterrupt, pass on.
    if (vb::Caught e = vb::attempt([&] {
            nb::object octets = common::octets_copy(data, "data");
            // The view reads from octets, which must outlive it; mac is a string of its own and
            // stays valid after the block.
            ByteView view(octets);
            tooShort = bool(vb::attempt_as<ReplyTooShort>(
                [&] { mac = discovery_mac(view.bytes()); }));
        })) {
        // Data that is no octet string.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return nb::none();
    }
    if (tooShort) return nb::none();

    nb::object none = nb::none();
    // The record has nine places, with None filling those that have no value so that the others
    // keep their positions. The sender's address is not among them.
    return vb::tuple_of({str_of(mac), none, nb::int_(576), nb::int_(0), none, nb::str("IQ2"),
                         nb::str("iqInterface"), none, none});
}

VB_METHOD(Iq2IpBaseDriver, _checkAndStopStreaming, "self, stat",
          (self, (common::Stat) stat),
R"(Nothing to stop: no IQ2 master streams over the discovery socket.)") {
    (void)self, (void)stat;
    return nb::none();
}

VB_STATIC_VALUE(Iq2IpBaseDriver, driverName, nb::str("IQ2-IP"), R"(Returns driver name)");

// Looked up by its global name, the same one getMaster uses to create the driver; the two have to
// change together.
VB_STATIC_GLOBAL(Iq2IpBaseDriver, getMasterDriverType, "Iq2IpMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
