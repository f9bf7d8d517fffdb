// IoddMasterDriver: event records, the event log and the event call-backs.
//
// A driver event tuple (code, type, mode, source, counter, time, text)
// becomes a readable record (name, code, type, mode, source, counter, time
// text), named from the IODD of the device object for device events and
// from the master's event table for master events. Every polled event is
// logged on one line and delivered to the global call-back, then to the
// call-back of its port; the device object of a registration builds the
// call-back's arguments.
//
// Time texts are always hours, minutes, seconds and milliseconds: the
// milliseconds of a time value are cut from its microseconds, those of a
// number of seconds are rounded and carried into the seconds.
#include "master_framework/events.hpp"
#include "ports.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace {
namespace VB_UNIT {

using korvanebase::int_value;
using korvanebase::events::log_line;

// Event data is turned into text and handed to user call-backs through two attributes of the
// master object. Registration stores a pair of call-back and device object, or None, either in
// _eventCallback for every port or at the port's position in the list _eventCallbacks. The polling
// step collects these pairs with registrations_of while it holds the master's lock, then runs
// deliver on each after releasing it. Record building is separate: _parseEvent makes the named
// record, with time_text choosing the form of the time, and logEvent prints a shortened copy.
VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

// ---------------------------------------------------------------------------
// Time texts.
// ---------------------------------------------------------------------------
bool is_a(nb::handle obj, PyObject *datetime_class) {
    // The instance test accepts subclasses too. Its result is -1 when the check itself raised,
    // which must become a C++ exception and not be read as a plain no.
    nb::object cls = vb::getattr(vb::global(VB_STR("datetime")), datetime_class);
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

long field(nb::handle obj, PyObject *name) { return int_value(vb::getattr(obj, name)); }

// Expects ms from 0 to 999, so callers cut or carry it first; 7, 5, 9, 3 gives 07:05:09.003.
std::string clock_text(long h, long m, long s, long ms) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld.%03ld", h, m, s, ms);
    return buf;
}

// A span: "[D day[s], ]H:MM:SS.mmm"; days as the host writes them (a
// negative span counts whole days back, then the time forward).
std::string span_text(nb::handle span) {
    // A timedelta is kept normalised: only days can be negative, seconds stay within 0 to 86399
    // and microseconds within 0 to 999999. Minus one second therefore arrives as days -1 and
    // seconds 86399, and reads "-1 day, 23:59:59.000".
    long days = field(span, VB_STR("days"));
    long secs = field(span, VB_STR("seconds"));
    long us = field(span, VB_STR("microseconds"));
    std::string text;
    if (days) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%ld day%s, ", days, std::labs(days) == 1 ? "" : "s");
        text = buf;
    }
    char buf[48];
    // The hours are not padded and cannot pass 23, since whole days were split off above. Dividing
    // the microseconds cuts them, so 999999 gives .999 and no carry into the seconds is needed.
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld.%03ld", secs / 3600, secs / 60 % 60,
                  secs % 60, us / 1000);
    return text + buf;
}

// The offset from UTC of a time of day that carries a time zone, as the
// host writes it ("+01:00", "-05:30", seconds only when there are some).
std::string offset_text(nb::handle time_of_day) {
    nb::object offset = vb::call_method(time_of_day, VB_STR("utcoffset"));
    // A time without a zone, or with one that cannot tell its offset without a date, gives None
    // and gets no suffix.
    if (offset.is_none()) return "";
    // The three parts are joined into one signed count before the sign is taken, because a
    // negative offset has negative days but positive seconds. For -05:30 the parts are days -1 and
    // seconds 66600: -86400 + 66600 = -19800 seconds, which prints as a minus sign with 05:30.
    long long us = (static_cast<long long>(field(offset, VB_STR("days"))) * 86400 +
                    field(offset, VB_STR("seconds"))) * 1000000LL +
                   field(offset, VB_STR("microseconds"));
    char sign = us < 0 ? '-' : '+';
    if (us < 0) us = -us;
    long long secs = us / 1000000, frac = us % 1000000;
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, secs / 3600, secs / 60 % 60);
    // The seconds are also written when they are zero but a fraction follows, since the fraction
    // needs them in front of it. n moves on by what was written, so each part lands behind the
    // last.
    if (secs % 60 || frac) n += std::snprintf(buf + n, sizeof buf - n, ":%02lld", secs % 60);
    if (frac) std::snprintf(buf + n, sizeof buf - n, ".%06lld", frac);
    return buf;
}

