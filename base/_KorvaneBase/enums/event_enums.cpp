// The event enumerations, nested in the device driver class Korvane: the
// fields of an event tuple (instance, type, mode, source).
#include "korvanebase.hpp"

#include <utility>

namespace {
namespace VB_UNIT {

using korvanebase::int_value;
using korvanebase::truth;

// The numbering of the instance field of the IO-Link event qualifier.
VB_CLASS(EventInstance, "Korvane.EventInstance", "DrvEnum", R"(Event instance)");
VB_ATTR(EventInstance, UNKNOWN, 0);
VB_ATTR(EventInstance, PL, 1);
VB_ATTR(EventInstance, DL, 2);
VB_ATTR(EventInstance, AL, 3);
VB_ATTR(EventInstance, APPLICATION, 4);

VB_CLASS(EventType, "Korvane.EventType", "DrvEnum", R"(Event type (severity))");
VB_ATTR(EventType, DEBUG, -1);
VB_ATTR(EventType, INFO, 0);
VB_ATTR(EventType, NOTIFICATION, 1);
VB_ATTR(EventType, WARNING, 2);
VB_ATTR(EventType, ERROR, 3);
VB_ATTR(EventType, CRITICAL, 4);
VB_ATTR(EventType, ALERT, 5);
VB_ATTR(EventType, EMERGENCY, 6);

// Words in which masters report an event (exact text, compared before any
// case folding), and the members they name.
using Word = std::pair<const char *, const char *>;

nb::object from_words(nb::handle cls, nb::handle name, std::initializer_list<Word> words) {
    if (PyUnicode_Check(name.ptr()))
        for (const Word &w : words)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), w.first) == 0)
                return vb::getattr(cls, nb::str(w.second).ptr());
    return vb::call(vb::class_attr(cls, VB_STR("_fromStr")), name);
}

VB_CLASSMETHOD(EventType, fromStr, "cls, name", (cls, (vb::AsGiven<"a member's name: its own upper() is asked; anything else is refused with the enumeration's ValueError">) name),
R"(The member named name, in any letter case (ValueError when none is); the word "NOTICE", in capitals only, names NOTIFICATION.)") {
    return from_words(cls, name, {{"NOTICE", "NOTIFICATION"}});
}

// The mode field of the event qualifier; no member for 0.
VB_CLASS(EventMode, "Korvane.EventMode", "DrvEnum", R"(Event mode.)");
VB_ATTR(EventMode, SINGLE_SHOT, 1);
VB_ATTR(EventMode, DISAPPEARED, 2);
VB_ATTR(EventMode, APPEARED, 3);

VB_CLASSMETHOD(EventMode, fromStr, "cls, name", (cls, (vb::AsGiven<"a member's name: its own upper() is asked; anything else is refused with the enumeration's ValueError">) name),
R"(The member named name, in any letter case (ValueError when none is); the words "SINGLESHOT", "APPEARS" and "DISAPPEARS", in capitals only, name SINGLE_SHOT, APPEARED and DISAPPEARED.)") {
    return from_words(cls, name, {{"SINGLESHOT", "SINGLE_SHOT"},
                                  {"APPEARS", "APPEARED"},
                                  {"DISAPPEARS", "DISAPPEARED"}});
}

VB_CLASS(EventSource, "Korvane.EventSource", "DrvEnum", R"(Event source.)");
VB_ATTR(EventSource, DEVICE, 0);
VB_ATTR(EventSource, PORT, 1);
VB_ATTR(EventSource, MASTER, 2);
VB_ATTR(EventSource, GATEWAY, 3);

VB_STATIC(EventSource, fromSimple, "value", ((common::Flag<"value">) value),
R"(MASTER when value is true (the master raised the event), else DEVICE.)") {
    nb::object cls = vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource"));
    // The member by its name: calling the enumeration with the value runs
    // the enumeration's Python look-up.
    return vb::class_attr(cls, value.value ? VB_STR("MASTER") : VB_STR("DEVICE"));
}
VB_METHOD(EventSource, isMaster, "self", (self),
R"(Whether the event was not raised by the device (PORT, MASTER, GATEWAY).)") {
    return truth(int_value(self) > 0);
}
VB_METHOD(EventSource, hasPort, "self", (self),
R"(Whether the event belongs to a port (DEVICE, PORT).)") {
    return truth(int_value(self) <= 1);
}

} // namespace VB_UNIT
} // namespace
