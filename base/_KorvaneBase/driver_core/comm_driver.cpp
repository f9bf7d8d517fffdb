// CommDriver: the master-event buffering and decoding mixin. It turns the
// raw events of a master into event tuples (code, type, mode, source,
// counter, time, text) and keeps them in bounded per-port queues, with the
// arrival order of the stored events, until a reader of the transport takes
// them. The TMG raw bytes are decoded by the engine in engine/tmg_event;
// the event objects of the REST API are decoded here.
#include "byte_view.hpp"
#include "clock.hpp"
#include "korvanebase.hpp"

#include "driver_core/engine/tmg_event.hpp"

#include <array>

namespace {
namespace VB_UNIT {

namespace engine = korvanebase::engine;

using common::ByteView;

nb::object korvane_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("Korvane")), name);
}

// A member of an event enumeration by its value (1 to 3); 0, which names no
// member, stays the integer 0.
nb::object member_or_zero(PyObject *enum_name, int value, PyObject *const names[4]) {
    if (value == 0) return nb::int_(0);
    return vb::class_attr(korvane_enum(enum_name), names[value]);
}

nb::object mode_member(int value) {
    static PyObject *const names[4] = {nullptr, vb::intern("SINGLE_SHOT"),
                                       vb::intern("DISAPPEARED"), vb::intern("APPEARED")};
    return member_or_zero(VB_STR("EventMode"), value, names);
}

nb::object type_member(int value) {
    static PyObject *const names[4] = {nullptr, vb::intern("NOTIFICATION"),
                                       vb::intern("WARNING"), vb::intern("ERROR")};
    return member_or_zero(VB_STR("EventType"), value, names);
}

// Advance the counter of `key` (created at 0) and return its new value.
nb::object count_event(nb::handle counters, nb::handle key) {
    nb::object value = vb::contains(counters, key) ? vb::getitem(counters, key)
                                                   : nb::object(nb::int_(0));
    value = vb::add(value, VB_CONST(PyLong_FromLong(1)));
    vb::setitem(counters, key, value);
    return value;
}

// mapping.get(key): None when the key is absent.
nb::object optional_item(nb::handle mapping, PyObject *key) {
    if (PyDict_Check(mapping.ptr())) {
        nb::handle v = vb::dict_get(mapping, key);
        return v.is_valid() ? nb::borrow(v) : nb::none();
    }
    return vb::call_method(mapping, VB_STR("get"), nb::handle(key));
}

using common::wall_time;

nb::object event_tuple(nb::handle code, nb::handle type, nb::handle mode, nb::handle source,
                       nb::handle counter, nb::handle time, nb::handle text) {
    return vb::tuple_of({code, type, mode, source, counter, time, text});
}

// The time field of a REST event, by the first form that fits:
//   "P..."        now (local) plus the ISO 8601 duration;
//   with "T"      an ISO 8601 date and time;
//   two ":"       an ISO 8601 time of day;
//   three ":"     days ":" H:M:S.f, a time on 1 January 1900 plus the days;
//   otherwise the text itself (as is any value that is not a text).
nb::object rest_event_time(nb::handle t) {
    if (!PyUnicode_Check(t.ptr())) return nb::borrow(t);
    nb::object isodate = vb::global(VB_STR("isodate"));
    nb::object datetime_cls = vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime"));
    if (PyUnicode_Tailmatch(t.ptr(), VB_STR("P"), 0, 1, -1) == 1) {
        nb::object now = vb::call_method(datetime_cls, VB_STR("now"));
        return vb::add(now, vb::call_method(isodate, VB_STR("parse_duration"), t));
    }
    if (vb::contains(t, VB_STR("T")))
        return vb::call_method(isodate, VB_STR("parse_datetime"), t);
    Py_ssize_t colons = PyUnicode_Count(t.ptr(), VB_STR(":"), 0, PY_SSIZE_T_MAX);
    if (colons < 0) throw nb::python_error();
    if (colons == 2) return vb::call_method(isodate, VB_STR("parse_time"), t);
    if (colons == 3) {
        nb::object parts = vb::call_method(t, VB_STR("split"), nb::handle(VB_STR(":")), 1);
        nb::object days = vb::checked(PyNumber_Long(vb::item(parts, 0).ptr()));
        nb::object clock = vb::call_method(datetime_cls, VB_STR("strptime"), vb::item(parts, 1),
                                           nb::handle(VB_STR("%H:%M:%S.%f")));
        nb::object delta_cls =
            vb::getattr(vb::global(VB_STR("datetime")), VB_STR("timedelta"));
        return vb::add(clock, vb::call(delta_cls, days));
    }
    return nb::borrow(t);
}

