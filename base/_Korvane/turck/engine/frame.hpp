// Turck frames: the requests a Turck master understands over TCP and the
// checks of its answers.
//
// A request with an object address (command 0x09):
//
//   0      0xAA
//   1      index: 71 reads the object, 72 writes it
//   2      0x09
//   3-4    length: 8 + n (8 without data), little-endian
//   5-7    object address (three octets)
//   8      0x00
//   9      port
//   10     0x00
//   11-12  data length n (1 when there is no data), little-endian
//   13..   the data
//   last 2 CRC of every octet before it, little-endian
//
// A request without one (command 0x01) is 0xAA, the index, 0x01, length 0
// and the CRC: 7 octets. An answer is 0xAA, the request's index, its
// command with bit 0x40 set (0x49 or 0x41), the payload length L
// (little-endian), L payload octets and the CRC: L + 7 octets in all.
//
// The CRC is CRC-16/MCRF4XX: polynomial 0x1021 reflected (0x8408), initial
// value 0xFFFF, no final XOR.
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the class layer turns into the library's errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::turck {

using Bytes = std::span<const std::uint8_t>;
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kStart = 0xAA;
inline constexpr std::uint8_t kWithObject = 0x09;
inline constexpr std::uint8_t kWithoutObject = 0x01;
inline constexpr std::uint8_t kAnswerBit = 0x40;
inline constexpr std::uint8_t kRead = 71;
inline constexpr std::uint8_t kWrite = 72;
inline constexpr std::size_t kObjectSize = 3;
inline constexpr std::size_t kHead = 5;          // start, index, command, length
inline constexpr std::size_t kCrcSize = 2;
inline constexpr std::size_t kMinAnswer = kHead + kCrcSize;
inline constexpr std::size_t kMaxData = 0xFFFF - 8;  // what the length field can state

using Object = std::array<std::uint8_t, kObjectSize>;
inline constexpr Object kIsduObject{0x09, 0x00, 0x3C};
inline constexpr Object kPdInObject{0x07, 0x00, 0x3C};
inline constexpr Object kPdOutObject{0x08, 0x00, 0x3C};
inline constexpr Object kNameObject{0x01, 0x00, 0x2D};

// ---------------------------------------------------------------------------
// CRC.
// ---------------------------------------------------------------------------
// Entry i is i with its eight bits in reverse order.
extern const std::array<std::uint8_t, 256> kReflectTable;

std::uint16_t crc16(Bytes data);

// The low `width` bits (0 to 64) of `value` in reverse order.
std::uint64_t reflect_bits(unsigned width, std::uint64_t value);

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------
// Data too long for the length field of a request: `size` octets where the
// field can state at most `limit`.
struct DataTooLong : std::length_error {
    DataTooLong(std::size_t size, std::size_t limit)
        : std::length_error("data of " + std::to_string(size) + " octets (at most " +
                            std::to_string(limit) + ")"),
          size(size), limit(limit) {}
    std::size_t size, limit;
};

// The request with index `idx` for `object` at `port` carrying `data`
// (`object` empty: the request without object address; port and data are
// then left out). Throws DataTooLong.
Frame build_request(std::uint8_t idx, Bytes object, std::uint8_t port, Bytes data);
// The same into `out` (its storage reused).
void build_request_into(Frame &out, std::uint8_t idx, Bytes object, std::uint8_t port, Bytes data);

// The ISDU request data: 08, port + 1, FE 4A, the request code (03 read,
// 02 write), index big-endian, subindex, then `data` (a write's).
inline constexpr std::uint8_t kIsduRead = 0x03;
inline constexpr std::uint8_t kIsduWrite = 0x02;
Frame isdu_data(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, std::uint8_t code,
                Bytes data);

// The ISDU request data sent as a write of the ISDU object at port 0 (the
// data only for a write). `port` is the 0-based port (0 to 254).
Frame isdu_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex, bool write,
                   Bytes data);

// The process-data output write of a port: 01, the data, zeros up to 20
// data octets.
Frame pd_write_request(std::uint8_t port, Bytes data);

