// TmgMasterDriver: the state and modes of the ports, and the raw mode codes.
//
// Command 0x0E tells the state of a port (its actual C/Q mode, the master
// cycle time and the IDs of the device that answers); the modes of the C/Q
// and DIO pins are kept per port.
//
// Modes travel as small raw codes (a mode and a detail) that differ from the
// Mode and DioMode members: the tables _modeCQmap and _modeDIOmap of the
// TMG-IP base driver translate between the two, on either wire. An unknown
// raw code is no error (a warning, and Mode.UNKNOWN); a member that has no
// raw code cannot be set.
#include "tmg/tmg_ports.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Reports live port state, brings ports back into IO-Link and converts between raw mode codes and
// enumeration members. getMode makes one state exchange and resolves the raw mode through
// _cqFromRaw; _isPortActive and _checkAndReactivateIolinkMode judge a port by the texts it
// returns, so "io-link" and "none" are a contract between them. The configured side goes through
// getPortConfig, from which _readPortModes fills three per-port caches on the driver. The C/Q and
// DIO codecs differ just in the table they hand to _modeToRaw and _modeFromRaw, where the lookup
// rules live.
VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

// The defaults below and those of the port configuration name the
// framework's enumerations.
VB_SCOPE(TmgMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

// ---------------------------------------------------------------------------
// Port state and port modes.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The configured C/Q mode of the port (one configuration read, which also refreshes the cached mode and inspection level).)") {
    const common::Gate gate(self);
    // This is the configured mode, not the live one: it can be OPERATE while getMode reports a
    // port that is not in IO-Link.
    nb::object cfg = vb::call_method(self, VB_STR("getPortConfig"), port, noLock,
                                     vb::kw<"cqModeOnly">(nb::handle(Py_True)));
    return vb::getitem(cfg, nb::str("modeCQ"));
}

