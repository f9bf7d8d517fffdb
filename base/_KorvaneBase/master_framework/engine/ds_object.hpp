// Codec of the data-storage object: the parameter list inside a master's
// data-storage image. Entries lie end to end, with no header, count or check
// code of their own:
//
//   Index     2 octets, unsigned, byte order chosen by the caller
//   Subindex  1 octet
//   Length    1 octet, the number of Data octets that follow
//   Data      Length octets
//
// An entry whose Index is 0 ends the object (what follows is filler).
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the calling operations turn into the library's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvanebase::engine {

enum class ByteOrder : std::uint8_t { big, little };

// One decoded entry; its Data is object[offset, offset + length).
struct DsEntry {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t length;
    std::size_t offset;
};

// The object ends inside an entry: it has `size` octets, the entry needs
// `needed` (its header alone when the header itself is cut short).
struct DsTooShort : std::runtime_error {
    DsTooShort(std::size_t size, std::size_t needed)
        : std::runtime_error("data storage too short: " + std::to_string(size) + "/" +
                             std::to_string(needed) + " octets"),
          size(size), needed(needed) {}
    std::size_t size, needed;
};

// The fields of an entry to encode.
enum class DsField : std::uint8_t { index, subindex, length };

// A field value the entry layout cannot hold (Index 0 to 65535, Subindex and
// Length 0 to 255).
struct DsFieldRange : std::runtime_error {
    DsFieldRange(DsField field, long long value)
        : std::runtime_error("data-storage field out of range: " + std::to_string(value)),
          field(field), value(value) {}
    DsField field;
    long long value;
};

// The entries of `object` in their order, up to its end or to the first
// entry whose Index is 0. When a single octet is left, it alone is the
// Index. Throws DsTooShort when an entry runs past the end.
std::vector<DsEntry> decode_ds(std::span<const std::uint8_t> object, ByteOrder order);

// Throws DsFieldRange unless `value` fits `field`.
void check_ds_field(DsField field, long long value);

// One entry to encode; `data` must stay valid until encode_ds returns.
struct DsItem {
    long long index;
    long long subindex;
    std::span<const std::uint8_t> data;
};

// The size of the object holding `items`; throws DsFieldRange for the first
// field out of range, in entry order (Index, Subindex, Length).
std::size_t ds_size(std::span<const DsItem> items);

// Writes the object of `items` into `out`, which holds exactly ds_size(items)
// octets.
void encode_ds_into(std::span<const DsItem> items, ByteOrder order, std::span<std::uint8_t> out);

} // namespace korvanebase::engine
