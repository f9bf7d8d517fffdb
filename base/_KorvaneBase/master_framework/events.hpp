// Shared by the event files of IoddMasterDriver: the master's lock taken as
// a with statement takes it, the front end's logger, the text of a warning
// with its traceback, the parts of a readEvent result, and the collection
// step of the event polling.
#pragma once

#include "converters.hpp"
#include "korvanebase.hpp"
#include "numbers.hpp"
#include "ports.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace korvanebase::events {

using common::with_lock;

// The front end's logger, or None while no front end is installed: event
// polling then runs without its log lines (see log_line()).
inline nb::object frontend_logger_opt() {
    nb::object logger = common::front_end_logger();
    return logger.is_valid() ? logger : nb::object(nb::none());
}

// logger.method(args...), skipped when there is no logger (None).
template <typename... A>
void log_line(nb::handle logger, PyObject *method, A &&...args) {
    if (!logger.is_none()) vb::call_method(logger, method, std::forward<A>(args)...);
}

// The traceback text of a caught error when the logger prints debug lines
// (its level 9 or more), else an empty text: the second argument of a
// warning "...%s%s".
inline nb::object traceback_suffix(nb::handle logger, const vb::Caught &e) {
    if (logger.is_none() ||
        vb::compare(vb::getattr(logger, VB_STR("_logLevel")), VB_CONST(PyLong_FromLong(9)),
                    Py_LT))
        return nb::str("");
    return error_text(e);
}


// An event collection size: a count of events, converted as int() converts
// it (a number, or the text of an integer). None, a list, NaN, text that is
// no integer and a negative size are refused (0 is the size that collects
// nothing), and so is a number with a fraction (2.5 events): cut to an
// integer it would keep another count than the one asked for. `what` names
// the size in the errors.
inline nb::object size_value(nb::handle size, const char *what = "event collection size") {
    if (PyUnicode_Check(size.ptr()) || PyBytes_Check(size.ptr())) {
        nb::object n = nb::steal(PyNumber_Long(size.ptr()));
        if (!n.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            vb::fail(PyExc_ValueError, "%s %R is not an integer", what, size.ptr());
        }
        return common::count_value(n, what, common::Negative::refused);
    }
    // A real number is whole, or refused: its fraction is read from the
    // one answer the count was made of.
    double real = 0;
    nb::object n = common::count_value(size, what, common::Negative::refused, &real);
    if (!std::isnan(real) && real != std::trunc(real))
        vb::fail(PyExc_ValueError, "%s %R is not a whole number", what, size.ptr());
    return n;
}

// The arguments of the event operations are converted and checked before
// the master's lock is taken: a conversion runs the caller's code (__index__,
// __int__, __bool__, __iter__ ...), which may want the lock itself (a
// disconnect of the master from the same thread) and must not find it held.
// Only what needs the master's state (a port's range) is checked under it.

// A collection size as setEventCollectionSize takes it: for every port (port
// None) a sequence is a new list of per-port sizes, each size as
// size_value() converts it.
inline nb::object sizes_arg(nb::handle port, nb::handle size) {
    nb::object is_list = vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list"));
    if (!port.is_none() || !vb::truthy(vb::call(is_list, size))) return size_value(size);
    nb::list converted;
    vb::for_each(size, [&](nb::handle s) { converted.append(size_value(s)); });
    return converted;
}

// The parameters of the event operations, converted where they enter.

// A collection size as setEventCollectionSize and updateEventSettings take
// it: one size (size_value), or a list-like value (Brandolt.is_list) of
// per-port sizes as a new list, each converted so, the value read once;
// `listed` tells a list was given. A list is taken only for every port
// (port None): the operation refuses one given with a port. With `OrNone`
// (updateEventSettings) None passes as None: the size is left as it is.
template <bool OrNone = false>
struct CollectionSizesAs : vb::Converted {
    bool listed = false;
    CollectionSizesAs(nb::handle h) : vb::Converted(convert(h, listed)) {}
    static nb::object convert(nb::handle size, bool &listed) {
        if (OrNone && size.is_none()) return nb::none();
        nb::object is_list = vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list"));
        if (!vb::truthy(vb::call(is_list, size))) return size_value(size);
        listed = true;
        vb::HeldItems items(size, "event collection size");
        nb::list converted;
        for (nb::handle s : items) converted.append(size_value(s));
        return converted;
    }
    static nb::object describe() {
        return vb::text("%s: the event collection size, a whole number from 0 as int() "
                        "converts it, or for every port a list of them",
                        OrNone ? "size or None" : "size");
    }
};
using CollectionSizes = CollectionSizesAs<>;
using CollectionSizesOrNone = CollectionSizesAs<true>;

