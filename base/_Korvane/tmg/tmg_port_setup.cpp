// TmgMasterDriver: the configuration of the ports.
//
// A TMG master keeps one configuration block per pin: the C/Q pin of port p
// is addressed as port p, its DIO pin as the extra port numPorts + p. The
// block is read with command 0x10 and written with 0x0F (a 36-octet frame).
// A mode that has no raw code cannot be set, and such a request is refused
// before any frame goes out, also when only its DIO part has none.
#include "tmg/tmg_ports.hpp"
#include "port_config_args.hpp"
#include "shared/port_config.hpp"

#include <initializer_list>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Turns the master's pin configuration blocks into Python values and back. getPortConfig reads the
// C/Q block and, unless told otherwise, the DIO block and the port state, and returns one record.
// setPortConfig fills arguments left as None from that record, checks and encodes the result,
// writes one block per pin through _setPortConfig and then reads the state to see whether IO-Link
// came up. Both directions refresh the caches kept on the driver object, so a change to one of
// them has to keep those caches in step with the master.
VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

// ---------------------------------------------------------------------------
// Port configuration.
// ---------------------------------------------------------------------------
nb::object revision_text(std::uint8_t revision) {
    // Each half of the octet becomes one hexadecimal digit, the upper half before the dot: 0x11
    // gives "1.1". setPortConfig undoes this by removing the dot and parsing in base 16, so the
    // two must change together.
    static const char digits[] = "0123456789ABCDEF";
    const char text[] = {digits[revision >> 4], '.', digits[revision & 15], 0};
    return nb::str(text);
}

VB_METHOD(TmgMasterDriver, getPortConfig, "self, port, noLock=False, cqModeOnly=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock,
           (common::Flag<"cqModeOnly">) cqModeOnly),
R"(The configuration of the port (command 0x10): "modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes" and "status" ("failed" for an IO-Link port whose device does not answer, else "ok").

The modes and the inspection level are cached. With cqModeOnly only the C/Q pin is read ("modeDIO" and "status" None). A C/Q answer shorter than 32 octets raises DriverException "Port not available".)") {
    const common::Gate gate(self);
    nb::object stat = stat_of(self, port);
    nb::object address = address_of(self);
    nb::object payload = port_exchange(
        self, empty_frame(kPortConfigRead, vb::octet_value(port, "port")), port, stat, noLock);
    // Filled inside the scope below and used after it, so the view over the payload has ended
    // before the next driver methods are called.
    PortConfig cfg;
    {
        ByteView view(payload);
        std::optional<PortConfig> c = parse_port_config(view.bytes());
        if (!c) port_not_available();
        cfg = *c;
    }
    nb::object modeCQ = vb::call_method(self, VB_STR("_cqFromRaw"), nb::int_(cfg.mode),
                                        nb::int_(cfg.detail), address, port);
    // Stored before the DIO pin is read, so a failure there still leaves the fresh C/Q mode in the
    // cache.
    store_cached(self, VB_STR("_portModes"), port, modeCQ);

    const bool cqOnly = cqModeOnly.value;
    nb::object modeDIO = nb::none();
    if (!cqOnly) {
        // The DIO pin answers under its own port number, so dioPort goes into the frame and the
        // answer check, while the cache and the log keep using port.
        nb::object dioPort = vb::call_method(self, VB_STR("_getDioPort"), port);
        nb::object dio = port_exchange(
            self, empty_frame(kPortConfigRead, vb::octet_value(dioPort, "DIO port")), dioPort,
            stat, noLock);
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
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);

    nb::object status = nb::none();
    if (!cqOnly) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        // The device ID alone is not enough: getMode passes on the received IDs for a port in any
        // mode but "inactive", while its cycle time is "none" outside IO-Link.
        bool answers = vb::compare(vb::getitem(r, nb::str("DeviceID")), nb::int_(0), Py_GT) &&
                       !vb::equal(vb::getitem(r, nb::str("MasterCycleTime")), nb::str("none"));
        // Only a port configured for communication can be "failed"; one whose mode is not
        // activated is "ok" even with device ID 0.
        status = nb::str(activated(modeCQ) && !answers ? "failed" : "ok");
    }
    nb::object ds = vb::call(master_enum(VB_STR("DataStorageCfg")), nb::int_(cfg.data_storage));

    // The values go in by position, in the order in which the description above names the keys.
    return shared::port_config_record({modeCQ, modeDIO, revision_text(cfg.revision), ds, inspLevel,
                                       vid, did, nb::int_(cfg.in_bytes), nb::int_(cfg.out_bytes),
                                       status});
}

