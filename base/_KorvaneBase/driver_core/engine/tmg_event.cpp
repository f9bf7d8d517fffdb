/*
 * Splits an event frame into port and raw event, and decodes raw events into their fields.
 */
#include "driver_core/engine/tmg_event.hpp"

namespace korvanebase::engine {

std::optional<TmgEventFrame> split_tmg_event_frame(Bytes frame) {
    if (frame.size() < kTmgEventFrameMin) return std::nullopt;
    // The raw part still points into the caller's buffer; a 5-byte frame leaves it empty, which
    // decode_tmg_raw_event refuses.
    return TmgEventFrame{frame[4], frame.subspan(5)};
}

std::optional<TmgRawEvent> decode_tmg_raw_event(Bytes raw) {
    if (raw.size() < kTmgRawEventMin) return std::nullopt;
    TmgRawEvent e{};
    e.instance = raw[0];
    e.mode = tmg_event_mode(raw[1]);
    e.type = tmg_event_type(raw[2]);
    e.master = raw[4] > 0;
    std::uint16_t code = 0;
    if (raw.size() > 5) code = raw[5];
    if (raw.size() > 6) code |= std::uint16_t(raw[6]) << 8;
    e.code = code;
    return e;
}

} // namespace korvanebase::engine
