// _turckFrames: the frame engine alone, for tests and
// bench/bench_turck_frames.py (private). For each payload of a list the
// object write request carrying it is built, then the answer carrying it,
// and the answer checked (CRC included), with one crossing from Python for
// the whole list.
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

} // namespace
