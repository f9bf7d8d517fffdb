// TmgIpBaseDriver: finding TMG masters and making one blink.
//
// The discovery request (2B 00 02 96 and the discovery body) goes out as a
// broadcast on every chosen interface, or to one address; the UDP carrier
// receives the answers and hands each datagram to _processDiscoverRet,
// which sorts out what is no answer: event frames go to the event buffers
// of their sender, stream frames to the sender's stream queue (or its port
// to the table of streams nobody asked for, stopped after the discovery).
// Each such frame is consumed by itself, and the carrier receives the next
// datagram with its own sender: a datagram read on behalf of a stream frame
// would otherwise be taken for an answer of the stream's sender.
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgIpBaseDriver, "TmgIpBaseDriver");

VB_METHOD(TmgIpBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the UDP discovery, which matches the answers with it">) match),
R"(Find TMG masters: a broadcast on every chosen interface (address None) or a request to address. The masters found as discovered-master records (one record when one address was asked and answered).)") {
    ByteView body(vb::getattr(self, VB_STR("_discovery")));
    nb::object request = frame_object(build_frame_body(kDiscovery, body.bytes()));
    return vb::call_method(self, VB_STR("_udpDiscover"), request, address, options, match);
}

VB_METHOD(TmgIpBaseDriver, _processDiscoverRet, "self, data, addr",
          (self, (common::Octets) data,
           (vb::AsGiven<"the sender's address, as the discovery loop received it">) addr),
R"(Sort one datagram received during a discovery: (data, True) for a possible answer; an event frame is buffered and a stream frame stored, each giving (None or the frame, False): the next datagram is received as it comes.)") {
    FrameKind kind{};
    {
        if (vb::attempt_as<DatagramTooShort>([&] {
            kind = classify(data.bytes());
        })) {
            // No frame; the answer parser refuses it.
            return vb::tuple_of({nb::borrow(data), nb::bool_(true)});
        }
    }
    if (kind == FrameKind::event) {
        vb::call_method(self, VB_STR("_processEventTmg"), data, addr);
        return vb::tuple_of({nb::borrow(data), nb::bool_(false)});
    }
    if (kind == FrameKind::stream) {
        vb::call_method(self, VB_STR("_processStream"), addr, data);
        return vb::tuple_of({nb::none(), nb::bool_(false)});
    }
    return vb::tuple_of({nb::borrow(data), nb::bool_(true)});
}

VB_METHOD(TmgIpBaseDriver, _processStream, "self, addr, data",
          (self, (common::Text<"addr">) addr, (common::Octets) data),
R"(Store a stream frame received from addr during a discovery: into the stream queue of addr, or, when addr streams without being asked, its port into _pdUnknownStreams. Returns (None, addr): nothing further is read here.)") {
    nb::object queue =
        vb::call_method(vb::getattr(self, VB_STR("_pdStreamBuffer")), VB_STR("get"), addr);
    if (!queue.is_none()) {
        vb::call_method(queue, VB_STR("put"), data);
    } else {
        if (data.size() > 4)
            vb::setitem(vb::getattr(self, VB_STR("_pdUnknownStreams")), addr,
                        nb::int_(data.bytes()[4]));
    }
    return vb::tuple_of({nb::none(), nb::borrow(addr)});
}

VB_METHOD(TmgIpBaseDriver, discoveryBlink, "self, target",
          (self, (vb::AsGiven<"an address text or a discovered-master record, whose address is read">) target),
R"(Make the master at target (an address or a discovered-master record) blink (command 0x98). An error answer of the master is not raised; no answer is.)") {
    nb::object address = common::target_address(target);
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), address, nb::int_(-1));
    nb::object frame = empty_frame(kBlink, 0);
    vb::call_method(self, VB_STR("_processTMG"), address, frame, stat,
                    vb::kw<"raiseErr">(nb::handle(Py_False)));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
