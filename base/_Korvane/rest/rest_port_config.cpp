// RestMasterDriver: the port configuration. One resource per port, its
// "configuration" object: a GET reads it, a POST changes it. The framework's
// port modes, I/Q modes and validation-and-backup codes are the API's words
// through the class tables (_modeCQmap, _modeDIOmap, _dsmodeMap), read from
// the class at each call. A "mode" or "iqConfiguration" word outside the
// tables comes back as the raw text; the framework's mode caches hold
// Mode.UNKNOWN for it, so a cached mode always answers activated().
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

VB_EXTEND(RestMasterDriver, "RestMasterDriver");

// The lookup goes through self, so a subclass or an instance that replaces a table is honoured by
// the next call. Nothing is kept here between calls.
nb::object table(nb::handle self, PyObject *name) { return vb::getattr(self, name); }

nb::object config_adr(nb::handle port) { return vb::add(port_adr(port), nb::str("configuration")); }

// The status reported for a "statusInfo" word; another word as it is.
nb::object status_text(nb::handle info) {
    static const std::pair<const char *, const char *> words[] = {
        {"DEVICE_ONLINE", "ok"}, {"NOT_AVAILABLE", "not connected"}, {"COMMUNICATION_LOST", "error"}};
    // Each word is compared in turn and the first equal one decides. None or a word not listed
    // matches nothing and falls through to the return below.
    for (auto [word, text] : words)
        if (vb::equal(info, nb::str(word))) return nb::str(text);
    return nb::borrow(info);
}

// A tuple in _modeCQmap marks a mode that has more than one API word. setPortConfig takes item 0
// for the manual form and item 1 for autostart, and _getModeVals takes the last item as autostart,
// so the order of the words in the table matters.
bool is_pair(nb::handle v) { return PyTuple_Check(v.ptr()); }

// A mode as the framework caches it: Mode.UNKNOWN for a raw word.
nb::object cached_mode(nb::handle mode) {
    // Table keys are members, so a text can only be the raw word that _getModeVals left in place.
    // It has no activated() method; the member put in its place has one.
    if (PyUnicode_Check(mode.ptr())) return master_enum(VB_STR("Mode"), VB_STR("UNKNOWN"));
    return nb::borrow(mode);
}

