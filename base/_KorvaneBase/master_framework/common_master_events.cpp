// CommonMasterDriver: the master event tables by master family and the
// decoders of the IO-Link event qualifier.
//
// The event tables are constant data here, turned into the class's
// dictionary once when the class is built (its attribute _masterEvents
// stands in common_master_driver.cpp, first in the class).
#include "master_framework/common_master.hpp"

#include <span>

namespace {
namespace VB_UNIT {

using korvanebase::int_value;

// Supplies the event texts and takes event qualifier bytes apart. The constant rows are grouped by
// family, and master_event_tables walks the groups, letting event_definition give each row its
// Python form. A lookup needs the family before the code, because codes repeat between families:
// 0x1800 stands in both IFM and STD. The two qualifier decoders are independent of the tables and
// keep no state; each masks its own two bits and maps them to a Korvane enumeration member.
VB_EXTEND(CommonMasterDriver, "CommonMasterDriver");

// ---------------------------------------------------------------------------
// Master event tables.
// ---------------------------------------------------------------------------
// One event definition: a name; or a name and a description; or a prefix
// followed by the text of the appearing and of the disappearing event.
struct EventDef {
    long code;
    const char *first;
    // Null means the text is absent. Texts have to be filled from left to right, since
    // event_definition stops at the first null one and would drop a third text given without a
    // second.
    const char *second = nullptr;
    const char *third = nullptr;
};

// Only code 16 has three texts; the others are plain names. No code here occurs in ifm_events, so
// merging this family into that one replaces no entry.
constexpr EventDef tmg_events[] = {
    {2, "a frame with a CRC error has been received"},
    {16, "Device has been disconnected: ", "line break", "device is in operate"},
    {26, "a wrong sensor has been detected. Unspecific error. The normal case is code 64-72"},
    {27, "Retries have been detected"},
    {30, "a short circuit has been detected on the C/Q line"},
    {31, "there is an error in the Sensor supply"},
    {32, "there is an error in the Actor supply"},
    {33, "there is an error in the Power Supply of the IO-Link master"},
    {34, "an event is send if a port has been resetted"},
    {35, "fallback has been done successful, device is back in SIO state"},
    {36, "device has reached the preoperate state"},
    {40, "data storage come to the end, but there is no action, because the CRC was correct"},
    {41, "the sensor doesnt match the content in the data storage"},
    {42, "the sensor parameters doesnt fit in the memory of the data storage"},
    {43, "error in uploading the data storage"},
    {44, "error in downloading the data storage"},
    {47, "error in data storage function because the device is locked"},
    {50, "the parameter download has come to the end"},
    {51, "the parameter upload has come to the end"},
    {64, "process data input length dont match"},
    {65, "process data output length dont match"},
    {66, "device revision doesnt match"},
    {67, "vendor id is wrong V1.1 sensor"},
    {68, "device id is wrong V1.1 sensor"},
    {69, "vendor id is wrong V1.0 sensor"},
    {70, "device id is wrong V1.0 sensor"},
    {71, "serial number is wrong"},
    {72, "cycle time not matching"},
};

// Each row has exactly two texts, so each definition becomes a (name, description) pair. Long
// descriptions are split into adjacent literals, which the compiler joins with nothing between
// them; the space at the end of a piece is therefore needed.
constexpr EventDef ifm_events[] = {
    {0x1600, "Overvoltage US", "US error message"},
    {0x1601, "Overvoltage UA", "UA error message"},
    {0x1800, "No Device",
     "IO-Link - No device information: no IO-Link device connected - pull/plug deactivated"},
    {0x1801, "Wrong sensor",
     "IO-Link - wrong sensor: connected IO-Link device does not match the set validation value "
     "- unspecific - IO-Link device not recognised"},
    {0x1802, "Incorrect VendorID",
     "IO-Link - incorrect Vendor ID: connected IO-Link device does not match the set Vendor ID "
     "(VID)"},
    {0x1803, "Incorrect DeviceID",
     "IO-Link - incorrect device ID: connected IO-Link device does not match the set Device ID "
     "(DID)"},
    {0x1804, "Short circuit at C/Q - check wire connection",
     "Short circuit: Port operating mode 'IO-Link' and pin 4 + 3 or pin 1 + 3"},
    {0x1806, "Short circuit at L+ - check wire connection", "Short circuit: pins 1 + 3"},
    {0x1807, "Overcurrent at L+ - check power supply (e.g. L1+)", "Excessive current"},
    {0x180E, "P24 (Class B) missing or undervoltage", "Undervoltage UA"},
    {0x180F, "Short circuit at P24 (Class B) - check wire connection (e.g. L2+)",
     "Short circuit: Port operating mode 'DO' and pin 2 + 5 or Type B supply and pin 2 + 5"},
    {0x1811, "Short circuit at C/Q - check load",
     "Short circuit: Port operating mode 'DO' and Pin 4 + 3 or Pin 1 + 3"},
    {0x6000, "Invalid cycle time",
     "IO-Link - incorrect cycle time: connected IO-Link device does not match the set cycle "
     "time"},
    {0x6001, "Revision fault",
     "IO-Link - incorrect revision: connected IO-Link device does not match the set revision"},
};

// The dash in these names is an en dash (U+2013).
constexpr EventDef std_events[] = {
    {0x1800, "No Device communication (COMLOST)"},
    {0x1802, "Incorrect VendorID \u2013 Inspection Level mismatch"},
    {0x1803, "Incorrect DeviceID \u2013 Inspection Level mismatch"},
    {0x180A, "Backup inconsistency \u2013 identity fault"},
    {0x180C, "Backup inconsistency \u2013 upload fault"},
    {0x180D, "Parameter inconsistency \u2013 download fault"},
    {0x6001, "Revision fault \u2013 incompatible protocol version"},
    {0xFF22, "No Device communication (COMLOST)"},
    {0xFF27, "Data Storage upload completed and new data object available"},
};

// Unlike the TMG family, which puts both disconnect texts under code 16, this one has a separate
// code for each, 5 and 154, so plain names are enough.
constexpr EventDef iofly_events[] = {
    {5, "Device has been disconnected: line break"},
    {154, "Device has been disconnected: device is in operate"},
    {153, "Device ready"},
};

struct EventFamily {
    const char *name;
    // A view of a static array that takes its length from the array, so adding a row needs no
    // change elsewhere.
    std::span<const EventDef> events;
};

constexpr EventFamily event_families[] = {
    {"TMG", tmg_events}, {"IFM", ifm_events}, {"STD", std_events}, {"ioFly", iofly_events}};

// The number of texts decides the Python type: TMG code 2 becomes a plain str, IFM code 0x1600 a
// tuple of two and TMG code 16 a tuple of three. Code that reads the tables has to tell these
// forms apart.
nb::object event_definition(const EventDef &e) {
    if (!e.second) return nb::str(e.first);
    if (!e.third) return vb::tuple_of({nb::str(e.first), nb::str(e.second)});
    return vb::tuple_of({nb::str(e.first), nb::str(e.second), nb::str(e.third)});
}

// ---------------------------------------------------------------------------
// The IO-Link event qualifier: mode in bits 7-6, type in bits 5-4.
// ---------------------------------------------------------------------------
nb::object masked_bits(nb::handle ret, long mask) {
    // The mask is applied to the Python integer before any conversion to a C long, so a ret too
    // large for a long still gives a small result instead of an overflow error.
    return vb::checked(PyNumber_And(ret.ptr(), nb::int_(mask).ptr()));
}

nb::object korvane_member(PyObject *enumeration, PyObject *member) {
    // Looked up by name on each call, so a missing enumeration or member raises only when a
    // qualifier needs it.
    return vb::getattr(vb::getattr(vb::global(VB_STR("Korvane")), enumeration), member);
}

VB_STATIC(CommonMasterDriver, _evModeFromRaw, "ret", ((common::Integer<"ret">) ret),
R"(The Korvane.EventMode in an IO-Link event qualifier byte; 0 when its mode bits are 0.)") {
    // Bits 5-0 are ignored: 0x94 masked with 0xC0 leaves 0x80, which is DISAPPEARED.
    switch (int_value(masked_bits(ret, 0xC0))) {
    case 0xC0: return korvane_member(VB_STR("EventMode"), VB_STR("APPEARED"));
    case 0x80: return korvane_member(VB_STR("EventMode"), VB_STR("DISAPPEARED"));
    case 0x40: return korvane_member(VB_STR("EventMode"), VB_STR("SINGLE_SHOT"));
    // Two bits leave only the value 0 for this branch. The result is a plain int, not an
    // enumeration member, so callers cannot rely on member attributes.
    default: return nb::int_(0);
    }
}

VB_STATIC(CommonMasterDriver, _evTypeFromRaw, "ret", ((common::Integer<"ret">) ret),
R"(The Korvane.EventType in an IO-Link event qualifier byte; 0 when its type bits are 0.)") {
    // Only bits 5-4 count: the same 0x94 masked with 0x30 leaves 0x10, which is NOTIFICATION.
    switch (int_value(masked_bits(ret, 0x30))) {
    case 0x30: return korvane_member(VB_STR("EventType"), VB_STR("ERROR"));
    case 0x20: return korvane_member(VB_STR("EventType"), VB_STR("WARNING"));
    case 0x10: return korvane_member(VB_STR("EventType"), VB_STR("NOTIFICATION"));
    default: return nb::int_(0);
    }
}

} // namespace VB_UNIT
} // namespace

// Builds new dictionaries on each call, so a caller may change the result, as the later merge of
// families does, without touching the constant rows.
nb::dict korvanebase::common_master::master_event_tables() {
    using namespace VB_UNIT; // this file's helpers
    nb::dict tables;
    for (const EventFamily &family : event_families) {
        nb::dict codes;
        for (const EventDef &e : family.events)
            vb::dict_set(codes, nb::int_(e.code), event_definition(e));
        // The family name becomes the outer key exactly as written, so the spelling and case of
        // "ioFly" matter in a lookup.
        vb::dict_set(tables, family.name, codes);
    }
    return tables;
}
