/*
 * Computes the bytes of a device's memory from plain numbers and byte spans: single octets and
 * lengths, the chained index list with its checksum, and bit windows inside stored values. The
 * functions share no mutable state; the only file-wide data are constant tables. Item access runs
 * in a fixed order: check_item validates the window, start_bit turns its offset into a position
 * from the front, and Frame reads bits there as if a short value were padded. merge_item and
 * merge_items write those bits into a copy made by merge_base, so the input is left untouched.
 * Input that is out of range is mostly reported by exceptions.
 */
#include "engine/device_memory.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace pellune::engine {

// Tries the time bases from fine to coarse, each starting where the 64 steps of the one before
// end. For 10 ms, base 0.1 gives 100, which is too large; the offset becomes 6.4 and (10 - 6.4) /
// 0.4 = 9, so the octet is 0x40 + 9 = 0x49. A time just below a boundary, such as 6.38, rounds to
// 64 in the first base and then to 0 in the second, giving 0x40.
CycleTimeOctet encode_cycle_time(double ms) {
    if (std::isnan(ms) || ms < 0) throw std::domain_error("invalid cycle time");
    static constexpr double kBase[3] = {0.1, 0.4, 1.6};
    double offset = 0;
    for (int code = 0; code < 3; ++code) {
        // nearbyint rounds half to even in the default rounding mode, as
        // Python's round() does.
        double m = std::nearbyint((ms - offset) / kBase[code]);
        // The last base has no successor, so it must end the loop either way; infinity also ends
        // here as clamped.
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
    // The limit of 15 digits keeps the cast below defined and lets weight reach at most 16^15,
    // which still fits in 64 bits.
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
    // Only the low 24 bits of the device ID survive, as only the low 16 of the vendor ID do above;
    // higher bits are dropped silently.
    for (int i = 0; i < 3; ++i)
        r.device[2 - i] = static_cast<std::uint8_t>((deviceId >> (8 * i)) & 255);
    return r;
}

long long pd_byte_length(long long bits) {
    // floor((bits + 7) / 8) without overflow: ceil(bits / 8).
    long long q = bits / 8, r = bits % 8;
    // C++ division truncates toward zero, so a negative remainder is moved into 0..7 first. For -9
    // bits, q = -1 and r = -1 become -2 and 7, and the result is -1.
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
    // Checked before either octet is appended, so a refused value leaves no half-written field.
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
        // The chain index is written only once a further entry is known to exist, so exactly 70
        // entries still give one part. With 71, the first part has 70 * 3 + 2 = 212 bytes and the
        // second 3 + 2 = 5.
        if (++count > kDsEntriesPerPart) {
            if (chainIndexes.empty()) throw DsNoChainIndex(entries.size());
            // With chain indexes {100, 101}, position 2 gives 101 + 2 + 1 - 2 = 102.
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
    // The terminator is written even without entries, so an empty list is one part of two zero
    // octets.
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
    // Inverting on entry undoes the inversion on return, which is what lets a previous result be
    // passed in to continue over the next block.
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

// ---- record items and array elements ------------------------------------------

namespace {

// The bits of a stored value as its variable sees them: `pad` zero bits in
// front of the stored bytes when the value is shorter than the variable.
// Bits outside the stored value read as zero.
struct Frame {
    // For totalBits 16 and one stored byte, pad is 8: bits 0 to 7 read as zero and bit 8 is the
    // byte's top bit. The span is only viewed, so the bytes must outlive the Frame.
    Frame(std::span<const std::uint8_t> bytes, long long totalBits)
        : bytes(bytes), bits(8 * static_cast<long long>(bytes.size())),
          pad(std::max<long long>(0, totalBits - bits)) {}

    int bit(long long i) const {
        i -= pad;
        if (i < 0 || i >= bits) return 0;
        return (bytes[static_cast<std::size_t>(i >> 3)] >> (7 - (i & 7))) & 1;
    }

    std::span<const std::uint8_t> bytes;
    // Must stay declared before pad, whose initializer reads it.
    long long bits; // stored bits
    long long pad;  // zero bits in front
};

void check_item(ItemBits item, long long totalBits) {
    // The order of the tests matters: bitLen is known to lie in 1..totalBits before it is
    // subtracted, so no step can overflow, even for an offset of LLONG_MAX.
    if (totalBits < 0 || totalBits > kMaxVariableBits || item.bitOffs < 0 || item.bitLen < 1 ||
        item.bitLen > totalBits || item.bitOffs > totalBits - item.bitLen)
        throw ItemOutsideVariable(item, totalBits);
}

long long start_bit(ItemBits item, long long totalBits) {
    return totalBits - item.bitOffs - item.bitLen;
}

void put_bit(std::vector<std::uint8_t> &out, long long i, int value) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (i & 7));
    std::uint8_t &byte = out[static_cast<std::size_t>(i >> 3)];
    byte = value ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
}

// The value the merge starts from: the stored bytes themselves, or, for a
// value shorter than its variable, the whole variable with the stored bits
// at the end of its first totalBits bits.
std::vector<std::uint8_t> merge_base(const Frame &f, long long totalBits) {
    // A value longer than the variable also has pad 0 and keeps its extra bytes.
    if (f.pad == 0) return {f.bytes.begin(), f.bytes.end()};
    std::vector<std::uint8_t> out(static_cast<std::size_t>((totalBits + 7) / 8), 0);
    if (f.pad % 8 == 0) {
        if (!f.bytes.empty())
            std::memcpy(out.data() + f.pad / 8, f.bytes.data(), f.bytes.size());
    } else {
        // With 12 bits and the stored byte 0xAB, pad is 4 and the result is 0x0A 0xB0.
        for (long long i = 0; i < f.bits; ++i) put_bit(out, f.pad + i, f.bit(f.pad + i));
    }
    return out;
}

} // namespace

std::optional<ItemBits> array_element(long long count, long long elementBits, long long subIdx) {
    if (subIdx > count) return std::nullopt;
    long long offs;
    // A product beyond 64 bits lies outside any variable.
    if (__builtin_sub_overflow(count, subIdx, &offs) ||
        __builtin_mul_overflow(offs, elementBits, &offs))
        offs = LLONG_MAX;
    // Element 1 is leftmost and so has the highest offset: of 4 elements of 8 bits it gets 24, and
    // element 4 gets 0. The LLONG_MAX substitute is rejected later by check_item.
    return ItemBits{offs, elementBits};
}

std::vector<std::uint8_t> extract_item(std::span<const std::uint8_t> stored, long long totalBits,
                                       ItemBits item) {
    check_item(item, totalBits);
    const Frame f(stored, totalBits);
    const long long start = start_bit(item, totalBits);
    const long long n = (item.bitLen + 7) / 8;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n), 0);
    // A pad of 0 means at least totalBits bits are stored, so the checked window lies within the
    // bytes copied.
    if (f.pad == 0 && start % 8 == 0 && item.bitLen % 8 == 0) {
        // Whole bytes inside the stored value.
        std::memcpy(out.data(), stored.data() + start / 8, static_cast<std::size_t>(n));
        return out;
    }
    // Right-aligns the item: 12 bits need 2 bytes, so the first item bit goes to bit 4.
    const long long shift = 8 * n - item.bitLen;
    for (long long j = 0; j < item.bitLen; ++j)
        if (f.bit(start + j)) put_bit(out, shift + j, 1);
    return out;
}

