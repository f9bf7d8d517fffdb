// TmgMasterDriver: port modes, port configuration and the identification of
// the devices on the ports.
//
// A TMG master keeps one configuration block per pin: the C/Q pin of port p
// is addressed as port p, its DIO pin as the extra port numPorts + p. The
// block is read with command 0x10 and written with 0x0F (a 36-octet frame);
// command 0x0E tells the state of a port (its actual C/Q mode, the master
// cycle time and the IDs of the device that answers).
//
// Modes travel as small raw codes (a mode and a detail) that differ from the
// Mode and DioMode members: the tables _modeCQmap and _modeDIOmap of the
// TMG-IP base driver translate between the two, on either wire. An unknown
// raw code is no error (a warning, and Mode.UNKNOWN); a member that has no
// raw code cannot be set, and such a request is refused before any frame
// goes out, also when only its DIO part has none.
#include "tmg/tmg_master.hpp"

namespace {

using namespace korvane;
using namespace korvane::tmg;

// Translates between the master's raw port blocks and the framework's modes, and builds port
// control and device identification on top. Requests pass through port_exchange, which also checks
// the answering port; the raw mode codecs convert in both directions using two shared tables.
// getPortConfig and getMode supply configuration and live state, and setPortConfig, the
// reactivation and getDeviceInfo decide by them. The per-port caches on the driver object are
// shared state: reads and writes both refresh them, and entries beyond their length are dropped.
// In setPortConfig, all checks have to stay ahead of the first write.
VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

// The defaults below name the framework's enumerations.
VB_SCOPE(TmgMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

nb::object stat_of(nb::handle self, nb::handle port) {
    return vb::call_method(self, VB_STR("_getStat"), port);
}

// The mode object itself decides, so this is wider than the test in _readPortModes, which compares
// with OPERATE alone.
bool activated(nb::handle mode) { return vb::truthy(vb::call_method(mode, VB_STR("activated"))); }

// Stores value as item `port` of the per-port list `attr`, when the list
// reaches that far (the lists are sized by port detection).
void store_cached(nb::handle self, PyObject *attr, nb::handle port, nb::handle value) {
    nb::object list = vb::getattr(self, attr);
    // Anything other than a plain list with an integer port is left to the container's own item
    // assignment, including its errors.
    if (!PyList_Check(list.ptr()) || !PyLong_Check(port.ptr())) {
        vb::setitem(list, port, value);
        return;
    }
    long long p = int_value(port);
    // The lower bound matters because Python would take -1 as the last entry and overwrite another
    // port's value. With four entries, ports 0 to 3 are stored and port 4 is silently dropped.
    if (p >= 0 && p < static_cast<long long>(vb::len(list))) vb::setitem(list, port, value);
}

// One exchange whose confirmation names its port: the request's own code is
// expected, an error answer raises (errStr as its text when given), and the
// answering port must be `port`. The confirmation's payload.
nb::object port_exchange(nb::handle self, nb::handle frame, nb::handle port, nb::handle stat,
                         nb::handle noLock, nb::handle errStr = nb::handle()) {
    nb::object ret;
    // An invalid handle means that no text was given. The keyword is then left out altogether, so
    // _processTMG applies its own default instead of receiving None.
    if (errStr.is_valid())
        ret = vb::call_method_kw(self, VB_STR("_processTMG"),
                                 VB_CONST(vb::kwnames({"retPort", "errStr", "noLock"})), frame,
                                 stat, nb::handle(Py_True), errStr, noLock);
    else
        ret = vb::call_method_kw(self, VB_STR("_processTMG"),
                                 VB_CONST(vb::kwnames({"retPort", "noLock"})), frame, stat,
                                 nb::handle(Py_True), noLock);
    // retPort makes the answering port available as item 2. It is checked before the payload is
    // taken, so data from another port never reaches a caller.
    vb::call_method(self, VB_STR("_checkPortRet"), port, vb::item(ret, 2));
    return payload_of(self, ret, frame);
}

nb::object empty_frame(std::uint8_t code, nb::handle port, const char *what) {
    // C++ has no arrays of length zero, so one dummy octet supplies a valid pointer; the span has
    // length 0 and the octet is not sent.
    const std::uint8_t none[] = {0};
    return frame_object(build_frame(code, octet_arg(port, what), ByteSpan(none, 0)));
}

// Being noreturn, it lets callers test an optional and then dereference it without an else branch.
[[noreturn]] void port_not_available() {
    vb::raise("DriverException", nb::str("Port not available"));
}

// ---------------------------------------------------------------------------
// Port state and port modes.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, getPortMode, "self, port, noLock=False", (self, port, noLock),
R"(The configured C/Q mode of the port (one configuration read, which also refreshes the cached mode and inspection level).)") {
    // cqModeOnly also keeps getPortConfig from calling getMode, so neither the DIO pin nor the
    // port state is read for this.
    nb::object cfg = vb::call_method_kw(self, VB_STR("getPortConfig"),
                                        VB_CONST(vb::kwnames({"cqModeOnly"})), port, noLock,
                                        nb::handle(Py_True));
    return vb::getitem(cfg, nb::str("modeCQ"));
}

VB_METHOD(TmgMasterDriver, getMode, "self, port, noLock=False", (self, port, noLock),
R"(The state of the port (command 0x0E): "DeviceID", "VendorID" (both 0 for an inactive port), "MasterCycleTime" (text, "none" outside IO-Link) and "ActualMode" ("io-link" in OPERATE or PREOPERATE, else the mode's name in lower case, "unknown" when the answer cannot be decoded).)") {
    // getPortConfig calls this method, so calling getPortConfig from here would recurse without
    // end.
    nb::object frame = empty_frame(kPortState, port, "port");
    nb::object payload = port_exchange(self, frame, port, stat_of(self, port), noLock);
    ByteView view(payload);
    PortState state = parse_port_state(view.bytes());

    // Stays "none" unless a cycle time is decoded. Other methods take this exact text as the sign
    // that no device is communicating, so it must not change on its own.
    nb::object cycleText = nb::str("none");
    nb::object modeText;
    bool failed = false;
    try {
        if (!state.mode) {
            failed = true;
        } else {
            // The state answer carries no detail, so 0 is passed. A mode whose table entries all
            // have another detail is then found only through the entry marked as default, with a
            // warning in the log.
            nb::object member = vb::call_method(self, VB_STR("_cqFromRaw"), nb::int_(*state.mode),
                                                nb::int_(0), address_of(self), port);
            if (activated(member)) {
                // An activated mode without a cycle time counts as undecodable and is reported as
                // "unknown", not as "io-link".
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
    } catch (nb::python_error &e) {
        // Ordinary errors while decoding become "unknown", so a strange answer does not stop a
        // survey of many ports. KeyboardInterrupt and SystemExit do not derive from Exception and
        // pass through. Errors of the exchange itself lie outside the try block and are raised.
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
    }
    // On the failing paths the cycle time is still "none", so callers that test it treat such a
    // port as one without an operating device.
    if (failed) modeText = nb::str("unknown");

    nb::object vid = nb::int_(0), did = nb::int_(0);
    // Only "inactive" clears the IDs. An "unknown" port or one in a digital mode keeps what the
    // master reported, which is why a device ID above 0 does not by itself prove a working link.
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

VB_METHOD(TmgMasterDriver, _isPortActive, "self, port, noLock=False", (self, port, noLock),
R"((whether the port runs IO-Link, the device ID, the actual mode text) from the port state.)") {
    nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
    nb::object mode = vb::getitem(r, nb::str("ActualMode"));
    return vb::tuple_of({nb::bool_(vb::equal(mode, nb::str("io-link"))),
                         vb::getitem(r, nb::str("DeviceID")), mode});
}

VB_METHOD(TmgMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False",
          (self, port, portMode, dsCfg, outBytes, checkConn, noLock),
R"(Bring the port back into IO-Link when the master shows it outside (with checkConn: also without a master cycle time): the configuration is sent once more; a port that still fails is set INACTIVE (and, without checkConn, noted as a DIO port). 1 when the second try brought it up, else 0.)") {
    nb::object address = address_of(self);
    nb::object logger = front_end_logger();
    nb::object inactive = enum_member(VB_STR("Mode"), VB_STR("INACTIVE"));
    // Limits the loop to two passes: the first may reconfigure the port, the second only judges
    // the outcome.
    bool retried = false;
    for (;;) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        bool iolink = vb::equal(vb::getitem(r, nb::str("ActualMode")), nb::str("io-link"));
        bool cycle = !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        // The result tells whether the retry helped, not whether the port is up: a port that was
        // fine at once gives 0, just like one that is deactivated below.
        if (iolink && (!vb::truthy(checkConn) || cycle)) return nb::int_(retried ? 1 : 0);
        if (retried) {
            log(logger, VB_STR("warning"), "%s, port %s: port activation failed. Deactivating it.",
                address, port);
            vb::call_method_kw(self, VB_STR("setPortConfig"),
                               VB_CONST(vb::kwnames({"lastPort", "noLock"})), port, inactive,
                               nb::handle(Py_False), noLock);
            nb::object dioPorts = vb::getattr(self, VB_STR("_dioPorts"));
            // The membership test keeps a port from being listed twice when this method runs on it
            // again. With checkConn the list is left alone, since the port may be in IO-Link and
            // merely lack a device.
            if (!vb::truthy(checkConn) && !vb::contains(dioPorts, port))
                vb::call_method(dioPorts, VB_STR("append"), port);
            return nb::int_(0);
        }
        log(logger, VB_STR("warning"), "%s, port %s: set port mode failed. Retrying...", address,
            port);
        // The retry takes the port through INACTIVE before the wanted mode is sent again. Both
        // steps are full setPortConfig calls, so the second can also run the revival by command
        // that setPortConfig does itself.
        vb::call_method_kw(self, VB_STR("setPortConfig"),
                           VB_CONST(vb::kwnames({"lastPort", "noLock"})), port, inactive,
                           nb::handle(Py_False), noLock);
        // Only data storage and output length are carried over from the caller; the remaining
        // arguments take the defaults of setPortConfig's signature.
        vb::call_method_kw(self, VB_STR("setPortConfig"),
                           VB_CONST(vb::kwnames({"dsCfg", "outBytes", "lastPort", "noLock"})),
                           port, portMode, dsCfg, outBytes, nb::handle(Py_False), noLock);
        retried = true;
    }
}

VB_METHOD(TmgMasterDriver, _readPortModes, "self", (self),
R"(Read the configuration of every port into the mode caches; a port counts as activated in OPERATE only. True when some port is.)") {
    nb::object operate = enum_member(VB_STR("Mode"), VB_STR("OPERATE"));
    long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    bool any = false;
    // Runs over the C/Q ports only, since getPortConfig finds the DIO pin of each by itself. A
    // port whose read raises ends the loop, leaving later ports with their former cache entries.
    for (long long p = 0; p < n; ++p) {
        nb::object port = nb::int_(p);
        nb::object cfg = vb::call_method(self, VB_STR("getPortConfig"), port);
        nb::object modeCQ = vb::getitem(cfg, nb::str("modeCQ"));
        store_cached(self, VB_STR("_portModes"), port, modeCQ);
        store_cached(self, VB_STR("_dioModes"), port, vb::getitem(cfg, nb::str("modeDIO")));
        // PREOPERATE gives false here, although getMode reports it as "io-link".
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
    // The table is looked up on each call, so encoding and decoding work from the same current
    // entries.
    return vb::getattr(vb::global(VB_STR("TmgIpBaseDriver")), name);
}

// The static methods have no self and reach each other through this class; an override in a
// subclass is therefore not used for their inner calls.
nb::object tmg_class() { return vb::global(VB_STR("TmgMasterDriver")); }

// Tests the kind of entry, not its length: table values may be a bare code or a sequence, and
// sequences of one or three items pass too.
bool is_pair(nb::handle v) { return PyTuple_Check(v.ptr()) || PyList_Check(v.ptr()); }

VB_STATIC(TmgMasterDriver, _cqToRaw, "pinCQ", (pinCQ),
R"((raw mode, raw detail) of a C/Q mode (None: the code for no mode; a mode without a code gives a raw mode of None).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeToRaw"), mode_table(VB_STR("_modeCQmap")),
                           pinCQ);
}

VB_STATIC(TmgMasterDriver, _dioToRaw, "pinDio", (pinDio),
R"((raw mode, raw detail) of a DIO mode (None: the code for no mode; a mode without a code gives a raw mode of None).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeToRaw"), mode_table(VB_STR("_modeDIOmap")),
                           pinDio);
}

