// IoFlyMasterDriver: the events an ioFly master sends unasked (over UDP as
// datagrams, over BLE as notifications), decoded by the frame engine into
// the event tuple the communication mixin buffers; the lost-device state
// kept from master events; the ioFly master event table.
#include "iofly/iofly.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_EXTEND(IoFlyMasterDriver, "IoFlyMasterDriver");

constexpr long kLineBreak = 5;        // device disconnected by a line break
constexpr long kDeviceInOperate = 154;
constexpr long kDeviceReady = 153;

// The members of Korvane's event type and mode for the numbers 1 to 3 (the
// qualifier's two bits); 0 stays the plain integer 0.
nb::object korvane_member(PyObject *enumeration, int value) {
    // The slot of each name is the qualifier's number, so value must lie between 0 and 3; nothing
    // here checks the range.
    static PyObject *const types[] = {nullptr, VB_STR("NOTIFICATION"), VB_STR("WARNING"),
                                      VB_STR("ERROR")};
    static PyObject *const modes[] = {nullptr, VB_STR("SINGLE_SHOT"), VB_STR("DISAPPEARED"),
                                      VB_STR("APPEARED")};
    // Zero leaves before any lookup, so the null pointers in slot 0 of both tables are never
    // handed to getattr.
    if (value == 0) return nb::int_(0);
    // This compares pointers, not text: the caller has to pass the VB_STR object itself, since an
    // equal string made another way would select the modes table.
    const bool isType = enumeration == VB_STR("EventType");
    nb::object cls = vb::getattr(vb::global(VB_STR("Korvane")), enumeration);
    // The same number means different things in the two tables: 2 gives EventType.WARNING but
    // EventMode.DISAPPEARED.
    return vb::getattr(cls, (isType ? types : modes)[value]);
}

// The octets as an unsigned little-endian number: up to eight folded here,
// more by int.from_bytes.
nb::object unsigned_le(Bytes octets) {
    // Eight octets fill the 64 bits of v exactly; a ninth would shift the most significant one
    // out, so longer codes take the other branch.
    if (octets.size() <= 8) {
        unsigned long long v = 0;
        // The walk goes from the last octet, the most significant, down to the first. The octets
        // 34 12 give 0x12 and then 0x1234, which is 4660. The test comes before the decrement, so
        // empty input skips the loop and gives 0.
        for (std::size_t i = octets.size(); i-- > 0;) v = (v << 8) | octets[i];
        return vb::checked(PyLong_FromUnsignedLongLong(v));
    }
    nb::object raw = vb::checked(PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(octets.data()), Py_ssize_t(octets.size())));
    // int.from_bytes reads unsigned unless told otherwise, so a set top bit does not make the
    // number negative, the same as in the short branch.
    return vb::call_method(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                           VB_STR("from_bytes"), raw, VB_STR("little"));
}

VB_METHOD(IoFlyMasterDriver, readEvent, "self, port=None, stat=None, timeout=0",
          (self, (vb::AsGiven<"not used">) port, (common::Stat) stat,
           (vb::AsGiven<"not used">) timeout),
R"(Not offered: an ioFly master's events arrive through the receive paths. Raises NotImplementedYet whatever the arguments.)") {
    vb::raise("NotImplementedYet");
}

VB_METHOD(IoFlyMasterDriver, _processMasterEventsState, "self, mode, code, instance, address, port",
          (self, mode, code, instance, address, port),
R"(Apply a master event to this master's lost-device state.)") {
    // The rule itself lives in the static method, which changes the _lostDevice dictionary in
    // place; that is why nothing is stored back on self. The call goes through self, so a subclass
    // can put its own rule there.
    vb::call_method(self, VB_STR("_processMasterIoFlyEventsState"), mode, code, instance, address,
                    port, vb::getattr(self, VB_STR("_wrongDevice")),
                    vb::getattr(self, VB_STR("_lostDevice")));
    return nb::none();
}

