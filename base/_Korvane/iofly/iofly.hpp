// What the class files of the ioFly family share: the engine's faults as the
// library's errors, the master framework's enumerations.
#pragma once

#include "hex_text.hpp"
#include "iofly/engine/frame.hpp"
#include "korvane.hpp"
#include "shared/owed_answers.hpp"

#include <cstdio>
#include <utility>

namespace korvane::iofly {

// The ports given to a process-data operation of an ioFly master, which
// serves its one port whatever the ports given.
using PortsNotUsed = vb::AsGiven<"not used: the master has one port">;

// The front end's device object, which gives an IO-Link error its text (a
// link asks it only after its lock is released).
using DeviceObject =
    vb::AsGiven<"the front end's object of the device, asked for an IO-Link error's text">;

// An enumeration of IoddMasterDriver (Mode, DioMode ...), looked up at each use.
inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

inline nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

// The octets as two lower-case hexadecimal digits each, joined by '.'.
inline std::string hex_dotted(Bytes data) { return common::hex_octets(data, '.'); }

// A number as "0x" and lower-case digits without leading zeros.
inline std::string hex_text(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// InvalidDataException for a reply or event frame shorter than what is read
// from it.
[[noreturn]] inline void frame_too_short(const char *what, Bytes frame, std::size_t needed) {
    vb::raise("InvalidDataException",
              str_of(std::string(what) + " of " + std::to_string(frame.size()) +
                     " octets too short (" + std::to_string(needed) + " needed)" +
                     (frame.empty() ? "" : ": " + hex_dotted(frame))));
}

inline constexpr std::uint8_t kConnectCmd = 1;  // also the Direct Parameter read
inline constexpr std::uint8_t kWriteProcessDataCmd = 6;
inline constexpr std::uint8_t kProcessDataValidCmd = 8;

// One octet as bytes.
inline nb::object one_octet(long value) {
    const std::uint8_t b = static_cast<std::uint8_t>(value);
    return bytes_of(ByteSpan(&b, 1));
}

// 1 when the reply data is not empty, else 0.
inline nb::object flag_of(nb::handle data) { return nb::int_(vb::truthy(data) ? 1 : 0); }

// The frame of the ISDU request of command 4; the overflow error for a
// value too long for a frame.
inline Frame isdu_frame(std::uint16_t index, std::uint8_t subIdx, Bytes value) {
    Frame frame;
    if (vb::attempt_as<PayloadTooLong>(
            [&] { frame = build_isdu_request(index, subIdx, value); }))
        vb::fail_overflow("ISDU value of %zu octets does not fit in one frame (at most %zu)",
                          value.size(), kMaxPayload - 6);
    return frame;
}

// The payload of the ISDU request of command 4 (the frame without its
// command and length octets).
inline nb::object isdu_payload(std::uint16_t index, std::uint8_t subIdx, Bytes value = {}) {
    return bytes_of(Bytes(isdu_frame(index, subIdx, value)).subspan(2));
}

// The payload of command 6: 00, the length, the process data out (the
// overflow error beyond 251 octets).
inline nb::object process_data_out_payload(Bytes pdOut) {
    if (pdOut.size() > kMaxPayload - 2)
        vb::fail_overflow("process data out of %zu octets does not fit in one frame (at most %zu)",
                          pdOut.size(), kMaxPayload - 2);
    std::string payload;
    payload.push_back('\0');
    payload.push_back(static_cast<char>(pdOut.size()));
    payload.append(reinterpret_cast<const char *>(pdOut.data()), pdOut.size());
    return nb::bytes(payload.data(), payload.size());
}

// The stream set-up of a master: the requested sample time checked against
// the streaming spec in the framework's order (step in ms, fewest steps,
// most steps, shortest timed sample time); whether the framework samples by
// its own timer, and the sample time.
inline std::pair<bool, nb::object> stream_setup(nb::handle self, nb::handle sampleTimeMs,
                                                nb::handle timedSampling) {
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object setup = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs,
                                       vb::item(spec, 0), vb::item(spec, 1), vb::item(spec, 2),
                                       vb::item(spec, 3), timedSampling);
    nb::object sampleTime =
        vb::checked(PyNumber_Multiply(vb::item(setup, 0).ptr(), vb::item(setup, 1).ptr()));
    return {vb::truthy(vb::item(setup, 2)), sampleTime};
}

// The statistics record of a port: the one given (converted by
// common::Stat: None for none), else the port's own.
inline nb::object port_stat(nb::handle self, nb::handle port, const common::Stat &stat) {
    return stat.is_none() ? vb::call_method(self, VB_STR("_getStat"), port) : nb::borrow(stat);
}

// The barrier of an ioFly link (shared/owed_answers.hpp): a request of the
// master information (commands 32 to 36, no payload), whose reply names a
// command that no page read, ISDU or process-data request has. A reply
// names its command and, for an ISDU request, its object, but not the
// address of a page read (command 1, the connect command too) nor the
// value of a process-data request: a lost reply to one of those would
// pass for the reply of the next one like it.
inline nb::object barrier_request(std::size_t i) {
    constexpr std::uint8_t kFirstInfoCmd = 32, kInfoCmds = 5;
    if (i >= kInfoCmds) return nb::none();
    const std::uint8_t frame[2] = {static_cast<std::uint8_t>(kFirstInfoCmd + i), 2};
    return bytes_of(ByteSpan(frame, 2));
}
inline constexpr shared::Barrier kBarrier{replies_alike, barrier_request};

// The checks of a reply that IoFlyMasterDriver's _checkCmdRet and
// _processIsduRet make, on the reply's octets and the command, index and
// subindex as numbers (iofly_master_driver.cpp): InvalidDataException for a
// reply to another command; the ISDU data of a reply, InvalidDataException
// for one for another object, IOLinkException (its text from iodd) or
// RequestException for a failed request. The links hand them what they
// received and converted (common::own_static_or_call: an operation rebound
// on the class is called instead).
void check_command_reply(Bytes ret, std::uint8_t idx);
nb::object isdu_reply(Bytes data, std::uint16_t index, std::uint8_t subIdx, nb::handle iodd);

} // namespace korvane::iofly