VB_STATIC(TmgMasterDriver, _modeToRaw, "modeMap, pinMode", (modeMap, pinMode),
R"((raw mode, raw detail) of pinMode in the table modeMap; (None, 0) for a mode the table lacks.)") {
    // A missing mode makes get return None, which is no pair and so ends up as (None, 0); callers
    // recognise an unsupported mode by that first item. A bare code 5 gives (5, 0), and a sequence
    // (3, 1, x) gives (3, 1), its third item being of use only for decoding.
    nb::object value = vb::call_method(modeMap, VB_STR("get"), pinMode);
    if (is_pair(value)) return vb::tuple_of({vb::item(value, 0), vb::item(value, 1)});
    return vb::tuple_of({value, nb::int_(0)});
}

VB_STATIC(TmgMasterDriver, _cqFromRaw, "cqMode, detail, address, port",
          (cqMode, detail, address, port),
R"(The Mode of a raw C/Q mode and detail (address and port name the pin in the log).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeFromRaw"), mode_table(VB_STR("_modeCQmap")),
                           cqMode, detail, address, port);
}

VB_STATIC(TmgMasterDriver, _dioFromRaw, "dioMode, detail, address, port",
          (dioMode, detail, address, port),
R"(The DioMode of a raw DIO mode and detail, or Mode.UNKNOWN (address and port name the pin in the log).)") {
    return vb::call_method(tmg_class(), VB_STR("_modeFromRaw"), mode_table(VB_STR("_modeDIOmap")),
                           dioMode, detail, address, port);
}