// A number of seconds since the epoch: the local time of day with the
// milliseconds rounded; a fraction that rounds to a whole second moves to
// the next second.
nb::object epoch_text(nb::handle stamp) {
    if (!PyNumber_Check(stamp.ptr()))
        vb::fail(PyExc_TypeError, "event time %R is neither a time value nor a number",
                 stamp.ptr());
    double x = PyFloat_AsDouble(stamp.ptr());
    // -1.0 is also a valid time stamp, so it counts as a failure only when a Python error is set.
    if (x == -1.0 && PyErr_Occurred()) throw nb::python_error();
    // Infinity and NaN have no whole second to split off, so they are refused before the rounding
    // and the integer conversion below.
    if (!std::isfinite(x)) vb::fail(PyExc_ValueError, "event time %R is not finite", stamp.ptr());
    // Rounding down, not towards zero, keeps the fraction from going negative for times before the
    // epoch: -0.25 splits into second -1 and 750 milliseconds.
    double whole = std::floor(x);
    long long ms = std::llround((x - whole) * 1000.0);
    // The rounded value can reach 1000 but not exceed it, so one carry is enough: 12.9996 rounds
    // to 1000 milliseconds and becomes second 13 with .000.
    if (ms >= 1000) {
        whole += 1.0;
        ms -= 1000;
    }
    // The carry is already in this value, so localtime rolls minutes and hours over by itself; a
    // carry made in the finished text would have to do that by hand.
    nb::object secs = vb::checked(PyLong_FromDouble(whole));
    nb::object time = vb::global(VB_STR("time"));
    nb::object clock =
        vb::call_method(time, VB_STR("strftime"), nb::str("%H:%M:%S"),
                        vb::call_method(time, VB_STR("localtime"), secs));
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%03lld", ms);
    return vb::add(clock, nb::str(buf));
}

// The type of the stamp decides what the text claims. A timedelta or a bare time of day is marked
// as counted from startup, while a datetime or a number is shown as a clock time without that
// mark. A timedelta of 90.5 seconds gives "0:01:30.500 after startup". Whatever is none of the
// three classes goes to epoch_text, which raises for a value that is no number.
nb::object time_text(nb::handle stamp) {
    if (is_a(stamp, VB_STR("timedelta")))
        return nb::str((span_text(stamp) + " after startup").c_str());
    auto clock_of = [](nb::handle t) {
        return clock_text(field(t, VB_STR("hour")), field(t, VB_STR("minute")),
                          field(t, VB_STR("second")), field(t, VB_STR("microsecond")) / 1000);
    };
    if (is_a(stamp, VB_STR("datetime"))) return nb::str(clock_of(stamp).c_str());
    if (is_a(stamp, VB_STR("time")))
        return nb::str((clock_of(stamp) + offset_text(stamp) + " after startup").c_str());
    return epoch_text(stamp);
}

// ---------------------------------------------------------------------------
// Event records and the event log.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _parseEvent, "self, drvev, dioEvent, iodd=None",
          (self, (vb::AsGiven<"a driver event tuple as readEvent delivered it">) drvev,
           (vb::AsGiven<"the DIO-pin marker, asked for its truth">) dioEvent,
           (vb::AsGiven<"the front end's device object that names device events">) iodd),
R"(The readable record of a driver event tuple and its description: ((name, code, type, mode, source, counter, time text), description).