// The four results of an event decoder: Python's unpacking of exactly four
// values, with its error texts.
std::array<nb::object, 4> unpack4(nb::handle results) {
    std::array<nb::object, 4> out;
    if (PyTuple_CheckExact(results.ptr()) && PyTuple_GET_SIZE(results.ptr()) == 4) {
        for (Py_ssize_t i = 0; i < 4; ++i)
            out[i] = nb::borrow(PyTuple_GET_ITEM(results.ptr(), i));
        return out;
    }
    nb::object it = vb::checked(PyObject_GetIter(results.ptr()));
    for (int i = 0; i < 4; ++i) {
        PyObject *v = PyIter_Next(it.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            vb::fail(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
        }
        out[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        vb::fail(PyExc_ValueError, "too many values to unpack (expected 4)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// Append the event to the port's queue and the port to the arrival order.
// A full queue drops its oldest event; that event's entry (the port's first
// one) leaves the arrival order with it, so the order names exactly the
// stored events: it stays bounded, and a port it names always has an event.
void store_event(nb::handle events, nb::handle eventOrder, nb::handle key, nb::handle event,
                 nb::handle eventBufferSize) {
    nb::object queue;
    if (vb::contains(events, key)) {
        queue = vb::getitem(events, key);
    } else {
        queue = vb::call(vb::global(VB_STR("deque")), nb::tuple(), eventBufferSize);
        vb::setitem(events, key, queue);
    }
    nb::object maxlen = vb::getattr(queue, VB_STR("maxlen"), nb::none());
    if (!maxlen.is_none()) {
        Py_ssize_t limit = PyNumber_AsSsize_t(maxlen.ptr(), PyExc_OverflowError);
        if (limit == -1 && PyErr_Occurred()) throw nb::python_error();
        if (limit <= 0) return; // keeps nothing
        if (vb::len(queue) >= limit) {
            if (vb::Caught e = vb::attempt([&] {
                vb::call_method(eventOrder, VB_STR("remove"), key);
            })) {
                // An order that no longer names the port has nothing to drop.
                if (!e.matches(PyExc_ValueError)) e.rethrow();
            }
        }
    }
    vb::call_method(queue, VB_STR("append"), event);
    vb::call_method(eventOrder, VB_STR("append"), key);
}

VB_CLASS(CommDriver, "CommDriver", "", R"(Generic communication driver.)");

VB_METHOD(CommDriver, __init__, "self", (self),
R"(Empty event buffers, counters and device-state flags; up to 10 events per port.)") {
    vb::setattr(self, VB_STR("events"), nb::dict());
    vb::setattr(self, VB_STR("eventCounters"), nb::dict());
    vb::setattr(self, VB_STR("eventOrder"), nb::none());
    vb::setattr(self, VB_STR("_eventBufferSize"), nb::int_(10));
    vb::setattr(self, VB_STR("_wrongDevice"), nb::dict());
    vb::setattr(self, VB_STR("_lostDevice"), nb::dict());
    return nb::none();
}

VB_METHOD(CommDriver, _processEventTmg, "self, ret, address=None", (self, ret, address),
R"(Process a TMG event frame: byte 4 is the port, the bytes after it the raw event.)") {
    nb::object port, raw;
    {
        ByteView view(ret);
        auto frame = engine::split_tmg_event_frame(view.bytes());
        if (!frame) vb::fail(PyExc_IndexError, "index out of range");
        port = nb::int_(frame->port);
        raw = vb::checked(PyBytes_FromStringAndSize(
            reinterpret_cast<const char *>(frame->raw.data()),
            static_cast<Py_ssize_t>(frame->raw.size())));
    }
    nb::object parser = vb::getattr(vb::global(VB_STR("CommDriver")), VB_STR("_parseTmgRawEvent"));
    vb::call_method(self, VB_STR("_processEvent"), port, raw, address, parser);
    return nb::none();
}

VB_ABSTRACT(CommDriver, _processEvent,
            "self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True",
R"(Decode one raw event with parseRawEvent and buffer it in the master's containers.)");
VB_ABSTRACT(CommDriver, _processMasterEventsState, "self, mode, code, instance, address, port",
R"(Update the port state from a master event.)");
VB_ABSTRACT(CommDriver, _checkUpdateEvents, "self, address=None",
R"(Fetch new events from the master before a buffer is read.)");

VB_STATIC(CommDriver, _processEventEx,
          "port, ret, address, events, eventOrder, eventCounters, eventBufferSize, "
          "parseRawEvent, processMasterEventsState, store",
          (port, ret, address, events, eventOrder, eventCounters, eventBufferSize, parseRawEvent,
           processMasterEventsState, store),
R"(Decode one raw event, report a master event to the state hook and, when store is true, buffer it; return the event tuple.)") {
    nb::object results = vb::call(parseRawEvent, ret, port, address, eventCounters);
    auto [event, instance, isMaster, key] = unpack4(results);
    if (vb::truthy(isMaster))
        vb::call(processMasterEventsState, vb::item(event, 2), vb::item(event, 0), instance,
                 address, key);
    if (vb::truthy(store)) store_event(events, eventOrder, key, event, eventBufferSize);
    return event;
}

VB_STATIC(CommDriver, _parseTmgRawEvent, "ret, port, address, eventCounters",
          (ret, port, address, eventCounters),
R"(Decode TMG raw event bytes: (event, instance, is master event, port).)") {
    std::optional<engine::TmgRawEvent> e;
    {
        ByteView view(ret);
        e = engine::decode_tmg_raw_event(view.bytes());
    }
    if (!e) vb::fail(PyExc_IndexError, "index out of range");
    nb::object mode = mode_member(e->mode);
    nb::object type = type_member(e->type);
    nb::object counter = count_event(eventCounters, port);
    // EventSource.fromSimple(master), the member taken as that takes it.
    nb::object source = vb::class_attr(korvane_enum(VB_STR("EventSource")),
                                       e->master ? VB_STR("MASTER") : VB_STR("DEVICE"));
    nb::object event = event_tuple(nb::int_(e->code), type, mode, source, counter, wall_time(),
                                   nb::none());
    return vb::tuple_of({event, nb::int_(e->instance), korvanebase::truth(e->master), port});
}

VB_STATIC(CommDriver, _parseRestEvent, "ret, port, address, eventCounters",
          (ret, port, address, eventCounters),
R"(Decode an event object of the IO-Link JSON REST API: (event, None, is master event, port number).)") {
    nb::object type = vb::call_method(korvane_enum(VB_STR("EventType")), VB_STR("fromStr"),
                                      vb::getitem(ret, VB_STR("severity")));
    nb::object origin = vb::getitem(ret, VB_STR("origin"));
    nb::object key = optional_item(origin, VB_STR("portNumber"));
    nb::object alias = optional_item(origin, VB_STR("deviceAlias"));
    bool byDevice = vb::truthy(alias);
    nb::object sources = korvane_enum(VB_STR("EventSource"));
    nb::object source;
    if (byDevice)
        source = vb::getattr(sources, VB_STR("DEVICE"));
    else if (vb::truthy(key))
        source = vb::getattr(sources, VB_STR("PORT"));
    else if (vb::truthy(optional_item(origin, VB_STR("masterNumber"))))
        source = vb::getattr(sources, VB_STR("MASTER"));
    else if (vb::truthy(optional_item(origin, VB_STR("gateway"))))
        source = vb::getattr(sources, VB_STR("GATEWAY"));
    else
        source = nb::none();
    nb::object message = vb::getitem(ret, VB_STR("message"));
    nb::object code = vb::getitem(message, VB_STR("code"));
    nb::object mode = vb::call_method(korvane_enum(VB_STR("EventMode")), VB_STR("fromStr"),
                                      vb::getitem(message, VB_STR("mode")));
    nb::object text = optional_item(message, VB_STR("text"));
    nb::object time = rest_event_time(vb::getitem(ret, VB_STR("time")));
    nb::object counter = count_event(eventCounters, key);
    nb::object event = event_tuple(code, type, mode, source, counter, time, text);
    return vb::tuple_of({event, nb::none(), korvanebase::truth(!byDevice), key});
}

} // namespace VB_UNIT
} // namespace
