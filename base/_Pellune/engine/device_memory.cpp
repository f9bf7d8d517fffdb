#include "engine/device_memory.hpp"

#include <algorithm>
#include <cmath>

namespace pellune::engine {

CycleTimeOctet encode_cycle_time(double ms) {
    if (std::isnan(ms) || ms < 0) throw std::domain_error("invalid cycle time");
    static constexpr double kBase[3] = {0.1, 0.4, 1.6};
    double offset = 0;
    for (int code = 0; code < 3; ++code) {
        // nearbyint rounds half to even in the default rounding mode, as
        // Python's round() does.
        double m = std::nearbyint((ms - offset) / kBase[code]);
        if (m <= 63 || code == 2) {
            if (m > 63) return {kCycleTimeBeyondRange, true};
            return {static_cast<std::uint8_t>((code << 6) + static_cast<int>(m)), false};
        }
        offset += 64 * kBase[code];
    }
    return {kCycleTimeBeyondRange, true}; // not reached
}

long long revision_id(double revision) {
    double scaled = std::trunc(revision * 10);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 1e15)
        throw std::domain_error("revision out of range");
    long long decimal = static_cast<long long>(scaled);
    bool negative = decimal < 0;
    if (negative) decimal = -decimal;
    // The decimal digits read as hexadecimal digits.
    long long hex = 0, weight = 1;
    while (decimal) {
        hex += (decimal % 10) * weight;
        decimal /= 10;
        weight *= 16;
    }
    return negative ? -hex : hex;
}

IdentityOctets identity_octets(long long vendorId, long long deviceId) {
    IdentityOctets r{};
    for (int i = 0; i < 2; ++i)
        r.vendor[1 - i] = static_cast<std::uint8_t>((vendorId >> (8 * i)) & 255);
    for (int i = 0; i < 3; ++i)
        r.device[2 - i] = static_cast<std::uint8_t>((deviceId >> (8 * i)) & 255);
    return r;
}

long long pd_byte_length(long long bits) {
    // floor((bits + 7) / 8) without overflow: ceil(bits / 8).
    long long q = bits / 8, r = bits % 8;
    if (r < 0) {
        --q;
        r += 8;
    }
    return q + (r > 0 ? 1 : 0);
}

const std::array<IdentificationText, 9> kIoddLessIdentification = {{
    {16, "Velmora"},
    {17, "ulvatri"},
    {18, "IODD-less Simulator"},
    {19, "simNoIODD"},
    {20, "Simulation without IODD"},
    {21, "12345678"},
    {22, "N001"},
    {23, nullptr},
    {24, "sim"},
}};

namespace {

void put_u16(std::vector<std::uint8_t> &out, long long value, const char *field) {
    if (value < 0 || value > 0xFFFF) throw DsValueOutOfRange(field, value);
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

} // namespace

std::vector<DsListPart> build_ds_index_list(std::span<const DsEntry> entries,
                                            std::span<const long long> chainIndexes) {
    std::vector<DsListPart> parts;
    DsListPart current{kDsObjectIndex, {}};
    current.bytes.reserve(3 * std::min(entries.size(), kDsEntriesPerPart) + 2);
    std::size_t count = 0, position = 0;
    for (const DsEntry &e : entries) {
        if (++count > kDsEntriesPerPart) {
            if (chainIndexes.empty()) throw DsNoChainIndex(entries.size());
            long long next = position < chainIndexes.size()
                                 ? chainIndexes[position]
                                 : chainIndexes.back() + static_cast<long long>(position) + 1 -
                                       static_cast<long long>(chainIndexes.size());
            ++position;
            put_u16(current.bytes, next, "chain index");
            parts.push_back(std::move(current));
            current = DsListPart{next, {}};
            current.bytes.reserve(3 * kDsEntriesPerPart + 2);
            count -= kDsEntriesPerPart;
        }
        put_u16(current.bytes, e.index, "index");
        if (e.subindex < 0 || e.subindex > 0xFF) throw DsValueOutOfRange("subindex", e.subindex);
        current.bytes.push_back(static_cast<std::uint8_t>(e.subindex));
    }
    current.bytes.push_back(0);
    current.bytes.push_back(0);
    parts.push_back(std::move(current));
    return parts;
}

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

} // namespace

std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc) {
    crc = ~crc;
    for (std::uint8_t b : data) crc = kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put_ds_checksum(std::span<std::uint8_t> dsObject, std::uint32_t crc) {
    std::uint8_t *p = dsObject.data() + kDsChecksumOffset;
    p[0] = static_cast<std::uint8_t>(crc >> 24);
    p[1] = static_cast<std::uint8_t>(crc >> 16);
    p[2] = static_cast<std::uint8_t>(crc >> 8);
    p[3] = static_cast<std::uint8_t>(crc);
}

} // namespace pellune::engine
