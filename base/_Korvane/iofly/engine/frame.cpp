/*
 * Builds the command frames sent to the master and takes apart the replies and events that come
 * back. Each decoder checks the frame's length before it reads a fixed field, and reports a fault
 * by throwing. Nothing is kept between calls, and decoded data are views into the caller's frame,
 * which must outlive them. The command octet is compared in check_command alone; command_data and
 * isdu_data leave it to the caller.
 */
#include "iofly/engine/frame.hpp"

#include <algorithm>

namespace korvane::iofly {

namespace {

// Octets 8 .. 8 + n - 1 of a reply, n its data-length octet, as far as the
// frame reaches.
Bytes reply_data(Bytes reply) {
    // Callers must first ensure kReplyHead octets, or this read and the unsigned subtraction below
    // go out of range. A 10-octet reply stating n = 5 yields 2 octets.
    const std::size_t n = reply[7];
    return reply.subspan(kReplyHead, std::min(n, reply.size() - kReplyHead));
}

void need(Bytes frame, std::size_t n) {
    if (frame.size() < n) throw FrameTooShort(frame.size(), n);
}

} // namespace

void build_command_into(Frame &out, std::uint8_t cmd, Bytes payload) {
    if (payload.size() > kMaxPayload) throw PayloadTooLong(payload.size());
    // The payload must not view `out`, which is emptied before the payload is copied.
    out.clear();
    out.reserve(payload.size() + 2);
    out.push_back(cmd);
    out.push_back(static_cast<std::uint8_t>(payload.size() + 2));
    out.insert(out.end(), payload.begin(), payload.end());
}

Frame build_command(std::uint8_t cmd, Bytes payload) {
    Frame out;
    build_command_into(out, cmd, payload);
    return out;
}

void build_isdu_request_into(Frame &out, std::uint16_t index, std::uint8_t subIdx, Bytes value) {
    // The ISDU head (6 octets) and the value share the frame's 253 octets.
    if (value.size() > kMaxPayload - 6) throw PayloadTooLong(value.size() + 6);
    out.clear();
    out.reserve(value.size() + 8);
    out.push_back(kIsduCommand);
    // With the value limited to 247 octets, this is at most 255 and fits the octet.
    out.push_back(static_cast<std::uint8_t>(value.size() + 8));
    out.push_back(static_cast<std::uint8_t>(index & 0xFF));
    out.push_back(static_cast<std::uint8_t>(index >> 8));
    out.push_back(subIdx);
    // Direction follows from emptiness alone, so a write of zero octets cannot be expressed.
    out.push_back(value.empty() ? 1 : 0);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Frame build_isdu_request(std::uint16_t index, std::uint8_t subIdx, Bytes value) {
    Frame out;
    build_isdu_request_into(out, index, subIdx, value);
    return out;
}

bool may_answer(Bytes reply, Bytes request) {
    if (reply.empty() || request.empty()) return true;
    if (reply[0] != request[0]) return false;
    // The echo sits one octet later in the reply than in the request, after the status.
    if (request[0] != kIsduCommand || reply.size() < 6 || request.size() < 5) return true;
    // The request's index (little-endian) and subindex, echoed.
    return reply[3] == request[2] && reply[4] == request[3] && reply[5] == request[4];
}

bool replies_alike(Bytes a, Bytes b) {
    if (a.empty() || b.empty()) return true;
    if (a[0] != b[0]) return false;
    if (a[0] != kIsduCommand || a.size() < 5 || b.size() < 5) return true;
    return a[2] == b[2] && a[3] == b[3] && a[4] == b[4];
}

void check_command(Bytes reply, std::uint8_t cmd) {
    need(reply, 1);
    if (reply[0] != cmd) throw WrongCommand(reply[0], cmd);
}

Bytes command_data(Bytes reply, std::uint8_t cmd) {
    need(reply, kReplyHead);
    if (reply[2] != 0) throw CommandFailed(cmd, reply[2]);
    return reply_data(reply);
}

Bytes isdu_data(Bytes reply, std::uint16_t index, std::uint8_t subIdx) {
    need(reply, kReplyHead);
    const std::uint8_t status = reply[2];
    const std::uint16_t echoed = static_cast<std::uint16_t>(reply[3] | (reply[4] << 8));
    // Checked before the status, so that another object's failure is not reported as this one's.
    if (echoed != index || reply[5] != subIdx) throw IsduEchoMismatch();
    Bytes data = reply_data(reply);
    if (status == 0) return data;
    // High octet first, unlike the index: 0x80, 0x11 gives 0x8011.
    if (data.size() == 2) throw IsduIoLinkError(static_cast<std::uint16_t>(data[0] << 8 | data[1]));
    throw IsduRequestFailed(status);
}

Event decode_event(Bytes frame) {
    need(frame, kEventHead);
    Bytes payload = frame.subspan(kEventHead, std::min<std::size_t>(frame[4], frame.size() - kEventHead));
    Event e{};
    if (frame[0] == kShortEvent) {
        e.isShort = true;
        e.shortCode = payload;
        // A short event carries neither type nor mode, so it counts as a single-shot notification.
        e.type = 1;
        e.mode = 1;
        return e;
    }
    if (payload.size() < kFullEventPayload) throw EventPayloadTooShort(payload.size());
    e.isShort = false;
    e.instance = payload[0];
    e.type = payload[1] & 3;
    e.mode = payload[2] & 3;
    e.code = static_cast<std::uint16_t>(payload[3] | (payload[4] << 8));
    e.master = payload[5];
    return e;
}

} // namespace korvane::iofly
