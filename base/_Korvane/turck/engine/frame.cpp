/*
 * Builds the octet frames sent to a Turck master and checks the ones that come back. Requests and
 * answers share one shape, a five-octet head, a body and a CRC, so the builders append in wire
 * order and add the CRC last. ISDU and process-data writes first assemble their own data and then
 * pass it to build_request as the data of an object write. On the receiving side cut_answer tells
 * how many octets to collect, check_answer validates the frame and locates its payload, and the
 * ISDU functions interpret such a payload.
 */
#include "turck/engine/frame.hpp"

#include <algorithm>

namespace korvane::turck {

namespace {

constexpr std::array<std::uint8_t, 256> make_reflect_table() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (i & (1u << bit)) r |= 0x80u >> bit;
        t[i] = static_cast<std::uint8_t>(r);
    }
    return t;
}

// The reflected form of the CRC, eight octets at a time: table k holds the
// CRC of an octet followed by k zero octets.
using CrcTables = std::array<std::array<std::uint16_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x8408u : c >> 1;
        t[0][i] = static_cast<std::uint16_t>(c);
    }
    // Moving a CRC past one more zero octet is a single table step, so table k follows from table
    // k - 1 and must be filled after it.
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    return t;
}

constexpr CrcTables kCrc = make_crc_tables();

// Keeps only the low 16 bits, so the builders check their sizes before calling it.
void put16(Frame &f, std::size_t v) {
    f.push_back(static_cast<std::uint8_t>(v & 0xFF));
    f.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Covers whatever the frame holds at this moment, so it has to be the last thing appended.
void append_crc(Frame &f) { put16(f, crc16(Bytes(f.data(), f.size()))); }

} // namespace

const std::array<std::uint8_t, 256> kReflectTable = make_reflect_table();

std::uint16_t crc16(Bytes data) {
    unsigned crc = 0xFFFF;
    const std::uint8_t *p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The 16-bit state reaches only the first two octets of the group, so p[2] to p[7] index
        // their tables directly. The first octet has seven more after it and therefore uses table
        // 7, the last uses table 0.
        crc = kCrc[7][(crc ^ p[0]) & 0xFF] ^ kCrc[6][((crc >> 8) ^ p[1]) & 0xFF] ^
              kCrc[5][p[2]] ^ kCrc[4][p[3]] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^
              kCrc[0][p[7]];
    }
    // The remaining zero to seven octets go one at a time; empty data leaves the initial 0xFFFF.
    for (; n; --n, ++p) crc = (crc >> 8) ^ kCrc[0][(crc ^ *p) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}

// Bit i moves to width - 1 - i, so width 4 turns 0011 into 1100. Bits of the value at or above the
// width are dropped.
std::uint64_t reflect_bits(unsigned width, std::uint64_t value) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < width; ++i)
        if (value & (std::uint64_t{1} << i)) r |= std::uint64_t{1} << (width - 1 - i);
    return r;
}

// The buffer is cleared before object and data are read, so neither may be a view into it.
void build_request_into(Frame &out, std::uint8_t idx, Bytes object, std::uint8_t port,
                        Bytes data) {
    out.clear();
    out.push_back(kStart);
    out.push_back(idx);
    if (object.empty()) {
        out.push_back(kWithoutObject);
        put16(out, 0);
        append_crc(out);
        return;
    }
    if (data.size() > kMaxData) throw DataTooLong(data.size(), kMaxData);
    out.reserve(kHead + 8 + data.size() + kCrcSize);
    out.push_back(kWithObject);
    // The 8 counts the object's three octets, zero, port, zero and the two-octet data length. Four
    // data octets give a length of 12 and a frame of 5 + 12 + 2 = 19 octets.
    put16(out, 8 + data.size());
    out.insert(out.end(), object.begin(), object.end());
    out.push_back(0);
    out.push_back(port);
    out.push_back(0);
    put16(out, data.empty() ? 1 : data.size());
    out.insert(out.end(), data.begin(), data.end());
    append_crc(out);
}

