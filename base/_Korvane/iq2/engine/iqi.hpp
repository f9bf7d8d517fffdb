// IQI telegrams: what the host sends an IQ2 master and what the master
// replies.
//
// Telegram: octet 0 length (the octets that follow: data + 2), octet 1 the
//           channel (bits 7-6: 0x40 commands, 0xC0 service mode) OR the
//           6-bit check code, octet 2 the command, octets 3.. data.
// Reply:    octet 0 length, octet 1 channel OR check code (channel 0x00:
//           an error reply), octet 2 the command OR 0x80, octets 3..
//           payload. An error reply holds the IQI error code in octets 2-3
//           (high first); when octet 3 is 0x56 it is an ISDU error reply:
//           octet 4 direction (1 read), 5-6 index, 7 subindex, 8-9 the ISDU
//           error code.
// Check code: the IO-Link M-sequence compression of the XOR of the seed
//           0x52, the channel bits of octet 1 and every octet from octet 2
//           on (the length octet does not enter it).
// Status octet (reply of command 0x22, octet 0 of the payload): bits 2-0
//           port state, 3 process data out invalid, 4 process data in
//           invalid, 5 event waiting, 6 on-request data running, 7 process
//           data out pending.
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the calling operations turn into the library's errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::iq2 {

using Bytes = std::span<const std::uint8_t>;
using Telegram = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kCommandChannel = 0x40;
inline constexpr std::uint8_t kServiceChannel = 0xC0;
inline constexpr std::uint8_t kServiceCommand = 0x7F;
// The largest data a telegram frames: its length octet states data + 2.
inline constexpr std::size_t kMaxData = 253;
// The largest data the protocol's own size rule lets pass (one more than
// fits: refused as well, with a text of its own).
inline constexpr std::size_t kSizeRuleData = 254;
inline constexpr std::uint8_t kIsduErrorMark = 0x56;

// ---------------------------------------------------------------------------
// Typed faults.
// ---------------------------------------------------------------------------
// Data longer than a telegram frames.
struct DataTooLong : std::length_error {
    explicit DataTooLong(std::size_t size)
        : std::length_error("data of " + std::to_string(size) + " octets"), size(size) {}
    std::size_t size;
};

// A reply shorter than the fields read from it.
struct ReplyTooShort : std::runtime_error {
    ReplyTooShort(std::size_t got, std::size_t needed)
        : std::runtime_error("reply too short"), got(got), needed(needed) {}
    std::size_t got, needed;
};

// A reply whose check code is wrong.
struct BadCheckCode : std::runtime_error {
    BadCheckCode() : std::runtime_error("reply check code wrong") {}
};

// An error reply with an IQI error code.
struct IqiError : std::runtime_error {
    explicit IqiError(std::uint16_t code) : std::runtime_error("IQI error"), code(code) {}
    std::uint16_t code;
};

// An ISDU error reply.
struct IsduReplyError : std::runtime_error {
    IsduReplyError(bool read, std::uint16_t index, std::uint8_t subindex, std::uint16_t code)
        : std::runtime_error("ISDU error"), read(read), index(index), subindex(subindex),
          code(code) {}
    bool read;
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint16_t code;
};

// A reply on another channel than the request's.
struct WrongChannel : std::runtime_error {
    WrongChannel() : std::runtime_error("reply on another channel") {}
};

// A reply whose confirmation octet is not the command OR 0x80.
struct NoConfirmation : std::runtime_error {
    NoConfirmation() : std::runtime_error("confirmation absent") {}
};

// ---------------------------------------------------------------------------
// Telegrams and replies.
// ---------------------------------------------------------------------------
// The 6-bit check code of a telegram or reply (length octet first; it does
// not enter the code). Fewer than two octets: the code of the seed alone.
std::uint8_t check_code(Bytes data);

// The telegram of `cmd` with `data` on channel `ch`, into `out` (its
// storage reused); DataTooLong beyond kMaxData octets.
void build_telegram_into(Telegram &out, std::uint8_t ch, std::uint8_t cmd, Bytes data);
Telegram build_telegram(std::uint8_t ch, std::uint8_t cmd, Bytes data);

// The reply a master sends to `cmd` on `ch` carrying `payload`, into `out`
// (DataTooLong beyond kMaxData octets).
void build_reply_into(Telegram &out, std::uint8_t ch, std::uint8_t cmd, Bytes payload);

// Where the payload of a checked reply lies in it.
struct Payload {
    std::size_t offset, size;
};

