/*
 * Builds the frames sent to a master and takes its answers apart, in functions that keep nothing
 * between calls. A request builder collects its octets and ends in build_frame, or in
 * build_frame_body where no port octet follows the code; start_frame writes the first four octets
 * for both. For an answer, may_answer and check_confirmation tie a frame to a request and find
 * where its payload starts, and the parse functions decode payloads by position. Several results
 * are views or offsets into the input, so the input must outlive them.
 */
#include "tmg/engine/frame.hpp"

#include "hex_text.hpp"

#include <algorithm>

namespace korvane::tmg {

namespace {
// Sizes `f` to `size` octets with its length field, marker and `code` in
// octets 0-3. Throws FrameTooLong.
void start_frame(Frame &f, std::size_t size, std::uint8_t code) {
    // Tested before the size is split into two octets. resize does not clear a reused buffer, so
    // the caller has to fill everything from octet 4 on.
    if (size > kMaxFrame) throw FrameTooLong(size);
    f.resize(size);
    f[0] = static_cast<std::uint8_t>(size & 0xFF);
    f[1] = static_cast<std::uint8_t>(size >> 8);
    f[2] = kMarker;
    f[3] = code;
}

// Octets read as an unsigned big-endian integer (an empty run reads as 0).
std::uint32_t big_endian(Bytes b) {
    std::uint32_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}
} // namespace

// `payload` must not view `f`: resizing may move its octets before they are copied.
void build_frame_into(Frame &f, std::uint8_t code, std::uint8_t port, Bytes payload) {
    start_frame(f, kHeader + payload.size(), code);
    f[4] = port;
    std::copy(payload.begin(), payload.end(), f.begin() + kHeader);
}

Frame build_frame(std::uint8_t code, std::uint8_t port, Bytes payload) {
    Frame f;
    build_frame_into(f, code, port, payload);
    return f;
}

std::vector<std::uint8_t> build_all_ports_payload(std::span<const Bytes> slots) {
    // A first pass tests and sums the slots, so one too long for its single length octet throws
    // before any output exists. Slots of 2 and 0 octets become 02 a b 00: the empty one keeps its
    // 0, since entries are told apart by position alone.
    std::size_t size = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        if (slots[k].size() > 0xFF) throw PdEntryTooLong(k, slots[k].size());
        size += 1 + slots[k].size();
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (Bytes s : slots) {
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

FrameKind classify(Bytes datagram) {
    if (datagram.size() < 4) throw DatagramTooShort(datagram.size());
    if (datagram[2] == kMarker) {
        if (datagram[3] == kEventCode) return FrameKind::event;
        if (datagram[3] == kStreamCode) return FrameKind::stream;
    }
    return FrameKind::other;
}

namespace {
// The code under which a request is confirmed where only its own
// confirmation carries it (0 for any other).
std::uint8_t own_confirmation(std::uint8_t code) {
    return code == kMasterInfo || code == kConnect ? code : 0;
}
} // namespace

// A kMasterInfo or kConnect request accepts only a frame with its own code, and no other request
// accepts those frames; the remaining pairs compare 0 with 0 and pass. A short or unmarked frame
// also counts as 0, so passing here does not prove the frame well formed.
bool may_answer(Bytes frame, Bytes request) {
    const std::uint8_t got =
        frame.size() > 3 && frame[2] == kMarker ? own_confirmation(frame[3]) : 0;
    return got == (request.size() > 3 ? own_confirmation(request[3]) : 0);
}

Confirmation check_confirmation(Bytes frame, const CodeSet &codes, bool with_port) {
    if (frame.size() < 3 || frame[2] != kMarker) throw BadMarker();
    const std::size_t stated = std::size_t(frame[0]) | (std::size_t(frame[1]) << 8);
    // The code octet is read whatever the length field states.
    const std::size_t wanted = std::max<std::size_t>(stated, 4);
    if (frame.size() < wanted) throw FrameCutShort(frame.size(), wanted);
    Confirmation c{};
    c.code = frame[3];
    c.matched = codes.has(c.code);
    if (!c.matched) {
        // For a code outside `codes` the payload starts at the code octet itself, so that octet
        // stays part of what the caller reads on.
        c.payload = 3;
        return c;
    }
    if (!with_port) {
        c.payload = 4;
        return c;
    }
    c.has_port = frame.size() > 4;
    c.port = c.has_port ? frame[4] : 0;
    // A 4-octet frame ends at its code; its payload offset is then its size, and slicing there
    // gives an empty span.
    c.payload = c.has_port ? kHeader : frame.size();
    return c;
}

ErrorAnswer classify_error(Bytes rest, std::optional<std::uint8_t> requested_port) {
    // Three octets are a master error only if they name the requested port; otherwise the next
    // test makes them unexpected. From four octets on, the first two are not looked at.
    if (rest.size() == 3 && rest[0] == kMarker && requested_port && rest[1] == *requested_port)
        return {AnswerKind::master_error, rest[2], 0};
    if (rest.size() <= 3) return {AnswerKind::unexpected, 0, 0};
    return {AnswerKind::iolink, rest[2], rest[3]};
}

void split_all_ports_into(Bytes payload, std::vector<PdEntry> &entries) {
    entries.clear();
    std::size_t i = 0;
    while (i < payload.size()) {
        const std::size_t length = payload[i];
        // The entry's last octet must exist. 02 AA BB 00 gives {1, 2, BB} and {4, 0, 00}: with
        // length 0 the third value is the length octet itself. Entries read before a throw stay in
        // `entries`.
        if (i + length >= payload.size()) throw PdAnswerShort(entries.size(), payload.size());
        entries.push_back({i + 1, length, payload[i + length]});
        i += 1 + length;
    }
}

std::vector<PdEntry> split_all_ports(Bytes payload) {
    std::vector<PdEntry> entries;
    split_all_ports_into(payload, entries);
    return entries;
}

std::optional<MasterInfo> parse_master_info(Bytes payload) {
    // The reads below reach octet 13, so kMasterInfoMin must not fall below 14.
    if (payload.size() < kMasterInfoMin) return std::nullopt;
    MasterInfo m{};
    std::copy_n(payload.begin(), 3, m.firmware.begin());
    m.vendor_id = static_cast<std::uint16_t>(big_endian(payload.subspan(6, 2)));
    m.device_id = big_endian(payload.subspan(8, 3));
    std::copy_n(payload.begin() + 11, 3, m.stack.begin());
    return m;
}

std::optional<DiscoveryAnswer> parse_discovery_answer(Bytes answer) {
    // The name's end octet at the earliest; the tail fields lie within the
    // last 15 octets.
    if (answer.size() < std::max<std::size_t>(kDiscoveryNameStart + 1, 15)) return std::nullopt;
    auto end = std::find(answer.begin() + kDiscoveryNameStart, answer.end(), std::uint8_t{0});
    if (end == answer.end()) return std::nullopt;
    DiscoveryAnswer d{};
    std::copy_n(answer.begin() + 6, 6, d.mac.begin());
    d.name_end = static_cast<std::size_t>(end - answer.begin());
    const std::size_t n = answer.size();
    // The name varies in length, so the tail is counted from the end: in 50 octets the firmware
    // starts at 35, the vendor ID at 41 and the device ID at 43.
    d.firmware = n - 15;
    d.vendor_id = static_cast<std::uint16_t>(big_endian(answer.subspan(n - 9, 2)));
    d.device_id = big_endian(answer.subspan(n - 7, 3));
    return d;
}

Frame build_frame_body(std::uint8_t code, Bytes body) {
    Frame f;
    start_frame(f, 4 + body.size(), code);
    std::copy(body.begin(), body.end(), f.begin() + 4);
    return f;
}

// ---------------------------------------------------------------------------
// ISDU.
// ---------------------------------------------------------------------------
Frame isdu_read_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(index & 0xFF),
                                    static_cast<std::uint8_t>(index >> 8), subindex};
    return build_frame(kIsduRead, port, payload);
}

Frame isdu_write_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex,
                         Bytes data) {
    // The length goes out in one octet, so kIsduMaxData must not exceed 0xFF.
    if (data.size() > kIsduMaxData) throw IsduDataTooLong(data.size());
    std::vector<std::uint8_t> payload;
    payload.reserve(4 + data.size());
    payload.push_back(static_cast<std::uint8_t>(index & 0xFF));
    payload.push_back(static_cast<std::uint8_t>(index >> 8));
    payload.push_back(subindex);
    payload.push_back(static_cast<std::uint8_t>(data.size()));
    payload.insert(payload.end(), data.begin(), data.end());
    return build_frame(kIsduWrite, port, payload);
}