Frame build_request(std::uint8_t idx, Bytes object, std::uint8_t port, Bytes data) {
    Frame f;
    build_request_into(f, idx, object, port, data);
    return f;
}

Frame isdu_data(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, std::uint8_t code,
                Bytes data) {
    const std::uint8_t head[] = {0x08, static_cast<std::uint8_t>(port + 1), 0xFE, 0x4A, code,
                                 static_cast<std::uint8_t>(index >> 8),
                                 static_cast<std::uint8_t>(index & 0xFF), subindex};
    Frame d(std::size(head) + data.size());
    // The inner copy returns the position just after the head, which is where the outer one puts
    // the data.
    std::copy(data.begin(), data.end(), std::copy(std::begin(head), std::end(head), d.begin()));
    return d;
}

Frame isdu_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, bool write,
                   Bytes data) {
    Frame d = isdu_data(port, index, subindex, write ? kIsduWrite : kIsduRead,
                        write ? data : Bytes());
    return build_request(kWrite, kIsduObject, 0, Bytes(d.data(), d.size()));
}

IsduCheck check_isdu_answer(Bytes a, std::uint8_t port, std::uint16_t index,
                            std::uint8_t subindex) {
    auto big = [&](std::size_t at) { return static_cast<std::uint16_t>((a[at] << 8) | a[at + 1]); };
    // The size test comes first because the code below reads up to octet 7 without checking again.
    if (a.size() < 8 || a[0] != 0x08 || a[2] != 0xFE || a[3] != 0x4A)
        return {IsduCheck::unusable, 0, 0};
    const std::uint16_t idx = big(5);
    // The sum is computed as int, so port 255 compares against 256 and cannot match an octet.
    const bool matched = a[1] == port + 1 && idx == index;
    if (!matched) {
        // A channel error names neither port nor index, so it is recognised only once the normal
        // match has failed.
        if (a[4] != 0 && a[1] == 0 && idx == 0xFFFF)
            return a.size() < 10 ? IsduCheck{IsduCheck::unusable, 0, 0}
                                 : IsduCheck{IsduCheck::error, big(8), 0};
        return {IsduCheck::unusable, 0, 0};
    }
    if (a[4] != 0)
        return a.size() < 12 ? IsduCheck{IsduCheck::unusable, 0, 0}
                             : IsduCheck{IsduCheck::error, big(10), 0};
    // Compared only after the status, so an error answer keeps its own code whatever subindex it
    // carries.
    if (a[7] != subindex) return {IsduCheck::error, kSubindexNotAvailable, 0};
    return {IsduCheck::data, 0, 8};
}

Frame pd_write_request(std::uint8_t port, Bytes data) {
    constexpr std::size_t kPadTo = 20;
    Frame d{0x01};
    d.insert(d.end(), data.begin(), data.end());
    // Only shorter data is resized, to 21 octets with the leading 01; longer data goes out at its
    // full length.
    if (data.size() < kPadTo) d.resize(1 + kPadTo, 0);
    return build_request(kWrite, kPdOutObject, port, Bytes(d.data(), d.size()));
}

Frame http_body(Bytes object, Bytes data, bool write) {
    // The length field holds the data size plus 12 in 16 bits, which leaves at most 65523 data
    // octets.
    if (data.size() > 0xFFFF - 12) throw DataTooLong(data.size(), 0xFFFF - 12);
    // 08, the length from the write flag on (LE), the flag, three zeros,
    // the object, five zeros, the data's length (LE), two zeros, the data.
    Frame f(16 + object.size() + data.size(), 0);
    auto at = f.begin();
    const auto put = [&at](std::size_t v) {
        *at++ = static_cast<std::uint8_t>(v & 0xFF);
        *at++ = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    };
    *at++ = 0x08;
    put(data.size() + 12);
    *at++ = write ? 1 : 0;
    // The frame was created filled with zeros, so the reserved octets are just stepped over. With
    // a three-octet object, the object starts at octet 7 and the data at octet 19.
    at = std::copy(object.begin(), object.end(), at + 3);
    at += 5;
    put(data.size());
    std::copy(data.begin(), data.end(), at + 2);
    return f;
}

