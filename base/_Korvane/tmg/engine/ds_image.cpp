/*
 * Writes and reads data-storage images in both forms and handles the chunks that carry them. One
 * Layout per form gives build_image and read_image the same offsets, and both run crc16 from the
 * size field to the end, over tables computed at compile time. For a download, plan_download
 * settles the chunk count and ds_chunk_frame wraps one piece. For an upload, parse_upload_chunk
 * decodes a payload and UploadProgress, which alone keeps state between calls, tells when the set
 * is whole.
 */
#include "tmg/engine/ds_image.hpp"

#include <algorithm>
#include <array>

namespace korvane::tmg {

namespace {

// kCrcTables[k][v]: the CRC (from 0) of the octet v followed by k zero
// octets. Row 0 serves the octet-by-octet loop; all eight rows serve eight
// octets at a time: the register folds into the first two octets of a
// block (the CRC is linear), and each octet then adds its row's value.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (unsigned v = 0; v < 256; ++v) {
        std::uint16_t crc = static_cast<std::uint16_t>(v << 8);
        // The top bit leaves first, and a 1 leaving it folds the polynomial in. For v = 1, 0x0100
        // reaches 0x8000 after seven shifts and the eighth gives 0x1021.
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        t[0][v] = crc;
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (unsigned v = 0; v < 256; ++v) {
            const std::uint16_t prev = t[k - 1][v];
            // Appending a zero octet is one step of the octet loop on the row before, so rows must
            // be filled in ascending k. For v = 1: 0x2100 ^ t[0][0x10] = 0x2100 ^ 0x1231 = 0x3331.
            t[k][v] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
        }
    return t;
}
constexpr CrcTables kCrcTables = make_crc_tables();

// Where the fields of a form lie: the size field at `fields` + 0, the
// checksum at + 2, the vendor ID at + 6, the device ID at + 8.
struct Layout {
    std::size_t fields;   // offset of the size field
    std::size_t header;   // what the size field does not count (reading)
    std::size_t content;  // where the content starts
    std::uint16_t start;  // start value of the check value
    std::size_t reserved; // reserved octets after the device ID
};

constexpr Layout layout_of(ImageForm form) {
    // For 4 octets of content the standard image has 19 octets and states 17 (19 - 2), while the
    // V3 image has 23 and states 4 (23 - 19).
    return form == ImageForm::v3 ? Layout{5, 19, 19, 0x0000, 3} : Layout{2, 2, 15, 0xFFFF, 2};
}

constexpr std::uint8_t kV3Marker[] = {0x41, 0x1F, 0x01};

// The octets image[offset, offset + width) that are there, read as an
// unsigned integer (an empty run reads as 0).
std::uint32_t read_big(Bytes image, std::size_t offset, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = offset; i < offset + width && i < image.size(); ++i) v = (v << 8) | image[i];
    return v;
}
std::uint32_t read_little(Bytes image, std::size_t offset, std::size_t width) {
    std::uint32_t v = 0;
    std::size_t end = std::min(offset + width, image.size());
    for (std::size_t i = end; i > offset; --i) v = (v << 8) | image[i - 1];
    return v;
}

void put_big(Frame &out, std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_little(Frame &out, std::uint32_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::uint16_t crc16(Bytes data, std::uint16_t crc) {
    const auto &t = kCrcTables;
    std::size_t i = 0;
    // Written as i + 8 because data.size() - 8 would wrap for fewer than 8 octets.
    for (; i + 8 <= data.size(); i += 8) {
        const std::uint8_t *d = data.data() + i;
        crc = static_cast<std::uint16_t>(
            t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xFF)] ^ t[5][d[2]] ^ t[4][d[3]] ^
            t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
    }
    for (; i < data.size(); ++i)
        crc = static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ data[i]]);
    return crc;
}

std::size_t max_image_content(ImageForm form) {
    return form == ImageForm::v3 ? 0xFFFF : 0xFFFF - 13;
}

std::size_t image_header(ImageForm form) { return layout_of(form).content; }

