// Data-storage images of TMG masters: the backup of a device's parameters
// that a master keeps per port, and the pieces it travels in.
//
// Standard form (n octets of content):
//
//   0-1    check value, little-endian: CRC-16 over octets 2.. (start 0xFFFF)
//   2-3    size, little-endian: n + 13 (octets 2 to the end)
//   4-7    parameter checksum, big-endian
//   8-9    vendor ID, big-endian
//   10-12  device ID, big-endian
//   13-14  reserved (written 00 00, never read)
//   15..   content
//
// V3 form:
//
//   0-1    check value, little-endian: CRC-16 over octets 5.. (start 0)
//   2-4    41 1F 01
//   5-6    size, little-endian: n
//   7-10   parameter checksum, big-endian
//   11-12  vendor ID, big-endian
//   13-15  device ID, big-endian
//   16-18  reserved (written 00 00 00, never read)
//   19..   content
//
// The content is the data-storage object (its entries are the master
// framework's codec; the Index is little-endian in the standard form and
// big-endian in the V3 form). The CRC is polynomial 0x1021, most significant
// bit first, no reflection, no final XOR.
//
// An image travels in chunks: an upload chunk (code 0x16) carries its number
// in bits 0-6 (bit 7 marks the last), the data length (2 octets,
// little-endian) and the data; a download chunk (code 0x17) is built the same
// way, one frame per chunk of the size the master offers.
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the calling operations turn into the library's errors.
#pragma once

#include "tmg/engine/frame.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvane::tmg {

inline constexpr std::uint8_t kDsCommand = 0x15;
inline constexpr std::uint8_t kDsUpload = 0x16;
inline constexpr std::uint8_t kDsChunk = 0x17;
inline constexpr std::uint8_t kDsDownload = 0x18;
inline constexpr std::uint8_t kDsLastChunk = 0x80;
// Chunk numbers have seven bits.
inline constexpr std::size_t kDsMaxChunks = 128;

enum class ImageForm : std::uint8_t { standard, v3 };

inline constexpr std::uint32_t kMaxImageDeviceId = 0xFFFFFF;

// The CRC-16 of `data` from the start value `crc`.
std::uint16_t crc16(Bytes data, std::uint16_t crc);

// The fixed fields of an image.
struct ImageFields {
    std::uint16_t vendor_id = 0;
    std::uint32_t device_id = 0;  // three octets: at most kMaxImageDeviceId
    std::uint32_t checksum = 0;
};

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------
// A content longer than the form's size field can state.
struct ImageContentTooLong : std::length_error {
    ImageContentTooLong(std::size_t size, std::size_t max)
        : std::length_error("data-storage content of " + std::to_string(size) + " octets"),
          size(size), max(max) {}
    std::size_t size, max;
};

// A device ID wider than its three octets.
struct ImageDeviceIdRange : std::range_error {
    explicit ImageDeviceIdRange(std::uint32_t value)
        : std::range_error("device ID " + std::to_string(value)), value(value) {}
    std::uint32_t value;
};

// The longest content of a form: 0xFFFF - 13 (standard), 0xFFFF (V3).
std::size_t max_image_content(ImageForm form);
// The header length of a form: 15 (standard), 19 (V3).
std::size_t image_header(ImageForm form);

// The image of `content` in `form`. Throws ImageContentTooLong and
// ImageDeviceIdRange.
Frame build_image(ImageForm form, const ImageFields &fields, Bytes content);

// ---------------------------------------------------------------------------
// Reading.
// ---------------------------------------------------------------------------
// The image's length less the form's header length (negative for an image
// shorter than that) differs from its size field.
struct ImageSizeMismatch : std::runtime_error {
    ImageSizeMismatch(long long got, std::uint32_t stated)
        : std::runtime_error("data-storage size " + std::to_string(got) + "/" +
                             std::to_string(stated)),
          got(got), stated(stated) {}
    long long got;
    std::uint32_t stated;
};

