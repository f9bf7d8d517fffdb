// _ioFlyFrames: the frame engine alone, for tests and
// bench/bench_iofly_frames.py (private). Each ISDU request is built into its
// frame and its reply checked as the link checks it, and each event frame
// decoded, with one crossing from Python for the whole lists.
#include "iofly/iofly.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_FUNCTION(_ioFlyFrames, "requests, events", (requests, events),
R"(Build and check the ISDU frames of requests ((index, subIdx, value, reply) each) and decode the event frames (private): (frames, data octets, events).)") {
    long long frames = 0, octets = 0, decoded = 0;
    Frame f; // storage reused from frame to frame
    const auto fault = vb::attempt_one_of<std::runtime_error, std::length_error>([&] {
        ByteView value, reply; // reopened from request to request
        vb::for_each(requests, [&](nb::handle request) {
            nb::object items[4];
            if (PyTuple_CheckExact(request.ptr()) && PyTuple_GET_SIZE(request.ptr()) == 4) {
                for (int k = 0; k < 4; ++k)
                    items[k] = nb::borrow(PyTuple_GET_ITEM(request.ptr(), k));
            } else {
                for (int k = 0; k < 4; ++k) items[k] = vb::item(request, k);
            }
            const auto index =
                static_cast<std::uint16_t>(vb::field_value(items[0], 0xFFFF, "index"));
            const std::uint8_t subIdx = vb::octet_value(items[1], "subindex");
            value.open(items[2]);
            reply.open(items[3]);
            build_isdu_request_into(f, index, subIdx, value.bytes());
            check_command(reply.bytes(), kIsduCommand);
            octets += static_cast<long long>(isdu_data(reply.bytes(), index, subIdx).size());
            ++frames;
        });
        vb::for_each(events, [&](nb::handle frame) {
            ByteView view(frame);
            decode_event(view.bytes());
            ++decoded;
        });
    });
    if (auto *e = std::get_if<std::runtime_error>(&fault)) // the engine's faults
        vb::fail(PyExc_ValueError, "%s", e->what());
    if (auto *e = std::get_if<std::length_error>(&fault))
        vb::fail(PyExc_ValueError, "%s", e->what());

    return vb::tuple_of({nb::int_(frames), nb::int_(octets), nb::int_(decoded)});
}

} // namespace VB_UNIT
} // namespace
