// Iq2MasterDriver: the events of the port. The status octet tells whether
// an event waits (bit 0x20); command 0x28 fetches it; the engine decodes
// its code and qualifier, and the transport's event mixin (the IP base
// driver's per address, the USB master's own) counts it and keeps the
// wrong-device and lost-device state of master events.
#include "iq2/iq2.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Adds event reading to the master driver. readEvent checks the status octet, fetches the raw
// event and hands it, together with _parseRawEvent, to _iq2processEvent; the decoder is called
// from there, with the counters of the event store. The two status queries share status_flag, and
// the three master event lookups share one table.
VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

// The status bit `mask` of port 0, read anew; in a list for a port given as
// None or a list (each port checked where it entered: MasterPortOrList).
nb::object status_flag(nb::handle self, const common::MasterPortOrList &port, std::uint8_t mask) {
    // The statistics of port 0 are used whatever port was asked for. The argument decides only the
    // shape of the answer: with the bit set, port 0 gives True, while None or [0] gives [True].
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(0));
    // The mask leaves one bit, which the comparison turns into a truth value: status 0x30 with
    // mask 0x20 leaves 0x20, so True.
    const bool on = (int_value(vb::call_method(self, VB_STR("_getStatusEx"), stat)) & mask) != 0;
    nb::object flag = nb::bool_(on);
    if (port.is_none() || PyList_Check(port.ptr())) {
        nb::list one;
        one.append(flag);
        return one;
    }
    return flag;
}

VB_METHOD(Iq2MasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrList) port),
R"(Whether an event waits (status bit 0x20 of the one port, read anew); in a one-element list when port is None or a list. IndexError for a port the master does not have.)") {
    return status_flag(self, port, kStatusEvent);
}

VB_METHOD(Iq2MasterDriver, getStatusPdInvalid, "self, port",
          (self, (common::MasterPortOrList) port),
R"(Whether the process data in are invalid (status bit 0x10, read anew); in a one-element list when port is None or a list. IndexError for a port the master does not have.)") {
    // Takes its own status read, so this flag and the event flag, asked for one after the other,
    // may describe different moments.
    return status_flag(self, port, kStatusPdInInvalid);
}

VB_METHOD(Iq2MasterDriver, readEvent, "self, port=None, stat=None, timeout=0, store=False",
          (self, (Unused) port, (common::Stat) stat,
           (vb::AsGiven<"not used">) timeout,
           (vb::AsGiven<"not used: the event is handed on unbuffered">) store),
R"(Read the next event of the port: (0, event tuple, False), or (None, None, False) when none waits (one status telegram). port, stat, timeout and store are accepted and not used: the one port is read, its own statistics count, and the event is handed to the transport without being buffered.)") {
    (void)port, (void)stat, (void)timeout, (void)store;
    nb::object none = nb::none();
    // The port must be given as 0 here. With None the answer would be a one-element list, and
    // [False] counts as true in Python, so an event would be fetched even when none waits.
    if (!vb::truthy(vb::call_method(self, VB_STR("getStatusEventAvailable"), nb::int_(0))))
        return vb::tuple_of({none, none, nb::bool_(false)});
    nb::object portStat = vb::call_method(self, VB_STR("_getStat"), nb::int_(0));
    nb::object raw = vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kReadEvent),
                                     vb::kw<"stat">(portStat));
    // The decoder is handed over uncalled, because the counters it raises belong to the receiver
    // of the event. store is False whatever the caller asked for.
    nb::object event = vb::call_method(
        self, VB_STR("_iq2processEvent"), nb::int_(0), raw, address_of(self),
        vb::getattr(vb::global(VB_STR("Iq2MasterDriver")), VB_STR("_parseRawEvent")),
        vb::kw<"store">(nb::handle(Py_False)));
    return vb::tuple_of({nb::int_(0), event, nb::bool_(false)});
}

VB_STATIC(Iq2MasterDriver, _parseRawEvent, "ret, port, address, eventCounters",
          ((common::OctetsAs<"ret">) ret,
           (vb::AsGiven<"the event's port, its counter's key">) port,
           (vb::AsGiven<"not used">) address,
           (vb::AsGiven<"the counters by port, the port's raised by one">) eventCounters),
R"(Decode a raw event (octets 1-2 the code, octet 3 the qualifier): (event tuple, instance, master flag, port), the event tuple (code, type, mode, source, counter, time, None); the port's counter in eventCounters is raised by one.

A raw event shorter than four octets raises DriverException and counts nothing.)") {
    (void)address;
    // Filled inside the lambda below; it holds a value only when decoding succeeded, so the
    // dereference after the block relies on the raise leaving the function.
    std::optional<RawEvent> decoded;
    {
        // Turns the engine's C++ error into a Python exception. Three octets give "IQ2 raw event
        // of 3 octets too short (4 needed)", and the counter has not been touched yet.
        if (auto x = vb::attempt_as<ReplyTooShort>([&] { decoded = decode_event(ret.bytes()); })) {
            vb::raise("DriverException",
                      str_of("IQ2 raw event of " + std::to_string(x->got) +
                             " octets too short (4 needed)"));
        }
    }
    const RawEvent &e = *decoded;
    nb::object framework = vb::global(VB_STR("CommonMasterDriver"));
    nb::object q = nb::int_(e.qualifier);
    nb::object type = vb::call_method(framework, VB_STR("_evTypeFromRaw"), q);
    nb::object mode = vb::call_method(framework, VB_STR("_evModeFromRaw"), q);
    // A port without an entry starts from 0, so its first event carries counter 1; a port standing
    // at 4 goes to 5. Type and mode are worked out beforehand, so an error there counts nothing.
    nb::object counter = vb::call_method(eventCounters, VB_STR("get"), port, nb::int_(0));
    counter = vb::checked(PyNumber_Add(counter.ptr(), nb::int_(1).ptr()));
    vb::setitem(eventCounters, port, counter);
    nb::object sources = vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource"));
    nb::object source = vb::call_method(sources, VB_STR("fromSimple"), nb::bool_(e.master()));
    // Carries the counter value just stored, so the number in the event and the one in
    // eventCounters agree.
    nb::object event = vb::tuple_of({nb::int_(e.code), type, mode, source, counter,
                                     common::wall_time(), nb::none()});
    return vb::tuple_of({event, nb::int_(e.instance()), nb::bool_(e.master()), port});
}

// Looked up afresh on each call rather than kept, so the three lookups below see the table as it
// stands.
nb::object master_event_table() {
    return vb::getitem(
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents")),
        nb::str("STD"));
}

VB_STATIC(Iq2MasterDriver, isMasterEventCode, "code",
          ((vb::AsGiven<"looked up in the table">) code),
R"(Whether code is a standard master event code.)") {
    // code is not converted first, so an unhashable value such as a list raises TypeError from the
    // dictionary lookup instead of giving False.
    return nb::bool_(vb::contains(master_event_table(), code));
}

VB_STATIC(Iq2MasterDriver, getMasterEventName, "code, mode=None",
          ((common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The name of a standard master event code (by mode where the table has one per mode).)") {
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           master_event_table(), code, mode);
}

VB_STATIC(Iq2MasterDriver, getMasterEventDef, "", (),
R"(The standard master event table (the framework's own dictionary).)") {
    // No copy is made: an entry changed by the caller also changes what isMasterEventCode and
    // getMasterEventName find.
    return master_event_table();
}

} // namespace VB_UNIT
} // namespace