// The fields of a configuration block, each checked against its field.
PortConfig config_of(nb::handle detail, nb::handle mode, nb::handle iolRevID, nb::handle dsCfg,
                     nb::handle inspLevel, nb::handle vid, nb::handle did, nb::handle inBytes,
                     nb::handle outBytes) {
    // This also serves as a pure check: setPortConfig drops the result and only wants the
    // exception for a value that does not fit. An octet holds 0 to 255, so 256 is refused instead
    // of being cut to 0.
    PortConfig c;
    c.detail = vb::octet_value(detail, "mode detail");
    c.mode = vb::octet_value(mode, "port mode");
    c.revision = vb::octet_value(iolRevID, "IO-Link revision");
    c.data_storage = vb::octet_value(dsCfg, "data storage configuration");
    c.inspection = vb::octet_value(inspLevel, "inspection level");
    c.vendor_id = static_cast<std::uint16_t>(vb::field_value(vid, kMaxConfigVendorId, "vendor ID"));
    c.device_id = static_cast<std::uint32_t>(vb::field_value(did, kMaxConfigDeviceId, "device ID"));
    c.in_bytes = vb::octet_value(inBytes, "input length");
    c.out_bytes = vb::octet_value(outBytes, "output length");
    return c;
}

VB_METHOD(TmgMasterDriver, setPortConfig,
          TMG_SET_PORT_CONFIG_SIGNATURE, TMG_SET_PORT_CONFIG_PARAMS,
R"(Configure the port: its C/Q mode pinCQ with the process-data lengths, data storage, IO-Link revision and validation (inspection level, vendor and device ID), and, when pinDIO is given, its DIO pin. An argument given as None keeps the master's current value.

An IO-Link mode gets 32/32 octets for 0/0 and revision 1.1 for 0, and is revived once when the port does not come up. lastPort: the last port of a series (waits for the master; with check the device is read). Validation other than NO_CHECK needs both IDs (ValueError). A mode the master has no code for raises NotSupportedError, a value that does not fit its field ValueError; nothing is sent then.)") {
    const common::Gate gate(self);
    // pinDIO is not among these arguments, because None there means that the DIO pin is not
    // written, not that its present mode is looked up.
    bool needCurrent = false;
    for (nb::handle v :
         std::initializer_list<nb::handle>{pinCQ, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did})
        needCurrent = needCurrent || v.is_none();
    nb::object cur;
    if (needCurrent) cur = vb::call_method(self, VB_STR("getPortConfig"), port, noLock);
    // cur stays null when no listed argument is None, so it may be touched only for an omitted
    // one; a new argument that can be omitted has to join the list above.
    auto current = [&](nb::handle given, const char *key) -> nb::object {
        if (!given.is_none()) return nb::borrow(given);
        return vb::getitem(cur, nb::str(key));
    };
    nb::object revision;
    if (iolVer.is_none()) {
        // Reverses revision_text: "1.1" becomes "11", which in base 16 is 0x11, or 17.
        nb::object text = vb::call_method(vb::getitem(cur, nb::str("iolRev")), VB_STR("replace"),
                                          nb::str("."), nb::str(""));
        revision = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)), text,
                            nb::int_(16));
    } else {
        // Accepts integers and objects with __index__; a float raises TypeError instead of being
        // truncated.
        revision = vb::checked(PyNumber_Index(iolVer.ptr()));
    }
    nb::object cq = current(pinCQ, "modeCQ");
    nb::object in = current(inBytes, "inBytes"), out = current(outBytes, "outBytes");
    nb::object ds = current(dsCfg, "DS"), insp = current(inspLevel, "inspLevel");
    nb::object v = current(vid, "vid"), d = current(did, "did");

    // Runs on the merged values, so a newly given inspection level is checked together with IDs
    // kept from the master.
    vb::call_method(self, VB_STR("checkValidationCfg"), insp, v, d);

    // Everything that goes out is encoded before the first frame is sent.
    nb::object raw = vb::call_method(self, VB_STR("_cqToRaw"), cq);
    nb::object mode = vb::item(raw, 0), detail = vb::item(raw, 1);
    if (mode.is_none())
        vb::raise("NotSupportedError",
                  vb::percent(nb::str("Port mode %s not supported by this master"), vb::items(cq)));
    nb::object dioPort, dioMode, dioDetail;
    if (!pinDIO.is_none()) {
        nb::object dioRaw = vb::call_method(self, VB_STR("_dioToRaw"), pinDIO);
        dioMode = vb::item(dioRaw, 0);
        dioDetail = vb::item(dioRaw, 1);
        if (dioMode.is_none())
            vb::raise("NotSupportedError",
                      vb::percent(nb::str("DIO mode %s not supported by this master"),
                                  vb::items(pinDIO)));
        dioPort = vb::call_method(self, VB_STR("_getDioPort"), port);
        vb::octet_value(dioPort, "DIO port");
        // Only the exception matters here. The zeros stand for the fields that the DIO write below
        // leaves at the defaults of _setPortConfig.
        config_of(dioDetail, dioMode, nb::int_(0), nb::int_(0), nb::int_(0), nb::int_(0),
                  nb::int_(0), nb::int_(0), nb::int_(0));
    }
    const bool iolink = activated(cq);
    if (iolink) {
        // Both lengths must be 0 for the default to apply: 0 in and 8 out stays 0/8.
        if (vb::equal(in, nb::int_(0)) && vb::equal(out, nb::int_(0))) {
            in = nb::int_(32);
            out = nb::int_(32);
        }
        if (vb::equal(revision, nb::int_(0)))
            revision = nb::int_(int_value(enum_member(VB_STR("IolVersion"), VB_STR("IOL_11"))));
    }
    nb::object dsValue = nb::int_(int_value(ds)), inspValue = nb::int_(int_value(insp));
    vb::octet_value(port, "port");
    // A trial run of the C/Q block with its final values. Without it, an oversized device ID would
    // be noticed only inside _setPortConfig, after the preparation is over.
    config_of(detail, mode, revision, dsValue, inspValue, v, d, in, out);

    nb::object stat = stat_of(self, port);
    // The C/Q pin goes first; if its write raises, the DIO pin is not written.
    vb::call_method(self, VB_STR("_setPortConfig"), port, stat, noLock, detail, mode, revision,
                    dsValue, inspValue, v, d, in, out);
    if (!pinDIO.is_none())
        vb::call_method(self, VB_STR("_setPortConfig"), dioPort, stat, noLock, dioDetail, dioMode);

    if (iolink) {
        nb::object r = vb::call_method(self, VB_STR("getMode"), port, noLock);
        // Accepting the block does not prove that the link is up, so the actual mode is read back.
        // The revival switches the port to INACTIVE and then to IO_LINK by command, without
        // sending the block again, and the state is not read again in this step.
        if (!vb::equal(vb::getitem(r, nb::str("ActualMode")), nb::str("io-link"))) {
            log(front_end_logger(), VB_STR("warning"), "%s port %s IO-Link failed, try to revive",
                address_of(self), port);
            nb::object commands = vb::getattr(tmg_class(), VB_STR("PortCommand"));
            vb::call_method(self, VB_STR("_setCommand"), port,
                            vb::getattr(commands, VB_STR("INACTIVE")), noLock);
            vb::call_method(self, VB_STR("_setCommand"), port,
                            vb::getattr(commands, VB_STR("IO_LINK")), noLock);
        }
    }
    // Comes after the writes and the revival, so a request that raised earlier reaches neither
    // this update nor the inspection level cache.
    vb::call_method(self, VB_STR("_updatePortCfg"), port, cq, pinDIO, lastPort, noLock, check);
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, insp, v, d);
    return nb::none();
}

