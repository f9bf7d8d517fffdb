// SimMasterDriver: port configuration. The configuration itself lives in the
// master core; the driver adds the communication check, raises the port
// event the core reports for a device that fails the port's inspection, and
// keeps the framework's cache of inspection levels in step.
#include "accessors.hpp"
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

// Reads and writes the port settings of a simulated master. Each method checks communication first
// and then lets the core do the work: the single-port methods run the core's step directly or call
// an override of it, getPortModes asks the core, and setPortModes hands the series to the base
// class. After a configuration is read or written, the inspection level, vendor ID and device ID
// in effect go into the cache. setPortConfig also turns an event code returned by the core into a
// master event.
VB_EXTEND(SimMasterDriver, "SimMasterDriver");
VB_SCOPE(SimMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

using common::core_of;

// Called through the object, so a subclass that replaces _checkComm is respected. It comes first
// in each method, before the core is touched.
void check_comm(nb::handle self) { vb::call_method(self, VB_STR("_checkComm")); }

// Looks the member up by name at the time of the call; setPortConfig needs it for the type and
// mode of its error event.
nb::object korvane_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), member);
}

VB_METHOD(SimMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::PortInt) port, (vb::AsGiven<"not used by a simulated master">) noLock),
R"(The configured mode of pin 4 (C/Q) of port. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    check_comm(self);
    // The core's own step with the port converted here (a core whose
    // getPortMode is overridden is called with it).
    nb::object core = core_of(self);
    // The lambda and the trailing arguments describe the same call twice, for the core's own step
    // and for an override, and must be kept in step. Only an override sees noLock. sim_port
    // resolves a port counted from the end: with 4 ports, -1 becomes 3.
    return common::own_or_call(
        core, pellune::core_class(), VB_STR("getPortMode"),
        [&] { return pellune::core_port_mode(core, pellune::sim_port(core, port)); }, port,
        noLock);
}

VB_METHOD(SimMasterDriver, getPortConfig, "self, port", (self, (common::PortInt) port),
R"(The configuration of port: "modeCQ", "modeDIO", "iolRev" (text, "1.1"), "DS", "inspLevel", "vid", "did", "inBytes", "outBytes", "status"; {} for a port beyond the master's ports. A port from -numPorts to -1 counts from the end (IndexError for one below).)") {
    check_comm(self);
    nb::object core = core_of(self);
    // The port is passed on unresolved, because sim_port would raise IndexError for a port beyond
    // the master's, where this method promises an empty dictionary.
    nb::object config = common::own_or_call(
        core, pellune::core_class(), VB_STR("getPortConfig"),
        [&] { return pellune::core_port_config(core, port); }, port);
    // A port the master does not have has nothing to cache.
    if (!vb::truthy(config)) return config;
    // Resolved only after the empty case has returned. The cache and the core's lists then use the
    // number from 0, so -1 and 3 on a 4-port master share one entry.
    nb::object p = pellune::sim_port(core, port);
    // The level and IDs come from the core's own lists at this port, not from the returned
    // dictionary, so an override that shapes the dictionary differently does not affect the cache.
    auto entry = [&](PyObject *list) { return vb::getitem(vb::getattr(core, list), p); };
    common::cache_insp_level(self, p, entry(VB_STR("_cfgInspLevel")), entry(VB_STR("_cfgVid")),
                             entry(VB_STR("_cfgDid")));
    return config;
}

VB_METHOD(SimMasterDriver, setPortConfig,
          SIM_SET_PORT_CONFIG_SIGNATURE, SIM_SET_PORT_CONFIG_PARAMS,
R"(Configure port: modes of pin 4 (pinCQ) and pin 2 (pinDIO), None leaves them as they are; process-data lengths (a simulated device in IO-Link mode brings its own), data storage, IO-Link revision and inspection with vendor ID vid and device ID did (None: as configured).

A device that starts IO-Link and does not pass the inspection raises a port error event (appeared): vendor ID 6146, device ID 6147 (67, 68 with TMG event numbering). Must not be called while holding the master's lock. lastPort and noLock are not used.

The port is a number from 0, or -numPorts to -1 counted from the end. Refused before anything is stored (the core's checks): a port outside (IndexError), a mode, data-storage setting, revision or inspection level that is no member of its enumeration (ValueError), a process-data length outside 0 to 32, a vendor ID outside 0 to 0xFFFF or a device ID outside 0 to 0xFFFFFF (the overflow error), an inspection level without vendor and device ID (ValueError).)") {
    check_comm(self);
    // The core's own step with the settings converted here (a core whose
    // setPortConfig is overridden is called with them).
    nb::object core = core_of(self);
    // The result has five items: event code, resolved port, inspection level, vendor ID and device
    // ID. An overriding core must return the same layout, since the items are read by position
    // below. lastPort and noLock reach only such an override.
    nb::object result = common::own_or_call(
        core, pellune::core_class(), VB_STR("setPortConfig"),
        [&] {
            return pellune::core_set_port_config(core, port, pinCQ, pinDIO, inBytes, outBytes,
                                                 dsCfg, iolVer, inspLevel, vid, did);
        },
        port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort,
        noLock);
    nb::object code = vb::item(result, 0), p = vb::item(result, 1);
    // An empty or zero code means there is nothing to report. The event is raised here, after the
    // core's step has returned, and carries the resolved port rather than the argument, which may
    // be negative.
    if (vb::truthy(code))
        vb::call_method(self, VB_STR("triggerEvent"), p, code,
                        korvane_member(VB_STR("EventType"), VB_STR("ERROR")),
                        korvane_member(VB_STR("EventMode"), VB_STR("APPEARED")));
    // Caches what the core returned, not the arguments: vid and did may be None, meaning "as
    // configured", and only the core knows the values that then apply.
    common::cache_insp_level(self, p, vb::item(result, 2), vb::item(result, 3),
                             vb::item(result, 4));
    return nb::none();
}

VB_METHOD(SimMasterDriver, getPortModes, "self, ports=None",
          (self, (common::PortSelectionKept) ports),
R"(The configured modes of pin 4 of ports: a list (None: all ports), the mode itself for one port given as a number.)") {
    check_comm(self);
    // The selection goes on as it was given, since the core's answer depends on its form: one
    // number yields a single mode, a list yields a list.
    return vb::call_method(core_of(self), VB_STR("getPortModes"), ports);
}

// Nothing here undoes finished ports: if the series 0, 1, 2 fails at 1, port 0 keeps its new
// settings and port 2 is not reached.
VB_METHOD(SimMasterDriver, setPortModes,
          "self, ports, pinCQ=None, pinDIO=None, "
          "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
          "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
          "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, inBytes=32, "
          "outBytes=32",
          (self, (common::PortSelectionKept) ports,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortConfigSetting<"iolVer">) iolVer,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,
           (common::PortConfigSetting<"inBytes">) inBytes,
           (common::PortConfigSetting<"outBytes">) outBytes),
R"(Configure ports (None: all, an empty list: none) one after the other as setPortConfig does; the first port that fails ends the series.)") {
    check_comm(self);
    // The lookup starts above this class, as calling setPortModes on self would recurse. Arguments
    // go by position, and inBytes and outBytes come last here, whereas setPortConfig takes them
    // right after pinDIO.
    vb::call_method(vb::super(VB_THIS_CLASS(SimMasterDriver), self), VB_STR("setPortModes"),
                    ports, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did, inBytes, outBytes);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