VB_STATIC(TmgMasterDriver, _modeFromRaw, "modeMap, pinMode, detail, address, port",
          (modeMap, pinMode, detail, address, port),
R"(The member of modeMap whose raw code is (pinMode, detail), searched in table order.

When only the raw mode is known, the entry marked as its default is taken, with a warning; when nothing matches (the code of no mode included), a warning and Mode.UNKNOWN.)") {
    // found is an exact match and ends the search; fallback is only remembered, so an exact match
    // further down still wins over a default met earlier. If several defaults share the raw mode,
    // the last one counts.
    nb::object found, fallback;
    nb::object items = vb::list_of(vb::call_method(modeMap, VB_STR("items")));
    for (nb::handle entry : items) {
        nb::object key = vb::item(entry, 0), value = vb::item(entry, 1);
        // A bare code has no detail to compare, so it matches on the raw mode alone and without a
        // warning, whatever the detail is.
        if (!is_pair(value)) {
            if (vb::equal(value, pinMode)) {
                found = key;
                break;
            }
            continue;
        }
        Py_ssize_t n = vb::len(value);
        // The length is tested first, because an empty sequence has no item 0 to compare.
        if (n == 0 || !vb::equal(vb::item(value, 0), pinMode)) continue;
        // With entries (1, 0, x) and (1, 2), the raw pair (1, 2) finds the second entry exactly,
        // while (1, 7) matches neither and falls back to the first.
        if (n > 1 && vb::equal(vb::item(value, 1), detail)) {
            found = key;
            break;
        }
        // The mere presence of a third item marks the default; its value is not looked at.
        if (n > 2) fallback = key;
    }
    // A key of None is the table's entry for no mode. It can end the search as a match but is not
    // a member that could be returned, so it goes on to the warnings below.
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
    return enum_member(VB_STR("Mode"), VB_STR("UNKNOWN"));
}

