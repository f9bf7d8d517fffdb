// Decoding of TMG event frames and of the raw event bytes that TMG masters
// (and masters that deliver the same bytes) report.
//
// Event frame: bytes 0-1 the little-endian frame length, byte 2 0x02, byte 3
// 0x04 (the event-frame code), byte 4 the port, bytes 5 onwards the raw
// event.
//
// Raw event: byte 0 the instance, byte 1 the mode (bits 7-6), byte 2 the
// type (bits 5-4), byte 3 not used, byte 4 the master flag (non-zero: raised
// by the master), bytes 5-6 the event code, little-endian. Bytes after 6 are
// not used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace korvanebase::engine {

using Bytes = std::span<const std::uint8_t>;

// Shortest frame and raw event that carry every field read from them.
inline constexpr std::size_t kTmgEventFrameMin = 5;
inline constexpr std::size_t kTmgRawEventMin = 5;

struct TmgEventFrame {
    std::uint8_t port;
    Bytes raw; // the raw event: everything after the port byte
};

// The port and raw event of an event frame; nothing when the frame is too
// short to hold the port. The length, 0x02 and code bytes are not checked
// (the transports recognise event frames before they hand them on).
std::optional<TmgEventFrame> split_tmg_event_frame(Bytes frame);

// Mode of an event qualifier byte (bits 7-6): 3 APPEARED, 2 DISAPPEARED,
// 1 SINGLE_SHOT, 0 none. The numbers are the values of the event-mode
// enumeration.
constexpr int tmg_event_mode(std::uint8_t b) { return b >> 6; }
// Type of an event qualifier byte (bits 5-4): 3 ERROR, 2 WARNING,
// 1 NOTIFICATION, 0 none; the values of the event-type enumeration.
constexpr int tmg_event_type(std::uint8_t b) { return (b >> 4) & 3; }

struct TmgRawEvent {
    int instance;
    int mode; // tmg_event_mode
    int type; // tmg_event_type
    bool master;
    std::uint16_t code;
};

// The fields of a raw event; nothing when it is shorter than 5 bytes. With
// 5 or 6 bytes the code is made of the code bytes present (0 when none).
std::optional<TmgRawEvent> decode_tmg_raw_event(Bytes raw);

} // namespace korvanebase::engine
