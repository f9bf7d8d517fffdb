// TMG frames: building the requests a TMG master understands and taking
// apart what it sends back.
//
// A frame is
//
//   octets 0-1  total length of the frame, these two octets included,
//               little-endian
//   octet  2    0x02
//   octet  3    command (request) or confirmation code (answer)
//   octet  4    port (255: every port and pin in one frame)
//   octets 5..  payload
//
// with no check code. Process-data answers and writes that concern every
// port carry one entry per IO-Link port and then one per DIO pin: a length
// octet L and L octets (for an input answer the last of them is the port's
// status octet).
//
// Plain C++ over byte spans: no Python here. Faults are typed exceptions,
// which the calling operations turn into the library's errors.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::tmg {

using Bytes = std::span<const std::uint8_t>;
using Frame = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMarker = 0x02;
inline constexpr std::size_t kHeader = 5;         // length, marker, code, port
inline constexpr std::size_t kMaxFrame = 0xFFFF;  // what the length field can state
// The longest frame a master sends: what the IP link takes in one datagram
// (an all-ports answer of 16 ports with 32 octets each is 597 octets, an
// ISDU answer 261).
inline constexpr std::size_t kMaxAnswer = 1024;
inline constexpr std::uint8_t kAllPorts = 0xFF;
inline constexpr std::uint8_t kEventCode = 0x04;
inline constexpr std::uint8_t kStreamCode = 0x20;

// ---------------------------------------------------------------------------
// Typed faults.
// ---------------------------------------------------------------------------
// A frame to build would be longer than its length field can state.
struct FrameTooLong : std::length_error {
    explicit FrameTooLong(std::size_t size)
        : std::length_error("frame of " + std::to_string(size) + " octets"), size(size) {}
    std::size_t size;
};

// A received datagram too short to tell what it is (fewer than 4 octets).
struct DatagramTooShort : std::runtime_error {
    explicit DatagramTooShort(std::size_t size)
        : std::runtime_error("datagram of " + std::to_string(size) + " octets"), size(size) {}
    std::size_t size;
};

// Octet 2 of a received frame is not 0x02 (or the frame ends before it).
struct BadMarker : std::runtime_error {
    BadMarker() : std::runtime_error("no frame marker") {}
};

// A received frame holds fewer octets than it states (or than the code
// octet needs).
struct FrameCutShort : std::runtime_error {
    FrameCutShort(std::size_t got, std::size_t wanted)
        : std::runtime_error("frame of " + std::to_string(got) + "/" + std::to_string(wanted) +
                             " octets"),
          got(got), wanted(wanted) {}
    std::size_t got, wanted;
};

// An entry of a process-data answer runs past the end of the payload, or a
// single-port input answer lacks its status octet.
struct PdAnswerShort : std::runtime_error {
    PdAnswerShort(std::size_t entry, std::size_t size)
        : std::runtime_error("process-data entry " + std::to_string(entry) + " cut short"),
          entry(entry), size(size) {}
    std::size_t entry, size;
};

// An entry of an all-ports write longer than its length octet can state.
struct PdEntryTooLong : std::length_error {
    PdEntryTooLong(std::size_t entry, std::size_t size)
        : std::length_error("process-data entry " + std::to_string(entry) + " of " +
                            std::to_string(size) + " octets"),
          entry(entry), size(size) {}
    std::size_t entry, size;
};

// ---------------------------------------------------------------------------
// Requests.
// ---------------------------------------------------------------------------
// The frame of `code` for `port` with `payload`. Throws FrameTooLong.
Frame build_frame(std::uint8_t code, std::uint8_t port, Bytes payload);
// The same into `out` (its storage reused).
void build_frame_into(Frame &out, std::uint8_t code, std::uint8_t port, Bytes payload);

// The payload of an all-ports write: for every slot (IO-Link ports first,
// then DIO pins) its length octet and its octets; an empty span is an empty
// slot. Throws PdEntryTooLong for a slot of more than 255 octets.
std::vector<std::uint8_t> build_all_ports_payload(std::span<const Bytes> slots);

// ---------------------------------------------------------------------------
// Received frames.
// ---------------------------------------------------------------------------
enum class FrameKind : std::uint8_t { event, stream, other };