// ---------------------------------------------------------------------------
// Port configuration.
// ---------------------------------------------------------------------------
nb::object revision_text(std::uint8_t revision) {
    // The digits are hexadecimal, so any octet gives exactly three characters: 0x10 becomes "1.0"
    // and 0x1A becomes "1.A". setPortConfig relies on this form when it keeps the current
    // revision.
    static const char digits[] = "0123456789ABCDEF";
    const char text[] = {digits[revision >> 4], '.', digits[revision & 15], 0};
    return nb::str(text);
}

VB_METHOD(TmgMasterDriver, getPortConfig, "self, port, noLock=False, cqModeOnly=False",
          (self, port, noLock, cqModeOnly),
R"(The configuration of the port (command 0x10): "modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes" and "status" ("failed" for an IO-Link port whose device does not answer, else "ok").

The modes and the inspection level are cached. With cqModeOnly only the C/Q pin is read ("modeDIO" and "status" None). A C/Q answer shorter than 32 octets raises DriverException "Port not available".)") {
    nb::object stat = stat_of(self, port);
    nb::object address = address_of(self);
    nb::object payload = port_exchange(self, empty_frame(kPortConfigRead, port, "port"), port,
                                       stat, noLock);
    // Declared outside the block so that the decoded values outlive the view over the payload.
    PortConfig cfg;
    {
        ByteView view(payload);
        std::optional<PortConfig> c = parse_port_config(view.bytes());
        if (!c) port_not_available();
        cfg = *c;
    }
    // An unknown raw code comes back as Mode.UNKNOWN, so the rest of the configuration can still
    // be read.
    nb::object modeCQ = vb::call_method(self, VB_STR("_cqFromRaw"), nb::int_(cfg.mode),
                                        nb::int_(cfg.detail), address, port);
    // Happens ahead of the DIO exchange, which can raise; the C/Q cache is then already up to
    // date.
    store_cached(self, VB_STR("_portModes"), port, modeCQ);

    const bool cqOnly = vb::truthy(cqModeOnly);
    nb::object modeDIO = nb::none();
    if (!cqOnly) {
        // From here two numbers are in use: dioPort addresses the pin on the wire and is the one
        // expected in the answer, while port remains the index for the cache and the name in the
        // log.
        nb::object dioPort = vb::call_method(self, VB_STR("_getDioPort"), port);
        nb::object dio = port_exchange(self, empty_frame(kPortConfigRead, dioPort, "DIO port"),
                                       dioPort, stat, noLock);
        std::optional<PinMode> pin;
        {
            ByteView view(dio);
            pin = parse_pin_mode(view.bytes());
        }
        if (!pin) port_not_available();
        modeDIO = vb::call_method(self, VB_STR("_dioFromRaw"), nb::int_(pin->mode),
                                  nb::int_(pin->detail), address, port);
        store_cached(self, VB_STR("_dioModes"), port, modeDIO);
    }

    nb::object inspLevel = vb::call(master_enum(VB_STR("InspectionLevel")), nb::int_(cfg.inspection));
    nb::object vid = nb::int_(cfg.vendor_id), did = nb::int_(cfg.device_id);
    // The IDs are cached along with the level, also with cqModeOnly, since all three come from the
    // C/Q block.
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);

    nb::object status = nb::none();
    if (!cqOnly) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        // Configuration alone does not show whether a device is there, so the live state is asked
        // for both a device ID and a cycle time.
        bool answers = vb::compare(vb::getitem(r, nb::str("DeviceID")), nb::int_(0), Py_GT) &&
                       !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        // An OPERATE port with device ID 0 is "failed"; a port in a mode that is not activated is
        // "ok" with the same ID, as no device is expected to answer there.
        status = nb::str(activated(modeCQ) && !answers ? "failed" : "ok");
    }
    nb::object ds = vb::call(master_enum(VB_STR("DataStorageCfg")), nb::int_(cfg.data_storage));

    nb::dict r;
    vb::dict_set(r, "modeCQ", modeCQ);
    vb::dict_set(r, "modeDIO", modeDIO);
    vb::dict_set(r, "iolRev", revision_text(cfg.revision));
    vb::dict_set(r, "DS", ds);
    vb::dict_set(r, "inspLevel", inspLevel);
    vb::dict_set(r, "vid", vid);
    vb::dict_set(r, "did", did);
    vb::dict_set(r, "inBytes", nb::int_(cfg.in_bytes));
    vb::dict_set(r, "outBytes", nb::int_(cfg.out_bytes));
    vb::dict_set(r, "status", status);
    return r;
}