// Checks a complete reply to `cmd` sent on `ch`, in this order: check code
// (BadCheckCode), error reply (IsduReplyError, IqiError), channel
// (WrongChannel), confirmation (NoConfirmation). A reply too short for the
// fields read raises ReplyTooShort before any of them is read.
Payload check_reply(Bytes reply, std::uint8_t ch, std::uint8_t cmd);

// Whether a complete reply may answer the complete telegram `telegram`:
// false only when the reply says it answers another one, that is a
// confirmation (octet 2 with bit 7) of another command, or an ISDU error
// reply of the other direction (for the ISDU request and result commands)
// or of another index or subindex (for the requests, which name them). A
// reply with a wrong check code, an error reply without such fields and a
// reply too short to tell may answer it: its checks judge it.
bool answers(Bytes reply, Bytes telegram);

// What the octets held at the start of a byte stream amount to: a reply not
// all there yet (`size`: the octets it needs in all), a whole reply of
// `size` octets, or a length octet below `shortest` (the stream is out of
// step there).
struct ReplyCut {
    enum Kind : std::uint8_t { incomplete, whole, unusable } kind;
    std::size_t size;
};
ReplyCut cut_reply(Bytes held, std::size_t shortest);

// ---------------------------------------------------------------------------
// Status octet.
// ---------------------------------------------------------------------------
struct Status {
    std::uint8_t state;
    bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
};
Status decode_status(std::uint8_t octet);

inline constexpr std::uint8_t kStatusPdInInvalid = 0x10;
inline constexpr std::uint8_t kStatusEvent = 0x20;
inline constexpr std::uint8_t kStatusOd = 0x40;
inline constexpr std::uint8_t kStatusPdOutSet = 0x80;

// ---------------------------------------------------------------------------
// Port modes and port configuration.
// ---------------------------------------------------------------------------
// The mode octet of command 0x21 for a port mode (the value of
// IoddMasterDriver.Mode): INACTIVE 0, SIO_OUTPUT 1, SIO_INPUT 2,
// PREOPERATE 4, OPERATE 5; -1 for a mode an IQ2 master does not have.
int mode_octet(long long mode);
// The port mode (Mode value) a state field (0..7) reads as: 3 and 5 are
// OPERATE; -1 for the states 6 and 7, which have none.
int mode_of_state(std::uint8_t state);

// The flags of parameters 60 (off), 61 (download) and 62 (upload) for a
// data-storage setting (the value of IoddMasterDriver.DataStorageCfg), and
// the setting they read back as.
struct DsFlags {
    std::uint8_t off, download, upload;
};
DsFlags ds_flags(long long dsCfg);
long long ds_cfg_of(DsFlags flags);

// An unsigned big-endian number of up to eight octets.
unsigned long long big_endian(Bytes b);

// ---------------------------------------------------------------------------
// ISDU.
// ---------------------------------------------------------------------------
inline constexpr std::uint8_t kIsduWriteRequest = 0x24;
inline constexpr std::uint8_t kIsduWriteResult = 0x25;
inline constexpr std::uint8_t kIsduReadRequest = 0x26;
inline constexpr std::uint8_t kIsduReadResult = 0x27;

// The data of an ISDU request: index (big-endian), subindex, then `value`.
std::vector<std::uint8_t> isdu_request(std::uint16_t index, std::uint8_t subindex, Bytes value);

// A result record: octet 0 is 0 for success (the value follows), else the
// first two octets are the IO-Link error code (one octet: that octet).
struct IsduResult {
    bool ok;
    std::uint16_t code;  // when !ok
    Bytes value;         // when ok
};
// An empty record raises ReplyTooShort.
IsduResult isdu_result(Bytes record);

// ---------------------------------------------------------------------------
// Events and discovery.
// ---------------------------------------------------------------------------
inline constexpr std::uint8_t kReadEvent = 0x28;

// The fields of a raw event (payload of command 0x28): octets 1-2 the code
// (big-endian), octet 3 the IO-Link qualifier (bits 0-2 instance, bit 3 from
// the master or port, bits 4-5 type, bits 6-7 mode); ReplyTooShort below
// four octets.
struct RawEvent {
    std::uint16_t code;
    std::uint8_t qualifier;
    std::uint8_t instance() const { return qualifier & 0x07; }
    bool master() const { return (qualifier & 0x08) != 0; }
};
RawEvent decode_event(Bytes raw);

// The shortest discovery answer and where its MAC address lies.
inline constexpr std::size_t kDiscoveryAnswer = 30;
inline constexpr std::size_t kDiscoveryMac = 24;
// The MAC address of a discovery answer as "aa:bb:cc:dd:ee:ff" (lower-case
// digits); ReplyTooShort below kDiscoveryAnswer octets.
std::string discovery_mac(Bytes answer);

} // namespace korvane::iq2
