// _tmgFrames: the frame engine alone, for tests and bench/bench_tmg_frames.py
// (private). Each payload of a list is built into a frame, the frame checked
// as a confirmation with its port, and an all-ports payload split into its
// entries, with one crossing from Python for the whole list.
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_FUNCTION(_tmgFrames, "code, port, payloads",
            ((vb::Octet<"code">) code, (vb::Port) port, payloads),
R"(Build, check and split a frame for each payload (private): (frames, entries, payload octets).)") {
    const std::uint8_t c = code.value;
    const std::uint8_t p = port.value;
    CodeSet codes;
    codes.add(c);
    long long frames = 0, entries = 0, octets = 0;
    Frame f;                    // storage reused from frame to frame
    std::vector<PdEntry> split;
    vb::for_each(payloads, [&](nb::handle payload) {
        ByteView view(payload);
        if (auto e = vb::attempt_as<FrameTooLong>([&] {
            build_frame_into(f, c, p, view.bytes());
        })) {
            vb::fail(PyExc_ValueError, "frame of %zu octets", e->size);
        }
        ByteSpan frame(f.data(), f.size());
        Confirmation conf = check_confirmation(frame, codes, true);
        ByteSpan rest = frame.subspan(conf.payload);
        if (p == kAllPorts) {
            if (vb::attempt_as<PdAnswerShort>([&] {
                split_all_ports_into(rest, split);
            })) {
                vb::fail(PyExc_ValueError, "process-data entry cut short");
            }
            entries += static_cast<long long>(split.size());
        }
        octets += static_cast<long long>(rest.size());
        ++frames;
    });
    return vb::tuple_of({nb::int_(frames), nb::int_(entries), nb::int_(octets)});
}

} // namespace VB_UNIT
} // namespace
