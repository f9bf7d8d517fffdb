// Iq2MasterDriver: the one port's mode and configuration. The mode is set
// with command 0x21 and read back from the state field of the status
// octet; revision, inspection level, vendor and device ID and the
// data-storage flags are master parameters (24 to 27, 60 to 62). The
// framework's port activation runs on getPortMode, setPortConfig and
// _isPortActive.
//
// setPortConfig checks every setting before it sends anything (a DIO pin,
// a mode or inspection level the master does not have, IDs that do not fit
// their parameters), so that a refused configuration is never half
// applied.
#include "iq2/iq2.hpp"
#include "ports.hpp"
#include "shared/port_config.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Adds the port methods to the class created in iq2_master_driver.cpp. They keep no state in C++:
// what is remembered sits in the Python attributes _portModes and _portsActivated, which
// _getNumPorts creates with one entry each, and in the cached inspection level.
VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

constexpr std::uint8_t kSetPortMode = 0x21;
// With the pause below, a mode that is never reached costs 100 x 0.05 s = 5 s of pauses, plus the
// time of the 100 status reads.
constexpr int kModePolls = 100;
constexpr double kModePollPause = 0.05;
// Used for INACTIVE in place of the polling: one fixed wait.
constexpr double kInactivePause = 0.5;

// Returns the enumeration class, not a member; callers call it with a number to get the member. It
// is looked up at each use, so no reference to a Python object is held between calls.
nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

// The one port of an IQ2 master, 0 (converted where it entered): IndexError
// for another port.
void check_port(const vb::Converted &port) { (void)common::port_position(port, 1, false); }

// The statistics record that a port operation fetches once and then hands to each of its
// telegrams.
nb::object port_stat(nb::handle self, nb::handle port) {
    return vb::call_method(self, VB_STR("_getStat"), port);
}

// Being noreturn, it lets the checks in setPortConfig go straight on without an else: code after a
// refusal is never reached.
[[noreturn]] void not_supported(nb::object text) { vb::raise("NotSupportedError", text); }

nb::object one_octet(std::uint8_t v) { return bytes_of({&v, 1}); }

// The lowest octet goes to the end: v = 0x1234 with n = 2 puts 0x34 at b[1], then 0x12 at b[0].
// Bits above n octets are dropped without an error, so the range of v must be settled before the
// call.
nb::object big_endian_octets(unsigned long long v, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    return bytes_of({b.data(), b.size()});
}

VB_METHOD(Iq2MasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(The port mode read from the state field of the status octet: INACTIVE, SIO_OUTPUT, SIO_INPUT, PREOPERATE, OPERATE (states 3 and 5), or the state itself (6, 7).)") {
    check_port(port);
    nb::object octet = vb::call_method(self, VB_STR("_getStatusEx"), port_stat(self, port), noLock);
    // Only the low three bits are the state; the others must be masked off before the lookup. An
    // octet 0x1D gives 0x1D & 0x07 = 5, which is OPERATE.
    const auto state = static_cast<std::uint8_t>(int_value(octet) & 0x07);
    const int mode = mode_of_state(state);
    // States 6 and 7 have no Mode member, so the caller gets a plain int without name or
    // activated(). Callers have to test the type first, as getDeviceInfo in iq2_isdu.cpp does.
    if (mode < 0) return nb::int_(state);
    return vb::call(master_enum(VB_STR("Mode")), nb::int_(mode));
}

// The first octet of a one-octet parameter; DriverException when the master
// answered without it.
std::uint8_t param_octet(nb::handle self, long par, nb::handle stat, nb::handle noLock) {
    // Octets after the first are ignored; only an empty answer is an error.
    nb::object value = vb::call_method(self, VB_STR("_readParam"), nb::int_(par), stat, noLock);
    ByteView view(value);
    if (view.size() < 1)
        vb::raise("DriverException",
                  vb::percent(nb::str("%s %s: master parameter %s answered without its value"),
                              vb::items(driver_name(self), address_of(self), nb::int_(par))));
    return view.bytes()[0];
}

