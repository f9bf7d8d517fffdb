// TurckIpMasterDriver: one Turck master over its TCP connection. Here: the
// object access every Turck operation goes through (_readGom, _writeGom,
// _readIdx) and the small readers built on it; the other files of the
// class hold its operations.
//
// One exchange is one request and one answer under the master's lock. The
// TCP master's send drops whatever waits on the connection first (an
// answer that came after its receive had timed out, an answer sent twice,
// octets past the end of an answer): nothing that arrived before the
// request is its answer. The answer is read as the TCP stream cuts it: its
// 5-octet head first (the TCP master's write-read, with its pauses, its
// reconnect and its retries on a reset connection), then exactly the L + 2
// octets the head announces, so that an answer split over several reads,
// or longer than one read, arrives whole. The rest is read by the shared
// frame reader (shared/frame_reader.hpp) with the TCP master as its source
// and the Turck cutter: reads that together take longer than the receive
// retries times the socket's time-out give up. An answer names the index
// and the command it answers: one for another request is dropped (a debug
// line) and the next one read within the same bound. Octets that cannot
// begin an answer mean the link has lost its step: the connection is
// marked broken and the next exchange reconnects. An answer that fails its
// check leaves the link stale.
#include "shared/frame_reader.hpp"
#include "shared/link_exchange.hpp"
#include "stream_tick.hpp"
#include "turck/turck.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_CLASS(TurckIpMasterDriver, "TurckIpMasterDriver", "TcpMasterDriver, CommonMasterDriver",
         R"(Turck IP master.)");

void mark_stale(nb::handle self) { vb::setattr(self, VB_STR("_tcpStale"), Py_True); }

struct Answer {
    std::vector<std::uint8_t> raw;   // the octets received
    Payload payload{};
    bool failed = false;
    AnswerError fault{AnswerFault::too_short};
};

// The Turck answer cutter (engine) for the shared frame reader: a 5-octet
// head, L in octets 3 and 4, L + 7 octets in all; octets that do not begin
// with the start octet begin no answer.
struct TurckCutter {
    std::size_t head = kHead;
    shared::Cut cut(ByteSpan held) const {
        if (!held.empty() && held[0] != kStart) return {shared::Cut::unusable, held.size()};
        const AnswerCut c = cut_answer(held);
        return {c.whole ? shared::Cut::whole : shared::Cut::incomplete, c.size};
    }
    std::size_t next_read(ByteSpan held, std::size_t, bool) const {
        return cut_answer(held).size - held.size();
    }
};

// The sorting step of the receive: the answer to `idx` (with or without an
// object) ends it; an answer to another request is dropped.
struct TurckArrivals : shared::NothingUnasked {
    nb::handle self, address, logger;
    std::uint8_t idx;
    bool with_object;
    const char *label = "Turck-IP";

    shared::Arrival arrival(nb::handle frame, nb::handle) const {
        ByteView view(frame);
        return head_fits(view.bytes(), idx, with_object) ? shared::Arrival::answer
                                                         : shared::Arrival::drop;
    }
    nb::object describe(nb::handle frame) const { return shared::dotted_octets(frame); }
};

// One exchange of `request` with the answer checked against `idx`, once the
// master has passed the gate of its link (a master that is not connected
// sends nothing: MasterNotConnectedException); the master's lock is taken
// unless `locked` (the caller holds it), so that one exchange at a time
// runs on the master's connection, a stream tick's included (a tick gives
// its exchange up once a stop of its stream waits for it: exchange_lock_held).
Answer exchange(nb::handle self, nb::handle request, std::uint8_t idx, bool with_object,
                bool locked) {
    const common::Gate gate(self);
    Answer a;
    auto run = [&] {
        const common::AwaitingAnswer awaiting;
        nb::object first = vb::call_method(self, VB_STR("_tcpWriteRead"), request,
                                           nb::int_(kHead), nb::handle(Py_True));
        shared::TcpFrames<TurckCutter> frames(self, TurckCutter{});
        {
            ByteView view(first);
            frames.held().assign(view.bytes().begin(), view.bytes().end());
        }
        TurckArrivals family{{}, self, address_of(self), front_end_logger(), idx, with_object};
        // Each answer through the shared frame reader, until this request's.
        auto next = [&]() -> shared::Arrived {
            const shared::Cut cut = frames.next();
            if (cut.kind == shared::Cut::incomplete) {
                mark_stale(self);
                frames.source().connection_failed();
                vb::raise("CommException",
                          vb::percent(nb::str("%s %s: answer incomplete (%s/%s bytes)"),
                                      vb::items(vb::call_method(self, VB_STR("driverName")),
                                                address_of(self), nb::int_(frames.octets().size()),
                                                nb::int_(cut.size))));
            }
            // Octets that begin no answer: the link has lost its step.
            if (cut.kind == shared::Cut::unusable) throw AnswerError(AnswerFault::bad_head);
            return {bytes_of(frames.octets()), nb::none()};
        };
        if (auto e = vb::attempt_as<AnswerError>([&] {
            shared::receive_answer(family, next);
            a.raw = frames.held();
            a.payload = check_answer({a.raw.data(), a.raw.size()}, idx, with_object);
        })) {
            if (a.raw.empty()) a.raw = frames.held();
            a.failed = true;
            a.fault = *e;
            mark_stale(self);
        }
        return nb::none();
    };
    if (locked)
        run();
    else
        common::exchange_lock_held(self, vb::getattr(self, VB_STR("_threadLock")), run);
    return a;
}