// One request gives everything but the status, which needs a second one through _getPortStatus.
// The first six items of the result stand in the order of the settings array in setPortConfig,
// which fills its gaps by index, and getPortConfig also reads the items by position, so a change
// of order must be made in all three.
VB_METHOD(RestMasterDriver, _getModeVals, "self, port, noLock=False, cqModeOnly=False",
          (self, (PortOrSegment) port, (common::Flag<"noLock">) noLock,
           (common::Flag<"cqModeOnly">) cqModeOnly),
R"((pinCQ, iolVer, dsCfg, inspLevel, vid, did, pinDIO, status) of port from its configuration: the modes as framework members (the raw word when the tables lack it); the port status ("ok", "not connected", "error", another word) read only for an IO-Link port and not with cqModeOnly (None then). noLock has no effect.)") {
    (void)noLock;
    nb::object cfg = request(self, config_adr(port), stat_of(self, port));
    nb::object modeText = member(cfg, "mode");
    // pinCQ starts as the raw word, so a search that finds nothing leaves that word as the answer.
    // None in the other three means "not settled yet" and is tested again after the table
    // searches.
    nb::object pinCQ = modeText, iolVer = nb::none(), dsCfg = nb::none(), inspLevel = nb::none();
    nb::object operate = master_enum(VB_STR("Mode"), VB_STR("OPERATE"));
    vb::for_each(vb::call_method(table(self, VB_STR("_modeCQmap")), VB_STR("items")),
                 [&](nb::handle item) {
                     nb::object mode = vb::item(item, 0), word = vb::item(item, 1);
                     // With two words for one mode, either of them identifies it. Only the last
                     // one, autostart, also settles the other settings: the port then runs without
                     // storage or checks at revision 1.1, so the three values are fixed here and
                     // validationAndBackup is not consulted. The manual word leaves them None for
                     // the later step.
                     if (is_pair(word)) {
                         if (!vb::contains(word, modeText)) return true;
                         pinCQ = mode;
                         if (vb::equal(modeText, vb::item(word, vb::len(word) - 1))) {
                             dsCfg = master_enum(VB_STR("DataStorageCfg"), VB_STR("DISABLED"));
                             iolVer = master_enum(VB_STR("IolVersion"), VB_STR("IOL_11"));
                             inspLevel = master_enum(VB_STR("InspectionLevel"), VB_STR("NO_CHECK"));
                         }
                         // False ends the walk over the table and true goes on to the next entry,
                         // here and in the two searches below.
                         return false;
                     }
                     if (!vb::equal(modeText, word)) return true;
                     pinCQ = mode;
                     return false;
                 });
    // The text check keeps a raw word from ever counting as OPERATE, whatever the comparison with
    // the member answers.
    const bool isOperate = vb::equal(pinCQ, operate) && !PyUnicode_Check(pinCQ.ptr());
    // A port in another mode is "ok" without being asked. An IO-Link port costs a second request
    // unless cqModeOnly is set, and then the status stays None.
    nb::object status;
    if (!isOperate)
        status = nb::str("ok");
    else if (cqModeOnly.value)
        status = nb::none();
    else
        status = status_text(
            member(vb::call_method(self, VB_STR("_getPortStatus"), port), "statusInfo"));
    // The IDs are read with get, so a configuration without them gives None here instead of an
    // error.
    nb::object vid = vb::call_method(cfg, VB_STR("get"), nb::str("vendorId"));
    nb::object did = vb::call_method(cfg, VB_STR("get"), nb::str("deviceId"));
    nb::object iqText = member(cfg, "iqConfiguration");
    // As with pinCQ, the raw text stands until a table entry matches it.
    nb::object pinDIO = iqText;
    vb::for_each(vb::call_method(table(self, VB_STR("_modeDIOmap")), VB_STR("items")),
                 [&](nb::handle item) {
                     if (!vb::equal(iqText, vb::item(item, 1))) return true;
                     pinDIO = vb::item(item, 0);
                     return false;
                 });
    nb::object backup = vb::call_method(cfg, VB_STR("get"), nb::str("validationAndBackup"));
    // code stays None when the configuration has no validationAndBackup or one outside the table;
    // the decoding below is then skipped and the three settings remain None.
    nb::object code = nb::none();
    vb::for_each(vb::call_method(table(self, VB_STR("_dsmodeMap")), VB_STR("items")),
                 [&](nb::handle item) {
                     if (!vb::equal(backup, vb::item(item, 1))) return true;
                     code = vb::item(item, 0);
                     return false;
                 });
    // This runs only when autostart has not fixed the values already.
    if (inspLevel.is_none() && iolVer.is_none() && dsCfg.is_none() && !code.is_none()) {
        // A status that was not read does not count as "ok": with cqModeOnly an IO-Link port has
        // status None, so statusOk is false even if its device is online.
        const bool statusOk = isOperate && vb::equal(status, nb::str("ok"));
        // _parseDsMode answers in the order inspLevel, iolVer, dsCfg, which is not the order of
        // the tuple returned below.
        nb::object parsed = vb::call_method(self, VB_STR("_parseDsMode"), code, port,
                                            nb::bool_(statusOk), nb::none());
        inspLevel = vb::item(parsed, 0);
        iolVer = vb::item(parsed, 1);
        dsCfg = vb::item(parsed, 2);
    }
    return vb::tuple_of({pinCQ, iolVer, dsCfg, inspLevel, vid, did, pinDIO, status});
}

VB_METHOD(RestMasterDriver, getPortConfig, "self, port, noLock=False, cqModeOnly=False",
          (self, (PortOrSegment) port, (common::Flag<"noLock">) noLock,
           (common::Flag<"cqModeOnly">) cqModeOnly),
R"(The configuration of port: "modeCQ", "modeDIO", "iolRev" ("1.1" or "1.0"), "DS", "inspLevel", "vid", "did", "inBytes" and "outBytes" (None: the master sets them), "status" (None with cqModeOnly for an IO-Link port). The inspection level of an activated port is cached. noLock has no effect.)") {
    nb::object vals = vb::call_method(self, VB_STR("_getModeVals"), port, noLock, cqModeOnly);
    nb::object pinCQ = vb::item(vals, 0), iolVer = vb::item(vals, 1), inspLevel = vb::item(vals, 3);
    nb::object vid = vb::item(vals, 4), did = vb::item(vals, 5);
    // Only IOL_11 gives "1.1". Anything else, also the None of a port whose revision was not
    // settled, is reported as "1.0".
    const bool v11 = vb::equal(iolVer, master_enum(VB_STR("IolVersion"), VB_STR("IOL_11")));
    // cached_mode is needed because pinCQ may be a raw word, on which activated() would fail. A
    // level of None is not stored, so an earlier cached one is left alone.
    if (vb::truthy(vb::call_method(cached_mode(pinCQ), VB_STR("activated"))) &&
        !inspLevel.is_none())
        vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);
    nb::dict r;
    vb::dict_set(r, "modeCQ", pinCQ);
    vb::dict_set(r, "modeDIO", vb::item(vals, 6));
    vb::dict_set(r, "iolRev", nb::str(v11 ? "1.1" : "1.0"));
    vb::dict_set(r, "DS", vb::item(vals, 2));
    vb::dict_set(r, "inspLevel", inspLevel);
    vb::dict_set(r, "vid", vid);
    vb::dict_set(r, "did", did);
    vb::dict_set(r, "inBytes", nb::none());
    vb::dict_set(r, "outBytes", nb::none());
    vb::dict_set(r, "status", vb::item(vals, 7));
    return r;
}

