/*
 * Turns the raw payloads of a Turck master's event objects into plain records, keeping no state
 * between calls; input too short for one record gives an empty list, not an error.
 */
#include "turck/engine/events.hpp"

#include <algorithm>

namespace korvane::turck {

std::uint64_t little_endian(Bytes b) {
    std::uint64_t v = 0;
    for (std::size_t i = std::min<std::size_t>(b.size(), 8); i-- > 0;) v = (v << 8) | b[i];
    return v;
}

std::vector<HistoryEntry> parse_history(Bytes r) {
    std::vector<HistoryEntry> out;
    if (r.size() < 4) return out;
    const std::size_t n = (r.size() - 4) / kRecordSize;
    if (n == 0) return out;
    const std::size_t first = (r[0] | (r[1] << 8)) % n;
    const std::size_t count = r[2] | (r[3] << 8);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Walks the ring from its oldest position: with n = 4 and first = 2 the order is 2, 3, 0,
        // 1.
        const std::size_t pos = (i + first) % n;
        const std::uint8_t *rec = r.data() + 4 + kRecordSize * pos;
        const int nibble = rec[4] & 0x0F;
        if (nibble == 0) continue;
        HistoryEntry e;
        e.port = nibble - 1;
        // With n = 4 and count = 3 the entries from i = 1 on are valid; testing count >= n first
        // keeps the unsigned n - count from wrapping.
        e.valid = count >= n || i >= n - count;
        std::copy(rec, rec + 4, e.data.begin());
        std::copy(rec + 5, rec + 8, e.data.begin() + 4);
        out.push_back(e);
    }
    return out;
}

std::vector<std::array<unsigned, 6>> parse_active_events(Bytes r) {
    std::vector<std::array<unsigned, 6>> out;
    for (std::size_t i = 2; i + 4 <= r.size(); i += 4) {
        const unsigned q = r[i];
        out.push_back({static_cast<unsigned>(r[i + 1] & 0x0F), q & 7, (q >> 3) & 1, (q >> 4) & 3,
                       (q >> 6) & 3, static_cast<unsigned>((r[i + 2] << 8) | r[i + 3])});
    }
    return out;
}

} // namespace korvane::turck
