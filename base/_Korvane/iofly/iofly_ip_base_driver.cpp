// The ioFly base-driver classes: IoFlyBaseDriver (what both ioFly base
// drivers put first), IoFlyIpCommDriver (the IP event mixin of the UDP base
// driver) and IoFlyIpBaseDriver, the base driver of ioFly masters reached
// over UDP. At most one is active per process; it owns the one socket
// (local port 5010, masters at port 5010) through which every ioFly master
// is reached. Here: construction, options, the master information, the
// discovery hooks and the making of master drivers. The request path over
// the socket is in iofly_ip_link.cpp.
//
// Discovery broadcasts the 20-octet request; every master answers the
// datagram "0" and is then asked for its identity (commands 32 to 36).
// While one master is asked, the answers of others wait: those still in the
// socket are read by the discovery afterwards, those the identity exchange
// met are parked for their master by the link, and the discovery asks these
// masters once the broadcast has ended, so every answering master gets its
// record.
#include "iofly/iofly_ip.hpp"
#include "shared/ip_base_driver.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

// _getMasterInfo sends these five in this order. The answer to the serial command is taken as raw
// octets and turned into hexadecimal text; the other four are read as text.
constexpr std::uint8_t kSerialCmd = 32;
constexpr std::uint8_t kProductNameCmd = 33;
constexpr std::uint8_t kVendorNameCmd = 34;
constexpr std::uint8_t kStackVersionCmd = 35;
constexpr std::uint8_t kFirmwareCmd = 36;

VB_CLASS(IoFlyBaseDriver, "IoFlyBaseDriver", "", R"(ri-Zid base driver.)");

VB_METHOD(IoFlyBaseDriver, discoveryBlink, "self, target",
          (self, (vb::AsGiven<"not examined: ioFly masters cannot be made to blink">) target),
R"(Not offered by ioFly masters: raises NotSupportedError whatever the target.)") {
    vb::raise("NotSupportedError");
}

VB_CLASS(IoFlyIpCommDriver, "IoFlyIpCommDriver", "IpCommDriver", R"(ri-Zid IP comm driver.)");

