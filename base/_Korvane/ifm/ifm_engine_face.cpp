// _ifmTelegrams: the telegram engine alone, for tests and
// bench/bench_ifm_telegrams.py (private). A request is written for each data
// point of a list and each answer of a list classified, with one crossing
// from Python for each list.
#include "ifm/engine/push.hpp"
#include "ifm/engine/usb_frame.hpp"
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_FUNCTION(_ifmTelegrams, "adrs, replies", (adrs, replies),
R"(Write a read request (client id 7317) for each data point and classify each answer (private): (request octets, ok, needs reboot, IO-Link error, failed, left to the host's reader).)") {
    long long octets = 0, counts[5] = {0, 0, 0, 0, 0};
    std::string out;
    vb::for_each(adrs, [&](nb::handle adr) {
        out.clear();
        open_request(out, "7317", chars_of(text_arg(adr, "adr")));
        close_request(out);
        octets += static_cast<long long>(out.size());
    });
    vb::for_each(replies, [&](nb::handle reply) {
        ByteView view(reply);
        std::string_view text(reinterpret_cast<const char *>(view.bytes().data()), view.size());
        std::optional<Reply> r = scan_reply(text);
        if (!r || !r->code || r->code->kind != ValueKind::integer) {
            ++counts[4];
            return;
        }
        const bool error = r->error && r->error->kind == ValueKind::string && !r->error->string.empty();
        const Outcome o = classify(CodeIs::of(r->code->integer), error);
        if (o == Outcome::iolink_error && !hex_code(r->error->string)) {
            ++counts[4];
            return;
        }
        if (o == Outcome::needs_reboot || o == Outcome::failed) out = code_text(r->code->integer);
        ++counts[static_cast<int>(o)];
    });
    return vb::tuple_of({nb::int_(octets), nb::int_(counts[0]), nb::int_(counts[1]),
                         nb::int_(counts[2]), nb::int_(counts[3]), nb::int_(counts[4])});
}

// _ifmPushes: the push reader alone, for tests and bench/bench_ifm_push.py
// (private). Each item of `receptions` is what one connection carries, a
// list of receives (bytes each); every request read from it counts.
VB_FUNCTION(_ifmPushes, "receptions", (receptions),
R"(Read the pushes of each connection (a list of received octet strings) with the push reader (private): (requests read, body octets, invalid requests, stop messages).)") {
    long long requests = 0, octets = 0, invalid = 0, stops = 0;
    PushReader reader;
    vb::for_each(receptions, [&](nb::handle connection) {
        reader.reset();
        vb::for_each(connection, [&](nb::handle received) {
            ByteView view(received);
            PushReader::State state = reader.feed(view.bytes());
            while (state == PushReader::State::done) {
                ++requests;
                octets += static_cast<long long>(reader.body().size());
                reader.next();
                state = reader.has_leftover() ? reader.scan() : PushReader::State::more;
            }
            if (state == PushReader::State::invalid) {
                ++invalid;
                reader.reset();
            } else if (state == PushReader::State::stop) {
                ++stops;
                reader.reset();
            }
        });
    });
    return vb::tuple_of({nb::int_(requests), nb::int_(octets), nb::int_(invalid), nb::int_(stops)});
}

// _ifmUsbFrames: the USB frame of the engine alone, for tests and
// bench/bench_ifm_usb.py (private).
VB_FUNCTION(_ifmUsbFrames, "payloads, frames", (payloads, frames),
R"(Frame each payload and cut each frame with the USB frame of the engine (private): (the frames, the payloads of the frames). A frame that is not whole gives None.)") {
    nb::list framed, cut;
    std::vector<std::uint8_t> out;
    vb::for_each(payloads, [&](nb::handle p) {
        ByteView view(p);
        out.clear();
        usb::write_frame(view.bytes(), out);
        framed.append(bytes_of({out.data(), out.size()}));
    });
    vb::for_each(frames, [&](nb::handle f) {
        ByteView view(f);
        const usb::HeadCut c = usb::cut_frame(view.bytes());
        if (c.kind != usb::HeadCut::whole) {
            cut.append(nb::none());
            return;
        }
        cut.append(bytes_of(view.bytes().subspan(usb::kHead, c.size - usb::kHead)));
    });
    return vb::tuple_of({framed, cut});
}

} // namespace VB_UNIT
} // namespace