void build_answer_into(Frame &out, std::uint8_t idx, bool with_object, Bytes payload) {
    if (payload.size() > 0xFFFF) throw DataTooLong(payload.size(), 0xFFFF);
    out.clear();
    out.reserve(kMinAnswer + payload.size());
    out.push_back(kStart);
    out.push_back(idx);
    out.push_back(static_cast<std::uint8_t>((with_object ? kWithObject : kWithoutObject) |
                                            kAnswerBit));
    put16(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    append_crc(out);
}

// Compares only the octets present, so an empty or partial head passes and can be tested again
// when more has arrived.
bool head_fits(Bytes head, std::uint8_t idx, bool with_object) {
    const std::uint8_t want[3] = {kStart, idx,
                                  static_cast<std::uint8_t>(
                                      (with_object ? kWithObject : kWithoutObject) | kAnswerBit)};
    for (std::size_t i = 0; i < 3 && i < head.size(); ++i)
        if (head[i] != want[i]) return false;
    return true;
}

// Each check relies on the one before it: the length octets are read only from a frame of at least
// seven octets, and the CRC range is taken only once the size agrees. An answer of 10 octets
// stating L = 3 yields offset 5, size 3.
Payload check_answer(Bytes answer, std::uint8_t idx, bool with_object) {
    if (answer.size() < kMinAnswer) throw AnswerError(AnswerFault::too_short);
    if (!head_fits(answer, idx, with_object)) throw AnswerError(AnswerFault::bad_head);
    const std::size_t n = answer[3] | (std::size_t{answer[4]} << 8);
    if (answer.size() != n + kMinAnswer) throw AnswerError(AnswerFault::bad_length);
    const std::uint16_t crc = crc16(answer.first(kHead + n));
    const std::array<std::uint8_t, 2> expected{static_cast<std::uint8_t>(crc & 0xFF),
                                               static_cast<std::uint8_t>(crc >> 8)};
    if (answer[kHead + n] != expected[0] || answer[kHead + n + 1] != expected[1])
        throw AnswerError(AnswerFault::bad_checksum, expected);
    return {kHead, n};
}

// Call it again as octets arrive: below five it asks for the head, then for the full size. Five
// octets held with L = 4 give not whole, size 11; octets beyond the size are left uncounted.
AnswerCut cut_answer(Bytes held) {
    if (held.size() < kHead) return {false, kHead};
    const std::size_t size = kMinAnswer + (held[3] | (std::size_t{held[4]} << 8));
    return {held.size() >= size, size};
}

IsduAnswer parse_isdu_answer(Bytes payload) {
    if (payload.size() < 8) throw IsduError(IsduFault::too_short);
    if (payload[2] != 0xFE || payload[3] != 0x4A || payload[4] != 0x00)
        throw IsduError(IsduFault::not_success);
    // A port octet of 0 comes out as port -1. With exactly eight octets the data offset equals the
    // payload size, meaning no data.
    return {static_cast<int>(payload[1]) - 1,
            static_cast<std::uint16_t>((payload[5] << 8) | payload[6]), payload[7], 8};
}

// Returns a view into the same storage, so that storage must outlive the result.
Bytes before_zero(Bytes b) {
    for (std::size_t i = 0; i < b.size(); ++i)
        if (b[i] == 0) return b.first(i);
    return b;
}

std::string dotted(Bytes b, bool reversed) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back('.');
        s += std::to_string(b[reversed ? b.size() - 1 - i : i]);
    }
    return s;
}

std::string mac_text(Bytes b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back(':');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 0x0F]);
    }
    return s;
}

} // namespace korvane::turck