// The fields of a configuration block, each checked against its field.
PortConfig config_of(nb::handle detail, nb::handle mode, nb::handle iolRevID, nb::handle dsCfg,
                     nb::handle inspLevel, nb::handle vid, nb::handle did, nb::handle inBytes,
                     nb::handle outBytes) {
    // Used twice for each block: setPortConfig calls it just for its exceptions, and
    // _setPortConfig calls it again for the values it sends. A limit changed here therefore
    // applies to both.
    PortConfig c;
    c.detail = octet_arg(detail, "mode detail");
    c.mode = octet_arg(mode, "port mode");
    c.revision = octet_arg(iolRevID, "IO-Link revision");
    c.data_storage = octet_arg(dsCfg, "data storage configuration");
    c.inspection = octet_arg(inspLevel, "inspection level");
    // The limit is checked before the cast, so narrowing to 16 bits cannot quietly alter an ID
    // that was too large.
    c.vendor_id = static_cast<std::uint16_t>(field_arg(vid, kMaxConfigVendorId, "vendor ID"));
    c.device_id = static_cast<std::uint32_t>(field_arg(did, kMaxConfigDeviceId, "device ID"));
    c.in_bytes = octet_arg(inBytes, "input length");
    c.out_bytes = octet_arg(outBytes, "output length");
    return c;
}