// What an arriving datagram is: an event frame (02 04), a stream frame
// (02 20) or anything else. Throws DatagramTooShort below 4 octets.
FrameKind classify(Bytes datagram);

// Whether `frame` may be the answer to `request` (both whole frames), for
// telling a late answer from the answer awaited: the master information
// (0x67) and the connect command (0x99) are confirmed under their own codes,
// which no other confirmation carries, and an owed request of these is
// taken to have that confirmation only; any other frame (a confirmation of
// another code, an error answer) may answer any other request.
bool may_answer(Bytes frame, Bytes request);

// A set of acceptable confirmation codes.
class CodeSet {
public:
    void add(std::uint8_t code) { codes_.set(code); }
    bool has(std::uint8_t code) const { return codes_.test(code); }

private:
    std::bitset<256> codes_;
};

// The result of checking a confirmation against the codes expected.
struct Confirmation {
    bool matched;
    std::uint8_t code;         // octet 3
    bool has_port;             // matched, port asked for and present
    std::uint8_t port;         // octet 4 when has_port
    std::size_t payload;       // offset of the part handed back: 5 (port asked
                               // for), 4 (not asked for) or 3 (no match)
};

// Checks a received frame: the marker (BadMarker), the length field
// (FrameCutShort when fewer octets arrived than it states; more are kept
// as the payload's tail) and the code. A matching four-octet frame asked for
// its port has none: has_port false, empty payload.
Confirmation check_confirmation(Bytes frame, const CodeSet &codes, bool with_port);

// What an answer with another code than the one expected reports, read from
// its octets 3 onward (`rest`):
//   master_error   02, the requested port, the master's error code
//   unexpected     anything else of at most 3 octets
//   iolink         4 octets or more: the IO-Link ErrorCode and AdditionalCode
//                  in the third and fourth octets
enum class AnswerKind : std::uint8_t { master_error, unexpected, iolink };
struct ErrorAnswer {
    AnswerKind kind;
    std::uint8_t code;        // master_error: the master's code; iolink: ErrorCode
    std::uint8_t additional;  // iolink: AdditionalCode
};
ErrorAnswer classify_error(Bytes rest, std::optional<std::uint8_t> requested_port);

// ---------------------------------------------------------------------------
// Process-data answers.
// ---------------------------------------------------------------------------
// One entry of an all-ports answer: its octets are payload[offset, offset +
// length); `status` is the entry's last octet (the length octet itself, 0,
// for an empty entry).
struct PdEntry {
    std::size_t offset;
    std::size_t length;
    std::uint8_t status;
};

// The entries of an all-ports answer, in answer order. Throws PdAnswerShort
// for an entry that runs past the end.
std::vector<PdEntry> split_all_ports(Bytes payload);
// The same into `out` (emptied first, its storage reused).
void split_all_ports_into(Bytes payload, std::vector<PdEntry> &out);

// ---------------------------------------------------------------------------
// Master information and discovery answers.
// ---------------------------------------------------------------------------
inline constexpr std::size_t kMasterInfoMin = 15;

// The fields of a master-information answer's payload (15 octets or more);
// nothing when it is shorter. The two texts stay octets (UTF-8).
struct MasterInfo {
    std::array<std::uint8_t, 3> firmware;
    std::uint16_t vendor_id;
    std::uint32_t device_id;
    std::array<std::uint8_t, 3> stack;
};
std::optional<MasterInfo> parse_master_info(Bytes payload);

// The fields of a discovery answer: the MAC address in octets 6-11, the name
// from octet 21 up to the first zero octet, and from the end of the answer
// the firmware characters (15th to 13th last octets), the vendor ID (9th and
// 8th last, big-endian) and the device ID (7th to 5th last, big-endian).
// Nothing when the answer is too short to hold them or the name has no end.
struct DiscoveryAnswer {
    std::array<std::uint8_t, 6> mac;
    std::size_t name_end;           // the name is answer[21, name_end)
    std::size_t firmware;           // offset of the 3 firmware octets
    std::uint16_t vendor_id;
    std::uint32_t device_id;
};
inline constexpr std::size_t kDiscoveryNameStart = 21;
std::optional<DiscoveryAnswer> parse_discovery_answer(Bytes answer);

