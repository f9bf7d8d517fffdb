// Turck discovery datagrams over UDP.
//
// The request goes to UDP port 58553 in one of two forms:
//
//   short (178 octets, broadcast):  5E 13 06 03, 02 01 01, then the three
//       characters "x00" written 57 times
//   addressed (255 octets, to one master):  5E 13 06 03, 04 01 0C, 13
//       zeros, the master's MAC address (octets 20-25), 115 zeros, the
//       request id (octet 141), 00 01 00 00 00 6C, 107 zeros
//
// A master answers with exactly 256 octets beginning 5E 13 06 03 04: its
// IPv4 address in octets 8-11 (first octet first), its MAC address in
// 20-25, the product name in 44-140 and its name from 148 on (each text up
// to its first zero octet), and the request id echoed in octet 141.
//
// The unused request of the class (121 octets): 5E 13 06 03 02 01 01, then
// 78 00 written 57 times.
//
// Plain C++ over byte spans: no Python here.
#pragma once

#include "turck/engine/frame.hpp"

#include <optional>

namespace korvane::turck {

inline constexpr std::uint8_t kRequestId = 45;
inline constexpr std::size_t kAnswerSize = 256;
inline constexpr std::size_t kMacSize = 6;

Frame discovery_request_short();
Frame discovery_request_addressed(std::span<const std::uint8_t, kMacSize> mac);
Frame discovery_request_unused();

enum class DiscoveryFault : std::uint8_t { bad_length, bad_prefix };
struct DiscoveryError : std::runtime_error {
    explicit DiscoveryError(DiscoveryFault fault)
        : std::runtime_error("bad discovery answer"), fault(fault) {}
    DiscoveryFault fault;
};

// Where the fields of an answer stand (the texts are octets, UTF-8).
struct DiscoveryAnswer {
    Bytes address;   // 4 octets
    Bytes mac;       // 6 octets
    Bytes product;   // up to its first zero
    Bytes name;      // up to its first zero
    std::uint8_t request_id;
};
// Throws DiscoveryError.
DiscoveryAnswer parse_discovery_answer(Bytes answer);

} // namespace korvane::turck