Frame build_image(ImageForm form, const ImageFields &fields, Bytes content) {
    // Both limits are tested before writing, since put_little and put_big silently drop the bits
    // that do not fit.
    if (content.size() > max_image_content(form))
        throw ImageContentTooLong(content.size(), max_image_content(form));
    if (fields.device_id > kMaxImageDeviceId) throw ImageDeviceIdRange(fields.device_id);
    const Layout l = layout_of(form);
    Frame out;
    out.reserve(l.content + content.size());
    out.push_back(0);
    out.push_back(0);
    if (form == ImageForm::v3) out.insert(out.end(), std::begin(kV3Marker), std::end(kV3Marker));
    const std::size_t size = form == ImageForm::v3 ? content.size() : content.size() + 13;
    put_little(out, static_cast<std::uint32_t>(size), 2);
    put_big(out, fields.checksum, 4);
    put_big(out, fields.vendor_id, 2);
    put_big(out, fields.device_id, 3);
    out.insert(out.end(), l.reserved, 0);
    out.insert(out.end(), content.begin(), content.end());
    // Computed last, over the finished octets. In the V3 form the marker lies before l.fields and
    // is not covered.
    const std::uint16_t crc = crc16(Bytes(out).subspan(l.fields), l.start);
    out[0] = static_cast<std::uint8_t>(crc);
    out[1] = static_cast<std::uint8_t>(crc >> 8);
    return out;
}

ImageRead read_image(Bytes image, ImageForm form) {
    const Layout l = layout_of(form);
    const std::uint32_t size = read_little(image, l.fields, 2);
    // Signed, so that an image shorter than l.header gives a negative number that matches no size
    // field. An empty standard image gives -2 against 0 and throws; one of 2 octets gives 0
    // against 0 and counts as nothing stored.
    const long long got = static_cast<long long>(image.size()) - static_cast<long long>(l.header);
    if (got != static_cast<long long>(size)) throw ImageSizeMismatch(got, size);
    ImageRead r;
    r.fields.checksum = read_big(image, l.fields + 2, 4);
    r.fields.vendor_id = static_cast<std::uint16_t>(read_big(image, l.fields + 6, 2));
    r.fields.device_id = read_big(image, l.fields + 8, 3);
    if (size == 0 || r.fields.vendor_id == 0) return r;
    const std::uint16_t stored = static_cast<std::uint16_t>(read_little(image, 0, 2));
    const Bytes covered = image.size() > l.fields ? image.subspan(l.fields) : Bytes();
    if (crc16(covered, l.start) != stored) throw ImageCheckFailed();
    // The matching, non-zero size has already proved at least 20 octets, so the marker can be
    // compared without a length test.
    if (form == ImageForm::v3 &&
        !std::equal(std::begin(kV3Marker), std::end(kV3Marker), image.begin() + 2))
        throw ImageUnknownHeader();
    r.stored = true;
    // May lie past the end: a standard image of 10 octets with size 8 passes the size test, so
    // compare with the image's length before slicing.
    r.content = l.content;
    return r;
}

UploadChunk parse_upload_chunk(Bytes payload) {
    UploadChunk c;
    if (payload.size() < 2) return c;
    const std::uint8_t number = payload[0];
    c.length = static_cast<std::uint16_t>(read_little(payload, 1, 2));
    const long long got = static_cast<long long>(payload.size()) - 3;
    // A payload of 2 octets gives -1 and throws whatever length it states; octets beyond the
    // stated length are accepted.
    if (got < static_cast<long long>(c.length)) throw ChunkCutShort(got, c.length);
    c.stored = true;
    c.last = (number & kDsLastChunk) != 0;
    c.number = static_cast<std::uint8_t>(number & ~kDsLastChunk);
    return c;
}

bool UploadProgress::complete() const {
    if (total_ < 0) return false;
    // seen_ has bits for numbers 0 to 127, and test() throws beyond them. A total of 0, from
    // last(-1), skips the loop and is complete.
    if (total_ > static_cast<long long>(kDsMaxChunks)) return false;
    for (long long i = 0; i < total_; ++i)
        if (!seen_.test(static_cast<std::size_t>(i))) return false;
    return true;
}

DownloadPlan plan_download(std::size_t size, std::size_t chunk) {
    if (size == 0) throw ImageEmpty();
    if (chunk == 0) throw ChunkSizeZero();
    // Rounds up: 100 octets in chunks of 32 give 131 / 32 = 4, the last one holding 4.
    const std::size_t count = (size + chunk - 1) / chunk;
    if (count > kDsMaxChunks) throw TooManyChunks(size, chunk, count);
    return {chunk, count};
}

Frame ds_chunk_frame(std::uint8_t port, std::uint8_t number, Bytes data) {
    // The frame length counts its own two octets and the six up to the data, so 32 data octets
    // state 40. The number goes out as given, so a last flag has to be in it already.
    const std::size_t total = data.size() + 8;
    if (total > kMaxFrame) throw FrameTooLong(total);
    Frame out;
    out.reserve(total);
    put_little(out, static_cast<std::uint32_t>(total), 2);
    out.push_back(kMarker);
    out.push_back(kDsChunk);
    out.push_back(port);
    out.push_back(number);
    put_little(out, static_cast<std::uint32_t>(data.size()), 2);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace korvane::tmg
