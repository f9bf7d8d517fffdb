// IfmMasterDriver: ISDU access (one request to the device's
// "iolreadacyclic" or "iolwriteacyclic" service), the detection of the
// number of ports, and the identification of the devices on the ports.
#include "ifm/ifm_master.hpp"
#include "shared/device_ident.hpp"

#include <string>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Reads and writes device parameters through the master's acyclic services, and builds port
// detection and device identification on top. A request carries its index and data as text
// members, and replies come back as hexadecimal text that is turned into bytes. Port detection
// probes the ports in order while it grows the per-port caches, then settles the port count, the
// status list and the activation flags that belong to it. Identification hands the shared reader
// two callbacks, one that tests the port's mode and one that uses the ordinary read.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

// The members `"index":<index>,"subindex":<subIdx>` of an ISDU request.
std::string isdu_members(long long index, long long subIdx) {
    // The braces are left out so that a caller can append members. Index 16 with subindex 0 gives
    // "index":16,"subindex":0.
    return "\"index\":" + std::to_string(index) + ",\"subindex\":" + std::to_string(subIdx);
}

nb::object device_service(nb::handle port, const char *service) {
    return vb::add(master_adr(VB_STR("_getDevAdr"), port), nb::str(service));
}

VB_METHOD(IfmMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat, (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd,
           (common::Flag<"noLock">) noLock),
R"(ISDU read of (index, subIdx) of the device on port: the data bytes (possibly empty).

stat: the statistics record of the exchange (default: the port's); iodd: the front end's object of the device, which gives the text of an IO-Link error; noLock: the caller holds the master's lock. A refused request raises RequestException with the reply code, an error of the device IOLinkException.)") {
    nb::object value = vb::call_method(
        self, VB_STR("_getTlgValue"), device_service(port, "iolreadacyclic"),
        stat_or_port(self, stat, port), str_of(isdu_members(index.value, subIdx.value)),
        vb::kw<"iodd">(iodd), vb::kw<"noLock">(noLock));
    // fromhex makes b"" of an empty text, so an empty reply is a valid result. Text that is not
    // hexadecimal raises ValueError.
    return vb::call_method(reinterpret_cast<PyObject *>(&PyBytes_Type), VB_STR("fromhex"), value);
}

VB_METHOD(IfmMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(ISDU write of data (bytes) to (index, subIdx) of the device on port: 0, or the reply code of a refused request.

stat: the statistics record of the exchange (None: the port's); iodd: the front end's object of the device, which gives the text of an IO-Link error. An error of the device raises IOLinkException.)") {
    // The bytes 0x0A and 0xFF are written as "value":"0aff"; empty data gives an empty string, and
    // the member is still sent.
    std::string members =
        isdu_members(index.value, subIdx.value) + ",\"value\":\"" + hex_text(data.bytes()) + "\"";
    // The record is fetched outside the attempt, so a failure here is raised and not mistaken for
    // a refused write.
    nb::object st = stat_or_port(self, stat, port);
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("_getTlg"), device_service(port, "iolwriteacyclic"), st,
                        str_of(members), vb::kw<"iodd">(iodd));
    })) {
        // Only a refusal by the master becomes a return value. Other errors, such as one reported
        // by the device, are raised again.
        if (!vb::matches(e, "RequestException")) e.rethrow();
        return vb::getattr(nb::handle(e.value()), VB_STR("code"));
    }
    return nb::int_(0);
}

// list.pop() of each of the port caches.
void drop_last_port(nb::handle self) {
    // The three caches are parallel lists with one entry per port, so they have to shrink
    // together.
    for (PyObject *name : {VB_STR("_portModes"), VB_STR("_dioModes"), VB_STR("_inspLevels")})
        vb::call_method(vb::getattr(self, name), VB_STR("pop"));
}