// The body of an object access over HTTP: 08, n + 12 (little-endian), the
// write flag, 3 zeros, the object, 5 zeros, n (little-endian), 2 zeros, the
// data.
Frame http_body(Bytes object, Bytes data, bool write);

// ---------------------------------------------------------------------------
// Answers.
// ---------------------------------------------------------------------------
// What is wrong with an answer, in the order the checks run.
enum class AnswerFault : std::uint8_t {
    too_short,     // fewer than 7 octets
    bad_head,      // not 0xAA, the index, the command with bit 0x40
    bad_length,    // not L + 7 octets
    bad_checksum,  // the CRC differs (`expected` holds it, as sent)
};
struct AnswerError : std::runtime_error {
    AnswerError(AnswerFault fault, std::array<std::uint8_t, 2> expected = {})
        : std::runtime_error("bad answer"), fault(fault), expected(expected) {}
    AnswerFault fault;
    std::array<std::uint8_t, 2> expected;
};

// The payload's place in an answer.
struct Payload {
    std::size_t offset;
    std::size_t size;
};

// Checks the answer to a request with index `idx` (with an object address
// when `with_object`). Throws AnswerError.
Payload check_answer(Bytes answer, std::uint8_t idx, bool with_object);

// The answer to `idx` carrying `payload`, into `out` (its storage reused).
// Throws DataTooLong.
void build_answer_into(Frame &out, std::uint8_t idx, bool with_object, Bytes payload);

// Whether the first octets of an answer (fewer than a head, or a head) may
// begin the answer to `idx`: a head that cannot is refused before its
// length is trusted.
bool head_fits(Bytes head, std::uint8_t idx, bool with_object);

// The answer cutter of the TCP stream: an answer is its 5-octet head and
// then L + 2 octets, L in octets 3-4.
struct AnswerCut {
    bool whole;
    std::size_t size;   // octets of the answer in all (kHead while unknown)
};
AnswerCut cut_answer(Bytes held);

// ---------------------------------------------------------------------------
// ISDU answers.
// ---------------------------------------------------------------------------
enum class IsduFault : std::uint8_t { too_short, not_success };
struct IsduError : std::runtime_error {
    explicit IsduError(IsduFault fault) : std::runtime_error("bad ISDU answer"), fault(fault) {}
    IsduFault fault;
};

// The success form of an ISDU answer's payload (8 octets or more): the
// 0-based port, index, subindex and where the data begins. Throws
// IsduError (an empty payload is the caller's case).
struct IsduAnswer {
    int port;
    std::uint16_t index;
    std::uint8_t subindex;
    std::size_t data;   // offset of the data in the payload
};
IsduAnswer parse_isdu_answer(Bytes payload);

// The answer polled from the ISDU object to the request for (0-based port,
// index, subindex): 08, port + 1, FE 4A, status (0: success), index
// big-endian, subindex, then the data; an error answer carries its code in
// octets 10-11, a channel error answer (port octet 0, index FFFF) in 8-9.
// `unusable`: no answer (empty), not framed so, shorter than its layout, or
// the answer to another port or index; `error`: the IO-Link error `code`
// (an answer to another subindex: 0x8012); `data`: the data from `offset`.
inline constexpr std::uint16_t kSubindexNotAvailable = 0x8012;
struct IsduCheck {
    enum Kind : std::uint8_t { unusable, error, data } kind;
    std::uint16_t code;
    std::size_t offset;
};
IsduCheck check_isdu_answer(Bytes answer, std::uint8_t port, std::uint16_t index,
                            std::uint8_t subindex);

// ---------------------------------------------------------------------------
// Texts.
// ---------------------------------------------------------------------------
// The octets before the first zero octet (all of them without one).
Bytes before_zero(Bytes b);

// Octets as decimal numbers joined by ".", first octet first or (reversed)
// last octet first.
std::string dotted(Bytes b, bool reversed);

// Octets as two lower-case hexadecimal digits each, joined by ":".
std::string mac_text(Bytes b);

} // namespace korvane::turck