VB_METHOD(TmgMasterDriver, setPortConfig,
          TMG_SET_PORT_CONFIG_SIGNATURE, TMG_SET_PORT_CONFIG_PARAMS,
R"(Configure the port: its C/Q mode pinCQ with the process-data lengths, data storage, IO-Link revision and validation (inspection level, vendor and device ID), and, when pinDIO is given, its DIO pin. An argument given as None keeps the master's current value.

An IO-Link mode gets 32/32 octets for 0/0 and revision 1.1 for 0, and is revived once when the port does not come up. lastPort: the last port of a series (waits for the master; with check the device is read). Validation other than NO_CHECK needs both IDs (ValueError). A mode the master has no code for raises NotSupportedError, a value that does not fit its field ValueError; nothing is sent then.)") {
    // One omitted argument is enough to cost a complete read of the port, DIO pin and state
    // included; with all eight given, nothing is read beforehand.
    bool needCurrent = false;
    for (nb::handle v : {pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did})
        needCurrent = needCurrent || v.is_none();
    nb::object cur;
    if (needCurrent) cur = vb::call_method(self, VB_STR("getPortConfig"), port, noLock);
    // Reads cur only for an omitted argument, which is exactly when it has been filled. The key
    // must be one that getPortConfig returns.
    auto current = [&](nb::handle given, const char *key) -> nb::object {
        if (!given.is_none()) return nb::borrow(given);
        return vb::getitem(cur, nb::str(key));
    };
    nb::object revision;
    if (iolVer.is_none()) {
        // The record holds the revision as text, while the block needs the octet: "1.0" becomes
        // "10" and then 0x10, or 16. Parsing it as decimal would give 10, a different revision.
        nb::object text = vb::call_method(vb::getitem(cur, nb::str("iolRev")), VB_STR("replace"),
                                          nb::str("."), nb::str(""));
        revision = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)), text,
                            nb::int_(16));
    } else {
        revision = nb::int_(int_value(iolVer));
    }
    nb::object cq = current(pinCQ, "modeCQ");
    nb::object in = current(inBytes, "inBytes"), out = current(outBytes, "outBytes");
    nb::object ds = current(dsCfg, "DS"), insp = current(inspLevel, "inspLevel");
    nb::object v = current(vid, "vid"), d = current(did, "did");

    // The level and both IDs are checked after merging, because an omitted ID may be supplied by
    // the master's present configuration.
    vb::call_method(self, VB_STR("checkValidationCfg"), insp, v, d);

    // Everything that goes out is encoded before the first frame is sent.
    nb::object raw = vb::call_method(self, VB_STR("_cqToRaw"), cq);
    nb::object mode = vb::item(raw, 0), detail = vb::item(raw, 1);
    // Tested here because config_of would otherwise reject None as an ill-fitting value, hiding
    // that the mode is what the master lacks.
    if (mode.is_none())
        vb::raise("NotSupportedError",
                  vb::percent(nb::str("Port mode %s not supported by this master"), vb::items(cq)));
    nb::object dioPort, dioMode, dioDetail;
    // The DIO part is encoded now although it is written last; otherwise an unsupported DIO mode
    // would be noticed with the C/Q pin already changed.
    if (!pinDIO.is_none()) {
        nb::object dioRaw = vb::call_method(self, VB_STR("_dioToRaw"), pinDIO);
        dioMode = vb::item(dioRaw, 0);
        dioDetail = vb::item(dioRaw, 1);
        if (dioMode.is_none())
            vb::raise("NotSupportedError",
                      vb::percent(nb::str("DIO mode %s not supported by this master"),
                                  vb::items(pinDIO)));
        dioPort = vb::call_method(self, VB_STR("_getDioPort"), port);
        octet_arg(dioPort, "DIO port");
        // Checks mode and detail only; the zeros equal the defaults that the later DIO write uses
        // for the other fields.
        config_of(dioDetail, dioMode, nb::int_(0), nb::int_(0), nb::int_(0), nb::int_(0),
                  nb::int_(0), nb::int_(0), nb::int_(0));
    }
    const bool iolink = activated(cq);
    if (iolink) {
        // Applies only when neither length is set, so a device with 0 input and 4 output octets
        // keeps 0/4. Ports outside IO-Link keep 0/0.
        if (vb::equal(in, nb::int_(0)) && vb::equal(out, nb::int_(0))) {
            in = nb::int_(32);
            out = nb::int_(32);
        }
        // Follows the merge, so it also covers a 0 that was read back from the master, for example
        // when a port is moved from a digital mode to IO-Link.
        if (vb::equal(revision, nb::int_(0)))
            revision = nb::int_(int_value(enum_member(VB_STR("IolVersion"), VB_STR("IOL_11"))));
    }
    nb::object dsValue = nb::int_(int_value(ds)), inspValue = nb::int_(int_value(insp));
    octet_arg(port, "port");
    // Has to come after the defaults for lengths and revision, so that it checks the very values
    // that are written next.
    config_of(detail, mode, revision, dsValue, inspValue, v, d, in, out);

    nb::object stat = stat_of(self, port);
    vb::call_method(self, VB_STR("_setPortConfig"), port, stat, noLock, detail, mode, revision,
                    dsValue, inspValue, v, d, in, out);
    // Skipped for None, which leaves the DIO pin as it is. The same stat serves both writes,
    // although the pins have different port numbers.
    if (!pinDIO.is_none())
        vb::call_method(self, VB_STR("_setPortConfig"), dioPort, stat, noLock, dioDetail, dioMode);

    if (iolink) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        // The confirmation only says that the block was accepted; the state shows whether the port
        // really runs IO-Link.
        if (!vb::equal(vb::getitem(r, nb::str("ActualMode")), nb::str("io-link"))) {
            log(front_end_logger(), VB_STR("warning"), "%s port %s IO-Link failed, try to revive",
                address_of(self), port);
            nb::object commands = vb::getattr(tmg_class(), VB_STR("PortCommand"));
            // The order matters: the port is first taken out of operation and then started again.
            // No further check follows here; _checkAndReactivateIolinkMode offers a stricter one
            // to callers who need it.
            vb::call_method(self, VB_STR("_setCommand"), port,
                            vb::getattr(commands, VB_STR("INACTIVE")), noLock);
            vb::call_method(self, VB_STR("_setCommand"), port,
                            vb::getattr(commands, VB_STR("IO_LINK")), noLock);
        }
    }
    // Passes the mode that was merged, not the argument, so an omitted pinCQ arrives as the
    // current mode; pinDIO may still be None.
    vb::call_method(self, VB_STR("_updatePortCfg"), port, cq, pinDIO, lastPort, noLock, check);
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, insp, v, d);
    return nb::none();
}