std::optional<Bytes> isdu_read_data(Bytes payload) {
    // The length must match exactly: 02 a b gives a b, 02 a gives nullopt. A lone 00 gives an
    // empty span, which is distinct from nullopt.
    if (payload.empty() || payload[0] != payload.size() - 1) return std::nullopt;
    return payload.subspan(1);
}

// ---------------------------------------------------------------------------
// Port configuration and port state.
// ---------------------------------------------------------------------------
Frame port_config_request(std::uint8_t port, const PortConfig &c) {
    // Starts as zeros, so the octets not set below, such as 4-6 and 13-28, are sent as 0.
    std::array<std::uint8_t, kPortConfigBlock> block{};
    block[0] = c.detail;
    block[1] = c.mode;
    block[2] = c.revision;
    block[3] = c.data_storage;
    block[7] = c.inspection;
    block[8] = static_cast<std::uint8_t>(c.vendor_id >> 8);
    block[9] = static_cast<std::uint8_t>(c.vendor_id & 0xFF);
    block[10] = static_cast<std::uint8_t>((c.device_id >> 16) & 0xFF);
    block[11] = static_cast<std::uint8_t>((c.device_id >> 8) & 0xFF);
    block[12] = static_cast<std::uint8_t>(c.device_id & 0xFF);
    block[29] = c.in_bytes;
    block[30] = c.out_bytes;
    return build_frame(kPortConfigWrite, port, block);
}

