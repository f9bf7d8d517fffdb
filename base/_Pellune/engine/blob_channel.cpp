/*
 * Runs the state machine of a BLOB transfer: a kind function classifies a read or write from the
 * channel state and the message bytes, and a step function builds the answer or moves the state
 * on. The functions share a BlobChannel, whose id is 0 when free, negative for an upload and
 * positive for a download. A transfer goes from start through announce and segments to complete,
 * and its end frees the channel. A download waits in kBlobDataComplete until its CRC is confirmed.
 * The data buffer and the CRC come from the caller, and a step out of turn throws BlobRefused.
 */
#include "engine/blob_channel.hpp"

#include <algorithm>

namespace pellune::engine {

namespace {

bool in_segments(long long state) { return state >= kBlobFirstSegment && state <= kBlobLastSegment; }

// The state after a segment: the counter moves on, 15 is followed by 0.
long long next_segment_state(long long state) {
    return state == kBlobLastSegment ? kBlobFirstSegment : state + 1;
}

// Writes the highest byte first: 450 is 0x1C2 and becomes 00 00 01 C2.
void put_u32(std::vector<std::uint8_t> &out, std::uint64_t value) {
    if (value > 0xFFFFFFFFu) throw std::length_error("BLOB size beyond 4 bytes");
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

// Needs at least four bytes and does not test for them. Each byte is widened before the shift,
// since 24 bits to the left could overflow a plain int.
std::uint32_t get_u32(std::span<const std::uint8_t> b) {
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

} // namespace

void check_blob_isdu_size(long long maxIsdu) {
    // One byte of a message is the flag, so 2 is the least size that carries data. The size itself
    // is announced in a single byte, hence at most 255.
    if (maxIsdu < 2 || maxIsdu > 255) throw std::invalid_argument("BLOB message size");
}

BlobRead blob_read_kind(const BlobChannel &ch) {
    if (ch.id == 0) throw BlobRefused(kBlobNotReady);
    if (ch.state == kBlobStarted) return BlobRead::Announce;
    if (in_segments(ch.state)) {
        // In a download the segments are written by the master, so there is nothing to read in
        // this state.
        if (ch.id > 0) throw BlobRefused(kBlobNotReady);
        return BlobRead::Segment;
    }
    if (ch.state == kBlobComplete) return BlobRead::Crc;
    throw BlobRefused(kBlobNotReady);
}

std::vector<std::uint8_t> blob_announce(BlobChannel &ch, std::uint64_t uploadLength,
                                        std::uint64_t maxBlobSize, long long maxIsdu) {
    check_blob_isdu_size(maxIsdu);
    std::vector<std::uint8_t> out;
    if (ch.id < 0) {
        out.push_back(kBlobUploadAnnounced);
        put_u32(out, uploadLength);
    } else {
        out.push_back(kBlobDownloadAnnounced);
        put_u32(out, maxBlobSize);
        out.push_back(static_cast<std::uint8_t>(maxIsdu));
    }
    // Set last: a length that put_u32 refuses throws before this, and the channel stays in its
    // started state.
    ch.state = kBlobFirstSegment;
    return out;
}

std::vector<std::uint8_t> blob_upload_segment(BlobChannel &ch, std::span<const std::uint8_t> data,
                                              long long maxIsdu) {
    check_blob_isdu_size(maxIsdu);
    const auto step = static_cast<std::size_t>(maxIsdu - 1);
    const auto size = data.size();
    const auto from = static_cast<std::size_t>(std::max<long long>(0, ch.pointer));
    // With maxIsdu 201 a step is 200 bytes. 450 bytes go out as 200, 200 and, from 400, a final
    // segment of 50. Exactly 200 bytes fit into one final segment, and empty data gives a final
    // segment with just the flag byte.
    const bool last = from + step >= size;
    const std::size_t count = last ? (from < size ? size - from : 0) : step;
    std::vector<std::uint8_t> out(1 + count);
    if (count > 0) std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), count, out.begin() + 1);
    if (last) {
        out[0] = kBlobFinalSegment;
        ch.state = kBlobComplete;
        return out;
    }
    out[0] = static_cast<std::uint8_t>(kBlobSegment + (ch.state - kBlobFirstSegment));
    ch.state = next_segment_state(ch.state);
    ch.pointer += static_cast<long long>(step);
    return out;
}

std::vector<std::uint8_t> blob_crc_message(std::uint32_t crc) {
    std::vector<std::uint8_t> out{kBlobCrc};
    put_u32(out, crc);
    return out;
}

BlobWrite blob_write_kind(const BlobChannel &ch, std::span<const std::uint8_t> data,
                          long long maxIsdu) {
    const auto n = static_cast<long long>(data.size());
    // The length is tested before data[0] is read, so an empty message reaches the refusal without
    // an access. Stop, start and end are recognised in any state; whether they are allowed is left
    // to the step functions.
    if (n == 1 && data[0] == kBlobStop) return BlobWrite::Stop;
    if (n == 3 && data[0] == kBlobStart) return BlobWrite::Start;
    if (n == 1 && data[0] == kBlobEnd) return BlobWrite::End;
    if (in_segments(ch.state) && n >= 1) {
        // A plain segment must fill the whole message, and its low four bits carry the counter, so
        // only the high half is compared. A final segment may be shorter.
        if (n == maxIsdu && (data[0] >> 4) == (kBlobSegment >> 4)) return BlobWrite::Segment;
        if (n <= maxIsdu && data[0] == kBlobFinalSegment) return BlobWrite::FinalSegment;
    }
    if (ch.state == kBlobDataComplete && n == 5 && data[0] == kBlobCrc) return BlobWrite::Crc;
    throw BlobRefused(kBlobInconsistent);
}

void blob_check_started(const BlobChannel &ch) {
    if (ch.id == 0) throw BlobRefused(kBlobOutOfOrder);
}

void blob_stop(BlobChannel &ch) {
    blob_check_started(ch);
    ch.state = kBlobIdle;
    ch.id = 0;
}

long long blob_start_id(const BlobChannel &ch, std::span<const std::uint8_t> data) {
    if (ch.id != 0) throw BlobRefused(kBlobBusy);
    long long id = (static_cast<long long>(data[1]) << 8) | data[2];
    // The two bytes are a signed 16-bit number: FF FF is 65535 and becomes -1, an upload channel.
    if (id >= 32768) id -= 65536;
    return id;
}

void blob_start(BlobChannel &ch, long long id) {
    if (ch.id != 0) throw BlobRefused(kBlobBusy);
    if (id == 0) throw BlobRefused(kBlobOutOfOrder);
    ch.id = id;
    ch.state = kBlobStarted;
    ch.pointer = 0;
}

void blob_end(BlobChannel &ch) {
    // Both directions reach kBlobComplete, an upload with its final segment and a download with
    // the confirmed CRC.
    if (ch.state != kBlobComplete) throw BlobRefused(kBlobOutOfOrder);
    ch.id = 0;
    ch.state = kBlobIdle;
}

void blob_check_download(const BlobChannel &ch) {
    blob_check_started(ch);
    if (ch.id < 0) throw BlobRefused(kBlobOutOfOrder);
}

std::size_t blob_download_segment(BlobChannel &ch, std::size_t bufferSize,
                                  std::span<const std::uint8_t> data, std::uint64_t maxBlobSize) {
    blob_check_download(ch);
    // Needs the flag byte to be present, which blob_write_kind ensures for segments. The result is
    // the number of buffer bytes to keep in front of the payload.
    const std::size_t payload = data.size() - 1;
    auto fits = [&](std::size_t keep) {
        if (keep + payload > maxBlobSize) throw BlobRefused(kBlobInconsistent);
        return keep;
    };
    if (data[0] == kBlobFinalSegment) {
        fits(bufferSize);
        ch.state = kBlobDataComplete;
        return bufferSize;
    }
    const long long counter = data[0] & 0x0F;
    const long long expected = ch.state - kBlobFirstSegment;
    if (counter == expected) {
        fits(bufferSize);
        ch.state = next_segment_state(ch.state);
        return bufferSize;
    }
    // The previous segment sent again: it replaces what it added before.
    const bool repeat = counter == (expected == 0 ? 15 : expected - 1);
    // The state stays, as the next counter is still awaited. With 400 bytes held and a repeated
    // payload of 200, the result is 200. The minimum keeps the unsigned subtraction from wrapping,
    // and an empty buffer has no earlier segment to repeat.
    if (bufferSize > 0 && repeat) return fits(bufferSize - std::min(bufferSize, payload));
    throw BlobRefused(kBlobOutOfOrder);
}

void blob_confirm_crc(BlobChannel &ch, std::span<const std::uint8_t> data, std::uint32_t crc) {
    blob_check_started(ch);
    // Reads bytes 1 to 4 after the flag, so the message must have the five bytes that
    // blob_write_kind asks for. On a mismatch the state stays as it was.
    if (get_u32(data.subspan(1, 4)) != crc) throw BlobRefused(kBlobInconsistent);
    ch.state = kBlobComplete;
}

} // namespace pellune::engine