// Only the constructor of IpCommDriver runs here, called by name. IoFlyIpBaseDriver likewise calls
// the constructors of its bases one by one, so a base added there needs its own call.
VB_METHOD(IoFlyIpCommDriver, __init__, "self", (self),
R"(The event buffers and stream queues of the IP event mixin.)") {
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

// The order of the bases is the order of Python's method lookup: IoFlyBaseDriver stands first, so
// its discoveryBlink wins over one of the same name in a later base.
VB_CLASS(IoFlyIpBaseDriver, "IoFlyIpBaseDriver",
         "IoFlyBaseDriver, UdpBaseDriver, IoddBaseDriver, IoFlyIpCommDriver",
         R"(ri-Zid IP base driver.)");

// The 20 octets FF FE ... ED EC.
nb::object discovery_request() {
    std::uint8_t octets[20];
    // Each octet is 255 minus its position: position 0 gives FF, position 19 gives 236, which is
    // EC.
    for (int i = 0; i < 20; ++i) octets[i] = static_cast<std::uint8_t>(0xFF - i);
    return bytes_of(ByteSpan(octets, sizeof octets));
}

bool is_no_content(nb::handle data) {
    ByteView view(data);
    // The size is tested first, so an empty datagram is never indexed. Exactly one octet 0x30
    // qualifies; "00" does not.
    return view.size() == 1 && view.bytes()[0] == kNoContent;
}

VB_METHOD(IoFlyIpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the base driver's set-up, which no driver reads">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the base driver's set-up, which keeps it">) portNumbering),
R"(Create the one ioFly-IP base driver of the process: its UDP socket bound to local port 5010, the options applied, registered.

A second one while the first is registered raises DriverException "ioFly-IP already active." before anything is opened. When the options cannot be applied the socket is closed again.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Set ahead of the base set-ups, so the attribute exists even on an object whose construction
    // ends early.
    vb::setattr(self, VB_STR("_active"), Py_False);
    vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering);
    // This has to stay ahead of the socket's opening further down, because the local port belongs
    // to the driver already registered.
    ip_base::refuse_second(self);
    // The dictionary is made inside the loop, so each attribute gets one of its own; a shared one
    // would mix parked datagrams with the other per-master state. parked_answers later reads
    // _readBuffer.
    for (PyObject *name : {VB_STR("_readBuffer"), VB_STR("_hasConnErr"), VB_STR("lastConnTime"),
                           VB_STR("_pdIn"), VB_STR("_streamDiscard"), VB_STR("_pdSampleTimeMs")})
        vb::setattr(self, name, nb::dict());
    // The event buffers are set up before the socket is opened, so they are there when the first
    // datagram can arrive.
    vb::call_method(vb::global(VB_STR("IoFlyIpCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("UdpBaseDriver")), VB_STR("__init__"), self,
                    nb::int_(kUdpPort), driverPaths, opts, portNumbering,
                    nb::float_(kInitialTimeout));
    vb::setattr(self, VB_STR("_version"), nb::str("1.9.2"));
    vb::setattr(self, VB_STR("_build"), nb::str("0001"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2026/02/02"));
    // The retry counts exist before the socket: the link's lock bound
    // reads them.
    for (PyObject *name :
         {VB_STR("_discoverRetries"), VB_STR("_sendRetries"), VB_STR("_recvRetries")})
        vb::setattr(self, name, nb::int_(3));
    // Options come before registration, so options that are refused never leave a half-configured
    // driver in the registry. They run once the socket is open, which lets a "timeout" among them
    // reach it at once.
    ip_base::open_udp_and_finish(self, kUdpPort, [&] {
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        vb::call_method(registry(), VB_STR("addBaseDriver"), self);
    });
    return nb::none();
}

VB_METHOD(IoFlyIpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self,
           (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(A new ioFly-IP master driver for target (an IPv4 address text or a discovered-master record) with this driver's options; connect true leaves it connected. A master that does not answer raises CouldNotOpenMasterException. TypeError for a target that is no text, ValueError for a text that is no IPv4 address, before anything is sent.)") {
    nb::object given = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The master gets what getOptions returns for the given options, not the caller's dictionary
    // directly; None counts as no options given.
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), given);
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
            master =
                vb::call(vb::global(VB_STR("IoFlyIpMasterDriver")), self, target, opts, connect);
        })) {
        // Only a TimeoutError is read as a master that does not answer, and its text is kept in
        // the new exception. Any other error passes through unchanged.
        if (!e.matches(PyExc_TimeoutError)) e.rethrow();
        vb::raise("CouldNotOpenMasterException", vb::str(e.value()));
    }
    return master;

}

VB_METHOD(IoFlyIpBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::Ipv4Address<"address">) address, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(The master information of the master at address (commands 32 to 36), the address recorded as one of this driver's masters. noLock: the caller holds the link lock. TypeError for an address that is no text, ValueError for a text that is no IPv4 address (four numbers 0 to 255 joined by dots), before the master is asked.)") {
    nb::object info =
        vb::call_method(self, VB_STR("_getMasterInfo"), address, stat, nb::none(), noLock);
    // Recording follows the read, so an address whose exchange raised is not registered. An empty
    // result, which an override could give, is returned but not registered either.
    if (vb::truthy(info)) vb::call_method(self, VB_STR("_registerMasterIp"), address);
    return info;
}

VB_METHOD(IoFlyIpBaseDriver, _getMasterInfo, "self, address, stat, options=None, noLock=False",
          (self, address, stat, options, noLock),
R"(Read the identity of the master at address: a dictionary of 12 entries ("Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number" as hexadecimal text, "Vendor Name", "Product Name", "Product Code", "Firmware Version", "Stack Version", "Hardware-Revision", "Application Tag"), kept as _masterInfo. A failed exchange leaves _masterInfo as it was.)") {
    (void)options;
    // Each text command is an exchange of its own and carries noLock along; a caller that passes
    // it true must keep the link lock until the last of them is done.
    auto text = [&](std::uint8_t cmd) {
        return vb::call_method(self, VB_STR("_readCmdStr"), address, nb::int_(cmd), stat,
                               vb::kw<"noLock">(noLock));
    };
    // All five exchanges are finished before the dictionary is built and stored, so an error in
    // any of them leaves the earlier _masterInfo in place.
    nb::object serial = vb::call_method(self, VB_STR("_writeCmd"), address, nb::int_(kSerialCmd),
                                        stat, vb::kw<"noLock">(noLock));
    nb::object product = text(kProductNameCmd);
    nb::object vendor = text(kVendorNameCmd);
    nb::object stack = text(kStackVersionCmd);
    nb::object firmware = text(kFirmwareCmd);
    std::string hex;
    {
        ByteView view(serial);
        hex = common::hex_octets(view.bytes(), 0);
    }
    nb::dict info;
    vb::dict_set(info, "Address", address);
    // The entries that none of the five commands supplies are present with None, so code that
    // reads the dictionary by key finds all 12 names.
    vb::dict_set(info, "MAC Address", nb::none());
    vb::dict_set(info, "Vendor ID", nb::none());
    vb::dict_set(info, "Device ID", nb::none());
    vb::dict_set(info, "Serial Number", str_of(hex));
    vb::dict_set(info, "Vendor Name", vendor);
    vb::dict_set(info, "Product Name", product);
    vb::dict_set(info, "Product Code", nb::none());
    vb::dict_set(info, "Firmware Version", firmware);
    vb::dict_set(info, "Stack Version", stack);
    vb::dict_set(info, "Hardware-Revision", nb::none());
    vb::dict_set(info, "Application Tag", nb::none());
    // The stored dictionary and the returned one are the same object: a caller that changes its
    // result changes _masterInfo too. It describes the master asked last, so a discovery replaces
    // it with each master that answers.
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

// The senders whose answer "0" the link parked while the discovery asked
// another master, taken out of the parking.
nb::list parked_answers(nb::handle self, nb::handle found) {
    nb::list senders;
    nb::object parking = vb::getattr(self, VB_STR("_readBuffer"));
    // The loop runs over a list made beforehand because entries are popped on the way; changing
    // the size of a dictionary while iterating over it raises RuntimeError.
    for (nb::handle sender : vb::list_of(parking)) {
        nb::object data = vb::call_method(parking, VB_STR("get"), sender);
        // Anything other than the answer "0" stays parked under its sender, since it may belong to
        // another exchange with that master.
        if (data.is_none() || !is_no_content(data)) continue;
        vb::call_method(parking, VB_STR("pop"), sender, nb::none());
        // A sender that is already known is dropped from the parking but not returned. With "0"
        // parked for A and B, other data for C, and A already found, A and B are removed, B alone
        // is returned and C stays.
        if (!vb::contains(found, sender)) senders.append(sender);
    }
    return senders;
}

VB_METHOD(IoFlyIpBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::Ipv4Address<"address", true>) address,
           (common::Options<"options">) options,
           (vb::AsGiven<"not used by the UDP discovery">) match),
R"(Find ioFly masters: the 20-octet request broadcast on every chosen interface (address None) or sent to address. The masters that answered as discovered-master records (one record when one address was asked and answered).

A master whose answer waited while another master was asked for its identity is asked afterwards. TypeError for an address that is no text, ValueError for a text that is no IPv4 address, before anything is sent. match is not used.)") {
    nb::object found = vb::call_method(self, VB_STR("_udpDiscover"), discovery_request(), address,
                                       options, match);
    // A result that is no list, such as the single record for an asked address, is returned as it
    // is, without a look at the parked answers.
    if (!PyList_Check(found.ptr())) return found;
    // _processDiscoverData asks with noLock true, so the lock has to be held here for the whole
    // pass. The text "discovery" takes the place of an address and appears in the message when the
    // lock is not obtained.
    return with_link_lock(self, nb::str("discovery"), [&]() -> nb::object {
        nb::list addrs;
        for (nb::handle record : found) addrs.append(vb::getattr(record, VB_STR("address")));
        // Asking one master can park the answers of further ones, so the parking is searched again
        // after each round until it yields no new sender.
        for (nb::list waiting = parked_answers(self, addrs); vb::len(waiting) > 0;
             waiting = parked_answers(self, addrs)) {
            for (nb::handle sender : waiting) {
                nb::object fields = vb::call_method(self, VB_STR("_processDiscoverData"),
                                                    nb::bytes("0", 1), sender, options);
                // The sender is noted before its result is judged. A master that failed its
                // identity query is therefore not asked again when another "0" from it is parked,
                // and the rounds come to an end.
                addrs.append(sender);
                if (!vb::truthy(fields)) continue;
                // Field 8 is the serial number, the last of the nine from _processDiscoverData;
                // None and empty text both become "unknown".
                nb::object serial = vb::item(fields, 8);
                if (!vb::truthy(serial)) serial = nb::str("unknown");
                // The arguments are not in the order of the fields: the firmware version, field 1,
                // moves behind the product code, field 7. A change to the tuple in
                // _processDiscoverData has to be followed here.
                vb::call_method(found, VB_STR("append"), vb::call_method(self, VB_STR("_genMasterBridge"), sender,
                                             vb::item(fields, 0), vb::item(fields, 2),
                                             vb::item(fields, 3), vb::item(fields, 4),
                                             vb::item(fields, 5), vb::item(fields, 6),
                                             vb::item(fields, 7), vb::item(fields, 1), serial));
            }
        }
        return found;
    });
}

