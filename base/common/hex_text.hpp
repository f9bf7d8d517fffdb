// Octets as hexadecimal text, two digits each, joined by a delimiter or not:
// the form frames take in log lines and error texts. Plain C++.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace common {

enum class HexCase { lower, upper };

// "0a.1b" for hex_octets({0x0A, 0x1B}, '.'); no delimiter when `delim` is 0.
inline std::string hex_octets(std::span<const std::uint8_t> data, char delim = 0,
                              HexCase letters = HexCase::lower) {
    const char *digits = letters == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 3);
    for (std::size_t k = 0; k < data.size(); ++k) {
        if (k && delim) out.push_back(delim);
        out.push_back(digits[data[k] >> 4]);
        out.push_back(digits[data[k] & 15]);
    }
    return out;
}

// The value of one hexadecimal digit (either letter case), or -1.
constexpr int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace common