VB_METHOD(TmgMasterDriver, _setPortConfig,
          "self, port, stat, noLock, detail, mode, iolRevID=0, dsCfg=0, inspLevel=0, vid=0, "
          "did=0, inBytes=0, outBytes=0",
          (self, port, stat, noLock, detail, mode, iolRevID, dsCfg, inspLevel, vid, did, inBytes,
           outBytes),
R"(Write the configuration block of one pin (command 0x0F; all values integers). An error answer raises DriverException "Failed to set port mode.".)") {
    // Checks again, since this method can also be called without setPortConfig. The defaults of 0
    // let a DIO pin be written with just a detail and a mode.
    PortConfig c =
        config_of(detail, mode, iolRevID, dsCfg, inspLevel, vid, did, inBytes, outBytes);
    nb::object frame = frame_object(port_config_request(octet_arg(port, "port"), c));
    // The port given here must be the one in the frame, because the answer is checked against it.
    port_exchange(self, frame, port, stat, noLock, nb::str("Failed to set port mode."));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Device identification.
// ---------------------------------------------------------------------------
bool is_list(nb::handle v) {
    return vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), v));
}

// data without its zero octets, decoded as UTF-8.
nb::object ident_text(nb::handle data) {
    // Zero octets are dropped wherever they stand, not just at the end: 41 00 42 00 gives "AB".
    // Octets that are not valid UTF-8 raise, which getDeviceInfo turns into None for that index;
    // empty data gives an empty text.
    ByteView view(data);
    std::string text;
    text.reserve(view.size());
    for (std::uint8_t b : view.bytes())
        if (b) text.push_back(static_cast<char>(b));
    return vb::checked(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

VB_METHOD(TmgMasterDriver, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, ports, identIndexes, logger),
R"(The identification texts of the devices on ports (one port, a list, or None for all): for each port a dictionary from parameter name to text (None for a read that failed), empty for a port without an operating device or when no read returned data.

identIndexes: the ISDU indexes read (one or several); an index the front end does not describe is skipped. logger: the logger of the read trace (default: the front end's). One dictionary for a single port not given as a list, else a list.)") {
    nb::object portList = vb::call_method(self, VB_STR("_parsePorts"), ports);
    nb::object front = vb::getattr(
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("CommonDriverManager")),
        VB_STR("iodd"));
    nb::object frontLogger = vb::getattr(front, VB_STR("_logger"));
    // Affects only the trace of the reads; failures are logged to the front end's own logger in
    // either case.
    nb::object traceLogger = vb::truthy(logger) ? nb::borrow(logger) : frontLogger;
    nb::object indexes;
    // A single index has no __iter__ and is wrapped, so the loop below handles both forms alike.
    if (vb::hasattr(identIndexes, VB_STR("__iter__"))) {
        indexes = nb::borrow(identIndexes);
    } else {
        nb::list one;
        one.append(identIndexes);
        indexes = one;
    }
    nb::object address = address_of(self);
    nb::object identName =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getIdentName"));
    nb::list result;
    vb::for_each(portList, [&](nb::handle port) {
        nb::dict record;
        nb::object r = vb::call_method(self, VB_STR("getMode"), port);
        // Ports without an operating device are not read at all, but still get their empty
        // dictionary, which keeps the result aligned with the port list.
        bool operating = vb::compare(vb::getitem(r, nb::str("DeviceID")), nb::int_(0), Py_GT) &&
                         !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        if (operating) {
            bool got = false;
            vb::for_each(indexes, [&](nb::handle index) {
                nb::object var = vb::call_method(front, VB_STR("_getIndexVar"), index);
                // Leaves only this index: the return ends the inner function, and no key is added
                // for it.
                if (!vb::truthy(var)) return;
                nb::object name = vb::call(identName, index, var);
                nb::object value = nb::none();
                try {
                    log(traceLogger, VB_STR("rw"), "reading index %s", index);
                    nb::object data =
                        vb::call_method(self, VB_STR("read"), port, index, nb::int_(0),
                                        stat_of(self, port), front);
                    // Set before decoding, so data that is not valid text still counts as an
                    // answer and the dictionary is kept, with None for that name.
                    got = got || vb::truthy(data);
                    value = ident_text(data);
                } catch (nb::python_error &e) {
                    // One unreadable index does not end the survey; the next one is tried.
                    // Interrupts and exits are passed on.
                    if (!e.matches(PyExc_Exception)) throw;
                    nb::object error = nb::borrow(e.value());
                    log(frontLogger, VB_STR("debug"), "%s, port %s: read device info index %s: %s",
                        address, port, index, error);
                    value = nb::none();
                }
                // Runs after failures too, so None marks an index that was tried in vain, while a
                // missing name marks one that was skipped.
                vb::setitem(record, name, value);
            });
            // If every read failed or came back empty, the names collected so far are thrown away,
            // and the port looks like one without a device.
            if (!got) record = nb::dict();
        }
        result.append(record);
    });
    // The form of the argument decides as well as the count: port 2 gives a dictionary, while a
    // list holding only port 2 gives a list with one dictionary.
    if (vb::len(result) == 1 && !is_list(ports)) return vb::item(result, 0);
    return result;
}

} // namespace