std::vector<std::uint8_t> merge_item(std::span<const std::uint8_t> stored, long long totalBits,
                                     ItemBits item, std::span<const std::uint8_t> value) {
    check_item(item, totalBits);
    std::vector<std::uint8_t> out = merge_base(Frame(stored, totalBits), totalBits);
    const long long start = start_bit(item, totalBits);
    // The value right-aligned: its last bitLen bits, zeros above what it has.
    const Frame v(value, 0);
    // Negative when the value is shorter than the item: one byte for 12 bits gives -4, and Frame
    // reads those first four bits as zero.
    const long long first = v.bits - item.bitLen;
    for (long long j = 0; j < item.bitLen; ++j) put_bit(out, start + j, v.bit(first + j));
    return out;
}

std::vector<std::uint8_t> merge_items(std::span<const std::uint8_t> stored, long long totalBits,
                                      std::span<const ItemBits> items,
                                      std::span<const std::uint8_t> source) {
    // Every window is checked before any work starts, so one bad item rejects the whole merge.
    for (const ItemBits &item : items) check_item(item, totalBits);
    std::vector<std::uint8_t> out = merge_base(Frame(stored, totalBits), totalBits);
    const Frame src(source, totalBits);
    for (const ItemBits &item : items) {
        const long long start = start_bit(item, totalBits);
        // Source and target use the same bit position, so overlapping items write equal bits and
        // their order does not matter.
        for (long long j = 0; j < item.bitLen; ++j) put_bit(out, start + j, src.bit(start + j));
    }
    return out;
}

} // namespace pellune::engine