// The stored check value differs from the one computed.
struct ImageCheckFailed : std::runtime_error {
    ImageCheckFailed() : std::runtime_error("data-storage check value") {}
};

// A V3 image whose octets 2-4 are not 41 1F 01.
struct ImageUnknownHeader : std::runtime_error {
    ImageUnknownHeader() : std::runtime_error("data-storage header") {}
};

// What an image holds: nothing (`stored` false: size field 0 or vendor ID 0,
// the check value not tested), or its fields and its content, which is
// image[content, end) (empty when the image ends before `content`).
struct ImageRead {
    bool stored = false;
    ImageFields fields;
    std::size_t content = 0;
};

// Reads an image of `form`. The size is tested first, then (for a stored
// image) the check value, then the V3 header. A field that lies partly or
// wholly past the end of a short image is read from the octets that are
// there (none reads as 0). Throws ImageSizeMismatch, ImageCheckFailed,
// ImageUnknownHeader.
ImageRead read_image(Bytes image, ImageForm form);

// ---------------------------------------------------------------------------
// Upload chunks.
// ---------------------------------------------------------------------------
// A chunk holds fewer data octets than it announces: `got` is its payload's
// length less 3 (negative for a payload shorter than 3).
struct ChunkCutShort : std::runtime_error {
    ChunkCutShort(long long got, std::uint16_t length)
        : std::runtime_error("data-storage chunk of " + std::to_string(got) + "/" +
                             std::to_string(length) + " octets"),
          got(got), length(length) {}
    long long got;
    std::uint16_t length;
};

// One upload chunk, from the payload after its port octet: nothing stored
// (`stored` false: fewer than 2 octets), or its number (flag removed), its
// last flag and its data, payload[3, 3 + length).
struct UploadChunk {
    bool stored = false;
    std::uint8_t number = 0;
    bool last = false;
    std::uint16_t length = 0;
};

// Throws ChunkCutShort.
UploadChunk parse_upload_chunk(Bytes payload);

// Which chunks of an upload have arrived. The upload is complete once the
// last-flagged chunk has told how many there are and every number below
// that has arrived with data; chunks numbered beyond it do not count.
class UploadProgress {
public:
    // A chunk with data.
    void received(long long number) {
        if (number >= 0 && number < static_cast<long long>(kDsMaxChunks))
            seen_.set(static_cast<std::size_t>(number));
    }
    // The last-flagged chunk (number -1: nothing is stored).
    void last(long long number) { total_ = number + 1; }
    long long total() const { return total_; }
    bool complete() const;

private:
    std::bitset<kDsMaxChunks> seen_;
    long long total_ = -1;
};

// ---------------------------------------------------------------------------
// Download.
// ---------------------------------------------------------------------------
// Nothing to download.
struct ImageEmpty : std::invalid_argument {
    ImageEmpty() : std::invalid_argument("empty data-storage image") {}
};
// The master offers chunks of 0 octets.
struct ChunkSizeZero : std::invalid_argument {
    ChunkSizeZero() : std::invalid_argument("data-storage chunk size 0") {}
};
// The image needs more chunks than seven bits can number.
struct TooManyChunks : std::length_error {
    TooManyChunks(std::size_t size, std::size_t chunk, std::size_t count)
        : std::length_error("data-storage image of " + std::to_string(count) + " chunks"),
          size(size), chunk(chunk), count(count) {}
    std::size_t size, chunk, count;
};

// How an image of `size` octets goes in chunks of `chunk` octets: `count`
// chunks, all of `chunk` octets but the last, which holds the rest. Throws
// ImageEmpty, ChunkSizeZero, TooManyChunks.
struct DownloadPlan {
    std::size_t chunk;
    std::size_t count;
};
DownloadPlan plan_download(std::size_t size, std::size_t chunk);

// The download chunk frame: n + 8 (little-endian), 02 17, port, number, n
// (little-endian), the data. Throws FrameTooLong above 0xFFFF - 8 octets.
Frame ds_chunk_frame(std::uint8_t port, std::uint8_t number, Bytes data);

} // namespace korvane::tmg