// Reads a parameter of any length as one big-endian number: the octets 01 02 03 give 0x010203 =
// 66051.
nb::object param_number(nb::handle self, long par, nb::handle stat, nb::handle noLock) {
    nb::object value = vb::call_method(self, VB_STR("_readParam"), nb::int_(par), stat, noLock);
    ByteView view(value);
    // Eight octets are the most an unsigned 64-bit number holds; a longer value goes through
    // Python's int.from_bytes, which has no such limit.
    if (view.size() > 8) return vb::call(vb::getattr(nb::handle(reinterpret_cast<PyObject *>(
                                                         &PyLong_Type)),
                                                     VB_STR("from_bytes")),
                                         value, nb::str("big"));
    return nb::int_(big_endian(view.bytes()));
}

VB_METHOD(Iq2MasterDriver, getPortConfig, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(The port configuration: {"modeCQ", "modeDIO" (None), "iolRev" ("1.1" or "1.0"), "DS", "inspLevel", "vid", "did", "inBytes" (None), "outBytes" (None), "status" ("ok")}, read from the master's parameters; the cached inspection level is refreshed.

A one-octet parameter answered without its octet raises DriverException.)") {
    check_port(port);
    nb::object stat = port_stat(self, port);
    // From here to the mode, noLock is passed on unchanged to each read, so a caller that holds
    // the lock has it respected in all of them.
    const std::uint8_t rev = param_octet(self, 24, stat, noLock);
    const std::uint8_t level = param_octet(self, 25, stat, noLock);
    nb::object vid = param_number(self, 26, stat, noLock);
    nb::object did = param_number(self, 27, stat, noLock);
    // The master keeps the data-storage setting as three separate octets; ds_cfg_of folds them
    // into the one number of a DataStorageCfg member. setPortConfig goes the other way with
    // ds_flags.
    DsFlags flags{};
    flags.off = param_octet(self, 60, stat, noLock);
    flags.download = param_octet(self, 61, stat, noLock);
    flags.upload = param_octet(self, 62, stat, noLock);
    nb::object inspLevel = vb::call(master_enum(VB_STR("InspectionLevel")), nb::int_(level));
    nb::object ds = vb::call(master_enum(VB_STR("DataStorageCfg")), nb::int_(ds_cfg_of(flags)));
    nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port, noLock);
    // Comes after all reads and conversions, so that an exception in any of them leaves the cached
    // level as it was.
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);
    nb::handle none = Py_None;
    // Only the octet 0x11 reads as "1.1"; any other value, 0x10 or 0 alike, is reported as "1.0".
    return shared::port_config_record({mode, none, nb::str(rev == 0x11 ? "1.1" : "1.0"), ds,
                                       inspLevel, vid, did, none, none, nb::str("ok")});
}