VB_METHOD(IoFlyIpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels, then "timeout" (seconds, a number above 0: the socket's time-out at once), "discoverRetries", "sendRetries" and "receiveRetries" (each int() of the value, raised to 1 when below it: -5, 0 and 1.5 give 1), in this order.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The Ethernet level applies the base level's options first.
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    nb::str timeoutKey("timeout");
    if (vb::contains(opts, timeoutKey)) {
        // A time-out of 0 or below (or None) would make the socket wait for
        // ever or not at all; it is refused before it is stored.
        nb::object timeout = common::option_seconds(vb::getitem(opts, timeoutKey), "timeout");
        vb::setattr(self, VB_STR("_udpTimeout"), timeout);
        // The socket is changed while the link is held, so an exchange running in another thread
        // does not have its time-out altered midway. Without an open socket only the stored value
        // changes.
        common::hold_base_link(self, [&] {
            nb::object sock = vb::getattr(self, VB_STR("_udp"));
            if (vb::truthy(sock)) vb::call_method(sock, VB_STR("settimeout"), timeout);
            return nb::none();
        });
    }
    // The option names and attribute names differ: "receiveRetries" ends up in _recvRetries, the
    // count with_link_lock reads.
    const std::pair<const char *, PyObject *> counts[] = {
        {"discoverRetries", VB_STR("_discoverRetries")},
        {"sendRetries", VB_STR("_sendRetries")},
        {"receiveRetries", VB_STR("_recvRetries")}};
    // A count whose key is absent keeps its value. The three are stored one after the other, so a
    // value that cannot be converted ends the method with the earlier ones already in force. With
    // timeout 1, sendRetries 5 and receiveRetries 2, the lock bound becomes 5 * 2 * 1 + 10 = 20
    // seconds.
    for (const auto &[key, attr] : counts) {
        nb::str k(key);
        if (vb::contains(opts, k))
            vb::setattr(self, attr, common::option_count(vb::getitem(opts, k), key, 1));
    }
    return nb::none();
}

VB_METHOD(IoFlyIpBaseDriver, _processDiscoverRet, "self, data, addr", (self, data, addr),
R"(Judge one datagram received during a discovery: (data, True) for the answer "0", (data, False) for anything else.)") {
    (void)addr;
    // The data is handed back unchanged in both cases and only the flag carries the judgement. The
    // 20-octet request itself, for example, would get False.
    return vb::tuple_of({nb::borrow(data), nb::bool_(is_no_content(data))});
}

VB_METHOD(IoFlyIpBaseDriver, _processDiscoverData, "self, data, addr, options=None",
          (self, data, addr, options),
R"(The nine fields of the master at addr that answered a discovery, read from the master itself (its master information; the discovery holds the link lock): MAC address, firmware version, vendor ID, device ID, name, vendor name, product name, product code, serial number.

A master that does not answer its identity query is logged as a warning and gives None. The answers of other masters stay for the discovery.)") {
    (void)data;
    (void)options;
    nb::object info;
    if (vb::Caught e = vb::attempt([&] {
        // Going through getMasterInfo instead of _getMasterInfo also registers the address, so a
        // master found by discovery is recorded as one of this driver's. Taking the lock is left
        // out because the discovery already holds it.
        info = vb::call_method(self, VB_STR("getMasterInfo"), addr, nb::none(),
                               vb::kw<"noLock">(nb::handle(Py_True)));
    })) {
        // A time-out costs only this one master its record; any other error leaves the method and
        // is not turned into None.
        if (!e.matches(PyExc_TimeoutError)) e.rethrow();
        log(front_end_logger(), VB_STR("warning"), "Failed connection to %s %s: %s (try reconnect WiFi)",
            vb::call_method(self, VB_STR("driverName")), addr, vb::str(e.value()));
        return nb::none();
    }
    auto get = [&](const char *key) { return vb::call_method(info, VB_STR("get"), nb::str(key)); };
    // The positions are what discover relies on when it picks fields by number. The fifth field,
    // the name, is filled from "Application Tag", which _getMasterInfo sets to None.
    return vb::tuple_of({get("MAC Address"), get("Firmware Version"), get("Vendor ID"),
                         get("Device ID"), get("Application Tag"), get("Vendor Name"),
                         get("Product Name"), get("Product Code"), get("Serial Number")});
}

VB_METHOD(IoFlyIpBaseDriver, _checkAndStopStreaming, "self, stat", (self, stat),
R"(Called by the discovery at its end: ioFly masters stream only when asked, so nothing is to be stopped.)") {
    (void)stat;
    return nb::none();
}

VB_STATIC_VALUE(IoFlyIpBaseDriver, driverName, nb::str("ioFly-IP"), R"(Returns driver name)");

// getMaster looks up the same global name when it creates a driver, so the two have to be changed
// together.
VB_STATIC_GLOBAL(IoFlyIpBaseDriver, getMasterDriverType, "IoFlyIpMasterDriver",
R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
