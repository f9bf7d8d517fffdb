/*
 * Cuts frames from a serial byte stream, keeping no state between calls. next_read sizes the read,
 * cut_stream judges the start of the octets held, and resync_skip finds where to resume after an
 * unusable start.
 */
#include "tmg/engine/serial_stream.hpp"

#include <algorithm>

namespace korvane::tmg {

namespace {

// Needs two octets, which callers check first; 00 05 gives 1280, above kMaxAnswer.
std::size_t stated_length(Bytes b) { return std::size_t(b[0]) | (std::size_t(b[1]) << 8); }

} // namespace

bool may_start_frame(Bytes b) {
    if (b.size() >= kLengthField && (stated_length(b) < 4 || stated_length(b) > kMaxAnswer))
        return false;
    if (b.size() >= kFrameHead && b[2] != kMarker) return false;
    return true;
}

StreamCut cut_stream(Bytes held) {
    if (held.size() < kLengthField) return {CutKind::incomplete, kLengthField};
    const std::size_t stated = stated_length(held);
    if (stated < kLengthField || stated > kMaxAnswer) return {CutKind::unusable, 0};
    if (held.size() < stated) return {CutKind::incomplete, stated};
    return {CutKind::whole, stated};
}

std::size_t resync_skip(Bytes held) {
    // A lone last octet passes may_start_frame, so it is kept until more octets can decide.
    std::size_t skip = 0;
    while (skip < held.size() && !may_start_frame(held.subspan(skip))) ++skip;
    return skip;
}

std::size_t next_read(Bytes held, std::size_t waiting, bool resyncing) {
    const std::size_t head = resyncing ? kFrameHead : kLengthField;
    if (held.size() < head) return std::max(head - held.size(), waiting);
    const StreamCut c = cut_stream(held);
    if (c.kind != CutKind::incomplete) return 0;
    // Asking only for the remainder keeps the next frame's octets out: 09 00 held gives 7.
    return c.size - held.size();
}

} // namespace korvane::tmg