Device events are named by the IODD of iodd (empty without one), master events by the text the master sent or by the master's event table. The name of a pin-2 event (dioEvent) ends in a blank and (pin2); the type is None for INFO.)") {
    nb::object code = vb::item(drvev, 0), type = vb::item(drvev, 1), mode = vb::item(drvev, 2);
    nb::object source = vb::item(drvev, 3);
    // The text is optional: a tuple of six elements ends with the time, and the name of a master
    // event then comes from the event table.
    nb::object text = vb::len(drvev) > 6 ? vb::item(drvev, 6) : nb::none();
    nb::object deviceSource = vb::getattr(
        vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventSource")), VB_STR("DEVICE"));
    bool device = vb::equal(source, deviceSource);

    nb::object name = nb::str(""), description = nb::str("");
    // For a device event a text in the tuple is not used. Without a device object both name and
    // description stay empty strings, and the event still gets its record.
    if (device) {
        if (vb::truthy(iodd)) {
            nb::object found = vb::call_method(iodd, VB_STR("_getEventNameDescr"), code);
            name = vb::item(found, 0);
            description = vb::item(found, 1);
        }
    } else if (vb::truthy(text)) {
        // A text sent by the master wins over the table. The description stays empty for master
        // events, whichever way they are named.
        name = text;
    } else if (vb::truthy(vb::call_method(self, VB_STR("isMasterEventCode"), code))) {
        // A code that isMasterEventCode does not accept skips this lookup and leaves the name
        // empty.
        name = vb::call_method(self, VB_STR("getMasterEventName"), code, mode);
    }
    nb::object time = time_text(vb::item(drvev, 5));
    // A lookup may have returned None as the name, which cannot be joined with the suffix, so it
    // counts as empty here. Without the pin-2 marker such a None goes into the record unchanged.
    if (vb::truthy(dioEvent))
        name = vb::add(name.is_none() ? nb::object(nb::str("")) : name, nb::str(" (pin2)"));
    nb::object typeText = vb::truthy(type) ? nb::object(vb::str(type)) : nb::object(nb::none());
    nb::object record = vb::tuple_of({name, code, typeText, vb::str(mode), vb::str(source),
                                      vb::item(drvev, 4), time});
    return vb::tuple_of({record, description});
}

