// TurckIpMasterDriver.TurckMasterCommands: the Turck master's command set
// (its class and constructor stand with the master's life cycle): the
// master's tag name, the ports' statistics and diagnosis.
#include "shared/any_case.hpp"
#include "turck/engine/events.hpp"
#include "turck/turck_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

// Reads or writes the master's tag name and turns the raw statistics and diagnosis octets of a
// port into dictionaries with readable keys. The commands object keeps no data of its own here: it
// reaches the master through _master, whose methods do the transfer and check the lengths. Both
// port queries check the port first, then hold the gate; without a port they call themselves once
// for each port and collect a list. Status octets become texts through _statusValue and two code
// tables.
VB_EXTEND(TurckMasterCommands, "TurckIpMasterDriver.TurckMasterCommands");

nb::object master_of(nb::handle self) { return vb::getattr(self, VB_STR("_master")); }

// The name given to configNames: None for none (any false value), else the
// tag name as an exact str, given as a text or as the entry "name" of a
// dictionary, looked up in any letter case (KeyError without it); TypeError
// for anything else.
nb::object tag_name(nb::handle name) {
    // The test looks at the argument itself, so an empty dictionary means "read the name", while a
    // dictionary holding an empty text gets past it.
    if (!vb::truthy(name)) return nb::none();
    nb::object text = nb::borrow(name);
    // Anything with an items attribute is taken for a dictionary, so mappings that do not derive
    // from dict work too.
    if (PyDict_Check(name.ptr()) || vb::hasattr(name, VB_STR("items"))) {
        text = shared::entry_any_case(name, "name");
        if (text.is_none()) {
            PyErr_SetObject(PyExc_KeyError, nb::str("name").ptr());
            throw nb::python_error();
        }
    }
    return common::text_arg(text, "name");
}

// Converts the argument before the body of configNames runs, so a bad name raises before the
// master is asked for anything.
struct TagName : vb::Converted {
    TagName(nb::handle h) : vb::Converted(tag_name(h)) {}
    static nb::object describe() {
        return vb::text("text or None: name, a text or a dictionary holding \"name\"");
    }
};

VB_METHOD(TurckMasterCommands, configNames, "self, name=None", (self, (TagName) name),
R"(Configure master description.)") {
    nb::object m = master_of(self);
    nb::object gom = object_bytes(kNameObject);
    if (name.is_none()) {
        nb::dict names;
        vb::dict_set(names, "Name", vb::call_method(m, VB_STR("_readGomString"), gom));
        return names;
    }
    // The name is sent as UTF-8 with one zero octet behind it: "Pump" goes out as five octets. The
    // length 1 is given explicitly because a C string of "\0" alone would count as empty.
    nb::object encoded = vb::call_method(name, VB_STR("encode"), nb::str("utf-8"));
    vb::call_method(m, VB_STR("_writeGom"), gom, vb::add(encoded, nb::bytes("\0", 1)));
    return nb::none();
}

// The state texts of the statistics object's octets 64 and 68.
PyObject *data_link_texts() {
    nb::dict d;
    const char *texts[] = {"idle", "establish", "startup", "preop", "operate"};
    // The position in the array is the code the master sends, so the order of the texts must not
    // change. The caller takes over the reference that release() gives up.
    for (long i = 0; i < 5; ++i) vb::dict_set(d, nb::int_(i), nb::str(texts[i]));
    return d.release().ptr();
}
PyObject *data_storage_texts() {
    nb::dict d;
    const char *texts[] = {"idle", "upload", "download", "locked", "ready", "fault", "check"};
    for (long i = 0; i < 7; ++i) vb::dict_set(d, nb::int_(i), nb::str(texts[i]));
    return d.release().ptr();
}

// Paired by position with kCounterOffsets: a key moved here needs its offset moved too. The texts
// are keys of the returned dictionary, so callers depend on their exact spelling.
constexpr const char *kCounterKeys[11] = {
    "Number of sent frames", "Number of reaceived valid frames", "Number of timeouts",
    "Number of frame errors", "Number of frame checksum errors", "Number of sent Wakeup-Signals",
    "Number of sent Wakeup-Sequences", "Number of successful connections",
    "Seconds since power reset", "Number of ISDU requests", "Number of ISDU requests pos."};

