// The memory of a simulated IO-Link device below the object model: the
// octets of Direct Parameter page 1 that the device states about itself
// (cycle time, revision, vendor and device ID), the process-data lengths in
// octets, the identification texts of a device without IODD file, the index
// list of the Data Storage object (index 3) with its chained parts, the
// Parameter Checksum (CRC-32) patched into the stored object, and the bit
// windows of record items and array elements in a stored value (read out of
// it, merged into it).
//
// Plain C++ over numbers and byte spans; the object model reads the front
// end's object, calls these functions and hands the results to the front
// end's encoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellune::engine {

// ---- Direct Parameter page 1: sixteen octets, one per field ----------------
inline constexpr long long kPage1Octets = 16;

// ---- cycle time: bits 7-6 time base, bits 5-0 multiplier -------------------
// The longest time the octet states: time base 1.6 ms, multiplier 63.
inline constexpr double kMaxCycleTimeMs = 132.8;
// The octet stated for a time beyond kMaxCycleTimeMs (after rounding).
inline constexpr std::uint8_t kCycleTimeBeyondRange = 0xFF;

struct CycleTimeOctet {
    std::uint8_t octet;
    bool clamped; // the time does not fit: octet is kCycleTimeBeyondRange
};

// The cycle-time octet of a time in milliseconds (> 0): the first time base
// (0.1, 0.4, 1.6 ms, each after the range of the previous one) whose
// multiplier, rounded half to even, is at most 63. Throws std::domain_error
// for a negative or NaN time.
CycleTimeOctet encode_cycle_time(double ms);

// ---- RevisionID: the revision 1.1 is the octet 0x11 ------------------------
// int(revision * 10), written in decimal and read back as hexadecimal.
// Throws std::domain_error when that is not a finite number of at most 15
// digits.
long long revision_id(double revision);

// ---- vendor and device ID octets (page 1 octets 7-8 and 9-11) --------------
struct IdentityOctets {
    std::array<std::uint8_t, 2> vendor; // big-endian
    std::array<std::uint8_t, 3> device; // big-endian
};
IdentityOctets identity_octets(long long vendorId, long long deviceId);

// ---- process-data lengths --------------------------------------------------
// Octets for a length in bits: one for every started 8 bits (floor division,
// as for a negative length).
long long pd_byte_length(long long bits);

// ---- a device without IODD file ---------------------------------------------
inline constexpr long long kIoddLessVendorId = 0x7A31;
inline constexpr long long kIoddLessDeviceId = 3;
inline constexpr double kIoddLessMinCycleMs = 2.4;
inline constexpr long long kIoddLessPdBits = 16;
inline constexpr long long kIoddLessMseqCapability = 1;

// Identification indexes 16 to 24 and their texts; a null text stands for
// the simulator's driver version (firmware revision, index 23).
struct IdentificationText {
    int index;
    const char *text;
};
extern const std::array<IdentificationText, 9> kIoddLessIdentification;

// ---- Data Storage index list ------------------------------------------------
inline constexpr int kDsObjectIndex = 3;
inline constexpr std::size_t kDsEntriesPerPart = 70;
inline constexpr std::size_t kDsChecksumOffset = 6;
inline constexpr std::size_t kDsChecksumSize = 4;

struct DsEntry {
    long long index;
    long long subindex;
};

// One part of the index list: index 3 holds the first as its field "Index
// List", every further part is the whole value of its own index.
struct DsListPart {
    long long index;
    std::vector<std::uint8_t> bytes;
};

// An index or subindex that the 3-octet entry (or a 2-octet chain index)
// cannot carry.
struct DsValueOutOfRange : std::runtime_error {
    DsValueOutOfRange(const char *field, long long value)
        : std::runtime_error(std::string(field) + " " + std::to_string(value) +
                             " out of range"),
          field(field), value(value) {}
    const char *field; // "index", "subindex" or "chain index"
    long long value;
};

