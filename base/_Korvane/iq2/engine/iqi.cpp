/*
 * Builds and judges IQI telegrams as plain byte work, reporting faults as typed exceptions. Going
 * out, build_telegram_into lays out the frame and gathers the check code while it copies the data.
 * Coming in, cut_reply finds where a reply ends in a stream, answers tells whether it may belong
 * to a given telegram, and check_reply validates it and locates the payload, which the status,
 * ISDU and event decoders take apart. Nothing is kept between calls; the functions share only
 * constants such as the fold table and the seed.
 */
#include "iq2/engine/iqi.hpp"

#include <array>

namespace korvane::iq2 {

namespace {

// The IO-Link M-sequence compression of an 8-bit check value to 6 bits: bit
// 5 = c7^c5^c3^c1, bit 4 = c6^c4^c2^c0, bits 3..0 = c7^c6, c5^c4, c3^c2,
// c1^c0.
constexpr std::uint8_t fold(unsigned c) {
    // Bit 5 of t is c5^c1 and bit 7 is c7^c3, so XORing t with itself shifted by two gathers four
    // alternate bits; v holds the neighbour pairs at bits 6, 4, 2 and 0, which the shifts close
    // up. The seed 0x52 folds to 0x2D.
    const unsigned t = c ^ (c << 4);
    const unsigned u = t ^ (t >> 2);
    const unsigned v = c ^ (c >> 1);
    return static_cast<std::uint8_t>((u & 0x30) | ((v & 0x40) >> 3) | ((v & 0x10) >> 2) |
                                     ((v & 0x04) >> 1) | (v & 0x01));
}

constexpr std::array<std::uint8_t, 256> make_folds() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = fold(c);
    return t;
}

constexpr std::array<std::uint8_t, 256> kFold = make_folds();
constexpr std::uint8_t kSeed = 0x52;

std::uint8_t xor_of(Bytes data) {
    std::uint8_t c = 0;
    for (std::uint8_t b : data) c ^= b;
    return c;
}

void need(Bytes reply, std::size_t n) {
    if (reply.size() < n) throw ReplyTooShort(reply.size(), n);
}

// No bounds check here: callers first make sure that octet at + 1 exists.
std::uint16_t u16(Bytes b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

} // namespace

std::uint8_t check_code(Bytes data) {
    std::uint8_t c = kSeed;
    // The low six bits of octet 1 are masked off, so a received reply can be passed with its check
    // code still in place.
    if (data.size() >= 2) c ^= static_cast<std::uint8_t>(data[1] & 0xC0) ^ xor_of(data.subspan(2));
    return kFold[c];
}

void build_telegram_into(Telegram &out, std::uint8_t ch, std::uint8_t cmd, Bytes data) {
    // Checked before out is touched, so a refusal leaves it unchanged. With 254 octets the length
    // octet would wrap from 256 to 0.
    if (data.size() > kMaxData) throw DataTooLong(data.size());
    out.resize(data.size() + 3);
    out[0] = static_cast<std::uint8_t>(data.size() + 2);
    out[2] = cmd;
    // The low six bits of ch must be clear, as they would be ORed into the check code below. data
    // must not view out, which is already partly overwritten. Command 0x22 on channel 0x40 without
    // data gives 0x52 ^ 0x40 ^ 0x22 = 0x30, which folds to 0x30: the telegram is 02 70 22.
    std::uint8_t c = kSeed ^ static_cast<std::uint8_t>(ch & 0xC0) ^ cmd;
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[3 + i] = data[i];
        c ^= data[i];
    }
    out[1] = static_cast<std::uint8_t>(ch | kFold[c]);
}

void build_reply_into(Telegram &out, std::uint8_t ch, std::uint8_t cmd, Bytes payload) {
    build_telegram_into(out, ch, static_cast<std::uint8_t>(cmd | 0x80), payload);
}

Telegram build_telegram(std::uint8_t ch, std::uint8_t cmd, Bytes data) {
    Telegram t;
    build_telegram_into(t, ch, cmd, data);
    return t;
}

Payload check_reply(Bytes reply, std::uint8_t ch, std::uint8_t cmd) {
    need(reply, 2);
    if ((reply[1] & 0x3F) != check_code(reply)) throw BadCheckCode();
    // Must precede the channel comparison, which would report an error reply to a 0x40 or 0xC0
    // request as WrongChannel.
    if ((reply[1] & 0xC0) == 0) {
        need(reply, 4);
        // Octet 3 is also the low half of an IQI error code, so the mark is tested before the code
        // is read.
        if (reply[3] == kIsduErrorMark) {
            need(reply, 10);
            throw IsduReplyError(reply[4] == 1, u16(reply, 5), reply[7], u16(reply, 8));
        }
        throw IqiError(u16(reply, 2));
    }
    if ((reply[1] & 0xC0) != (ch & 0xC0)) throw WrongChannel();
    need(reply, 3);
    if (reply[2] != static_cast<std::uint8_t>(cmd | 0x80)) throw NoConfirmation();
    return {3, reply.size() - 3};
}

