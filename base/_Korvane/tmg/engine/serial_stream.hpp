// TMG frames on a serial line: the line carries one unbroken byte stream,
// and a frame is cut from it by its own length field (octets 0-1, the total
// length of the frame, little-endian).
//
// Octets whose length field states less than the field itself (0 or 1), or
// more than the longest frame a master sends (kMaxAnswer: a stray octet
// before a frame makes its length octet the high one), can begin no frame:
// the stream is out of step there. It is taken up again at the first octet
// that begins a plausible frame head: a length of 4 to kMaxAnswer octets
// and the marker 0x02 in octet 2.
//
// Plain C++ over byte spans: no Python here.
#pragma once

#include "tmg/engine/frame.hpp"

namespace korvane::tmg {

// Octets of the length field at the start of every frame.
inline constexpr std::size_t kLengthField = 2;

// What the octets held at the start of the stream amount to.
//   incomplete  the frame is not all there yet: `size` is the octets it
//               needs in all (kLengthField while its length is unknown)
//   whole       the first `size` octets are a frame (what follows them
//               belongs to the next one)
//   unusable    the length field states fewer octets than the field
//               itself, or more than kMaxAnswer: the stream is out of
//               step (see resync_skip)
enum class CutKind : std::uint8_t { incomplete, whole, unusable };
struct StreamCut {
    CutKind kind;
    std::size_t size;
};
StreamCut cut_stream(Bytes held);

// Octets of a frame head: the length field and the marker.
inline constexpr std::size_t kFrameHead = 3;

// Whether `b` may begin a frame, as far as its octets go: a length field
// of 4 to kMaxAnswer octets and the marker in octet 2.
bool may_start_frame(Bytes b);

// Out of step: how many octets at the start of `held` begin no frame (the
// octets before the first one that may; all of them when none may).
std::size_t resync_skip(Bytes held);

// How many octets the next read of the line asks for, `waiting` octets
// being received and not read yet: while the length is unknown (out of
// step: the whole head) everything that waits and at least what is
// lacking, once it is known exactly what the frame lacks. 0 for a whole or
// unusable start.
std::size_t next_read(Bytes held, std::size_t waiting, bool resyncing);

} // namespace korvane::tmg
