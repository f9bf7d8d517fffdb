#include "tmg/engine/frame.hpp"

#include <algorithm>

namespace korvane::tmg {

void build_frame_into(Frame &f, std::uint8_t code, std::uint8_t port, Bytes payload) {
    const std::size_t size = kHeader + payload.size();
    if (size > kMaxFrame) throw FrameTooLong(size);
    f.resize(size);
    f[0] = static_cast<std::uint8_t>(size & 0xFF);
    f[1] = static_cast<std::uint8_t>(size >> 8);
    f[2] = kMarker;
    f[3] = code;
    f[4] = port;
    std::copy(payload.begin(), payload.end(), f.begin() + kHeader);
}

Frame build_frame(std::uint8_t code, std::uint8_t port, Bytes payload) {
    Frame f;
    build_frame_into(f, code, port, payload);
    return f;
}

std::vector<std::uint8_t> build_all_ports_payload(std::span<const Bytes> slots) {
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
        c.payload = 3;
        return c;
    }
    if (!with_port) {
        c.payload = 4;
        return c;
    }
    c.has_port = frame.size() > 4;
    c.port = c.has_port ? frame[4] : 0;
    c.payload = c.has_port ? kHeader : frame.size();
    return c;
}

ErrorAnswer classify_error(Bytes rest, std::optional<std::uint8_t> requested_port) {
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

namespace {
std::uint32_t big_endian(Bytes b) {
    std::uint32_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}
} // namespace

std::optional<MasterInfo> parse_master_info(Bytes payload) {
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
    d.firmware = n - 15;
    d.vendor_id = static_cast<std::uint16_t>(big_endian(answer.subspan(n - 9, 2)));
    d.device_id = big_endian(answer.subspan(n - 7, 3));
    return d;
}

namespace {
void put_hex(std::string &out, std::uint8_t b, const char *digits) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
}
} // namespace

std::string hex_delim(Bytes data, char delim) {
    std::string out;
    out.reserve(data.size() * 3);
    for (std::size_t k = 0; k < data.size(); ++k) {
        if (k) out.push_back(delim);
        put_hex(out, data[k], "0123456789ABCDEF");
    }
    return out;
}

std::string hex_lower(Bytes data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) put_hex(out, b, "0123456789abcdef");
    return out;
}

} // namespace korvane::tmg