// More than one part is needed but the device names no index for the next.
struct DsNoChainIndex : std::runtime_error {
    explicit DsNoChainIndex(std::size_t entries)
        : std::runtime_error("no index for a further index list part"), entries(entries) {}
    std::size_t entries;
};

// The index list of `entries`, 70 entries per part: each entry the index in
// 2 octets and the subindex in 1 octet; a part followed by another ends with
// that part's index in 2 octets, the last with 0x00 0x00. Further parts take
// their indexes from `chainIndexes` in order and, once it is used up, the
// indexes following its last one.
std::vector<DsListPart> build_ds_index_list(std::span<const DsEntry> entries,
                                            std::span<const long long> chainIndexes);

// ---- Parameter Checksum -------------------------------------------------------
// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), continuing `crc`
// as zlib's crc32 does (0 starts a new one).
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

// Whether a stored Data Storage object has the octets of its checksum field.
inline bool has_ds_checksum(std::size_t objectSize) {
    return objectSize >= kDsChecksumOffset + kDsChecksumSize;
}

// Write `crc` big-endian into octets 6 to 9 of the stored object (which
// has_ds_checksum must accept).
void put_ds_checksum(std::span<std::uint8_t> dsObject, std::uint32_t crc);

// ---- record items and array elements ------------------------------------------
// A variable of `totalBits` bits is stored as a byte string whose bits are
// numbered from 0 at the most significant bit of the first byte; the
// variable fills the first totalBits of them. An item (a record item or an
// array element) of `bitLen` bits at `bitOffs` (counted from the least
// significant end of the variable) occupies the bits
// [totalBits - bitOffs - bitLen, totalBits - bitOffs).
//
// A stored value of fewer than totalBits bits holds the low bits of the
// variable: it counts as left-padded with zero bits to totalBits. So an
// item is always found inside its own window, never in bits that lie
// beyond what is stored.
struct ItemBits {
    long long bitOffs;
    long long bitLen;
};

// The largest variable the windows are computed for (in bits); beyond it a
// description is taken for a faulty one.
inline constexpr long long kMaxVariableBits = 1LL << 32;

// An item that does not lie inside its variable: an offset below 0, a
// length below 1, or bits above the variable's first bit (or a variable
// length beyond kMaxVariableBits).
struct ItemOutsideVariable : std::invalid_argument {
    ItemOutsideVariable(ItemBits item, long long totalBits)
        : std::invalid_argument("item outside its variable"), item(item),
          totalBits(totalBits) {}
    ItemBits item;
    long long totalBits;
};

// Element `subIdx` (counted from 1, the leftmost element) of an array of
// `count` elements of `elementBits` each; nullopt when subIdx is above the
// count.
std::optional<ItemBits> array_element(long long count, long long elementBits, long long subIdx);

// The item's value right-aligned in (bitLen + 7) / 8 bytes, zero above it.
// Throws ItemOutsideVariable.
std::vector<std::uint8_t> extract_item(std::span<const std::uint8_t> stored, long long totalBits,
                                       ItemBits item);

// The stored value with the item's bits replaced by the last bitLen bits
// of `value` (an item value right-aligned in whole bytes; a shorter one
// counts as left-padded with zero bits). A stored value shorter than the
// variable comes back as the whole variable, (totalBits + 7) / 8 bytes;
// any other keeps its length. Throws ItemOutsideVariable.
std::vector<std::uint8_t> merge_item(std::span<const std::uint8_t> stored, long long totalBits,
                                     ItemBits item, std::span<const std::uint8_t> value);

// The stored value with the bits of each item taken from the same bits of
// `source`, a value of the whole variable (read as a stored value is).
// Lengths as for merge_item. Throws ItemOutsideVariable.
std::vector<std::uint8_t> merge_items(std::span<const std::uint8_t> stored, long long totalBits,
                                      std::span<const ItemBits> items,
                                      std::span<const std::uint8_t> source);

} // namespace pellune::engine
