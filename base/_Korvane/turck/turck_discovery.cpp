// TurckIpBaseDriver: finding Turck masters.
//
// By UDP (the usual way): the short request goes out as a broadcast on
// every chosen interface, or the addressed request (naming the master's MAC
// address and the request id 45) to one address; answers come to local port
// 51558 and each becomes a discovered master, its firmware version read
// through the master information. By HTTP: the transport's subnet sweep,
// asking only hosts whose MAC address begins with the Turck prefix.
#include "turck/turck.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_EXTEND(TurckIpBaseDriver, "TurckIpBaseDriver");

VB_METHOD(TurckIpBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"handed on to the transport's discovery, which does not use it">) match),
R"(Find Turck masters by UDP (discoverUdp), the option "mac" naming the MAC address of an addressed master.)") {
    nb::object mac = nb::none();
    if (vb::truthy(options)) mac = vb::call_method(options, VB_STR("get"), nb::str("mac"));
    return vb::call_method(self, VB_STR("discoverUdp"), address, options, match, vb::kw<"mac">(mac));
}

VB_METHOD(TurckIpBaseDriver, discoverHttp, "self, address=None, options=None, match=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"handed on to the transport's discovery, which does not use it">) match),
R"(Find Turck masters by the HTTP transport's sweep, asking only hosts whose MAC address begins with 00:07:46:.)") {
    return vb::call_method(vb::super(VB_THIS_CLASS(TurckIpBaseDriver), self), VB_STR("discover"),
                           address, options, match, nb::str("00:07:46:"));
}

// The six octets of a MAC address text ("00:07:46:0a:1b:2c"), through
// bytes.fromhex (whose error a text that is not hexadecimal raises).
std::array<std::uint8_t, kMacSize> mac_octets(nb::handle mac) {
    nb::object digits = vb::call_method(mac, VB_STR("replace"), nb::str(":"), nb::str(""));
    nb::object octets = vb::call_method(
        nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)), VB_STR("fromhex"), digits);
    ByteView view(octets);
    if (view.size() != kMacSize)
        vb::fail(PyExc_ValueError, "MAC address of %zu octets (6 expected): %R", view.size(),
                 mac.ptr());
    std::array<std::uint8_t, kMacSize> m;
    std::copy(view.bytes().begin(), view.bytes().end(), m.begin());
    return m;
}

VB_METHOD(TurckIpBaseDriver, discoverUdp, "self, address=None, options=None, match=None, mac=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"handed on to the transport's discovery, which does not use it">) match,
           (common::TextOrNone<"mac">) mac),
R"(Find Turck masters by UDP: the short request by broadcast without an address; to an address the addressed request naming its MAC address (mac, else the host's neighbour table) and accepting only answers that echo its request id.

An address that is not an IP address (while the option "addrCheck" holds) or whose MAC address is unknown finds nothing, and nothing is sent. TypeError for an address of another kind or a mac that is no text. A closed driver asks nothing: DriverException "No driver registered for Turck-IP.".)") {
    // The address is the converter's own (an exact text or a new list),
    // made before this check. A closed driver finds no master: it is
    // refused as the registry refuses it, before its MAC address is looked
    // up and anything is sent.
    common::refuse_closed_base(self);
    if (!vb::truthy(address))
        return vb::call_method(self, VB_STR("_udpDiscover"), frame_object(discovery_request_short()),
                               address, options, match);
    bool addrCheck = true;
    if (vb::truthy(options))
        addrCheck = vb::truthy(
            vb::call_method(options, VB_STR("get"), nb::str("addrCheck"), nb::handle(Py_True)));
    nb::object base = vb::global(VB_STR("IoddBaseDriver"));
    if (addrCheck && !vb::truthy(vb::call_method(base, VB_STR("isIpAddress"), address)))
        return nb::list();
    nb::object macText = nb::borrow(mac);
    if (!vb::truthy(macText)) {
        macText = vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("_getMac"), address);
        if (!vb::truthy(macText)) return nb::list();
    }
    const auto octets = mac_octets(macText);
    nb::object request = frame_object(discovery_request_addressed(octets));
    nb::dict rid;
    vb::dict_set(rid, "rid", nb::int_(kRequestId));
    nb::object opts = vb::call_object(vb::getattr(base, VB_STR("optionsCopy")),
                                      vb::tuple_of({nb::borrow(options)}), rid);
    return vb::call_method(self, VB_STR("_udpDiscover"), request, address, opts, match);
}

VB_METHOD(TurckIpBaseDriver, _processDiscoverData, "self, data, addr, options=None",
          (self, data, addr, options),
R"(The nine fields of a discovered master from one answer: MAC address, firmware version, 317, 0, name, "Turck", product name twice, None. None for an answer that cannot be read or that echoes another request id than the option "rid".

The firmware version comes from the master's information, or is the error text when it cannot be read.)") {
    (void)addr;
    nb::object decoded;
    if (vb::Caught e = vb::attempt([&] {
        decoded = vb::call_method(self, VB_STR("_decodeDiscover"), data);
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return nb::none();
    }
    if (vb::truthy(options)) {
        nb::object rid = vb::call_method(options, VB_STR("get"), nb::str("rid"));
        if (!rid.is_none() && !vb::equal(rid, vb::item(decoded, 4))) return nb::none();
    }
    nb::object ip = vb::item(decoded, 0), mac = vb::item(decoded, 1),
               product = vb::item(decoded, 2), name = vb::item(decoded, 3);
    nb::object tried = vb::call_method(self, VB_STR("_tryGetMasterInfo"), ip);
    nb::object info = vb::item(tried, 0);
    nb::object firmware = vb::truthy(info) ? vb::getitem(info, nb::str("Firmware Version"))
                                           : vb::item(tried, 1);
    return vb::tuple_of({mac, firmware, nb::int_(317), nb::int_(0), name, nb::str("Turck"), product,
                         product, nb::none()});
}

VB_STATIC(TurckIpBaseDriver, _reqDiscover, "", (),
R"(A discovery request no operation sends: 5E 13 06 03 02 01 01 and 57 times 78 00.)") {
    return frame_object(discovery_request_unused());
}

VB_STATIC(TurckIpBaseDriver, _decodeDiscover, "data", ((common::Octets) data),
R"(A discovery answer (256 octets) as (IP address, MAC address, product name, master name, request id).

RequestException "Invalid data length: " or "Invalid data: " for another answer.)") {
    DiscoveryAnswer a{};
    if (auto e = vb::attempt_as<DiscoveryError>([&] {
        a = parse_discovery_answer(data.bytes());
    })) {
        const char *head =
            e->fault == DiscoveryFault::bad_length ? "Invalid data length: " : "Invalid data: ";
        vb::raise("RequestException", vb::add(nb::str(head), bytes_text(data)));
    }
    return vb::tuple_of({str_of(dotted(a.address, false)), str_of(mac_text(a.mac)),
                         text_of(a.product), text_of(a.name), nb::int_(a.request_id)});
}

} // namespace VB_UNIT
} // namespace
