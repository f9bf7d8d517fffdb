/*
 * Translates a port's 16-octet configuration block to and from typed fields. Changes are patched
 * into the octets already there, so a caller reads the object, edits it in place and writes it
 * back with the other bits intact.
 */
#include "turck/engine/port_config.hpp"

namespace korvane::turck {

// Reads up to octet 12 without a size check, so the caller must pass a complete block.
PortBlock decode_block(Bytes b) {
    const std::uint8_t b0 = b[0], b2 = b[2];
    PortBlock p{};
    switch (b0 & 0x0F) {
    case 4: p.mode = PinMode::sio_input; break;
    case 8: p.mode = PinMode::sio_param_input; break;
    default: p.mode = PinMode::operate;
    }
    p.inspection = b0 & 3;
    p.data_storage = (b0 >> 4) & 3;
    p.quick_startup = (b0 & 0x40) != 0;
    p.revision_10 = (b2 & 1) != 0;
    p.diag_pd_invalid = (b2 & 2) == 0;
    p.diag_deactivate = (b2 >> 2) & 3;
    p.mapping_in = (b2 >> 4) & 3;
    p.mapping_out = (b2 >> 6) & 3;
    p.vid = static_cast<std::uint16_t>(b[8] | (b[9] << 8));
    p.did = static_cast<std::uint32_t>(b[10] | (b[11] << 8) | (b[12] << 16));
    return p;
}

void encode_block(std::span<std::uint8_t, kBlockSize> b, const BlockChange &c) {
    if (c.mode || c.inspection || c.data_storage) {
        // Octet 0 is rebuilt from its decoded values, so fields not given survive: 0x52 with data
        // storage 3 becomes 0x72. An inspection level is dropped in the SIO modes, whose low bits
        // hold the mode.
        const PortBlock now = decode_block(Bytes(b.data(), b.size()));
        const PinMode mode = c.mode.value_or(now.mode);
        std::uint8_t b0 = b[0] & 0xC0;
        switch (mode) {
        case PinMode::operate: b0 |= c.inspection.value_or(now.inspection) & 3; break;
        case PinMode::sio_input: b0 |= 4; break;
        case PinMode::sio_param_input: b0 |= 8; break;
        }
        b0 |= static_cast<std::uint8_t>((c.data_storage.value_or(now.data_storage) & 3) << 4);
        b[0] = b0;
    }
    if (c.revision_10) b[2] = static_cast<std::uint8_t>((b[2] & 0xFE) | (*c.revision_10 ? 1 : 0));
    if (c.vid) {
        b[8] = static_cast<std::uint8_t>(*c.vid);
        b[9] = static_cast<std::uint8_t>(*c.vid >> 8);
    }
    if (c.did) {
        b[10] = static_cast<std::uint8_t>(*c.did);
        b[11] = static_cast<std::uint8_t>(*c.did >> 8);
        b[12] = static_cast<std::uint8_t>(*c.did >> 16);
    }
}

bool set_dio_bit(std::uint8_t &octet, std::size_t port, bool output) {
    // Such a port has no bit to set, so asking for an input succeeds with nothing changed.
    if (port >= kHeaderPorts) return !output;
    const auto bit = static_cast<std::uint8_t>(2u << (2 * port));
    octet = static_cast<std::uint8_t>(output ? (octet | bit) : (octet & ~bit));
    return true;
}

} // namespace korvane::turck
