/*
 * Puts the head in front of a payload, tells from the octets held whether a frame is whole and how
 * long it is, and makes a head readable for errors; no state is kept, so cut_frame judges the held
 * octets from their start at each call.
 */
#include "ifm/engine/usb_frame.hpp"
#include "hex_text.hpp"

namespace korvane::ifm::usb {

void write_frame(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::uint64_t field = static_cast<std::uint64_t>(payload.size()) ^ kMarker;
    out.reserve(out.size() + kHead + payload.size());
    out.push_back(0x01);
    out.push_back(0x01);
    // The highest digit goes first: a payload of 26 octets (0x1A) gives the field 0x100000001A and
    // the digits "100000001A".
    for (int shift = 36; shift >= 0; shift -= 4)
        out.push_back(static_cast<std::uint8_t>(kDigits[(field >> shift) & 0xF]));
    out.insert(out.end(), payload.begin(), payload.end());
}

HeadCut cut_frame(std::span<const std::uint8_t> held) {
    if (held.size() < kHead) return {HeadCut::incomplete, kHead};
    if (held[0] != 0x01 || held[1] != 0x01) return {HeadCut::bad_start, kHead};
    std::uint64_t field = 0;
    for (std::size_t i = 2; i < kHead; ++i) {
        const int d = common::hex_digit(held[i]);
        if (d < 0) return {HeadCut::bad_length, kHead};
        field = field * 16 + static_cast<std::uint64_t>(d);
    }
    // The XOR removes the marker where it is present and sets it where it is missing: "000000001A"
    // becomes 0x100000001A, far above kLongest, so one comparison catches both cases.
    const std::uint64_t length = field ^ kMarker;
    // No marker, or more than any answer of the master: no frame of this line.
    if (length > kLongest) return {HeadCut::bad_length, kHead};
    const std::size_t size = kHead + static_cast<std::size_t>(length);
    return {held.size() >= size ? HeadCut::whole : HeadCut::incomplete, size};
}

std::string dotted(std::span<const std::uint8_t> head) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (i) s += '.';
        s += kDigits[head[i] >> 4];
        s += kDigits[head[i] & 0xF];
    }
    return s;
}

} // namespace korvane::ifm::usb
