/*
 * Turns the octets of page 1 into numbers and texts, and a process-data length back into its
 * octet. decode_page1 checks the size once, then runs the single-octet decoders and keeps octets 1
 * to 6 raw beside their results. The functions share no state; the text functions take what the
 * decoders return.
 */
#include "driver_core/engine/page1.hpp"

#include <charconv>

namespace korvanebase::engine {

CycleTime decode_cycle_time(long long octet) {
    const long long multiplier = octet & 0x3F;
    const long long base = (octet >> 6) & 3;
    // Tests the whole octet, not the multiplier: 0x40 has multiplier 0 but is a valid 6.4 ms.
    if (octet == 0) return {CycleTime::Kind::none, 0.0};
    const double m = static_cast<double>(multiplier);
    switch (base) {
    case 0: return {CycleTime::Kind::valid, 0.1 * m};
    // Octet 0x44 has multiplier 4: 0.4 * 4 + 6.4 = 8.0 ms.
    case 1: return {CycleTime::Kind::valid, 0.4 * m + 6.4};
    case 2: return {CycleTime::Kind::valid, 32 + 1.6 * m};
    default: return {CycleTime::Kind::invalid, 0.0};
    }
}

std::string cycle_time_text(long long octet, const CycleTime &t) {
    switch (t.kind) {
    case CycleTime::Kind::none: return "none";
    case CycleTime::Kind::invalid: return "invalid (" + std::to_string(octet) + ")";
    case CycleTime::Kind::valid: break;
    }
    // One decimal, correctly rounded (as printf and Python's ".1f" do).
    char buf[48];
    // The end given here holds back two bytes for the unit appended below.
    auto r = std::to_chars(buf, buf + sizeof buf - 2, t.ms, std::chars_format::fixed, 1);
    *r.ptr++ = 'm';
    *r.ptr++ = 's';
    return std::string(buf, r.ptr);
}

PdLength decode_pd_length(long long octet) {
    PdLength l{};
    const long long field = octet & 0x1F;
    l.sio = (octet & 0x40) != 0;
    if (octet & 0x80) {
        // Octet coding: the field plus one octets (reserved fields 0 and 1
        // decode by the same rule).
        l.octetCoding = true;
        l.count = field + 1;
        l.bytes = field + 1;
        l.bits = (field + 1) * 8;
    } else if (field > 0) {
        // Bit coding (reserved fields 17 to 31 decode by the same rule).
        l.count = field;
        // Rounds up to whole octets: 12 bits take 19 / 8 = 2.
        l.bytes = (field + 7) / 8;
        l.bits = field;
    }
    // With bit 7 clear and field 0 the lengths keep their initial zeros, though sio may be set.
    return l;
}

std::string pd_length_type(const PdLength &l) {
    if (l.octetCoding) return std::to_string(l.count) + " octets";
    if (l.bits > 0) return std::to_string(l.count) + " bits";
    return "none";
}

// Lengths above 16 bits round up to whole octets: 20 bits give 128 + 3 - 1 = 130, which decodes as
// 24 bits.
long long encode_pd_length(long long bits, bool sio) {
    if (bits == 0) return 0;
    if (bits < 0 || bits > kMaxPdBits) throw PdLengthOutOfRange(bits);
    // Up to 16 bits the length is coded in bits, above in octets.
    long long value = bits <= 16 ? bits : 128 + (bits + 7) / 8 - 1;
    // Bit 6 is still clear here, as value is at most 159, so adding 64 sets only that bit.
    if (sio) value += 64;
    return value;
}

Revision decode_revision(long long octet) { return {octet >> 4, octet & 15}; }

std::string revision_text(const Revision &r) {
    return std::to_string(r.major) + "." + std::to_string(r.minor);
}

Page1 decode_page1(std::span<const std::uint8_t> page) {
    if (page.size() < kPage1DecodedSize) throw PageTooShort(page.size());
    Page1 p{};
    p.masterCycleOctet = page[1];
    p.minCycleOctet = page[2];
    p.mseqCapability = page[3];
    p.revisionOctet = page[4];
    p.pdInOctet = page[5];
    p.pdOutOctet = page[6];
    p.masterCycle = decode_cycle_time(page[1]);
    p.minCycle = decode_cycle_time(page[2]);
    p.revision = decode_revision(page[4]);
    p.pdIn = decode_pd_length(page[5]);
    p.pdOut = decode_pd_length(page[6]);
    p.vendorId = static_cast<std::uint16_t>(page[7] << 8 | page[8]);
    // Octets 1, 2, 3 give 0x010203.
    p.deviceId = static_cast<std::uint32_t>(page[9]) << 16 |
                 static_cast<std::uint32_t>(page[10]) << 8 | page[11];
    return p;
}

} // namespace korvanebase::engine