VB_METHOD(TmgMasterDriver, _setPortConfig,
          "self, port, stat, noLock, detail, mode, iolRevID=0, dsCfg=0, inspLevel=0, vid=0, "
          "did=0, inBytes=0, outBytes=0",
          (self, (vb::Port) port, (common::Stat) stat, (common::Flag<"noLock">) noLock,
           (vb::Octet<"mode detail">) detail, (vb::Octet<"port mode">) mode,
           (vb::Octet<"IO-Link revision">) iolRevID,
           (vb::Octet<"data storage configuration">) dsCfg,
           (vb::Octet<"inspection level">) inspLevel,
           (vb::Field<kMaxConfigVendorId, "vendor ID">) vid,
           (vb::Field<kMaxConfigDeviceId, "device ID">) did, (vb::Octet<"input length">) inBytes,
           (vb::Octet<"output length">) outBytes),
R"(Write the configuration block of one pin (command 0x0F; all values integers). An error answer raises DriverException "Failed to set port mode.".)") {
    // The parameter types have already converted and range-checked the values, so they are copied
    // without another check.
    PortConfig c;
    c.detail = detail.value;
    c.mode = mode.value;
    c.revision = iolRevID.value;
    c.data_storage = dsCfg.value;
    c.inspection = inspLevel.value;
    c.vendor_id = vid.value;
    c.device_id = did.value;
    c.in_bytes = inBytes.value;
    c.out_bytes = outBytes.value;
    nb::object frame = frame_object(port_config_request(port.value, c));
    port_exchange(self, frame, port, stat, noLock, nb::str("Failed to set port mode."));
    return nb::none();
}


} // namespace VB_UNIT
} // namespace