VB_METHOD(RestMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (PortOrSegment) port, (common::Flag<"noLock">) noLock),
R"(The C/Q mode of port (a Mode member, or the master's raw word outside the table): one read of its configuration.)") {
    // The True is cqModeOnly, which saves the status request of an IO-Link port. The call still
    // goes through getPortConfig, so asking for the mode can also store the inspection level.
    return vb::getitem(vb::call_method(self, VB_STR("getPortConfig"), port, noLock,
                                       nb::handle(Py_True)),
                       nb::str("modeCQ"));
}

VB_METHOD(RestMasterDriver, _activateReadPortModes, "self, noLock",
          (self, (common::Flag<"noLock">) noLock),
R"(Read the mode of every port into the port-mode cache (Mode.UNKNOWN for a word outside the table).)") {
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    for (long port = 0; port < n; ++port) {
        nb::object p = nb::int_(port);
        nb::object mode = cached_mode(vb::call_method(self, VB_STR("getPortMode"), p, noLock));
        // The list is filled in place: entries that exist are replaced and missing ones appended.
        // With 2 entries and numPorts 4, ports 0 and 1 are replaced and 2 and 3 appended.
        // Ascending order keeps the index equal to the port number.
        if (port < vb::len(modes))
            vb::setitem(modes, p, mode);
        else
            vb::checked(PyList_Append(modes.ptr(), mode.ptr()));
    }
    return nb::none();
}

// The text form of a member in an error: its name, else its text.
nb::object name_of(nb::handle v) {
    nb::object name = vb::getattr_opt(v, VB_STR("name"));
    return name.is_valid() ? name : vb::str(v);
}

