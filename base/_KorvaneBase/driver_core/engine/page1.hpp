// Codecs of the IO-Link Direct Parameter page 1 (ISDU index 0): the cycle
// time octets, the process-data length octets, the revision octet and the
// whole page with its vendor and device IDs.
//
// Plain C++ over integers and byte spans. The single-octet codecs take a
// 64-bit integer and do the same bit arithmetic on it as on an octet, so a
// caller handing a value outside 0-255 gets what the bits say (the cycle-time
// text of an invalid time base shows the value it was given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace korvanebase::engine {

// A page shorter than the octets the decoder reads.
struct PageTooShort : std::runtime_error {
    explicit PageTooShort(std::size_t size)
        : std::runtime_error("page 1 too short: " + std::to_string(size) + " octets"),
          size(size) {}
    std::size_t size;
};

// A process-data length the length octet cannot code.
struct PdLengthOutOfRange : std::runtime_error {
    explicit PdLengthOutOfRange(long long bits)
        : std::runtime_error("process-data length out of range: " + std::to_string(bits) +
                             " bits"),
          bits(bits) {}
    long long bits;
};

// Octets 0 to 11 hold everything decoded; 12 to 15 are not read.
inline constexpr std::size_t kPage1DecodedSize = 12;
// The longest process-data length the length octet codes: 32 octets.
inline constexpr long long kMaxPdBits = 256;

// ---- cycle time: bits 7-6 time base, bits 5-0 multiplier -------------------
struct CycleTime {
    enum class Kind : std::uint8_t {
        none,    // the octet is 0: no cycle time stated
        invalid, // time base 3
        valid,
    };
    Kind kind;
    double ms; // valid only
};

CycleTime decode_cycle_time(long long octet);
// "none", "invalid (<octet>)" or the milliseconds with one decimal and "ms".
std::string cycle_time_text(long long octet, const CycleTime &t);

// ---- process-data length: bit 7 coding, bit 6 SIO, bits 4-0 length ---------
struct PdLength {
    bool octetCoding;  // the field counts octets (minus one), else bits
    long long count;   // the number shown in the type text (bits or octets)
    long long bytes;   // length in octets
    long long bits;    // length in bits
    bool sio;          // bit 6 (meaningful for the input octet only)
};

PdLength decode_pd_length(long long octet);
// "<count> bits", "<count> octets" or "none" (no process data).
std::string pd_length_type(const PdLength &l);
// The length octet for `bits` (0 to 256); 0 bits give 0 whatever `sio`.
// Throws PdLengthOutOfRange outside 0 to 256.
long long encode_pd_length(long long bits, bool sio);

// ---- IO-Link revision: high nibble major, low nibble minor -----------------
struct Revision {
    long long major, minor;
};
Revision decode_revision(long long octet);
std::string revision_text(const Revision &r);

// ---- the whole page ---------------------------------------------------------
struct Page1 {
    std::uint8_t masterCycleOctet;
    std::uint8_t minCycleOctet;
    std::uint8_t mseqCapability; // decoded by the M-sequence capability decoder
    std::uint8_t revisionOctet;
    std::uint8_t pdInOctet;
    std::uint8_t pdOutOctet;
    CycleTime masterCycle;
    CycleTime minCycle;
    Revision revision;
    PdLength pdIn;
    PdLength pdOut;
    std::uint16_t vendorId;  // octets 7-8, big-endian
    std::uint32_t deviceId;  // octets 9-11, big-endian
};

// Throws PageTooShort for fewer than 12 octets.
Page1 decode_page1(std::span<const std::uint8_t> page);

} // namespace korvanebase::engine