// ---------------------------------------------------------------------------
// Requests with a body of their own.
// ---------------------------------------------------------------------------
// The frame of `code` whose octets from 4 on are `body` (its first octet
// stands in the port field). Throws FrameTooLong.
Frame build_frame_body(std::uint8_t code, Bytes body);

// ---------------------------------------------------------------------------
// ISDU (acyclic parameter access).
// ---------------------------------------------------------------------------
inline constexpr std::uint8_t kIsduRead = 0x02;
inline constexpr std::uint8_t kIsduWrite = 0x03;
inline constexpr std::uint8_t kIsduWriteConf = 0x08;
inline constexpr std::uint8_t kIsduReadConf = 0x09;
inline constexpr std::size_t kIsduMaxData = 0xFF;

// Data to write longer than the request's length octet can state.
struct IsduDataTooLong : std::length_error {
    explicit IsduDataTooLong(std::size_t size)
        : std::length_error("ISDU data of " + std::to_string(size) + " octets"), size(size) {}
    std::size_t size;
};

// 08 00 02 02, port, index (little-endian), subindex.
Frame isdu_read_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex);
// 9 + n (little-endian), 02 03, port, index (little-endian), subindex, n,
// the data. Throws IsduDataTooLong above 255 octets.
Frame isdu_write_request(std::uint8_t port, std::uint16_t index, std::uint8_t subindex,
                         Bytes data);
// The data of a read confirmation's payload (a length octet, then the
// data): nothing when the length octet is missing or disagrees with the
// octets after it.
std::optional<Bytes> isdu_read_data(Bytes payload);

// ---------------------------------------------------------------------------
// Port configuration (0x0F write, 0x10 read) and port state (0x0E).
// ---------------------------------------------------------------------------
inline constexpr std::uint8_t kPortState = 0x0E;
inline constexpr std::uint8_t kPortConfigWrite = 0x0F;
inline constexpr std::uint8_t kPortConfigRead = 0x10;
// The configuration block of a pin: 31 octets, the same in both directions.
inline constexpr std::size_t kPortConfigBlock = 31;
// A read answer's payload: one octet not interpreted, then the block.
inline constexpr std::size_t kPortConfigAnswer = 1 + kPortConfigBlock;
inline constexpr std::uint16_t kMaxConfigVendorId = 0xFFFF;
inline constexpr std::uint32_t kMaxConfigDeviceId = 0xFFFFFF;

// The fields of a configuration block.
//   0 raw detail, 1 raw mode (bits 3-0 when read), 2 IO-Link revision,
//   3 data-storage configuration, 4-6 reserved, 7 inspection level,
//   8-9 vendor ID (big-endian), 10-12 device ID (big-endian), 13-28
//   reserved, 29 input length, 30 output length.
struct PortConfig {
    std::uint8_t detail = 0;
    std::uint8_t mode = 0;
    std::uint8_t revision = 0;
    std::uint8_t data_storage = 0;
    std::uint8_t inspection = 0;
    std::uint16_t vendor_id = 0;
    std::uint32_t device_id = 0;  // three octets: at most kMaxConfigDeviceId
    std::uint8_t in_bytes = 0;
    std::uint8_t out_bytes = 0;
};

// The 36-octet 0x0F frame for the pin addressed by `port`. The device ID
// is cut to its three low octets (callers check the range first).
Frame port_config_request(std::uint8_t port, const PortConfig &config);
// The configuration in a 0x10 answer's payload; nothing when the payload
// is shorter than kPortConfigAnswer. The mode is the low four bits of its
// octet; the two lengths are the payload's last two octets.
std::optional<PortConfig> parse_port_config(Bytes payload);
// The raw mode and detail of a pin from a 0x10 answer's payload (octets 2
// and 1); nothing when it holds fewer than 3 octets.
struct PinMode {
    std::uint8_t mode;
    std::uint8_t detail;
};
std::optional<PinMode> parse_pin_mode(Bytes payload);