VB_METHOD(IoddMasterDriver, logEvent, "self, port, event, description=None, logger=None",
          (self, (vb::AsGiven<"shown in the log line as given">) port,
           (vb::AsGiven<"an event record or driver event tuple, shown in the log line">) event,
           (vb::AsGiven<"a description shown in the log line when true">) description,
           (vb::AsGiven<"a logger object; false: the front end's">) logger),
R"(Log an event of port at info level: "<address> port <port>: Read event <event>[: <description>]".

event: an event record or a driver event tuple (shown without its time), or anything else (shown as it is). logger: default the front end's logger. The port is shown as given: the event polling logs the events a master reports for a port it does not have before it refuses them.)") {
    // The polling step passes no logger and calls this method only when a front-end logger exists,
    // so events are still collected and delivered without a front end.
    nb::object log = vb::truthy(logger) ? nb::borrow(logger) : common::front_end_logger_required(self);
    nb::object shown = nb::borrow(event);
    if (PyTuple_Check(event.ptr())) {
        Py_ssize_t n = vb::len(event);
        // An empty tuple leaves first as a null object; the length test below comes before the
        // type check so that the null is not touched.
        nb::object first = n ? vb::item(event, 0) : nb::object();
        // Six elements starting with an integer are taken for a driver tuple without text: type,
        // mode and source are turned into text and the time at index 5 is left out. Six elements
        // starting with anything else are shown unchanged.
        if (n == 6 && PyLong_Check(first.ptr()))
            shown = vb::tuple_of({first, vb::str(vb::item(event, 1)), vb::str(vb::item(event, 2)),
                                  vb::str(vb::item(event, 3)), vb::item(event, 4)});
        else if (n == 7)
            shown = vb::checked(PyTuple_GetSlice(event.ptr(), 0, 6));
    }
    nb::object suffix = vb::truthy(description)
                            ? vb::percent(nb::str(": %s"), vb::items(description))
                            : nb::object(nb::str(""));
    vb::call_method(log, VB_STR("info"), nb::str("%s port %s: Read event %s%s"),
                    vb::getattr(self, VB_STR("address")), port, vb::str(shown), suffix);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Call-back registrations.
// ---------------------------------------------------------------------------
const char *const kCallbackPort = "event call-back port";
// None, or one of the master's ports, -numPorts to -1 counted from the end.
using CallbackPort =
    common::MasterPortAs<"event call-back port", common::PortRange::from_end, true>;

VB_METHOD(IoddMasterDriver, setEventCallback, "self, port=None, callback=None, iodd=None",
          (self, (CallbackPort) port,
           (korvanebase::events::EventCallback) callback,
           (vb::AsGiven<"the front end's device object that builds the call-back's arguments, "
                        "kept with it">) iodd),
R"(Register callback for the events of port (None: of every port), with iodd, the device object that builds its arguments; a false callback removes the registration. A per-port call-back starts event polling on a connected master.

The call-back runs on the master's event polling thread. An exception it raises, of whatever class (SystemExit and KeyboardInterrupt included), is logged as a warning naming the master and the port (with its trace at the debug log level) and the polling goes on.

A port is a number from 0, or -numPorts to -1 counted from the end. TypeError "Not a callable" for a true callback that cannot be called, TypeError for a port that is no integer, IndexError for one the master does not have; port and call-back are taken (the truth of the call-back asked) before the master's lock.

A registration for every port is kept whether the master is connected or not, and so is one of a port of a master that was connected once (it serves the next connect); a master that knows no port yet (never connected) refuses a port's registration as its other operations refuse: MasterNotConnectedException "Master not connected" (DriverException "No driver registered for <driver>." for a connected master of a closed base driver), and nothing is registered.)") {
    // The per-port table is sized by the port count, so a port's registration is refused here,
    // before the lock is taken, while that count is unknown. A registration for every port needs
    // no count and passes.
    if (!port.is_none() && !vb::truthy(vb::getattr(self, VB_STR("numPorts"))))
        const common::Gate gate(self);
    // Both calls share one hold of the lock, which _setupEventTimer checks for, so the timer
    // decision sees the registration just stored. Removing the last per-port call-back can stop
    // the timer here. If the registration is refused, the exception skips the timer set-up.
    common::with_own_lock(self, [&] {
        vb::call_method(self, VB_STR("_setEventCallback"), port, callback, iodd);
        vb::call_method(self, VB_STR("_setupEventTimer"));
    });
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _setEventCallback, "self, port=None, callback=None, iodd=None",
          (self, port, callback, iodd),
R"(Register an event call-back as setEventCallback does, without the timer set-up; the caller holds the master's lock.

TypeError "Not a callable" for a true callback that cannot be called. A callable is registered without asking its truth (None removes the registration). The per-port table is made with one entry per port of the master on the first per-port registration; a port from -numPorts to -1 counts from the end. IndexError for a port beyond the table (or the master's ports); nothing changes on an error.)") {
    // A callable is not asked its truth here: the caller holds the master's
    // lock, and setEventCallback asked it before.
    const bool given = !callback.is_none() &&
                       (PyCallable_Check(callback.ptr()) || vb::truthy(callback));
    // None and false values that are not callable, such as 0, mean removal; 5 is refused. This
    // comes before any attribute is written, so a refused call keeps the old registration.
    if (given && !PyCallable_Check(callback.ptr())) vb::fail(PyExc_TypeError, "Not a callable");
    // A None device object is accepted at this point, but deliver then logs a warning for each
    // event and does not call the call-back.
    nb::object registration =
        given ? nb::object(vb::tuple_of({callback, iodd})) : nb::object(nb::none());
    if (port.is_none()) {
        vb::setattr(self, VB_STR("_eventCallback"), registration);
        return nb::none();
    }
    nb::object table = vb::getattr(self, VB_STR("_eventCallbacks"));
    // A table made while the master knew no ports yet is empty: it is made
    // again with the ports known now.
    const bool made = !table.is_none() && vb::len(table) > 0;
    // The position is worked out before a table is made, so a bad port leaves the master
    // unchanged. With four ports, -1 becomes 3 and -4 becomes 0.
    const Py_ssize_t at = common::port_position(
        port, made ? vb::len(table) : common::num_ports(self), true, kCallbackPort);
    // A removal on a master without a table also makes one. Its entries are all None, which
    // _isEventCollectionEnabled does not count as a wish for events.
    if (!made) {
        nb::list none;
        none.append(nb::none());
        table = vb::checked(
            PyNumber_Multiply(none.ptr(), vb::getattr(self, VB_STR("numPorts")).ptr()));
        vb::setattr(self, VB_STR("_eventCallbacks"), table);
    }
    vb::setitem(table, nb::int_(at), registration);
    return nb::none();
}

VB_METHOD(IoddMasterDriver, getEventCallback, "self, port=None",
          (self, (CallbackPort) port),
R"(The call-back registered for port (None: for every port), or None. A port is a number from 0, or -numPorts to -1 counted from the end; IndexError for a port the master does not have or one beyond the per-port table, TypeError for a port that is no integer.)") {
    // The lock covers only the reading of the registration; the reference taken there keeps the
    // pair alive when another thread replaces it afterwards.
    nb::handle p = port;
    nb::object registration = nb::none();
    common::with_own_lock(self, [&] {
        if (p.is_none()) {
            registration = vb::getattr(self, VB_STR("_eventCallback"));
        } else {
            nb::object table = vb::getattr(self, VB_STR("_eventCallbacks"));
            // Without a table no port has a registration, so the result is None. With one, its own
            // length bounds the position, not the current port count.
            if (vb::truthy(table))
                registration = vb::item(
                    table, common::port_position(p, vb::len(table), true, kCallbackPort));
        }
    });
    // Only the call-back is returned; the device object stored with it is not handed out.
    return registration.is_none() ? nb::object(nb::none()) : vb::item(registration, 0);
}

} // namespace VB_UNIT
} // namespace

