// The Turck engines alone, for tests and the benchmarks (private).
// _turckFrames (bench/bench_turck_frames.py): For each payload of a list the
// object write request carrying it is built, then the answer carrying it,
// and the answer checked (CRC included), with one crossing from Python for
// the whole list.
#include "turck/engine/port_config.hpp"
#include "turck/turck.hpp"

namespace {

using namespace korvane;
using namespace korvane::turck;

VB_FUNCTION(_turckFrames, "gom, port, payloads", (gom, (vb::Port) port, payloads),
R"(Build a write request and an answer for each payload and check the answer (private): (frames, request octets, payload octets).)") {
    ByteView g(gom);
    check_object(g.bytes(), false);
    long long frames = 0, requested = 0, octets = 0;
    Frame req, answer;  // storage reused from frame to frame
    vb::for_each(payloads, [&](nb::handle payload) {
        ByteView view(payload);
        try {
            build_request_into(req, kWrite, g.bytes(), port.value, view.bytes());
            build_answer_into(answer, kWrite, true, view.bytes());
        } catch (const DataTooLong &e) {
            vb::fail(PyExc_ValueError, "data of %zu octets does not fit a request", e.size);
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
VB_FUNCTION(_turckPortBlocks, "objects", (objects),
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

} // namespace