VB_METHOD(IfmMasterDriver, _getNumPorts, "self, options=None",
          (self, (vb::AsGiven<"not consulted">) options),
R"(Detect the number of ports (at most 16): the ports, in order, until the first whose data points the master refuses (RequestException). A port whose configuration fails otherwise counts, with a warning, when its mode can be read; other failures of that read are raised. Sizes the port caches; no port at all raises MasterMalfunctionException.)") {
    constexpr long kMaxPorts = 16;
    // This value stands when no port is refused, that is, when all 16 probes pass.
    long found = kMaxPorts;
    // While they are counted, every port up to the most a master has is one
    // the operations take (the count known before says nothing then).
    nb::object before = vb::getattr(self, VB_STR("numPorts"));
    vb::setattr(self, VB_STR("numPorts"), nb::int_(kMaxPorts));
    // The second function runs when the count fails with an exception and puts the old numPorts
    // back, so the temporary 16 does not outlive a failed detection.
    vb::on_error([&] {
    for (long p = 0; p < kMaxPorts; ++p) {
        nb::object port = nb::int_(p);
        nb::object modes = vb::getattr(self, VB_STR("_portModes"));
        // The caches get a slot for port p before the port is read. On a repeated detection with 8
        // entries, slots are added only from p = 8 on.
        if (p >= vb::len(modes))
            for (PyObject *name : {VB_STR("_portModes"), VB_STR("_dioModes"), VB_STR("_inspLevels")})
                vb::call_method(vb::getattr(self, name), VB_STR("append"), nb::none());
        bool refused = false;
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(self, VB_STR("getPortConfig"), port);
        })) {
            // Errors from outside the driver's own family say nothing about the port and end the
            // detection at once.
            if (!vb::matches(e, "DriverException")) e.rethrow();
            refused = vb::matches(e, "RequestException");
            if (!refused) {
                // Another failure (a device that does not answer its page 1,
                // a lost link): the port is there when its mode can be read;
                // a link that fails raises from that read.
                nb::object error = nb::borrow(e.value());
                if (vb::Caught again = vb::attempt([&] {
                    vb::call_method(self, VB_STR("getPortMode"), port);
                    log(front_end_logger(), VB_STR("warning"),
                        "%s, port %s: reading the port configuration failed: %s",
                        vb::getattr(self, VB_STR("address")), port, error);
                })) {
                    // A refused mode read also ends the count. For any other failure the error
                    // raised is e, from the configuration read, not the later one.
                    if (!vb::matches(again, "RequestException")) e.rethrow();
                    refused = true;
                }
            }
        }
        if (refused) {
            // Ports count from 0, so the index of the first refused port is the number found. A
            // refusal at p = 8 on fresh caches gives 8 ports, and dropping the ninth slot leaves 8
            // entries.
            found = p;
            drop_last_port(self);
            break;
        }
    }
    }, [&] { vb::setattr(self, VB_STR("numPorts"), before); });
    vb::setattr(self, VB_STR("numPorts"), before);
    nb::object count = nb::int_(found);
    log(front_end_logger(), VB_STR("debug"), "%s: %s ports detected",
        vb::getattr(self, VB_STR("address")), count);
    if (found == 0) vb::raise("MasterMalfunctionException", self);
    // When the count is the same as before, the existing _status entries are kept; a new count
    // starts with a zero for each port.
    if (!vb::equal(before, count)) {
        vb::setattr(self, VB_STR("numPorts"), count);
        nb::list zeros;
        for (long i = 0; i < found; ++i) zeros.append(nb::int_(0));
        vb::setattr(self, VB_STR("_status"), zeros);
    }
    // The flags are rebuilt on each detection, even with an unchanged count. A slot that still
    // holds None has no activated() and counts as not activated.
    nb::list activated;
    vb::for_each(vb::getattr(self, VB_STR("_portModes")),
                 [&](nb::handle mode) { activated.append(nb::bool_(mode_activated(mode))); });
    vb::setattr(self, VB_STR("_portsActivated"), activated);
    return nb::none();
}

VB_METHOD(IfmMasterDriver, getDeviceInfo,
          "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelection) ports,
           (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"the caller's logger of the read trace, used as given">) logger),
R"(The identification texts of the devices on ports (one port, a list, or None for all): for each port a dictionary from parameter name to text (None for a read that failed), empty for a port not in an activated mode or when no read returned data. A failed read of index 16 or 18 ends the port's reading.

identIndexes: the ISDU indexes read (one or several); an index the front end does not describe is skipped. logger: the logger of the read trace (default: the front end's). One dictionary for a single port not given as a list, else a list.)") {
    static constexpr long stops[] = {16, 18};
    return shared::read_identification(
        self, ports, identIndexes, logger,
        [&](nb::handle port) {
            return mode_activated(vb::call_method(self, VB_STR("getPortMode"), port));
        },
        [&](nb::handle port, nb::handle index, nb::handle front) {
            // The read goes through self with subindex 0 and passes the front end's device object
            // along, so a device error gets its text from there.
            return vb::call_method(self, VB_STR("read"), port, index, nb::int_(0),
                                   port_stat(self, port), front);
        },
        shared::IdentRules{stops});
}

} // namespace VB_UNIT
} // namespace