VB_METHOD(TmgMasterDriver, getMode, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The state of the port (command 0x0E): "DeviceID", "VendorID" (both 0 for an inactive port), "MasterCycleTime" (text, "none" outside IO-Link) and "ActualMode" ("io-link" in OPERATE or PREOPERATE, else the mode's name in lower case, "unknown" when the answer cannot be decoded).)") {
    const common::Gate gate(self);
    nb::object frame = empty_frame(kPortState, vb::octet_value(port, "port"));
    nb::object payload = port_exchange(self, frame, port, stat_of(self, port), noLock);
    ByteView view(payload);
    // Parsing sits outside the guarded block below, so an error raised here reaches the caller
    // instead of becoming "unknown".
    PortState state = parse_port_state(view.bytes());

    nb::object cycleText = nb::str("none");
    nb::object modeText;
    bool failed = false;
    // Decoding problems must not fail the call: a missing octet sets the flag, an exception is
    // caught, and both end in the same "unknown" text, with the IDs still reported.
    if (vb::Caught e = vb::attempt([&] {
        if (!state.mode) {
            failed = true;
        } else {
            // The detail is passed as 0, so a raw mode listed just with other details resolves to
            // its marked default, with a warning, or to Mode.UNKNOWN, whose lower-case name gives
            // the same "unknown" text as a failure.
            nb::object member = vb::call_method(self, VB_STR("_cqFromRaw"), nb::int_(*state.mode),
                                                nb::int_(0), address_of(self), port);
            if (activated(member)) {
                // An activated port without a cycle time counts as undecodable. It is then not
                // reported as "io-link", so _isPortActive gives False for it and
                // _checkAndReactivateIolinkMode starts a retry.
                if (!state.cycle) {
                    failed = true;
                } else {
                    cycleText = vb::call_method(vb::global(VB_STR("Korvane")),
                                                VB_STR("parseCycleTime"), nb::int_(*state.cycle));
                    modeText = nb::str("io-link");
                }
            } else {
                modeText = vb::call_method(vb::getattr(member, VB_STR("name")), VB_STR("lower"));
            }
        }
    })) {
        // Exceptions outside the Exception class, such as KeyboardInterrupt, must still get
        // through to the caller.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        failed = true;
    }
    // Runs after the block because a failure can leave the mode text unset; the comparison with
    // "inactive" below needs a valid string.
    if (failed) modeText = nb::str("unknown");

    nb::object vid = nb::int_(0), did = nb::int_(0);
    // For an inactive port the IDs in the answer are ignored and stay 0. The device ID is read
    // most significant octet first: octets 01 02 03 give 66051.
    if (!vb::equal(modeText, nb::str("inactive"))) {
        vid = nb::int_(state.vendor_id);
        did = big_endian_int(state.device_id);
    }
    nb::dict r;
    vb::dict_set(r, "DeviceID", did);
    vb::dict_set(r, "VendorID", vid);
    vb::dict_set(r, "MasterCycleTime", cycleText);
    vb::dict_set(r, "ActualMode", modeText);
    return r;
}

VB_METHOD(TmgMasterDriver, _isPortActive, "self, port, noLock=False",
          (self, (common::PortNumber) port, (common::Flag<"noLock">) noLock),
R"((whether the port runs IO-Link, the device ID, the actual mode text) from the port state.)") {
    // All three results come from one getMode call, so they describe the same moment. A mode text
    // of "unknown" counts as not running IO-Link.
    nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
    nb::object mode = vb::getitem(r, nb::str("ActualMode"));
    return vb::tuple_of({nb::bool_(vb::equal(mode, nb::str("io-link"))),
                         vb::getitem(r, nb::str("DeviceID")), mode});
}

VB_METHOD(TmgMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, (common::MasterPort) port, (common::MemberOf<"IoddMasterDriver.Mode", "portMode">) portMode,
           (common::PortConfigSetting<"dsCfg">) dsCfg,
           (common::PortConfigSetting<"outBytes">) outBytes, (common::Flag<"checkConn">) checkConn,
           (common::Flag<"noLock">) noLock),
R"(Bring the port back into IO-Link when the master shows it outside (with checkConn: also without a master cycle time): the configuration is sent once more; a port that still fails is set INACTIVE (and, without checkConn, noted as a DIO port). 1 when the second try brought it up, else 0.)") {
    nb::object address = address_of(self);
    nb::object logger = front_end_logger();
    nb::object inactive = enum_member(VB_STR("Mode"), VB_STR("INACTIVE"));
    bool retried = false;
    // Runs at most twice. The first pass returns 0 if the port is already up, else sends the
    // configuration again; the second returns 1 if that helped, else deactivates the port and
    // returns 0. A result of 0 therefore covers both "nothing to do" and "given up".
    for (;;) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        bool iolink = vb::equal(vb::getitem(r, nb::str("ActualMode")), nb::str("io-link"));
        // getMode sets "io-link" just after it has obtained a cycle text, so with checkConn this
        // test rejects an "io-link" port only when parseCycleTime itself gave "none".
        bool cycle = !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        if (iolink && (!checkConn.value || cycle)) return nb::int_(retried ? 1 : 0);
        if (retried) {
            log(logger, VB_STR("warning"), "%s, port %s: port activation failed. Deactivating it.",
                address, port);
            vb::call_method(self, VB_STR("setPortConfig"), port, inactive,
                            vb::kw<"lastPort">(nb::handle(Py_False)), vb::kw<"noLock">(noLock));
            nb::object dioPorts = vb::getattr(self, VB_STR("_dioPorts"));
            // The membership test keeps a port that fails repeatedly from being listed twice.
            if (!checkConn.value && !vb::contains(dioPorts, port))
                vb::call_method(dioPorts, VB_STR("append"), port);
            return nb::int_(0);
        }
        log(logger, VB_STR("warning"), "%s, port %s: set port mode failed. Retrying...", address,
            port);
        // The port goes to INACTIVE first and then to the requested mode, so the second
        // configuration starts from a deactivated port. Errors from either call are not caught
        // here: one ends the method without the final deactivation above.
        vb::call_method(self, VB_STR("setPortConfig"), port, inactive,
                        vb::kw<"lastPort">(nb::handle(Py_False)), vb::kw<"noLock">(noLock));
        vb::call_method(self, VB_STR("setPortConfig"), port, portMode, vb::kw<"dsCfg">(dsCfg),
                        vb::kw<"outBytes">(outBytes), vb::kw<"lastPort">(nb::handle(Py_False)),
                        vb::kw<"noLock">(noLock));
        retried = true;
    }
}