// A call-back of an event registration: None for a false value (which
// removes the registration), its truth asked here, once, before any lock;
// a true one as it is, TypeError "Not a callable" for one that cannot be
// called. `given` tells a value other than None was given (updateEventSettings
// leaves the call-back as it is for None).
struct EventCallback : vb::Converted {
    bool given;
    EventCallback(nb::handle h) : vb::Converted(event_callback(h)), given(!h.is_none()) {}
    static nb::object event_callback(nb::handle h) {
        if (h.is_none() || !vb::truthy(h)) return nb::none();
        if (!PyCallable_Check(h.ptr())) vb::fail(PyExc_TypeError, "Not a callable");
        return nb::borrow(h);
    }
    static nb::object describe() {
        return vb::text("call-back: a callable, or a false value for none");
    }
};

// A port as the wait dictionaries key it, made before the master's lock is
// taken (common::port_key: an integer as an exact int; None, a text, bytes,
// a float as they are; a tuple as a tuple of such keys), so that their
// hashing and comparing run none of the caller's code under it. A list
// cannot be a key: TypeError.
inline nb::object wait_key(nb::handle port) {
    nb::object key = common::port_key(port, "wait event port");
    if (PyList_Check(key.ptr()))
        vb::fail(PyExc_TypeError, "wait event port %R is not hashable: it cannot be a key",
                 port.ptr());
    return key;
}

struct WaitPort : vb::Converted {
    WaitPort(nb::handle h) : vb::Converted(wait_key(h)) {}
    static nb::object describe() {
        return vb::text("key: wait event port, a port (an integer), None, a text or a tuple "
                        "of them");
    }
};

// The ports of a wait-event look-up: a list is several ports (a new list of
// keys, one per element), anything else one port (a tuple is one key).
struct WaitPorts : vb::Converted {
    bool several;
    WaitPorts(nb::handle h) : vb::Converted(keys(h)), several(PyList_Check(h.ptr())) {}
    static nb::object keys(nb::handle h) {
        if (!PyList_Check(h.ptr())) return wait_key(h);
        nb::list out;
        vb::HeldItems items(h);
        for (nb::handle p : items) out.append(wait_key(p));
        return out;
    }
    static nb::object describe() {
        return vb::text("keys: wait event port, one port key, or a list of them");
    }
};

// The ports of execWaitEventCommand: any sequence (or iterable) of port
// keys, as a new list; TypeError for a value that is none.
struct WaitPortSequence : vb::Converted {
    WaitPortSequence(nb::handle h) : vb::Converted(keys(h)) {}
    static nb::object keys(nb::handle h) {
        PyObject *p = h.ptr();
        if (PyUnicode_Check(p) || PyBytes_Check(p) ||
            (!Py_TYPE(p)->tp_iter && !PySequence_Check(p)))
            vb::fail(PyExc_TypeError, "wait event ports %R is not a sequence of ports", p);
        nb::list out;
        vb::HeldItems items(h, "wait event ports are not a sequence of ports");
        for (nb::handle port : items) out.append(wait_key(port));
        return out;
    }
    static nb::object describe() {
        return vb::text("keys: wait event ports, a sequence of port keys");
    }
};

// One event as readEvent hands it over: (port, event, dioEvent).
struct ReadEvent {
    nb::object port, drvev, dioEvent;
};

// The three parts of a readEvent result; a ValueError naming the result
// when it has another number of parts.
inline ReadEvent unpack_event(nb::handle result) {
    nb::object items = vb::tuple_from(result);
    if (vb::len(items) != 3)
        vb::fail(PyExc_ValueError, "readEvent returned %R instead of (port, event, dioEvent)",
                 result.ptr());
    return {vb::item(items, 0), vb::item(items, 1), vb::item(items, 2)};
}

// Appends to `found` the call-back registrations an event of `port` goes
// to, in order: the global one, then the port's own. Read with the master's
// lock held. When the port's own cannot be looked up, the global one has
// been appended already.
void registrations_of(nb::handle self, nb::handle port, std::vector<nb::object> &found);

// Delivers one event to one registration (callable, device object), without
// the master's lock: the device object builds the arguments for the
// callable's number of parameters. A registration whose device object is
// not connected gets nothing; one without a device object is logged as a
// warning and gets nothing.
void deliver(nb::handle logger, nb::handle address, nb::handle port,
             nb::handle drvev, nb::handle dioEvent, nb::handle registration);

// The collection step of one polled event: files (drvev, dioEvent) in the
// event collection of `port` (the port's collection size is above 0). The
// polling step calls it with the master's lock held, after the event was
// matched and logged; `record` is the readable event record, named in the
// error of a port out of range. Defined with the event collections.
void collect_event(nb::handle self, nb::handle port, nb::handle drvev, nb::handle dioEvent,
                   nb::handle record);

} // namespace korvanebase::events