// The whole body is built and checked before the one request that writes, so an unsupported mode
// leaves the port as it was. The caches are changed only after the master has accepted the body.
VB_METHOD(RestMasterDriver, setPortConfig,
          "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
          "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
          "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
          "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
          "noLock=False",
          (self, (PortOrSegment) port,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (vb::AsGiven<"accepted for the common signature and not used: the master sets the "
                        "lengths">) inBytes,
           (vb::AsGiven<"accepted for the common signature and not used: the master sets the "
                        "lengths">) outBytes,
           (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortConfigSetting<"iolVer">) iolVer,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,
           (common::Flag<"lastPort">) lastPort, (common::Flag<"noLock">) noLock),
R"(Write the configuration of port: the C/Q mode pinCQ with, for IO-Link, the validation and backup (dsCfg, iolVer, inspLevel) and the expected vid and did, and the I/Q mode pinDIO.

None for one of pinCQ, iolVer, dsCfg, inspLevel, vid, did keeps what the port has (read first); None for all six sends nothing about the C/Q pin. IO-Link without data storage, inspection and IDs at revision 1.1 is "IOLINK_AUTOSTART", else "IOLINK_MANUAL" with its validation. inBytes and outBytes are not used (the master sets the lengths).
A mode without an API word raises NotSupportedError before anything is sent; the master's code 702 raises NotSupportedError "One or more settings are not appliccable".)") {
    // inBytes and outBytes are not used: the master sets the lengths.
    (void)inBytes;
    (void)outBytes;
    nb::object stat = stat_of(self, port);
    nb::object resource = config_adr(port);
    nb::dict body;
    // The order is that of the first six items of _getModeVals, since the gaps are filled by index
    // below: 0 pinCQ, 1 iolVer, 2 dsCfg, 3 inspLevel, 4 vid, 5 did.
    nb::object settings[6] = {nb::borrow(pinCQ),     nb::borrow(iolVer), nb::borrow(dsCfg),
                              nb::borrow(inspLevel), nb::borrow(vid),    nb::borrow(did)};
    int nones = 0;
    for (auto &s : settings) nones += s.is_none();
    // Six Nones skip the C/Q part, and no None at all skips the read. The defaults other than
    // pinCQ are not None, so a call that gives just a mode needs no read, while one that gives
    // just pinDIO has a single None and keeps the current mode.
    if (nones < 6) {
        if (nones > 0) {
            // The full read is used, not cqModeOnly, because the status takes part in decoding the
            // settings that are to be kept.
            nb::object current = vb::call_method(self, VB_STR("_getModeVals"), port, noLock);
            for (int i = 0; i < 6; ++i)
                if (settings[i].is_none()) settings[i] = vb::item(current, i);
        }
        nb::object cq = settings[0];
        nb::object word = vb::call_method(table(self, VB_STR("_modeCQmap")), VB_STR("get"), cq);
        // A mode kept from the port can be a raw word. It is refused here like a member without a
        // table entry, and name_of then puts the word itself into the message.
        if (word.is_none() || PyUnicode_Check(cq.ptr()))
            vb::raise("NotSupportedError", nb::none(), vb::add(nb::str("CQ mode "), name_of(cq)));
        if (is_pair(word)) {
            // The tests go by truth value, so 0 and a None left by the read both count as not set.
            // With storage, inspection and IDs unset at IOL_11 the result is item 1, autostart;
            // the same call with vid=42 gives item 0, manual.
            const bool autostart =
                !vb::truthy(settings[2]) && !vb::truthy(settings[3]) && !vb::truthy(settings[4]) &&
                !vb::truthy(settings[5]) &&
                (!vb::truthy(settings[1]) ||
                 vb::equal(settings[1], master_enum(VB_STR("IolVersion"), VB_STR("IOL_11"))));
            word = vb::item(word, autostart ? 1 : 0);
        }
        vb::dict_set(body, "mode", word);
        // Only the manual word carries validation. For autostart and for the modes with a single
        // word the body gets no validationAndBackup and no IDs, even if the caller gave them.
        if (vb::equal(word, nb::str("IOLINK_MANUAL"))) {
            // The arguments go in as inspLevel, dsCfg, iolVer. Item 0 of the answer is the key
            // into _dsmodeMap, and item 1 tells whether the IDs belong in the body.
            nb::object backup = vb::call_method(self, VB_STR("_cfgToBackupMode"), settings[3],
                                                settings[2], settings[1]);
            vb::dict_set(body, "validationAndBackup",
                         vb::getitem(table(self, VB_STR("_dsmodeMap")), vb::item(backup, 0)));
            if (vb::truthy(vb::item(backup, 1))) {
                vb::dict_set(body, "vendorId", settings[4]);
                vb::dict_set(body, "deviceId", settings[5]);
            }
        }
    }
    // The I/Q mode does not depend on the C/Q part, so a body may hold either one or both. A
    // failure here still comes before the request.
    if (!pinDIO.is_none()) {
        nb::object word =
            vb::call_method(table(self, VB_STR("_modeDIOmap")), VB_STR("get"), pinDIO);
        if (word.is_none())
            vb::raise("NotSupportedError",
                      nb::none(), vb::add(nb::str("DIO mode "), name_of(pinDIO)));
        vb::dict_set(body, "iqConfiguration", word);
    }
    if (vb::Caught e = vb::attempt([&] {
        request(self, resource, stat, body);
    })) {
        // Only the master's refusal with code 702 gets a new meaning. Other exceptions, and a
        // RequestException with another code or none, reach the caller unchanged.
        if (!vb::matches(e, "RequestException")) e.rethrow();
        nb::object code = vb::getattr_opt(e.value(), VB_STR("code"));
        if (code.is_valid() && vb::equal(code, nb::int_(702)))
            vb::raise("NotSupportedError", nb::str("One or more settings are not appliccable"));
        e.rethrow();
    }
    // settings[0] is the merged mode: the caller's, the one read from the port, or None when all
    // six were None.
    vb::call_method(self, VB_STR("_updatePortCfg"), port, settings[0], pinDIO, lastPort, noLock);
    // The values are the merged ones, so a level kept from the port is cached as well. All three
    // must be known, because the level is stored together with its IDs.
    if (!settings[3].is_none() && !settings[4].is_none() && !settings[5].is_none())
        vb::call_method(self, VB_STR("_setCachedInspLevel"), port, settings[3], settings[4],
                        settings[5]);
    return nb::none();
}

VB_METHOD(RestMasterDriver, _readPortModes, "self", (self),
R"(Nothing to do: a REST master reads its port modes with the port count.)") {
    (void)self;
    return nb::none();
}

VB_METHOD(RestMasterDriver, _getMasterCycleTime, "self, port, noLock=False",
          (self, (vb::AsGiven<"not used: a REST master has no cycle time">) port,
           (vb::AsGiven<"not used">) noLock),
R"(A REST master offers no master cycle time: raises NotImplementedError.)") {
    (void)self;
    (void)port;
    (void)noLock;
    // python_error takes over the pending Python exception, so it has to be set before the throw.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

} // namespace VB_UNIT
} // namespace
