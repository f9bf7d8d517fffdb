// The Turck engines alone, for tests and the benchmarks (private).
// _turckFrames (bench/bench_turck_frames.py): For each payload of a list the
// object write request carrying it is built, then the answer carrying it,
// and the answer checked (CRC included), with one crossing from Python for
// the whole list.
#include "turck/engine/events.hpp"
#include "turck/engine/port_config.hpp"
#include "turck/engine/process_data.hpp"
#include "turck/turck.hpp"

#include <deque>
#include <optional>
#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_FUNCTION(_turckFrames, "gom, port, payloads",
          ((common::OctetsAs<"gom">) gom, (vb::Port) port,
           (vb::AsGiven<"a list of payloads, each viewed while nothing else runs">) payloads),
R"(Build a write request and an answer for each payload and check the answer (private): (frames, request octets, payload octets).)") {
    check_object(gom.bytes(), false);
    long long frames = 0, requested = 0, octets = 0;
    Frame req, answer;  // storage reused from frame to frame
    vb::for_each(payloads, [&](nb::handle payload) {
        ByteView view(payload);
        if (auto e = vb::attempt_as<DataTooLong>([&] {
            build_request_into(req, kWrite, gom.bytes(), port.value, view.bytes());
            build_answer_into(answer, kWrite, true, view.bytes());
        })) {
            vb::fail_overflow("data of %zu octets does not fit a request (at most %zu)", e->size,
                          e->limit);
        }
        Payload got = check_answer(ByteSpan(answer.data(), answer.size()), kWrite, true);
        requested += static_cast<long long>(req.size());
        octets += static_cast<long long>(got.size);
        ++frames;
    });
    return vb::tuple_of({nb::int_(frames), nb::int_(requested), nb::int_(octets)});
}

// _turckPortBlocks (bench/bench_turck_config.py): every block of each
// port-configuration object decoded, then encoded into a copy as IO-Link
// operation with inspection level IDENTICAL and data storage DOWNLOAD.
VB_FUNCTION(_turckPortBlocks, "objects",
          ((vb::AsGiven<"a list of objects, each viewed while nothing else runs">) objects),
R"(Decode and re-encode every port block of each port-configuration object (private): (blocks, sum of vendor IDs, device IDs and encoded octets 0).)") {
    long long blocks = 0, total = 0;
    vb::for_each(objects, [&](nb::handle object) {
        ByteView view(object);
        Bytes obj = view.bytes();
        for (std::size_t p = 0, n = config_ports(obj.size()); p < n; ++p) {
            Bytes b = obj.subspan(kConfigHead + kBlockSize * p, kBlockSize);
            const PortBlock d = decode_block(b);
            std::array<std::uint8_t, kBlockSize> copy;
            std::copy(b.begin(), b.end(), copy.begin());
            encode_block(copy, BlockChange{PinMode::operate, 3, 1, {}, {}, {}});
            total += d.vid + d.did + copy[0];
            ++blocks;
        }
    });
    return vb::tuple_of({nb::int_(blocks), nb::int_(total)});
}

// _turckOutputs (bench/bench_turck_config.py): each write (a list of the
// ports' output data, None keeping a port's field) merged into the cached
// output object as the output write does, the pin bits kept.
VB_FUNCTION(_turckOutputs, "cached, writes",
          ((common::OctetsAs<"cached">) cached,
           (vb::AsGiven<"a list of writes, their items converted before any view opens">) writes),
R"(Merge each write (one item a port: output data or None) into the cached output object (private): (objects, sum of their octet 0 and their lengths).)") {
    long long objects = 0, total = 0;
    std::vector<PortOutput> outs;
    // The cached object is bytes of ours (converted where it entered). Every
    // item of a write is converted first: one that is no bytes-like object
    // becomes bytes of ours (its __index__ may change the write or another
    // item). Only then are the views opened, and nothing runs Python while
    // they are open: an exporter that reallocates under an open export
    // (ctypes.resize) would free the octets under the view.
    std::vector<nb::object> converted;
    std::deque<ByteView> views;
    Frame merged; // storage reused from write to write
    vb::for_each(writes, [&](nb::handle write) {
        outs.clear();
        views.clear();
        converted.clear();
        vb::HeldItems items(write, "a write is a sequence");
        for (nb::handle item : items)
            converted.push_back(item.is_none() || PyObject_CheckBuffer(item.ptr())
                                    ? nb::borrow(item)
                                    : vb::checked(PyBytes_FromObject(item.ptr())));
        std::optional<std::size_t> refused;
        {
            for (const nb::object &item : converted) {
                PortOutput o;
                if (!item.is_none()) {
                    views.emplace_back();
                    views.back().open_buffer(item);
                    o.data = views.back().bytes();
                }
                outs.push_back(o);
            }
            if (auto e = vb::attempt_as<OutputError>([&] {
                merge_outputs_into(merged, cached.bytes(), outs);
            })) {
                refused = e->port;
            }
        }
        views.clear();
        if (refused) vb::fail(PyExc_ValueError, "output of port %zu refused", *refused);
        total += merged[0] + static_cast<long long>(merged.size());
        ++objects;
    });
    return vb::tuple_of({nb::int_(objects), nb::int_(total)});
}

// _turckHistory (bench/bench_turck_config.py): each event history parsed
// into its entries in age order.
VB_FUNCTION(_turckHistory, "histories",
          ((vb::AsGiven<"a list of histories, each viewed while nothing else runs">) histories),
R"(Parse each event history (private): (entries, sum of their ports, valid flags and first octets).)") {
    long long entries = 0, total = 0;
    vb::for_each(histories, [&](nb::handle history) {
        ByteView view(history);
        for (const HistoryEntry &e : parse_history(view.bytes())) {
            total += e.port + (e.valid ? 1 : 0) + e.data[0];
            ++entries;
        }
    });
    return vb::tuple_of({nb::int_(entries), nb::int_(total)});
}

} // namespace VB_UNIT
} // namespace