bool answers(Bytes reply, Bytes telegram) {
    // In doubt the result is true, which leaves it to check_reply to name the fault.
    if (reply.size() < 3 || telegram.size() < 3) return true;
    if ((reply[1] & 0x3F) != check_code(reply)) return true;
    const std::uint8_t cmd = telegram[2];
    if ((reply[1] & 0xC0) != 0) {
        // A confirmation names its command.
        return (reply[2] & 0x80) == 0 || reply[2] == static_cast<std::uint8_t>(cmd | 0x80);
    }
    if (reply.size() < 10 || reply[3] != kIsduErrorMark) return true;
    const bool read = reply[4] == 1;
    switch (cmd) {
    case kIsduReadRequest:
    case kIsduWriteRequest:
        if (read != (cmd == kIsduReadRequest)) return false;
        // The request's data: index (big-endian) and subindex.
        return telegram.size() < 6 ||
               (reply[5] == telegram[3] && reply[6] == telegram[4] && reply[7] == telegram[5]);
    case kIsduReadResult: return read;
    case kIsduWriteResult: return !read;
    default: return true;
    }
}

ReplyCut cut_reply(Bytes held, std::size_t shortest) {
    if (held.empty()) return {ReplyCut::incomplete, 1};
    const std::size_t length = held[0];
    if (length < shortest) return {ReplyCut::unusable, held.size()};
    // The length octet does not count itself: 02 70 held is incomplete with size 3. Octets held
    // beyond size are not part of this reply.
    const std::size_t size = length + 1;
    return {held.size() >= size ? ReplyCut::whole : ReplyCut::incomplete, size};
}

Status decode_status(std::uint8_t s) {
    return {static_cast<std::uint8_t>(s & 0x07), (s & 0x08) != 0, (s & kStatusPdInInvalid) != 0,
            (s & kStatusEvent) != 0,             (s & kStatusOd) != 0,
            (s & kStatusPdOutSet) != 0};
}

namespace {

// The values of IoddMasterDriver.Mode and DataStorageCfg used here.
constexpr long long kInactive = 0, kSioInput = 1, kSioOutput = 4, kPreoperate = 6, kOperate = 8;
constexpr long long kDsDisabled = 0, kDsEnabled = 128, kDsUpload = 129, kDsDownload = 130,
                    kDsUploadDownload = 131;

} // namespace

int mode_octet(long long mode) {
    switch (mode) {
    case kInactive: return 0;
    case kSioOutput: return 1;
    case kSioInput: return 2;
    case kPreoperate: return 4;
    case kOperate: return 5;
    default: return -1;
    }
}

int mode_of_state(std::uint8_t state) {
    // The mask lets a whole status octet be passed: 0x25 gives state 5, OPERATE.
    switch (state & 0x07) {
    case 0: return kInactive;
    case 1: return kSioOutput;
    case 2: return kSioInput;
    case 3: return kOperate;
    case 4: return kPreoperate;
    case 5: return kOperate;
    default: return -1;
    }
}

DsFlags ds_flags(long long dsCfg) {
    switch (dsCfg) {
    case kDsDisabled: return {1, 0, 0};
    case kDsUploadDownload: return {0, 1, 1};
    case kDsUpload: return {0, 0, 1};
    case kDsDownload: return {0, 1, 0};
    // kDsEnabled lands here, as does a value not listed; ds_cfg_of reads three zeros back as
    // kDsEnabled.
    default: return {0, 0, 0};
    }
}

long long ds_cfg_of(DsFlags f) {
    // off outranks the other two flags, whatever they hold.
    if (f.off == 1) return kDsDisabled;
    if (f.upload && f.download) return kDsUploadDownload;
    if (f.upload) return kDsUpload;
    if (f.download) return kDsDownload;
    return kDsEnabled;
}

unsigned long long big_endian(Bytes b) {
    unsigned long long v = 0;
    // An empty span gives 0; beyond eight octets the leading ones are shifted out.
    for (std::uint8_t o : b) v = (v << 8) | o;
    return v;
}

std::vector<std::uint8_t> isdu_request(std::uint16_t index, std::uint8_t subindex, Bytes value) {
    std::vector<std::uint8_t> r;
    r.reserve(value.size() + 3);
    r.push_back(static_cast<std::uint8_t>(index >> 8));
    r.push_back(static_cast<std::uint8_t>(index & 0xFF));
    r.push_back(subindex);
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

IsduResult isdu_result(Bytes record) {
    need(record, 1);
    // The value is a view into record, so it must not outlive those octets.
    if (record[0] == 0) return {true, 0, record.subspan(1)};
    const std::uint16_t code =
        record.size() >= 2 ? u16(record, 0) : static_cast<std::uint16_t>(record[0]);
    return {false, code, {}};
}

RawEvent decode_event(Bytes raw) {
    need(raw, 4);
    return {u16(raw, 1), raw[3]};
}

std::string discovery_mac(Bytes answer) {
    need(answer, kDiscoveryAnswer);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string mac;
    mac.reserve(17);
    for (std::size_t i = 0; i < 6; ++i) {
        if (i) mac.push_back(':');
        const std::uint8_t b = answer[kDiscoveryMac + i];
        mac.push_back(kDigits[b >> 4]);
        mac.push_back(kDigits[b & 0x0F]);
    }
    return mac;
}

} // namespace korvane::iq2