// An object read or write or a direct read: lastConnTime set, the exchange,
// its duration into stat, the answer checked.
nb::object object_access(nb::handle self, std::uint8_t idx, ByteSpan gom, std::uint8_t port,
                         ByteSpan data, nb::handle stat, bool as_text, bool locked) {
    const bool with_object = !gom.empty();
    Frame req;
    if (auto e = vb::attempt_as<DataTooLong>([&] {
        req = build_request(idx, gom, port, data);
    })) {
        vb::fail_overflow("data of %zu octets does not fit a request (at most %zu)", e->size,
                          e->limit);
    }
    const double t0 = wall_clock();
    vb::setattr(self, VB_STR("lastConnTime"), nb::float_(t0));
    Answer a = exchange(self, frame_object(req), idx, with_object, locked);
    if (!stat.is_none())
        vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - t0));
    ByteSpan raw(a.raw.data(), a.raw.size());
    if (a.failed) raise_answer_error(a.fault, bytes_of(raw));
    return payload_of(raw, a.payload, as_text);
}


VB_METHOD(TurckIpMasterDriver, _readGom,
          "self, gom, stat=None, port=0, retString=False, noLock=False",
          (self, (Gom) gom, (common::Stat) stat, (vb::Port) port,
           (common::Flag<"retString">) retString, (common::Flag<"noLock">) noLock),
R"(Read the object gom (three octets) at port: its payload, as text up to the first zero octet when retString.

noLock: the caller holds the master's lock. CommException for a bad answer.)") {
    check_object(gom.bytes(), false);
    return object_access(self, kRead, gom.bytes(), port.value, {}, stat, retString.value,
                         noLock.value);
}

VB_METHOD(TurckIpMasterDriver, _writeGom, "self, gom, data, stat=None, port=0",
          (self, (Gom) gom, (common::Octets) data, (common::Stat) stat, (vb::Port) port),
R"(Write data to the object gom (three octets) at port: the payload of the answer. CommException for a bad answer.)") {
    check_object(gom.bytes(), false);
    return object_access(self, kWrite, gom.bytes(), port.value, data.bytes(), stat, false, false);
}

VB_METHOD(TurckIpMasterDriver, _readIdx, "self, idx, stat=None, retString=False",
          (self, (vb::Octet<"idx">) idx, (common::Stat) stat,
           (common::Flag<"retString">) retString),
R"(Direct read with index idx (a request without object address): its payload, as text when retString.)") {
    return object_access(self, idx.value, {}, 0, {}, stat, retString.value, false);
}

nb::object read_object(nb::handle self, nb::handle gom, nb::handle stat) {
    return vb::call_method(self, VB_STR("_readGom"), gom, stat);
}

VB_METHOD(TurckIpMasterDriver, _readGomInt, "self, gom, stat=None",
          (self, (Gom) gom, (common::Stat) stat),
R"(Read the object gom at port 0: its payload as an unsigned little-endian integer (0 when empty).)") {
    nb::object payload = read_object(self, gom, stat);
    return vb::call(vb::getattr(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                                VB_STR("from_bytes")),
                    payload, nb::str("little"));
}

VB_METHOD(TurckIpMasterDriver, _readGomString, "self, gom, stat=None",
          (self, (Gom) gom, (common::Stat) stat),
R"(Read the object gom at port 0: its payload as text up to the first zero octet.)") {
    return vb::call_method(self, VB_STR("_readGom"), gom, stat,
                           vb::kw<"retString">(nb::handle(Py_True)));
}

VB_METHOD(TurckIpMasterDriver, _readGomRevision, "self, gom, stat=None",
          (self, (Gom) gom, (common::Stat) stat),
R"(Read the object gom at port 0: its octets in decimal joined by ".", first octet first.)") {
    ByteView view(read_object(self, gom, stat));
    return str_of(dotted(view.bytes(), false));
}

VB_METHOD(TurckIpMasterDriver, _readNetCfg, "self, stat=None", (self, (common::Stat) stat),
R"(Read the network configuration (object 18 00 0F): {"address", "mask", "gateway"}, each dotted text of four octets first octet first (shorter when the payload is).)") {
    const std::uint8_t gom[] = {0x18, 0x00, 0x0F};
    nb::object payload = read_object(self, bytes_of(ByteSpan(gom, 3)), stat);
    ByteView view(payload);
    ByteSpan b = view.bytes();
    auto group = [&](std::size_t from) {
        if (from >= b.size()) return str_of("");
        return str_of(dotted(b.subspan(from, std::min<std::size_t>(4, b.size() - from)), false));
    };
    nb::dict cfg;
    vb::dict_set(cfg, "address", group(0));
    vb::dict_set(cfg, "mask", group(4));
    vb::dict_set(cfg, "gateway", group(8));
    return cfg;
}

} // namespace VB_UNIT
} // namespace
