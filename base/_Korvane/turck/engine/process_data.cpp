/*
 * Builds the all-ports output object and cuts single ports' fields out of all-ports objects. The
 * output object is written whole, so a merge validates the ports' parts first, then combines them
 * with the cached object for whatever a port leaves unset.
 */
#include "turck/engine/process_data.hpp"

#include <algorithm>

namespace korvane::turck {

void put_output_field(std::span<std::uint8_t, kPdField> field, Bytes d) {
    std::fill(field.begin(), field.end(), 0);
    std::size_t i = 0;
    // The octets 01 02 03 become 02 01 00 03. The field must fit the data, because sizes are not
    // checked here; check_outputs does that for the merge.
    for (; i + 1 < d.size(); i += 2) {
        field[i] = d[i + 1];
        field[i + 1] = d[i];
    }
    if (i < d.size()) field[i + 1] = d[i];  // an odd last octet: 00 dn
}

void check_outputs(std::span<const PortOutput> ports) {
    for (std::size_t p = 0; p < ports.size(); ++p) {
        const PortOutput &o = ports[p];
        if (o.data && o.data->size() > kPdField)
            throw OutputError(OutputFault::data_too_long, p, o.data->size());
        // Explicitly false is accepted on these ports, since it matches the absent bit.
        if (p >= kPinPorts && (o.pin4.value_or(false) || o.pin2.value_or(false)))
            throw OutputError(OutputFault::no_pin_bit, p);
    }
}

Frame merge_outputs(Bytes cached, std::span<const PortOutput> ports) {
    Frame out;
    merge_outputs_into(out, cached, ports);
    return out;
}

void merge_outputs_into(Frame &out, Bytes cached, std::span<const PortOutput> ports) {
    // Runs before the buffer is touched, so a refused write leaves its contents as they were.
    check_outputs(ports);
    const std::uint8_t cachedBits = cached.empty() ? 0 : cached[0];
    std::uint8_t bits = 0;
    for (std::size_t p = 0; p < ports.size() && p < kPinPorts; ++p) {
        const bool pin4 = ports[p].pin4.value_or(pin4_level(cachedBits, p));
        const bool pin2 = ports[p].pin2.value_or(pin2_level(cachedBits, p));
        bits |= static_cast<std::uint8_t>(((pin4 ? 1 : 0) | (pin2 ? 2 : 0)) << (2 * p));
    }
    // Overwrites the buffer before cached fields and port data are copied, so neither may view its
    // storage.
    out.assign(kOutputsStart + kPdField * ports.size(), 0);
    out[0] = bits;
    for (std::size_t p = 0; p < ports.size(); ++p) {
        const std::size_t at = kOutputsStart + kPdField * p;
        std::span<std::uint8_t, kPdField> field(out.data() + at, kPdField);
        if (ports[p].data) {
            put_output_field(field, *ports[p].data);
        } else if (at < cached.size()) {
            // A cached object that ends inside this field supplies what it has; the rest stays
            // zero.
            const std::size_t n = std::min(kPdField, cached.size() - at);
            std::copy_n(cached.begin() + static_cast<std::ptrdiff_t>(at), n, field.begin());
        }
    }
}

Bytes input_field(Bytes object, std::size_t start, std::size_t port,
                  std::optional<std::size_t> length) {
    // Port 2 of an input object starts at 4 + 64 = 68, so an 80-octet object yields 12 octets. The
    // result is a view in the object's own octet order, with no pair swapping undone.
    const std::size_t from = start + kPdField * port;
    if (from >= object.size()) return {};
    const std::size_t want = std::min(length.value_or(kPdField), kPdField);
    return object.subspan(from, std::min(want, object.size() - from));
}

} // namespace korvane::turck
