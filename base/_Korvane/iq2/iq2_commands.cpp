// Iq2MasterDriver.Iq2MasterCommands: the commands of an IQ2 master besides
// the common operations. Each is one telegram counted in the master's own
// statistics: a master parameter write or the power command 0x13.
#include "iq2/iq2.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Turns a call on the command set into one short octet string and hands it to the master driver
// kept in _master, which does the exchange. powerControl goes through the master's _iolCmd, the
// other commands through write_param to its _writeParam, and what the master returns is passed
// back unchanged. The constructor has to run first, because the commands read the _stat it sets.
VB_CLASS(Iq2MasterCommands, "Iq2MasterDriver.Iq2MasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(IQ2 master commands)");

constexpr std::uint8_t kPowerControl = 0x13;

nb::object command_master(nb::handle self) { return vb::getattr(self, VB_STR("_master")); }
nb::object command_stat(nb::handle self) { return vb::getattr(self, VB_STR("_stat")); }

// The octets go out in the order listed by the caller; setIsduCacheMode(1), for instance, writes
// parameter 90 with 01 00.
nb::object write_param(nb::handle self, long par, std::initializer_list<std::uint8_t> value) {
    std::vector<std::uint8_t> octets(value);
    return vb::call_method(command_master(self), VB_STR("_writeParam"), nb::int_(par),
                           bytes_of({octets.data(), octets.size()}), command_stat(self));
}

VB_METHOD(Iq2MasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master; its telegrams are counted in the master's own statistics. TypeError for a master that is no master driver.)") {
    vb::call_method(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("IpMasterCommands")),
                    VB_STR("__init__"), self, master);
    // Set after the base constructor has run, so a value stored there under the same name is
    // replaced.
    vb::setattr(self, VB_STR("_stat"), master_stat(master));
    return nb::none();
}

VB_METHOD(Iq2MasterCommands, powerControl, "self, switch", (self, (vb::Octet<"switch">) switch_),
R"(Power supply control: switch False means off (disable), True means on (enable).)") {
    // The octet is passed on as given, not reduced to 0 or 1; the local copy gives bytes_of an
    // address to read from.
    const std::uint8_t octet = switch_.value;
    return vb::call_method(command_master(self), VB_STR("_iolCmd"), nb::int_(kPowerControl),
                           bytes_of({&octet, 1}), command_stat(self));
}

VB_METHOD(Iq2MasterCommands, setIsduCacheMode, "self, mode", (self, (vb::Octet<"mode">) mode),
R"(Set ISDU cache mode: mode 0 cache disabled, 1 cache enabled, 2 fast ISDU processing.)") {
    return write_param(self, 90, {mode.value, 0x00});
}

VB_METHOD(Iq2MasterCommands, interferenceActivateInvalidMSeq, "self, freq, itype=0",
          (self, (vb::Octet<"freq">) freq, (vb::Octet<"itype">) itype),
R"(Activate invalid M-SEQ: insert interference into the M-sequences towards the device.

freq: how often, per three repeated M-sequences, an interference is inserted (0 disabled, 1, 2 or 3); itype: its kind, 0x00 invalid CRC, 0x01 M-sequence with wrong length, 0x02 invalid message type with wrong CRC. Supported only by the iqInterface (not the iqLink) from hardware version 3.0 and firmware version 1.2.3.x.)") {
    // The order matters: freq 2 with itype 1 is written as 02 01.
    return write_param(self, 22, {freq.value, itype.value});
}

VB_METHOD(Iq2MasterCommands, factoryReset, "self", (self),
R"(Return the master to its factory settings.)") {
    // Differs from reboot only in the parameter number, 39 against 38, so swapping the two would
    // make a reboot erase the settings.
    return write_param(self, 39, {0x00});
}

VB_METHOD(Iq2MasterCommands, reboot, "self", (self), R"(Reboot master)") {
    return write_param(self, 38, {0x00});
}

} // namespace VB_UNIT
} // namespace
