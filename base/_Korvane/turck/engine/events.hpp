// The event history, the active events, the port statistics and the port
// diagnosis of a Turck master.
//
// History (object 18 00 3C): first position (2 octets LE), count (2 octets
// LE), then N = (size - 4) / 8 records of 8 octets in ring positions 0 to
// N - 1: time stamp (4 LE, the master's milliseconds), port octet (low
// nibble: port + 1), qualifier, code (2 BE). The age order begins at the
// first position; the `count` newest positions are flagged valid.
//
// Active events (object 1D 00 3C): 2 octets, then 4-octet entries:
// qualifier, port octet (low nibble as the master counts), code (2 BE).
//
// Plain C++ over byte spans: no Python here.
#pragma once

#include "turck/engine/frame.hpp"

#include <array>
#include <vector>

namespace korvane::turck {

inline constexpr std::size_t kRecordSize = 8;
inline constexpr std::size_t kEventDataSize = 7;

// One record of the history: the 0-based port, the valid flag and the
// record without its port octet (time stamp, qualifier, code).
struct HistoryEntry {
    int port;
    bool valid;
    std::array<std::uint8_t, kEventDataSize> data;
};

// The records in age order, oldest first. A record whose port nibble is 0
// names no port and is left out; a first position at or above N is taken
// modulo N; octets after the last whole record are ignored.
std::vector<HistoryEntry> parse_history(Bytes history);

// An unsigned little-endian number of up to 8 octets (0 when empty).
std::uint64_t little_endian(Bytes b);

// The active events: per entry port (as the master counts), instance,
// source, type, mode, code. A partial entry at the end is ignored.
std::vector<std::array<unsigned, 6>> parse_active_events(Bytes payload);

// The port statistics object (0D 00 3C): eleven counters and two states.
inline constexpr std::size_t kStatisticsSize = 69;
inline constexpr std::size_t kCounterOffsets[11] = {0, 4, 8, 12, 16, 20, 32, 36, 40, 44, 48};
inline constexpr std::size_t kDataLinkOffset = 64;
inline constexpr std::size_t kDataStorageOffset = 68;

// The port diagnosis object (13 00 3C): at least two octets.
inline constexpr std::size_t kDiagnosisSize = 2;

} // namespace korvane::turck