// Works in four stages: check and convert, set the mode and wait for it, write the parameters,
// then update the framework's records. A new setting needs its check in the first stage, ahead of
// the first _iolCmd. An exception from a later telegram passes to the caller: what was sent before
// it stays in the master, and the record updates at the end are not reached.
VB_METHOD(Iq2MasterDriver, setPortConfig,
          KV_SET_PORT_CONFIG_SIG,
          (self, (common::PortNumber) port,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (vb::AsGiven<"accepted and not used: the master sets the lengths">) inBytes,
           (vb::AsGiven<"accepted and not used: the master sets the lengths">) outBytes,
           (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortConfigSetting<"iolVer">) iolVer,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,
           (common::Flag<"lastPort">) lastPort, (common::Flag<"noLock">) noLock,
           (vb::AsGiven<"accepted and not used: the framework's update checks the device">)
               check),
R"(Configure the port: the mode pinCQ (then waited for, up to 100 reads 0.05 s apart; INACTIVE: 0.5 s), then the IO-Link revision (parameter 24), inspection level (25), vendor ID (26, two octets) and device ID (27, three octets) and the data-storage flags (60 to 62). A setting None is left as it is; inBytes, outBytes and check are not used.

Refused with nothing sent: a DIO pin ("IQ2 does not support DIO mode"), a mode the master does not have ("IQ2 not supporting this port mode: ..."), an inspection level above IDENTICAL ("IQ2 not supporting this inspection level: ...") (NotSupportedError), a vendor ID outside 0..0xFFFF or a device ID outside 0..0xFFFFFF (ValueError). A mode not reached logs a warning and the configuration goes on. noLock: the caller holds the master's lock.)") {
    // inBytes and outBytes are not used: the master sets the lengths.
    (void)inBytes;
    (void)outBytes;
    (void)check;
    check_port(port);
    nb::object stat = port_stat(self, port);
    // Every setting checked before anything is sent.
    if (!pinDIO.is_none()) not_supported(nb::str("IQ2 does not support DIO mode"));
    // Stays None when pinCQ is not given; this skips the whole mode stage and is also what
    // _updatePortCfg receives.
    nb::object mode = nb::none();
    int modeOctet = -1;
    if (!pinCQ.is_none()) {
        mode = nb::borrow(pinCQ);
        // A negative result marks a mode without an octet for command 0x21. It has to be caught
        // here, because the later cast to uint8_t would turn -1 into 0xFF.
        modeOctet = mode_octet(int_value(mode));
        if (modeOctet < 0)
            not_supported(vb::add(nb::str("IQ2 not supporting this port mode: "),
                                  vb::getattr(mode, VB_STR("name"))));
    }
    nb::object level = nb::none();
    if (!inspLevel.is_none()) {
        level = nb::borrow(inspLevel);
        // Levels 0 to 2 pass and 3 is the first one refused.
        if (int_value(level) >= 3)
            not_supported(vb::add(nb::str("IQ2 not supporting this inspection level: "),
                                  vb::getattr(level, VB_STR("name"))));
    }
    // The 0 used for a setting not given, here and for the two IDs, is only a filler: the write
    // stage tests the argument itself for None, so the filler is never sent, while a real 0 is.
    // The conversions stand before the first telegram so that one that raises leaves the master
    // unchanged.
    const std::uint8_t rev = iolVer.is_none() ? 0 : vb::octet_value(iolVer, "iolVer");
    const long long vendor = vid.is_none() ? 0 : int_value(vid);
    const long long device = did.is_none() ? 0 : int_value(did);
    // Any setting but the four named ones writes the flags of ENABLED.
    const DsFlags flags = dsCfg.is_none() ? DsFlags{} : ds_flags(int_value(dsCfg));

    if (!mode.is_none()) {
        // The mode goes out before the parameters, which are written once the wait is over.
        vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kSetPortMode),
                        one_octet(static_cast<std::uint8_t>(modeOctet)), stat, noLock);
        const auto p = common::port_position(port, 1, false);  // the one port, 0
        // Both lists get the requested mode as soon as the command returns, before the wait, and
        // keep it even if the mode is not reached. The polling is not misled by this, since
        // getPortMode reads the status octet and not these lists.
        vb::setitem(vb::getattr(self, VB_STR("_portModes")), nb::int_(p), mode);
        vb::setitem(vb::getattr(self, VB_STR("_portsActivated")), nb::int_(p),
                    vb::call_method(mode, VB_STR("activated")));
        // Octet 0 is INACTIVE.
        if (modeOctet == 0) {
            common::pause(kInactivePause);
        } else {
            bool reached = false;
            // Reads first and pauses only after a miss, so a mode already reached costs one read
            // and no pause.
            for (int i = 0; i < kModePolls && !reached; ++i) {
                reached = vb::equal(vb::call_method(self, VB_STR("getPortMode"), port, noLock), mode);
                if (!reached) common::pause(kModePollPause);
            }
            // Only a warning, so the settings below are still written when the port does not reach
            // the mode.
            if (!reached)
                log(front_end_logger(), VB_STR("warning"),
                    "%s, port %s: port mode %s not reached after %s reads", address_of(self), port,
                    vb::getattr(mode, VB_STR("name")), nb::int_(kModePolls));
        }
    }
    // Carries the statistics record and noLock into each parameter write, so that none of them can
    // go out with a different lock setting.
    auto write = [&](long par, nb::object value) {
        vb::call_method(self, VB_STR("_writeParam"), nb::int_(par), value, stat, noLock);
    };
    if (!iolVer.is_none()) write(24, one_octet(rev));
    if (!level.is_none()) write(25, one_octet(static_cast<std::uint8_t>(int_value(level))));
    // The widths are those of the parameters, two octets here and three for the device ID: vendor
    // 310 = 0x0136 is sent as 01 36, device 310 as 00 01 36.
    if (!vid.is_none()) write(26, big_endian_octets(static_cast<unsigned long long>(vendor), 2));
    if (!did.is_none()) write(27, big_endian_octets(static_cast<unsigned long long>(device), 3));
    // The three flags form one setting and are written together; writing only some would leave a
    // mix of the old and the new one for getPortConfig to read back.
    if (!dsCfg.is_none()) {
        write(60, one_octet(flags.off));
        write(61, one_octet(flags.download));
        write(62, one_octet(flags.upload));
    }
    // Runs after the last parameter write, with the mode as requested, not as read back. The None
    // after it stands for the DIO mode, which is refused above.
    vb::call_method(self, VB_STR("_updatePortCfg"), port, mode, nb::none(), lastPort, noLock,
                    nb::handle(Py_True));
    // Passes level and IDs as they were given, so a setting that was left alone arrives here as
    // None.
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, level, vid, did);
    return nb::none();
}