VB_METHOD(TmgMasterDriver, _readPortModes, "self", (self),
R"(Read the configuration of every port into the mode caches; a port counts as activated in OPERATE only. True when some port is.)") {
    // Stricter than getMode, which reports PREOPERATE as "io-link" too: here a port in PREOPERATE
    // is cached as not activated.
    nb::object operate = enum_member(VB_STR("Mode"), VB_STR("OPERATE"));
    long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    bool any = false;
    // The loop does not stop at the first active port, since the caches of all ports must be
    // filled. If one configuration read raises, the ports before it already hold new values and
    // the later ones keep their old ones.
    for (long long p = 0; p < n; ++p) {
        nb::object port = nb::int_(p);
        nb::object cfg = vb::call_method(self, VB_STR("getPortConfig"), port);
        nb::object modeCQ = vb::getitem(cfg, nb::str("modeCQ"));
        store_cached(self, VB_STR("_portModes"), port, modeCQ);
        store_cached(self, VB_STR("_dioModes"), port, vb::getitem(cfg, nb::str("modeDIO")));
        bool active = vb::equal(modeCQ, operate);
        any = any || active;
        store_cached(self, VB_STR("_portsActivated"), port, nb::bool_(active));
    }
    return nb::bool_(any);
}

// ---------------------------------------------------------------------------
// The raw mode codecs.
// ---------------------------------------------------------------------------
nb::object mode_table(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("TmgIpBaseDriver")), name);
}


// Tells the two kinds of table entry apart: a bare raw mode, or a tuple or list of mode, detail
// and, on a default entry, a third item.
bool is_pair(nb::handle v) { return PyTuple_Check(v.ptr()) || PyList_Check(v.ptr()); }

VB_STATIC(TmgMasterDriver, _cqToRaw, "pinCQ", ((common::PortConfigSetting<"pinCQ">) pinCQ),
R"((raw mode, raw detail) of a C/Q mode (None: the code for no mode; a mode without a code gives a raw mode of None).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeToRaw"), mode_table(VB_STR("_modeCQmap")),
                           pinCQ);
}

VB_STATIC(TmgMasterDriver, _dioToRaw, "pinDio", ((common::PortConfigSetting<"pinDio">) pinDio),
R"((raw mode, raw detail) of a DIO mode (None: the code for no mode; a mode without a code gives a raw mode of None).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeToRaw"), mode_table(VB_STR("_modeDIOmap")),
                           pinDio);
}

VB_STATIC(TmgMasterDriver, _modeToRaw, "modeMap, pinMode",
          ((vb::AsGiven<"a raw mode table of the TMG-IP base driver">) modeMap,
           (vb::AsGiven<"a key of modeMap, looked up in it as given">) pinMode),
R"((raw mode, raw detail) of pinMode in the table modeMap; (None, 0) for a mode the table lacks.)") {
    // A missing mode yields None from get and falls through to (None, 0), so callers must check
    // the raw mode before sending it. A bare entry 5 gives (5, 0); an entry (2, 1, True) gives (2,
    // 1), its default mark dropped. A tuple or list entry needs at least two items here.
    nb::object value = vb::call_method(modeMap, VB_STR("get"), pinMode);
    if (is_pair(value)) return vb::tuple_of({vb::item(value, 0), vb::item(value, 1)});
    return vb::tuple_of({value, nb::int_(0)});
}