VB_METHOD(TurckMasterCommands, getStatistics, "self, port=None",
          (self, (common::PortOrNone) port),
R"(The communication statistics of port (None: a list for every port): eleven counters, "Status DataLink" and "Status DataStorage" as texts. TypeError for a port that is no integer, IndexError for one the master does not have; nothing is sent then. A master that is not connected refuses (MasterNotConnectedException), one never connected, which knows no ports yet, included.)") {
    nb::object m = master_of(self);
    // Called only for the exceptions it raises; the port is passed on as given.
    if (!port.is_none()) (void)common::master_port(m, port);
    // Held until the method returns. The calls for single ports below take the gate again while it
    // is held, so it has to allow nesting.
    const common::Gate gate(m);
    if (port.is_none()) {
        nb::list all;
        const long long n = int_value(vb::getattr(m, VB_STR("numPorts")));
        for (long long p = 0; p < n; ++p)
            all.append(vb::call_method(self, VB_STR("getStatistics"), nb::int_(p)));
        return all;
    }
    // _readStatistics refuses an object shorter than 69 octets, which is why octets 64 and 68 are
    // read below without a check.
    nb::object data = vb::call_method(m, VB_STR("_readStatistics"), port);
    ByteView view(data);
    Bytes b = view.bytes();
    nb::dict record;
    // Each counter is four octets, lowest first: 01 02 00 00 gives 513.
    for (std::size_t k = 0; k < 11; ++k)
        vb::dict_set(record, kCounterKeys[k],
                     nb::int_(little_endian(b.subspan(kCounterOffsets[k], 4))));
    nb::object cls = vb::global(VB_STR("TurckIpMasterDriver"));
    nb::object status = vb::getattr(vb::getattr(cls, VB_STR("TurckMasterCommands")),
                                    VB_STR("_statusValue"));
    vb::dict_set(record, "Status DataLink",
                 vb::call(status, VB_CONST(data_link_texts()), nb::int_(b[kDataLinkOffset])));
    // Octet 68 holding 4 gives "ready (0x04)".
    vb::dict_set(record, "Status DataStorage",
                 vb::call(status, VB_CONST(data_storage_texts()), nb::int_(b[kDataStorageOffset])));
    return record;
}

VB_METHOD(TurckMasterCommands, getDiagnostics, "self, port=None",
          (self, (common::PortOrNone) port),
R"(Get port diagnostics)") {
    nb::object m = master_of(self);
    if (!port.is_none()) (void)common::master_port(m, port);
    const common::Gate gate(m);
    if (port.is_none()) {
        nb::list all;
        const long long n = int_value(vb::getattr(m, VB_STR("numPorts")));
        for (long long p = 0; p < n; ++p)
            all.append(vb::call_method(self, VB_STR("getDiagnostics"), nb::int_(p)));
        return all;
    }
    ByteView view(vb::call_method(m, VB_STR("_readDiag"), port));
    Bytes b = view.bytes();
    nb::dict flags;
    // Two octets carry the flags, and _readDiag has made sure both are there. With octet 0 = 0x48
    // and octet 1 = 0x01, "Error DS", "Wrong cycle time" and "Invalid PD in" are true and the
    // other two false.
    vb::dict_set(flags, "No device", nb::bool_(b[1] & 0x20));
    vb::dict_set(flags, "Invalid PD in", nb::bool_(b[1] & 0x01));
    vb::dict_set(flags, "Error DS", nb::bool_(b[0] & 0x08));
    vb::dict_set(flags, "Wrong cycle time", nb::bool_(b[0] & 0x40));
    vb::dict_set(flags, "Wrong device", nb::bool_(b[1] & 0x40));
    return flags;
}

VB_STATIC(TurckMasterCommands, _statusValue, "vals, val",
          ((vb::AsGiven<"a code table, asked once for the text of val">) vals,
           (common::Integer<"val">) val),
R"(The text of the status val in the table vals followed by its code, as preop (0x03); a code the table lacks gives unknown (0xNN).)") {
    // The code stays in the text even when the table lacks it, so 11 gives "unknown (0x0B)".
    nb::object text = vb::call_method(vals, VB_STR("get"), val, nb::str("unknown"));
    return vb::percent(nb::str("%s (0x%02X)"), vb::items(text, val));
}

} // namespace VB_UNIT
} // namespace