VB_STATIC(IoFlyMasterDriver, _parseIoFlyRawEvent, "ret, port, address, eventCounters",
          ((common::OctetsAs<"ret">) ret,
           (vb::AsGiven<"the key of the port's counter in eventCounters">) port,
           (vb::AsGiven<"not used: part of the decoder's signature">) address,
           (vb::AsGiven<"the event mixin's counters, advanced in place">) eventCounters),
R"(Decode an ioFly event frame: (event tuple, instance, master flag, port 0).

The event tuple is (code, type, mode, source, counter, time, None). A frame shorter than its fields raises InvalidDataException and counts nothing.)") {
    // These outlive the block below, which confines the views of the frame; only Python objects
    // and plain numbers leave it.
    nb::object code, instance, flag;
    int type = 0, mode = 0;
    {
        const Bytes frame = ret.bytes();
        Event e{};
        // Both length faults are reported before the counter is touched further down, so a refused
        // frame leaves eventCounters unchanged.
        const auto fault = vb::attempt_one_of<FrameTooShort, EventPayloadTooShort>(
            [&] { e = decode_event(frame); });
        if (auto *x = std::get_if<FrameTooShort>(&fault))
            frame_too_short("Event frame", frame, x->needed);
        // The payload is reported without its head. Taking the subspan needs at least kEventHead
        // octets, so the decoder may report this fault only for a frame that has a whole head.
        if (std::holds_alternative<EventPayloadTooShort>(fault))
            frame_too_short("Event payload", frame.subspan(kEventHead), kFullEventPayload);

        type = e.type;
        mode = e.mode;
        // A short event brings only a code here: its instance is set to 0 and its flag to True,
        // which makes its source MASTER below. The full form takes all three from the decoded
        // frame, with the flag as an integer.
        if (e.isShort) {
            code = unsigned_le(e.shortCode);
            instance = nb::int_(0);
            flag = nb::borrow(Py_True);
        } else {
            code = nb::int_(e.code);
            instance = nb::int_(e.instance);
            flag = nb::int_(e.master);
        }
    }
    nb::object typeMember = korvane_member(VB_STR("EventType"), type);
    nb::object modeMember = korvane_member(VB_STR("EventMode"), mode);
    nb::object sources = vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource"));
    nb::object source = vb::getattr(sources, vb::truthy(flag) ? VB_STR("MASTER") : VB_STR("DEVICE"));
    // A port without an entry starts from 0, so its first event carries 1; a stored 7 becomes 8.
    // The new value goes both into the dictionary and into the tuple.
    nb::object counter = vb::call_method(eventCounters, VB_STR("get"), port, nb::int_(0));
    counter = vb::checked(PyNumber_Add(counter.ptr(), nb::int_(1).ptr()));
    vb::setitem(eventCounters, port, counter);
    nb::object event = vb::tuple_of({code, typeMember, modeMember, source, counter,
                                     common::wall_time(), nb::none()});
    // The last item is a constant 0, not the port argument, which serves only as the key of the
    // counter.
    return vb::tuple_of({event, instance, flag, nb::int_(0)});
}

// A code as a key of the event table: an integer as its exact int, a text,
// bytes, a float or None as they are (their hash and comparison are the
// interpreter's own); invalid for anything else, which is no code.
nb::object code_key(nb::handle code) {
    PyObject *c = code.ptr();
    if (PyIndex_Check(c)) return vb::checked(PyNumber_Index(c));
    // The exact type checks keep subclasses out, since these could bring their own hash or
    // comparison into the table lookup.
    if (code.is_none() || PyUnicode_CheckExact(c) || PyBytes_CheckExact(c) || PyFloat_CheckExact(c))
        return nb::borrow(code);
    // An invalid object, not None, marks "no code", because None is itself passed on as a key.
    return nb::object();
}

VB_STATIC(IoFlyMasterDriver, isMasterEventCode, "code",
          ((vb::AsGiven<"a question: a value that is no key of the table is answered False">) code),
R"(Whether code is an ioFly master event code.)") {
    nb::object key = code_key(code);
    // Leaving here keeps unhashable values away from the dictionary: a list gets False where the
    // lookup would raise TypeError.
    if (!key.is_valid()) return nb::bool_(false);
    nb::object table = vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")),
                                       VB_STR("getMasterEventDef"));
    return nb::bool_(vb::contains(table, key));
}

VB_STATIC(IoFlyMasterDriver, getMasterEventName, "code, mode=None",
          ((common::Integer<"code">) code,
           (common::MemberIfTrue<"Korvane.EventMode", "mode">) mode),
R"(The text of an ioFly master event code; "" for any other code.)") {
    // The table is fetched through the class by name at call time, as in isMasterEventCode, so
    // both methods go by the same getMasterEventDef.
    nb::object table = vb::call_method(vb::global(VB_STR("IoFlyMasterDriver")),
                                       VB_STR("getMasterEventDef"));
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("getMasterEventNameEx"),
                           table, code, mode);
}

VB_STATIC(IoFlyMasterDriver, getMasterEventDef, "", (),
R"(The ioFly master event table (the framework's own dictionary).)") {
    // The dictionary is handed out without a copy, so a change made by a caller is seen by
    // everyone who reads the table.
    return vb::getitem(
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents")),
        nb::str("ioFly"));
}

VB_STATIC(IoFlyMasterDriver, _processMasterIoFlyEventsState,
          "mode, code, instance, address, port, wrongDevice, lostDevice",
          (mode, code, instance, address, port, wrongDevice, lostDevice),
R"(Apply one ioFly master event to lostDevice: a line break (5) marks the port's device lost, 154 and 153 mark it present; other codes leave it.)") {
    // A port met for the first time gets an entry even when the code is none of the three, so
    // lostDevice[port] exists after each completed call.
    if (!vb::contains(lostDevice, port))
        vb::setitem(lostDevice, port, nb::borrow(Py_False));
    // The code alone decides; mode, instance, address and wrongDevice are not consulted. For one
    // port the codes 5, 16, 154 give True, leave it True, then give False.
    if (vb::equal(code, nb::int_(kLineBreak)))
        vb::setitem(lostDevice, port, nb::borrow(Py_True));
    else if (vb::equal(code, nb::int_(kDeviceInOperate)) || vb::equal(code, nb::int_(kDeviceReady)))
        vb::setitem(lostDevice, port, nb::borrow(Py_False));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
