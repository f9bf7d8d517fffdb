// The frame of the ifm USB master: every telegram and every answer on its
// serial line is
//
//   01 01, ten upper-case hexadecimal digits: the payload's length XOR
//   0x1000000000 (so "1" and nine digits of the length), the payload.
//
// No checksum, no trailer. Plain C++ over octets: no Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::ifm::usb {

inline constexpr std::size_t kHead = 12;
inline constexpr std::uint64_t kMarker = 0x1000000000ULL;
// The longest payload taken from the line (a data-point tree is far
// shorter).
inline constexpr std::uint64_t kLongest = 64ULL << 20;

// The frame of `payload`, appended to `out`.
void write_frame(std::span<const std::uint8_t> payload, std::vector<std::uint8_t> &out);

// What the octets held at the start of a reply amount to.
struct HeadCut {
    enum Kind : std::uint8_t {
        incomplete,  // `size` octets make the frame (12 while the head is short)
        whole,       // a frame of `size` octets
        bad_start,   // the head does not begin 01 01
        bad_length,  // the length digits are no hexadecimal number
    } kind;
    std::size_t size;
};
HeadCut cut_frame(std::span<const std::uint8_t> held);

// The head as text for an error: each octet as two lower-case hexadecimal
// digits, joined by ".".
std::string dotted(std::span<const std::uint8_t> head);

} // namespace korvane::ifm::usb
