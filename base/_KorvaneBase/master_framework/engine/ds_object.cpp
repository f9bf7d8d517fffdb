/*
 * Reads and writes data-storage entry lists over spans the caller owns, keeping no state between
 * calls. decode_ds walks the object once, each length giving the start of the next entry, and
 * returns offsets instead of copied data. For encoding, ds_size checks the fields and gives the
 * size that the output of encode_ds_into must have.
 */
#include "master_framework/engine/ds_object.hpp"

#include <cstring>

namespace korvanebase::engine {

namespace {

constexpr std::size_t kHeader = 4;

std::uint16_t read_index(const std::uint8_t *p, ByteOrder order) {
    return order == ByteOrder::big ? std::uint16_t(p[0] << 8 | p[1])
                                   : std::uint16_t(p[1] << 8 | p[0]);
}

} // namespace

std::vector<DsEntry> decode_ds(std::span<const std::uint8_t> object, ByteOrder order) {
    std::vector<DsEntry> entries;
    const std::size_t n = object.size();
    const std::uint8_t *p = object.data();
    std::size_t i = 0;
    while (i < n) {
        // A last single octet is the whole Index: 0 is filler, anything else
        // an entry cut short.
        const std::uint16_t index = n - i >= 2 ? read_index(p + i, order) : p[i];
        if (index == 0) break;
        // With the octets 00 10 00 01 AA 07 in big order, the first entry ends at 5. The single 07
        // left is not filler, so this throws with size 6 and needed 5 + 4 = 9.
        if (n - i < kHeader) throw DsTooShort(n, i + kHeader);
        const std::uint8_t length = p[i + 3];
        const std::size_t end = i + kHeader + length;
        if (end > n) throw DsTooShort(n, end);
        entries.push_back(DsEntry{index, p[i + 2], length, i + kHeader});
        i = end;
    }
    return entries;
}

void check_ds_field(DsField field, long long value) {
    const long long max = field == DsField::index ? 0xFFFF : 0xFF;
    if (value < 0 || value > max) throw DsFieldRange(field, value);
}

std::size_t ds_size(std::span<const DsItem> items) {
    std::size_t size = 0;
    for (const DsItem &item : items) {
        check_ds_field(DsField::index, item.index);
        check_ds_field(DsField::subindex, item.subindex);
        check_ds_field(DsField::length, static_cast<long long>(item.data.size()));
        size += kHeader + item.data.size();
    }
    return size;
}

void encode_ds_into(std::span<const DsItem> items, ByteOrder order, std::span<std::uint8_t> out) {
    // ds_size also checks every field before the first octet is written, so the narrowing casts
    // below lose nothing.
    if (ds_size(items) != out.size())
        throw std::length_error("data-storage output size does not match its entries");
    std::uint8_t *w = out.data();
    for (const DsItem &item : items) {
        const auto index = static_cast<std::uint16_t>(item.index);
        const std::uint8_t hi = index >> 8, lo = index & 0xFF;
        w[0] = order == ByteOrder::big ? hi : lo;
        w[1] = order == ByteOrder::big ? lo : hi;
        w[2] = static_cast<std::uint8_t>(item.subindex);
        w[3] = static_cast<std::uint8_t>(item.data.size());
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // octets.
        if (!item.data.empty()) std::memcpy(w + kHeader, item.data.data(), item.data.size());
        w += kHeader + item.data.size();
    }
}

} // namespace korvanebase::engine
