// ioFly frames: the command frames the host sends, the replies the master
// returns to them and the event frames it sends unasked.
//
// Command frame:  octet 0 command, octet 1 length of the whole frame (the
//                 payload + 2), octets 2.. payload (0 to 253 octets).
// Reply frame:    octet 0 the command answered, octet 2 status (0 success,
//                 else the error code), octets 3-6 echo (command 4: the
//                 ISDU index little-endian and the subindex), octet 7 data
//                 length n, octets 8.. data (fewer when the frame ends
//                 sooner).
// ISDU request:   the payload of command 4: index (2 octets, little-endian),
//                 subindex, direction (1 read, 0 write), 0, length of the
//                 write data, write data.
// Event frame:    octet 0 kind (5 short, 7 full), octet 4 payload length n,
//                 octets 5.. payload. A short event's payload is its code
//                 (n octets, little-endian); a full event's is instance,
//                 type, mode (two low bits each), code (2 octets,
//                 little-endian), master flag.
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the calling operations turn into the library's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::iofly {

using Bytes = std::span<const std::uint8_t>;
using Frame = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxPayload = 253;   // the length octet states at most 255
inline constexpr std::size_t kReplyHead = 8;      // command .. data length
inline constexpr std::uint8_t kIsduCommand = 4;
inline constexpr std::uint8_t kShortEvent = 5;
inline constexpr std::uint8_t kFullEvent = 7;
inline constexpr std::size_t kEventHead = 5;      // kind .. payload length
inline constexpr std::size_t kFullEventPayload = 6;

// ---------------------------------------------------------------------------
// Typed faults.
// ---------------------------------------------------------------------------
// A payload longer than the length octet can state.
struct PayloadTooLong : std::length_error {
    explicit PayloadTooLong(std::size_t size)
        : std::length_error("payload of " + std::to_string(size) + " octets"), size(size) {}
    std::size_t size;
};

// A reply or event frame shorter than the fields read from it.
struct FrameTooShort : std::runtime_error {
    FrameTooShort(std::size_t got, std::size_t needed)
        : std::runtime_error("frame of " + std::to_string(got) + " octets, " +
                             std::to_string(needed) + " needed"),
          got(got), needed(needed) {}
    std::size_t got, needed;
};

// The payload of a full event shorter than its six fields.
struct EventPayloadTooShort : std::runtime_error {
    explicit EventPayloadTooShort(std::size_t got)
        : std::runtime_error("event payload of " + std::to_string(got) + " octets"), got(got) {}
    std::size_t got;
};

// A reply that answers another command.
struct WrongCommand : std::runtime_error {
    WrongCommand(std::uint8_t got, std::uint8_t expected)
        : std::runtime_error("reply to another command"), got(got), expected(expected) {}
    std::uint8_t got, expected;
};

// A reply whose status is not 0.
struct CommandFailed : std::runtime_error {
    CommandFailed(std::uint8_t command, std::uint8_t status)
        : std::runtime_error("command failed"), command(command), status(status) {}
    std::uint8_t command, status;
};

// An ISDU reply echoing another index or subindex.
struct IsduEchoMismatch : std::runtime_error {
    IsduEchoMismatch() : std::runtime_error("ISDU reply for another object") {}
};

// An ISDU reply with a non-zero status and the two octets of an IO-Link
// error (error code, additional code).
struct IsduIoLinkError : std::runtime_error {
    explicit IsduIoLinkError(std::uint16_t code)
        : std::runtime_error("IO-Link error"), code(code) {}
    std::uint16_t code;
};

// An ISDU reply with a non-zero status and no IO-Link error code.
struct IsduRequestFailed : std::runtime_error {
    explicit IsduRequestFailed(std::uint8_t status)
        : std::runtime_error("ISDU request failed"), status(status) {}
    std::uint8_t status;
};

// Whether `reply` may be the reply to `request` (a command frame), for
// telling a late reply from the one awaited: a reply to the same command,
// for an ISDU request (command 4) one that echoes its index and subindex
// too. A frame too short to say answers may be any request's.
bool may_answer(Bytes reply, Bytes request);

// Whether the reply to the request `a` may be taken for the reply to the
// request `b` (command frames both), as may_answer judges a reply: the same
// command, for an ISDU request the same index and subindex too. The reply
// to a page read (command 1) names no address: those of two addresses are
// alike. A request too short to say is alike any.
bool replies_alike(Bytes a, Bytes b);

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------
// The command frame of `cmd` with `payload` (PayloadTooLong beyond 253
// octets), into `out` (its storage reused).
void build_command_into(Frame &out, std::uint8_t cmd, Bytes payload);
Frame build_command(std::uint8_t cmd, Bytes payload);

// The command-4 frame of an ISDU read (empty `value`) or write.
void build_isdu_request_into(Frame &out, std::uint16_t index, std::uint8_t subIdx, Bytes value);
Frame build_isdu_request(std::uint16_t index, std::uint8_t subIdx, Bytes value);

// ---------------------------------------------------------------------------
// Replies.
// ---------------------------------------------------------------------------
// That `reply` answers `cmd` (WrongCommand; FrameTooShort when empty).
void check_command(Bytes reply, std::uint8_t cmd);

// The data of a reply to `cmd` whose status is 0 (CommandFailed; FrameTooShort
// below 8 octets). A data length beyond the frame gives the octets present.
Bytes command_data(Bytes reply, std::uint8_t cmd);

// The data of an ISDU reply to `index`, `subIdx` (IsduEchoMismatch, then by
// the status IsduIoLinkError or IsduRequestFailed; FrameTooShort below 8
// octets).
Bytes isdu_data(Bytes reply, std::uint16_t index, std::uint8_t subIdx);

// ---------------------------------------------------------------------------
// Events.
// ---------------------------------------------------------------------------
struct Event {
    bool isShort;
    Bytes shortCode;        // short event: the code's octets, little-endian
    std::uint8_t instance;  // full event
    int type;               // 0 none, 1 notification, 2 warning, 3 error
    int mode;               // 0 none, 1 single shot, 2 disappeared, 3 appeared
    std::uint16_t code;     // full event
    std::uint8_t master;    // full event: the master flag octet
};

// The fields of an event frame (FrameTooShort below 5 octets; any kind but
// 5 is read as a full event, EventPayloadTooShort below its six fields).
Event decode_event(Bytes frame);

} // namespace korvane::iofly