// ---------------------------------------------------------------------------
// Delivery, a stage of the polling step.
// ---------------------------------------------------------------------------
void korvanebase::events::registrations_of(nb::handle self, nb::handle port,
                                           std::vector<nb::object> &found) {
    // The global registration goes first, which fixes the order of the calls. The vector owns
    // references, so a registration replaced after the lock is released still receives the current
    // event.
    nb::object global = vb::getattr(self, VB_STR("_eventCallback"));
    if (!global.is_none()) found.push_back(global);
    nb::object table = vb::getattr(self, VB_STR("_eventCallbacks"));
    if (vb::truthy(table)) {
        // A port beyond the table raises here, after the global entry was added; handle_event logs
        // that as a warning and still delivers to the global call-back.
        nb::object own = vb::getitem(table, port);
        if (!own.is_none()) found.push_back(own);
    }
}

void korvanebase::events::deliver(nb::handle logger, nb::handle address, nb::handle port,
                                  nb::handle drvev, nb::handle dioEvent,
                                  nb::handle registration) {
    // Runs without the master's lock, so the call-back may use the master. An exception from here
    // on reaches handle_event, which logs it and goes on with the next registration.
    nb::object callback = vb::item(registration, 0), iodd = vb::item(registration, 1);
    if (iodd.is_none()) {
        log_line(logger, VB_STR("warning"),
                 nb::str("%s port %s: Event call-back %r has no device object: not called"),
                 address, port, callback);
        return;
    }
    // The parameters the call-back declares decide the form of its arguments. A bound method does
    // not count its self, and *args counts as one parameter. Some built-in callables have no
    // signature to inspect; the error then ends this delivery.
    nb::object signature =
        vb::call_method(vb::global(VB_STR("inspect")), VB_STR("signature"), callback);
    nb::object count = nb::int_(vb::len(vb::getattr(signature, VB_STR("parameters"))));
    // An event for a device object that is not connected is dropped without a log line.
    if (!vb::truthy(vb::getattr(iodd, VB_STR("connected")))) return;
    // This is the device object's own _parseEvent, not the method above: it also takes the port
    // and the parameter count, and the first item of its result holds the arguments.
    nb::object args = vb::item(
        vb::call_method(iodd, VB_STR("_parseEvent"), drvev, port, dioEvent, count), 0);
    // Anything but a tuple is one single argument and is passed whole.
    if (!PyTuple_Check(args.ptr())) {
        vb::call(callback, args);
        return;
    }
    // A call-back with six parameters gets the tuple without its last element, so seven elements
    // become six arguments. For other counts the tuple is passed as built.
    if (int_value(count) == 6)
        args = vb::checked(PyTuple_GetSlice(args.ptr(), 0, vb::len(args) - 1));
    // The tuple is spread over the positional parameters, and what the call-back returns is
    // ignored.
    vb::call_object(callback, args);
}