// A 0x0E answer's payload:
//   0 not interpreted, 1 raw C/Q mode, 2 master cycle time, 3-4 not
//   interpreted, 5-6 vendor ID (big-endian), 7.. device ID (big-endian).
// Fields the payload is too short for are missing; the IDs are read from
// whatever octets are present (an empty run reads as 0). The device ID's
// octets are handed over as they stand: the answer does not bound them.
struct PortState {
    std::optional<std::uint8_t> mode;
    std::optional<std::uint8_t> cycle;
    std::uint32_t vendor_id = 0;
    Bytes device_id;
};
PortState parse_port_state(Bytes payload);

// ---------------------------------------------------------------------------
// Master commands: connect, clock, factory reset.
// ---------------------------------------------------------------------------
inline constexpr std::uint8_t kConnect = 0x99;
inline constexpr std::uint8_t kDisconnect = 0x9A;
inline constexpr std::uint8_t kFactoryReset = 0x9D;
inline constexpr std::uint8_t kSetClock = 0xB5;
inline constexpr std::uint8_t kDiscovery = 0x96;
inline constexpr std::uint8_t kBlink = 0x98;

// A clock value that four octets cannot hold.
struct ClockOutOfRange : std::range_error {
    explicit ClockOutOfRange(long long seconds)
        : std::range_error("clock value " + std::to_string(seconds)), seconds(seconds) {}
    long long seconds;
};

// 1A 00 02 99 00 FF, the client name, 00 (26 octets for a 19-octet name).
Frame connect_request(Bytes client);
// 09 00 02 B5 00 and the seconds as four octets, most significant first
// when `big_endian`. Throws ClockOutOfRange outside 0 to 2^32 - 1.
Frame clock_request(long long seconds, bool big_endian);
// 32 00 02 9D, the discovery body (its first octet in the port field), the
// six MAC octets, 00.
Frame factory_reset_request(Bytes discovery, const std::array<std::uint8_t, 6> &mac);
// Seconds from 1970-01-01 00:00 to the given date and time of the
// proleptic Gregorian calendar, read as UTC (month 1-12).
long long seconds_since_epoch(long long year, int month, int day, int hour, int minute,
                              int second);

// ---------------------------------------------------------------------------
// Event polling and master-side process-data streaming.
// ---------------------------------------------------------------------------
// The master-information request 05 00 02 67 00, which also serves as the
// event poll: the receive of its answer passes on every event frame that
// the master sent before it.
inline constexpr std::uint8_t kMasterInfo = 0x67;
// Start (9 octets) and, over UDP, stop (5 octets) of a stream; a USB master
// is stopped by 0x1F.
inline constexpr std::uint8_t kStreamControl = 0x1E;
inline constexpr std::uint8_t kStreamStopUsb = 0x1F;

// 09 00 02 1E, port, interval (master units), 00 00 00.
Frame stream_start_request(std::uint8_t port, std::uint8_t interval);

// A start confirmation's payload: octet 0 the result (0: the master
// streams), octet 1, when present, the interval the master uses. Nothing
// for an empty payload.
struct StreamStart {
    std::uint8_t result;
    std::optional<std::uint8_t> interval;
};
std::optional<StreamStart> parse_stream_start(Bytes payload);

// A frame that ends a stream being stopped: a frame (02) of another code
// than a stream frame (20).
bool ends_stream(Bytes frame);

// A USB stream frame's payload states more sample octets than it holds.
struct StreamSampleShort : std::runtime_error {
    StreamSampleShort(std::size_t stated, std::size_t size)
        : std::runtime_error("stream sample of " + std::to_string(stated) + " octets in " +
                             std::to_string(size)),
          stated(stated), size(size) {}
    std::size_t stated, size;
};

// The sample in a stream frame's payload: the port's input process data
// followed by its status octet. Over UDP the whole payload; a USB frame's
// payload holds an octet not interpreted, the sample's length N and the N
// octets of the sample (StreamSampleShort when fewer follow; nothing is
// read past them).
Bytes stream_sample(Bytes payload, bool usb_layout);

// ---------------------------------------------------------------------------
// Text.
// ---------------------------------------------------------------------------
// Two upper-case hexadecimal digits per octet, joined by `delim`.
std::string hex_delim(Bytes data, char delim);
// Two lower-case hexadecimal digits per octet, no delimiter.
std::string hex_lower(Bytes data);

} // namespace korvane::tmg
