// The BLOB channel of a simulated device below the object model: a large
// data object moved through repeated ISDU reads and writes of one channel
// index, cut into counted segments, closed by a last segment and secured by
// a CRC over the whole object.
//
// The channel's state is three numbers (the open BLOB ID, the transfer
// state, the upload read position); the contents are byte vectors. These
// functions classify a read or a write, check it against the state, build
// the answers and apply the segments; a refusal throws BlobRefused with the
// ISDU error code to answer and leaves state and contents as they were. The
// CRC itself belongs to the device's description and is computed by the
// object model; here it is only packed and compared.
//
// Plain C++ over numbers and byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace pellune::engine {

// ---- transfer states ---------------------------------------------------------
inline constexpr long long kBlobIdle = 0;
inline constexpr long long kBlobStarted = 1;      // the announcement is due
inline constexpr long long kBlobFirstSegment = 2; // state - 2: counter of the next segment
inline constexpr long long kBlobLastSegment = 17;
inline constexpr long long kBlobComplete = 18;     // read to the end / CRC confirmed
inline constexpr long long kBlobDataComplete = 19; // download data in, CRC due

// ---- control bytes -------------------------------------------------------------
inline constexpr std::uint8_t kBlobStop = 0xF0;
inline constexpr std::uint8_t kBlobStart = 0xF1;
inline constexpr std::uint8_t kBlobEnd = 0xF2;
inline constexpr std::uint8_t kBlobUploadAnnounced = 0x10;
inline constexpr std::uint8_t kBlobDownloadAnnounced = 0x11;
inline constexpr std::uint8_t kBlobSegment = 0x20; // + counter 0..15
inline constexpr std::uint8_t kBlobFinalSegment = 0x30;
inline constexpr std::uint8_t kBlobCrc = 0x40;

// ---- ISDU error codes the channel answers ---------------------------------------
inline constexpr int kBlobNotReady = 0x8020;     // nothing to read now
inline constexpr int kBlobBusy = 0x8022;         // a transfer is already open
inline constexpr int kBlobOutOfOrder = 0x8030;   // not allowed in this state
inline constexpr int kBlobInconsistent = 0x8040; // wrong message, CRC or size

// The largest BLOB a download accepts when the device names no limit.
inline constexpr long long kBlobMaxSizeId1 = 4000000;
inline constexpr long long kBlobMaxSizeOther = 100000;

struct BlobRefused : std::runtime_error {
    explicit BlobRefused(int code) : std::runtime_error("BLOB channel refusal"), code(code) {}
    int code;
};

// The channel state: `id` 0 means no transfer is open, a negative ID is an
// upload (device to master), a positive one a download.
struct BlobChannel {
    long long id = 0;
    long long state = kBlobIdle;
    long long pointer = 0;
};

// The default download limit of a BLOB ID (used when the device names none).
inline long long blob_default_max_size(long long id) {
    return id == 1 ? kBlobMaxSizeId1 : kBlobMaxSizeOther;
}

// A full segment message is `maxIsdu` bytes: one control byte and
// maxIsdu - 1 data bytes. Throws std::invalid_argument outside 2..255 (the
// size is announced in one byte, and a segment must carry data).
void check_blob_isdu_size(long long maxIsdu);

// ---- reads -------------------------------------------------------------------
enum class BlobRead { Announce, Segment, Crc };

// What a read answers in the channel's state; refused (0x8020) while no
// transfer is open, during the segments of a download, and in states 0
// and 19.
BlobRead blob_read_kind(const BlobChannel &ch);

// The answer to the first read of an open transfer, which moves the
// channel to its first segment: for an upload 0x10 and the length of the
// BLOB, for a download 0x11, the largest accepted size and the message size.
// std::length_error when a number does not fit its 4 bytes.
std::vector<std::uint8_t> blob_announce(BlobChannel &ch, std::uint64_t uploadLength,
                                        std::uint64_t maxBlobSize, long long maxIsdu);

// The next upload segment of `data`: an intermediate one (0x20 + counter,
// maxIsdu - 1 bytes) that moves the position and the counter on, or the
// last one (0x30 and the rest) that completes the transfer.
std::vector<std::uint8_t> blob_upload_segment(BlobChannel &ch, std::span<const std::uint8_t> data,
                                              long long maxIsdu);

// 0x40 and the CRC, big-endian.
std::vector<std::uint8_t> blob_crc_message(std::uint32_t crc);

// ---- writes ------------------------------------------------------------------
enum class BlobWrite { Stop, Start, End, Segment, FinalSegment, Crc };

// Which rule a written message falls under, in the channel's state; any
// message that fits none is refused (0x8040).
BlobWrite blob_write_kind(const BlobChannel &ch, std::span<const std::uint8_t> data,
                          long long maxIsdu);

// Refused (0x8030) while no transfer is open.
void blob_check_started(const BlobChannel &ch);

// Stop: back to idle; the contents stay.
void blob_stop(BlobChannel &ch);

// The BLOB ID of a start message (bytes 1-2, two's complement). Refused
// (0x8022) while a transfer is open.
long long blob_start_id(const BlobChannel &ch, std::span<const std::uint8_t> data);

// Opens the transfer of an allowed ID; ID 0 stands for "no transfer" and is
// refused (0x8030).
void blob_start(BlobChannel &ch, long long id);

// End: refused (0x8030) before the transfer is complete.
void blob_end(BlobChannel &ch);

// Whether a segment write is to be taken at all: refused (0x8030) while no
// transfer is open or while the open transfer is an upload. Checked before
// a segment's pause.
void blob_check_download(const BlobChannel &ch);

// A download segment for a buffer of `bufferSize` bytes. An intermediate
// segment with the expected counter is appended and the counter moves on;
// one repeating the previous counter replaces what that one added; any
// other counter is refused (0x8030). A final segment is appended and
// completes the data. A buffer that would grow beyond `maxBlobSize` is
// refused (0x8040). Returns how many bytes of the buffer to keep before the
// segment's data (bytes 1 on) is appended.
std::size_t blob_download_segment(BlobChannel &ch, std::size_t bufferSize,
                                  std::span<const std::uint8_t> data, std::uint64_t maxBlobSize);

// The CRC of a CRC message, compared with `crc` of the downloaded data:
// refused (0x8040) when they differ, else the transfer is complete.
void blob_confirm_crc(BlobChannel &ch, std::span<const std::uint8_t> data, std::uint32_t crc);

} // namespace pellune::engine