// The signature is text whose default names IoddMasterDriver; the VB_SCOPE line in
// iq2_master_driver.cpp supplies that name.
VB_METHOD(Iq2MasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, (vb::AsGiven<"not used: nothing to re-activate">) port,
           (vb::AsGiven<"not used">) portMode, (vb::AsGiven<"not used">) dsCfg,
           (vb::AsGiven<"not used">) outBytes, (vb::AsGiven<"not used">) checkConn,
           (vb::AsGiven<"not used">) noLock),
R"(Nothing to reactivate: an IQ2 master sets no process-data lengths. Sends nothing and returns 0.)") {
    (void)self, (void)port, (void)portMode, (void)dsCfg, (void)outBytes, (void)checkConn,
        (void)noLock;
    // Returned whatever the arguments are; none of them is looked at, not even the port number.
    return nb::int_(0);
}

VB_METHOD(Iq2MasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"noLock">) noLock),
R"(Activate the port as options say: the framework's activation with the policy "auto" by default.)") {
    // Only supplies the default policy; options goes along unchanged, and the port checks are left
    // to the framework.
    return vb::call_method(self, VB_STR("_activatePortsEx"), ports, options, nb::str("auto"),
                           noLock);
}

VB_METHOD(Iq2MasterDriver, _isPortActive, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"(The port check of the activation: (whether the port runs IO-Link: state 3, 4 or 5; the vendor ID of the device's page 1, or False when it does not answer; the port state as text).)") {
    check_port(port);
    // Reads the octet itself instead of calling getPortMode, because the test below needs the
    // state number, and OPERATE stands for two of them (3 and 5).
    nb::object octet = vb::call_method(self, VB_STR("_getStatusEx"), port_stat(self, port), noLock);
    const auto state = static_cast<std::uint8_t>(int_value(octet) & 0x07);
    const bool active = state >= 3 && state <= 5;
    // False, not None or 0, marks a vendor ID that is not known: the port is not running IO-Link
    // or the page could not be read.
    nb::object vendor = nb::bool_(false);
    if (active) {
        // The page is read only in states 3 to 5, when a device is communicating. With
        // noneIfException a failing read is meant to yield an empty page instead of ending the
        // activation check; the page is the first item of the result.
        nb::object page = vb::item(vb::call_method(self, VB_STR("readPage1"), port,
                                                   vb::kw<"noneIfException">(Py_True),
                                                   vb::kw<"noLock">(noLock)),
                                   0);
        if (vb::truthy(page)) vendor = vb::getitem(page, nb::str("Vendor ID"));
    }
    // The text is the mode's name, or for a state without a mode the number: state 6 gives "state
    // 6", where getPortMode returns 6.
    const int mode = mode_of_state(state);
    nb::object text = mode < 0 ? vb::percent(nb::str("state %s"), vb::items(nb::int_(state)))
                               : vb::getattr(vb::call(master_enum(VB_STR("Mode")), nb::int_(mode)),
                                             VB_STR("name"));
    return vb::tuple_of({nb::bool_(active), vendor, text});
}

} // namespace VB_UNIT
} // namespace