VB_STATIC(TmgMasterDriver, _cqFromRaw, "cqMode, detail, address, port",
          ((vb::Octet<"raw mode">) cqMode, (vb::Octet<"raw detail">) detail,
           (vb::AsGiven<"shown in the log line">) address,
           (vb::AsGiven<"shown in the log line">) port),
R"(The Mode of a raw C/Q mode and detail (address and port name the pin in the log).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeFromRaw"), mode_table(VB_STR("_modeCQmap")),
                           cqMode, detail, address, port);
}

VB_STATIC(TmgMasterDriver, _dioFromRaw, "dioMode, detail, address, port",
          ((vb::Octet<"raw mode">) dioMode, (vb::Octet<"raw detail">) detail,
           (vb::AsGiven<"shown in the log line">) address,
           (vb::AsGiven<"shown in the log line">) port),
R"(The DioMode of a raw DIO mode and detail, or Mode.UNKNOWN (address and port name the pin in the log).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeFromRaw"), mode_table(VB_STR("_modeDIOmap")),
                           dioMode, detail, address, port);
}

VB_STATIC(TmgMasterDriver, _modeFromRaw, "modeMap, pinMode, detail, address, port",
          ((vb::AsGiven<"a raw mode table of the TMG-IP base driver">) modeMap,
           (vb::Octet<"raw mode">) pinMode, (vb::Octet<"raw detail">) detail,
           (vb::AsGiven<"shown in the log line">) address,
           (vb::AsGiven<"shown in the log line">) port),
R"(The member of modeMap whose raw code is (pinMode, detail), searched in table order.

When only the raw mode is known, the entry marked as its default is taken, with a warning; when nothing matches (the code of no mode included), a warning and Mode.UNKNOWN.)") {
    // Example with the table A: (2, 0, True), B: (2, 1), C: 5. Raw (2, 1) notes A as fallback,
    // then finds B; raw (2, 7) matches no detail and returns A with a warning; raw (5, 9) returns
    // C; raw (8, 0) returns Mode.UNKNOWN.
    nb::object found, fallback;
    nb::object items = vb::list_of(vb::call_method(modeMap, VB_STR("items")));
    for (nb::handle entry : items) {
        nb::object key = vb::item(entry, 0), value = vb::item(entry, 1);
        if (!is_pair(value)) {
            // A bare entry carries no detail, so it matches whatever detail came in and ends the
            // search. Placed before a pair with the same raw mode, it would hide that pair.
            if (vb::equal(value, pinMode)) {
                found = key;
                break;
            }
            continue;
        }
        Py_ssize_t n = vb::len(value);
        if (n == 0 || !vb::equal(vb::item(value, 0), pinMode)) continue;
        if (n > 1 && vb::equal(vb::item(value, 1), detail)) {
            found = key;
            break;
        }
        // The presence of a third item marks the default, whatever its value. The search goes on,
        // as an exact match further down takes precedence; with several marked entries for one raw
        // mode the last one seen is kept.
        if (n > 2) fallback = key;
    }
    // A key of None is the table's entry for no mode. It ends the search like any match but is not
    // returned as a member, so it goes on to the fallback or to UNKNOWN.
    if (found.is_valid() && !found.is_none()) return found;
    nb::object logger = front_end_logger();
    if (fallback.is_valid() && !fallback.is_none()) {
        log(logger, VB_STR("warning"),
            "%s, port %s: unknown port mode detail: %s,%s. Assuming mode %s", address, port,
            pinMode, detail, vb::str(fallback));
        return fallback;
    }
    log(logger, VB_STR("warning"), "%s, port %s: unknown port mode: %s,%s", address, port,
        pinMode, detail);
    // The member comes from Mode even when the DIO table was searched, so callers of _dioFromRaw
    // must expect a value that is not a DioMode.
    return enum_member(VB_STR("Mode"), VB_STR("UNKNOWN"));
}


} // namespace VB_UNIT
} // namespace
