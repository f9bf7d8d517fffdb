// IoFlyMasterDriver: the ioFly protocol core, everything about an ioFly
// master that does not depend on how it is reached. The UDP and BLE masters
// add the transport; the core reaches it only through `read` and
// `getMasterInfo` on self.
//
// Here: the class, its ISDU error table, construction, the text form, and
// the static frame operations both transports call through the class
// (building command and ISDU frames, the three checks of a reply) over the
// frame engine. Events are in iofly_events.cpp, the port model in
// iofly_ports.cpp, identification and the refusals in iofly_device.cpp.
#include "iofly/iofly.hpp"
#include "shared/master_text.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_CLASS(IoFlyMasterDriver, "IoFlyMasterDriver", "CommonMasterDriver",
         R"(ri-Zid master communication driver.)");

// The defaults of the port operations name the framework's enumerations.
VB_SCOPE(IoFlyMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

// The ISDU errors an ioFly master reports: the standard table, then the
// vendor codes of the "IQ2" table, in a dictionary of the class's own (the
// entries shared with the framework's table).
VB_CLASS_STEP(IoFlyMasterDriver) {
    cls.attr("isduErrorsDef", shared::isdu_error_table({"STD", "IQ2"}));
}

VB_METHOD(IoFlyMasterDriver, __init__, "self, baseDrv, address, options, connect, numPorts",
          (self, (vb::AsGiven<"the base driver, checked by the master framework">) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect,
           (common::Count<"numPorts">) numPorts),
R"(Set up the common master (options None: no options); with numPorts 0 the master's one port is set up. Nothing is sent to the master.)") {
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, numPorts);
    if (!vb::truthy(numPorts)) vb::call_method(self, VB_STR("_getNumPorts"));
    return nb::none();
}

VB_METHOD(IoFlyMasterDriver, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::master_text_reading_info(self, [] { return nb::str("OPERATE"); });
}

VB_STATIC_VALUE(IoFlyMasterDriver, multiDataCapabilities, nb::tuple(),
R"(The multi-data capabilities of the master: none.)");

// ---------------------------------------------------------------------------
// Frames and replies.
// ---------------------------------------------------------------------------
VB_STATIC(IoFlyMasterDriver, _genIsduCmd, "index, subIdx, value=b''",
          ((common::Index) index, (common::Subindex) subIdx, (common::OctetsAs<"value">) value),
R"(The command-4 frame of an ISDU read (value empty) or write of value.)") {
    return bytes_of(isdu_frame(index.value, subIdx.value, value.bytes()));
}

VB_STATIC(IoFlyMasterDriver, _genCmd, "cmd, data=b''",
          ((vb::Octet<"command">) cmd, (common::Octets) data),
R"(The command frame of cmd with the payload data (at most 253 octets).)") {
    Frame frame;
    if (auto e = vb::attempt_as<PayloadTooLong>(
            [&] { frame = build_command(cmd.value, data.bytes()); }))
        vb::fail_overflow("payload of %zu octets does not fit in one frame (at most %zu)", e->size,
                          kMaxPayload);
    return bytes_of(frame);
}

VB_STATIC(IoFlyMasterDriver, _checkCmdRet, "ret, idx",
          ((common::OctetsAs<"ret">) ret, (vb::Octet<"command">) idx),
R"(Check that the reply ret answers the command idx: InvalidDataException otherwise.)") {
    check_command_reply(ret.bytes(), idx.value);
    return nb::none();
}

VB_STATIC(IoFlyMasterDriver, _processCmdRet, "ret, idx",
          ((common::OctetsAs<"ret">) ret, (vb::Octet<"command">) idx),
R"(The data of the reply ret to the command idx; DriverException when its status is not 0.)") {
    Bytes payload;
    const auto fault = vb::attempt_one_of<CommandFailed, FrameTooShort>(
        [&] { payload = command_data(ret.bytes(), idx.value); });
    if (auto *e = std::get_if<CommandFailed>(&fault))
        vb::raise("DriverException", str_of("Failed command " + hex_text(e->command) +
                                            ": error " + hex_text(e->status)));
    if (auto *e = std::get_if<FrameTooShort>(&fault))
        frame_too_short("Reply", ret.bytes(), e->needed);
    return bytes_of(payload);
}

VB_STATIC(IoFlyMasterDriver, _processIsduRet, "data, index, subIdx, iodd",
          ((common::Octets) data, (common::Index) index, (common::Subindex) subIdx,
           (vb::AsGiven<"the front end's object of the device, asked for an IO-Link error's text">)
               iodd),
R"(The data of the ISDU reply data to index, subIdx.

A reply for another object raises InvalidDataException; a failed request IOLinkException (its text from iodd) when the reply holds the two octets of an IO-Link error, else RequestException with the status as code.)") {
    return isdu_reply(data.bytes(), index.value, subIdx.value, iodd);
}

} // namespace VB_UNIT
} // namespace

void korvane::iofly::check_command_reply(Bytes ret, std::uint8_t idx) {
    const auto fault =
        vb::attempt_one_of<WrongCommand, FrameTooShort>([&] { check_command(ret, idx); });
    if (auto *e = std::get_if<WrongCommand>(&fault))
        vb::raise("InvalidDataException", str_of("Invalid data index: " + hex_text(e->got) +
                                                 ". Expected " + hex_text(e->expected)));
    if (auto *e = std::get_if<FrameTooShort>(&fault)) frame_too_short("Reply", ret, e->needed);
}

nb::object korvane::iofly::isdu_reply(Bytes view, std::uint16_t index, std::uint8_t subIdx,
                                      nb::handle iodd) {
    Bytes payload;
    const auto fault =
        vb::attempt_one_of<IsduEchoMismatch, IsduIoLinkError, IsduRequestFailed, FrameTooShort>(
            [&] { payload = isdu_data(view, index, subIdx); });
    if (std::holds_alternative<IsduEchoMismatch>(fault))
        vb::raise("InvalidDataException",
                  str_of("Invalid data received: " + hex_dotted(view) +
                         ". Expected read isdu " + std::to_string(index) + ", " +
                         std::to_string(subIdx)));
    if (auto *e = std::get_if<IsduIoLinkError>(&fault))
        vb::raise("IOLinkException", nb::int_(e->code), iodd);
    if (auto *e = std::get_if<IsduRequestFailed>(&fault))
        vb::raise("RequestException",
                  str_of("Failed read or write ISDU " + std::to_string(index) + ", " +
                         std::to_string(subIdx)),
                  nb::int_(e->status));
    if (auto *e = std::get_if<FrameTooShort>(&fault))
        frame_too_short("ISDU reply", view, e->needed);
    return bytes_of(payload);
}
