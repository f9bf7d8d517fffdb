// The Turck port-configuration object (39 10 44): the configuration of all
// ports of a master, read and written whole.
//
//   0, 1   not interpreted
//   2      two bits a port (port p at bits 2p, 2p+1): bit 2p+1 set is
//          "manual output reset on overcurrent"
//   3      not interpreted
//   4      two bits a port: bit 2p+1 set makes the DIO pin an output
//   5      not interpreted
//   6 + 16p  the 16-octet block of port p
//
// The header octets have bits for ports 0 to 3 only. A block:
//
//   0    bits 0-3 the pin-4 mode (4 SIO input, 8 SIO input with
//        parameters, anything else IO-Link operation), bits 0-1 the
//        inspection level, bits 4-5 data storage, bit 6 quick start-up
//   2    bit 0 revision 1.0 (clear: 1.1), bit 1 clear: diagnosis on invalid
//        input data, bits 2-3 diagnosis deactivation, bits 4-5 and 6-7 the
//        data mapping of the input and the output data
//   8-9  vendor ID, little-endian
//   10-12 device ID, little-endian
//
// What the driver does not interpret is carried through unchanged. Plain
// C++ over byte spans: no Python here.
#pragma once

#include "turck/engine/frame.hpp"

#include <optional>

namespace korvane::turck {

inline constexpr Object kPortConfigObject{0x39, 0x10, 0x44};
inline constexpr std::size_t kConfigHead = 6;
inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kHeaderPorts = 4;  // ports with header bits

enum class PinMode : std::uint8_t { operate, sio_input, sio_param_input };

struct PortBlock {
    PinMode mode;
    std::uint8_t inspection;      // 0 no check .. 3 identical
    std::uint8_t data_storage;    // 0 upload+download, 1 download, 2 upload, 3 disabled
    bool quick_startup;
    bool revision_10;
    bool diag_pd_invalid;
    std::uint8_t diag_deactivate; // 0 no .. 3 yes
    std::uint8_t mapping_in;      // 0 direct .. 3 rotate all
    std::uint8_t mapping_out;
    std::uint16_t vid;
    std::uint32_t did;
};

// The ports an object of `size` octets holds.
inline std::size_t config_ports(std::size_t size) {
    return size < kConfigHead ? 0 : (size - kConfigHead) / kBlockSize;
}

// Header octet `octet` shifted to `port`'s two bits (0 for ports without).
inline std::uint8_t header_bits(std::uint8_t octet, std::size_t port) {
    return port < kHeaderPorts ? static_cast<std::uint8_t>(octet >> (2 * port)) : 0;
}

PortBlock decode_block(Bytes block);

// A change of one block; an empty field keeps what the block holds.
struct BlockChange {
    std::optional<PinMode> mode;
    std::optional<std::uint8_t> inspection;    // used in IO-Link operation only
    std::optional<std::uint8_t> data_storage;
    std::optional<bool> revision_10;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint32_t> did;          // 24 bits
};

// Patches `block` (16 octets): octet 0 is rebuilt (bits 6-7 kept) when the
// mode, the inspection level or data storage is given; bit 0 of octet 2,
// octets 8-12 as given.
void encode_block(std::span<std::uint8_t, kBlockSize> block, const BlockChange &change);

// Sets `port`'s DIO bit of header octet 4 (bit 2p+1; bit 2p kept). False
// for an output of a port without header bits (the octet is unchanged).
bool set_dio_bit(std::uint8_t &octet, std::size_t port, bool output);

} // namespace korvane::turck