std::optional<PortConfig> parse_port_config(Bytes payload) {
    if (payload.size() < kPortConfigAnswer) return std::nullopt;
    PortConfig c;
    // One octet precedes the block here, so each position is one above that in
    // port_config_request; the last two fields are counted from the end instead.
    c.detail = payload[1];
    c.mode = payload[2] & 0x0F;
    c.revision = payload[3];
    c.data_storage = payload[4];
    c.inspection = payload[8];
    c.vendor_id = static_cast<std::uint16_t>(big_endian(payload.subspan(9, 2)));
    c.device_id = big_endian(payload.subspan(11, 3));
    c.in_bytes = payload[payload.size() - 2];
    c.out_bytes = payload[payload.size() - 1];
    return c;
}

std::optional<PinMode> parse_pin_mode(Bytes payload) {
    if (payload.size() < 3) return std::nullopt;
    return PinMode{static_cast<std::uint8_t>(payload[2] & 0x0F), payload[1]};
}

PortState parse_port_state(Bytes payload) {
    // Takes what is there and leaves the other fields at their defaults. With 6 octets the vendor
    // ID is read from one octet alone; the device ID takes all octets from 7 on.
    PortState s;
    if (payload.size() > 1) s.mode = payload[1];
    if (payload.size() > 2) s.cycle = payload[2];
    if (payload.size() > 5)
        s.vendor_id = big_endian(payload.subspan(5, std::min<std::size_t>(2, payload.size() - 5)));
    if (payload.size() > 7) s.device_id = payload.subspan(7);
    return s;
}

// ---------------------------------------------------------------------------
// Master commands.
// ---------------------------------------------------------------------------
Frame connect_request(Bytes client) {
    std::vector<std::uint8_t> payload;
    payload.reserve(client.size() + 2);
    payload.push_back(0xFF);
    payload.insert(payload.end(), client.begin(), client.end());
    payload.push_back(0x00);
    return build_frame(kConnect, 0, payload);
}

Frame clock_request(long long seconds, bool big_endian) {
    if (seconds < 0 || seconds > 0xFFFFFFFFLL) throw ClockOutOfRange(seconds);
    const auto v = static_cast<std::uint32_t>(seconds);
    std::array<std::uint8_t, 4> value{};
    for (int k = 0; k < 4; ++k) {
        const auto octet = static_cast<std::uint8_t>((v >> (8 * k)) & 0xFF);
        // k = 0 is the lowest octet: 0x01020304 goes out as 01 02 03 04 when big_endian is set,
        // else as 04 03 02 01.
        value[big_endian ? 3 - k : k] = octet;
    }
    return build_frame(kSetClock, 0, value);
}

Frame factory_reset_request(Bytes discovery, const std::array<std::uint8_t, 6> &mac) {
    std::vector<std::uint8_t> body(discovery.begin(), discovery.end());
    body.insert(body.end(), mac.begin(), mac.end());
    body.push_back(0x00);
    return build_frame_body(kFactoryReset, body);
}

long long seconds_since_epoch(long long year, int month, int day, int hour, int minute,
                              int second) {
    // Days from 1970-01-01 to the date (the civil-calendar count of days).
    const long long y = year - (month <= 2 ? 1 : 0);
    // Years start in March (y is one less for January and February), which puts the leap day last.
    // Division truncates toward zero, so negative years are shifted by 399 to round down: y = -1
    // gives era -1.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long mp = (month + 9) % 12;
    // The first term is the days before the month, counted from March: mp = 1 gives 155 / 5 = 31,
    // mp = 2 gives 308 / 5 = 61.
    const long long doy = (153 * mp + 2) / 5 + day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    const long long days = era * 146097 + doe - 719468;
    return days * 86400 + hour * 3600LL + minute * 60LL + second;
}

// ---------------------------------------------------------------------------
// Streaming.
// ---------------------------------------------------------------------------
Frame stream_start_request(std::uint8_t port, std::uint8_t interval) {
    const std::uint8_t payload[] = {interval, 0x00, 0x00, 0x00};
    return build_frame(kStreamControl, port, payload);
}

std::optional<StreamStart> parse_stream_start(Bytes payload) {
    if (payload.empty()) return std::nullopt;
    StreamStart s{payload[0], std::nullopt};
    if (payload.size() > 1) s.interval = payload[1];
    return s;
}

// A short or unmarked frame does not end the stream; a marked one with a code other than
// kStreamCode does.
bool ends_stream(Bytes frame) {
    return frame.size() > 3 && frame[2] == kMarker && frame[3] != kStreamCode;
}

Bytes stream_sample(Bytes payload, bool usb_layout) {
    if (!usb_layout) return payload;
    if (payload.size() < 2) throw StreamSampleShort(0, payload.size());
    const std::size_t n = payload[1];
    // The size test above keeps the subtraction from wrapping. Octets past the stated count are
    // dropped: xx 02 AA BB CC gives AA BB.
    if (payload.size() - 2 < n) throw StreamSampleShort(n, payload.size() - 2);
    return payload.subspan(2, n);
}

std::string hex_delim(Bytes data, char delim) {
    return common::hex_octets(data, delim, common::HexCase::upper);
}

std::string hex_lower(Bytes data) { return common::hex_octets(data); }

} // namespace korvane::tmg
