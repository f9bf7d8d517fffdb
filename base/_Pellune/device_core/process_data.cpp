// SimCore: the cyclic side of a simulated device: process data in (with its
// invalid flags), process data out, the digital input of pin 2, the SIO
// input of pin 4, the PD-out valid flag and the events the device raises.
//
// What the device sends comes from a source the application sets: one
// value, played again on every read; a list of values, played in order and
// held on its last entry; or a callable, asked with the read count (0 for
// the first read after setting it). Process data in and the SIO input share
// one source (pdIn) and one play position (pdIndex); the digital input has
// its own (_digitalInput, diIndex).
//
// A read and its step of the play position are one step for other threads:
// the position is read, advanced and stored without Python code running in
// between (a callable source is asked only after its position is stored).
// So the master's stream timer and a reader in another thread never get the
// same sample twice and never skip one. A source and its position are also
// set together.
//
// Process data out is not kept by the device: it goes into the master
// core's memory of the device's port (master.core.pdOut), the PD-out valid
// flag into item 1 of the port's master.core.evPdOutStatus entry.
#include "accessors.hpp"
#include "pellune.hpp"
#include "unpack.hpp"

namespace {
namespace VB_UNIT {

using pellune::as_int64;
using pellune::set_together;

VB_EXTEND(SimCore, "SimCore");

nb::object master_core(nb::handle self) {
    return vb::getattr(vb::getattr(self, VB_STR("master")), VB_STR("core"));
}

using common::port_of;

void check_valid(nb::handle self) { vb::call_method(self, VB_STR("checkValid")); }

bool has_length(nb::handle self, PyObject *name) {
    return vb::compare(vb::getattr(self, name), nb::int_(0), Py_GT);
}

void require_pd_in(nb::handle self) {
    if (!has_length(self, VB_STR("pdInByteLength")))
        vb::raise("DriverException", nb::str("Process data in is not available"));
}

void require_pd_out(nb::handle self) {
    if (!has_length(self, VB_STR("pdOutByteLength")))
        vb::raise("DriverException", nb::str("Process data out is not available"));
}

// ---------------------------------------------------------------------------
// Playing a source.
// ---------------------------------------------------------------------------

enum class Kind { callable, sequence, constant };

// One step of the source held in attribute `src`, its position in `pos`.
struct Sample {
    Kind kind;
    nb::object source;
    long long position; // the position stored by this step
    nb::object entry;   // a sequence's entry at that position
};

// What a constant source does to the position: the process-data read holds
// it at 0 (a constant plays as a one-entry list); the pin reads leave it.
enum class Constant { hold_first, keep_position };

// Reads the source and its position, steps the position and stores it,
// without running Python code in between. An empty sequence raises the
// host's IndexError and stores nothing.
Sample step(nb::handle self, PyObject *src, PyObject *pos, Constant constant) {
    Sample s{Kind::constant, vb::getattr(self, src), 0, nb::object()};
    nb::object current = vb::getattr(self, pos);
    long long p = 0;
    if (!vb::int64_of(current.ptr(), p)) p = as_int64(current);
    PyObject *o = s.source.ptr();
    if (PyCallable_Check(o)) {
        s.kind = Kind::callable;
        p += 1;
    } else if (PyList_Check(o) || PyTuple_Check(o)) {
        s.kind = Kind::sequence;
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        if (n == 0)
            vb::fail(PyExc_IndexError, PyList_Check(o) ? "list index out of range"
                                                       : "tuple index out of range");
        // One step on, up to the last entry (a position beyond the end, left
        // by a list that was shortened meanwhile, falls back to the last).
        p = p < n - 1 ? (p < 0 ? 0 : p + 1) : n - 1;
        s.entry = nb::borrow(PySequence_Fast_ITEMS(o)[p]);
    } else if (constant == Constant::hold_first) {
        p = 0;
    } else {
        s.position = p;
        return s;
    }
    s.position = p;
    vb::setattr(self, pos, nb::int_(p));
    return s;
}

// Asks a callable source for the sample of its step. When it fails, its
// position is taken back, unless another read or a new source has moved it
// on meanwhile.
nb::object ask(nb::handle self, PyObject *src, PyObject *pos, const Sample &s) {
    nb::object sample;
    if (vb::Caught e = vb::attempt([&] { sample = vb::call(s.source, nb::int_(s.position)); })) {
        nb::object now = vb::getattr(self, pos);
        long long p = 0;
        if (vb::int64_of(now.ptr(), p) && p == s.position &&
            vb::getattr(self, src).is(s.source))
            vb::setattr(self, pos, nb::int_(s.position - 1));
        e.rethrow();
    }
    return sample;
}

// The process-data source a reset leaves: one sample of zero bytes.
nb::object reset_source(nb::handle self) {
    nb::list source;
    source.append(pellune::zero_bytearray(
        static_cast<Py_ssize_t>(as_int64(vb::getattr(self, VB_STR("pdInByteLength"))))));
    return source;
}

// ---------------------------------------------------------------------------
// The bodies that transferProcessData calls as they are, whatever a derived
// class does with the operations of the same name.
// ---------------------------------------------------------------------------

nb::object read_process_data(nb::handle self) {
    check_valid(self);
    require_pd_in(self);
    Sample s = step(self, VB_STR("pdIn"), VB_STR("pdIndex"), Constant::hold_first);
    nb::object data;
    if (s.kind == Kind::callable) {
        // The source answers (data, invalid flags), its data octets: any
        // other answer is refused, naming it, before anything is kept.
        nb::object answer = ask(self, VB_STR("pdIn"), VB_STR("pdIndex"), s);
        auto refuse = [&](const char *what) {
            vb::raise("DriverException",
                      vb::percent(nb::str("The process-data-in source answered %r for read %d: "
                                          "%s"),
                                  vb::items(answer, nb::int_(s.position), nb::str(what))));
        };
        if (!(PyTuple_Check(answer.ptr()) || PyList_Check(answer.ptr())) ||
            PySequence_Size(answer.ptr()) != 2)
            refuse("a pair (data, invalid flags) is expected");
        const auto pair = common::unpack<2>(answer);
        const nb::object &d = pair[0], &flags = pair[1];
        if (vb::Caught e = vb::attempt([&] { data = common::octets_copy(d, "data"); })) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) e.rethrow();
            data = nb::object();
        }
        if (!data.is_valid())
            refuse("its data is expected as octets (bytes, a bytearray or a list of octet "
                   "values)");
        vb::setattr(self, VB_STR("pdInInvalid"), flags);
    } else {
        data = s.kind == Kind::sequence ? s.entry : s.source;
    }
    return vb::checked(PyByteArray_FromObject(data.ptr()));
}

nb::object write_process_data(nb::handle self, nb::handle pdOut) {
    check_valid(self);
    require_pd_out(self);
    nb::object data = nb::borrow(pdOut);
    if (PyByteArray_Check(data.ptr()) || PyMemoryView_Check(data.ptr()))
        data = vb::checked(PyBytes_FromObject(data.ptr()));
    if (!PyBytes_Check(data.ptr()))
        vb::raise("DriverException", nb::str("Process data out requires bytes data"));
    long long expected = as_int64(vb::getattr(self, VB_STR("pdOutByteLength")));
    long long given = PyBytes_GET_SIZE(data.ptr());
    if (given != expected)
        vb::raise("DriverException",
                  vb::percent(nb::str("Process data out expects %s bit, data is %s bit"),
                              vb::items(nb::int_(expected * 8), nb::int_(given * 8))));
    vb::setitem(vb::getattr(master_core(self), VB_STR("pdOut")), port_of(self), data);
    return nb::int_(0);
}

// ---------------------------------------------------------------------------
// Process data in.
// ---------------------------------------------------------------------------

VB_METHOD(SimCore, readProcessData, "self", (self),
R"(The next process-data-in sample as a new bytearray.

A callable source is called with the read count and answers (data, invalid flags); the flags replace the kept ones. DriverException "Process data in is not available" for a device without process data in.)") {
    return read_process_data(self);
}

VB_METHOD(SimCore, writeProcessData, "self, pdOut", (self, (pellune::DevicePdOut) pdOut),
R"(Write process data out (bytes, a bytearray or a memoryview of exactly the device's length) into the master's memory of the port; returns 0.

DriverException "Process data out is not available", "Process data out requires bytes data" or "Process data out expects <n> bit, data is <m> bit".)") {
    return write_process_data(self, pdOut);
}

VB_METHOD(SimCore, transferProcessData, "self, pdOut", (self, (pellune::DevicePdOut) pdOut),
R"(Write process data out, then read process data in (the bodies of this class, not those of a derived class); a refused write reads nothing.)") {
    check_valid(self);
    write_process_data(self, pdOut);
    return read_process_data(self);
}

VB_METHOD(SimCore, setWriteProcessDataValid, "self, pdValid",
          (self, (vb::AsGiven<"stored as the PD-out valid flag of the port">) pdValid),
R"(Store the PD-out valid flag of the port in the master; returns 0.)") {
    check_valid(self);
    nb::object status =
        vb::getitem(vb::getattr(master_core(self), VB_STR("evPdOutStatus")), port_of(self));
    vb::setitem(status, nb::int_(1), pdValid);
    return nb::int_(0);
}

VB_METHOD(SimCore, readSioInput, "self", (self),
R"(The next SIO-input sample of pin 4 as an int (bytes read as one unsigned big-endian number); it shares the process-data-in source and position.)") {
    return vb::call_method(self, VB_STR("_readDigitalInput"), vb::getattr(self, VB_STR("stat")),
                           nb::handle(Py_True));
}

VB_METHOD(SimCore, readDigitalInput, "self", (self),
R"(The next digital-input sample of pin 2.)") {
    return vb::call_method(self, VB_STR("_readDigitalInput"), vb::getattr(self, VB_STR("stat")));
}

VB_METHOD(SimCore, setReadProcessData, "self, pdIn, invalid=False",
          (self, (pellune::PdInSource) pdIn,
           (vb::AsGiven<"the invalid flags, kept and read at each read">) invalid),
R"(Set what process-data-in reads answer: a callable (asked with the read count, it answers (data, invalid flags)), one value or a list (or tuple) of values played in order and held on the last. A value is bytes, a bytearray or a sequence of octet values. None sets the power-on source again (zero bytes). IndexError for an empty list.

invalid: the invalid flag, or a list of flags by position in the list (the last one holds on); not used with a callable. The next read is the first one.)") {
    // The source is read before the device's state is checked: its reading
    // runs the caller's code (a sequence's items), which may close the
    // simulator; the checks then see what it left.
    nb::object source, flags;
    if (PyCallable_Check(pdIn.ptr())) {
        source = nb::borrow(pdIn);
        flags = nb::bool_(false);
    } else {
        if (!pdIn.is_none()) source = nb::borrow(pdIn);  // the entries its converter made
        if (pellune::is_list(invalid)) {
            flags = nb::borrow(invalid);
        } else {
            nb::list one;
            one.append(invalid);
            flags = one;
        }
    }
    check_valid(self);
    require_pd_in(self);
    if (!source.is_valid()) source = reset_source(self);
    nb::object start = nb::int_(-1);
    set_together(self, {{VB_STR("pdIn"), source},
                        {VB_STR("pdInInvalid"), flags},
                        {VB_STR("pdIndex"), start}});
    return nb::none();
}

VB_METHOD(SimCore, setReadDigitalInput, "self, value", (self, (pellune::Readings) value),
R"(Set what digital-input reads answer: a callable (asked with the read count), one value or a list of values played in order and held on the last; values are taken as ints. IndexError for an empty list.)") {
    nb::object conv = vb::getattr(vb::global(VB_STR("SimMasterCore")), VB_STR("_intVal"));
    nb::object pair = vb::call_method(self, VB_STR("_setReadInput"), value, conv);
    set_together(self, {{VB_STR("_digitalInput"), vb::item(pair, 0)},
                        {VB_STR("diIndex"), vb::item(pair, 1)}});
    return nb::none();
}

VB_METHOD(SimCore, setReadSioInput, "self, value", (self, (pellune::Readings) value),
R"(Set what SIO-input reads answer: a callable (asked with the read count), one value or a list of values played in order and held on the last; values are taken as one byte each (0..255, else OverflowError); IndexError for an empty list. It replaces the process-data-in source; the invalid flags stay.)") {
    nb::object conv = vb::getattr(vb::global(VB_STR("SimMasterCore")), VB_STR("_intBytesVal"));
    nb::object pair = vb::call_method(self, VB_STR("_setReadInput"), value, conv);
    set_together(self, {{VB_STR("pdIn"), vb::item(pair, 0)},
                        {VB_STR("pdIndex"), vb::item(pair, 1)}});
    return nb::none();
}

VB_METHOD(SimCore, getWriteProcessData, "self", (self),
R"(The process data out last written at the port, as the master answers it (DriverException "Process data out is not available" for a device without it).)") {
    require_pd_out(self);
    return vb::call_method(vb::getattr(self, VB_STR("master")), VB_STR("getWriteProcessData"),
                           port_of(self), vb::getattr(self, VB_STR("stat")));
}

VB_METHOD(SimCore, getStatusEventAvailable, "self", (self),
R"(Whether the master has events waiting for the port.)") {
    return vb::call_method(vb::getattr(self, VB_STR("master")), VB_STR("getStatusEventAvailable"),
                           port_of(self));
}

VB_METHOD(SimCore, getStatusPdInvalid, "self", (self),
R"(The invalid flag of the process-data-in sample last read: True before the first read; the flag at the read's position (the last flag beyond the list); a single flag as it is; None when it cannot be looked up.)") {
    long long position = 0;
    nb::object current = vb::getattr(self, VB_STR("pdIndex"));
    if (!vb::int64_of(current.ptr(), position)) position = as_int64(current);
    if (position < 0) return nb::bool_(true);
    nb::object flags = vb::getattr(self, VB_STR("pdInInvalid"));
    nb::object flag;
    if (vb::Caught e = vb::attempt([&] {
            if (!pellune::is_list(flags)) {
                flag = flags;
                return;
            }
            Py_ssize_t n = vb::len(flags);
            flag = vb::checked(
                PySequence_GetItem(flags.ptr(), position >= n ? n - 1 : Py_ssize_t(position)));
        })) {
        if (!pellune::is_error(e)) e.rethrow();
        return nb::none();
    }
    return flag;

}

VB_METHOD(SimCore, triggerEvent, "self, event, evtype, mode, source, delay=0",
          (self, (vb::U16<"event code">) event, (pellune::EventMember<"EventType">) evtype,
           (pellune::EventMember<"EventMode">) mode,
           (pellune::EventMember<"EventSource">) source, (common::Seconds<"delay">) delay),
R"(Raise the event code event of the device's port at its master (Korvane.EventType, EventMode, EventSource), after delay seconds when positive. SimNotPluggedinException unless the device and its master are plugged in; a code, type, mode, source or delay the master's triggerEvent refuses is refused the same way, before anything is stored.)") {
    check_valid(self);
    vb::call_method(self, VB_STR("_checkPluggedIn"));
    vb::call_method(vb::getattr(self, VB_STR("master")), VB_STR("triggerEvent"), port_of(self),
                    event, evtype, mode, source, delay);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The shared steps of the pin inputs.
// ---------------------------------------------------------------------------

VB_METHOD(SimCore, _setReadInput, "self, value, conv",
          (self, (pellune::Readings) value,
           (vb::AsGiven<"the conversion of each reading, the master core's _intVal or _intBytesVal">) conv),
R"((source, -1) for an input source: a callable as it is, a list as a tuple of conv of its items, any other value conv(value). IndexError for an empty list.)") {
    nb::object start = nb::int_(-1);
    if (PyCallable_Check(value.ptr())) {
        check_valid(self);
        return vb::tuple_of({nb::borrow(value), start});
    }
    // The readings (exact ints, or a tuple of them, as the converter made
    // them) are converted before the device's state is checked: a
    // conversion may run code that closes the simulator.
    nb::object source;
    if (PyTuple_Check(value.ptr())) {
        nb::list items;
        vb::for_each(value, [&](nb::handle v) { items.append(vb::call(conv, v)); });
        source = vb::tuple_from(items);
    } else {
        source = vb::call(conv, value);
    }
    check_valid(self);
    return vb::tuple_of({source, start});
}

VB_METHOD(SimCore, _readDigitalInput, "self, stat, sio=False",
          (self, (common::Stat) stat, (common::Flag<"sio">) sio),
R"(One read of the digital input (sio false) or of the SIO input (sio true, an int: bytes are read as one unsigned big-endian number). stat is not used.)") {
    check_valid(self);
    bool isSio = sio.value;
    PyObject *src = isSio ? VB_STR("pdIn") : VB_STR("_digitalInput");
    PyObject *pos = isSio ? VB_STR("pdIndex") : VB_STR("diIndex");
    Sample s = step(self, src, pos, Constant::keep_position);
    nb::object value = s.kind == Kind::callable   ? ask(self, src, pos, s)
                       : s.kind == Kind::sequence ? s.entry
                                                  : s.source;
    if (isSio && !PyLong_Check(value.ptr())) {
        // A source's answer that is neither a number nor octets is refused
        // naming it.
        if (!PyObject_CheckBuffer(value.ptr()))
            vb::raise("DriverException",
                      vb::percent(nb::str("The SIO-input source answered %r for read %d: an "
                                          "integer or octets are expected"),
                                  vb::items(value, nb::int_(s.position))));
        value = vb::call_method(reinterpret_cast<PyObject *>(&PyLong_Type), VB_STR("from_bytes"),
                                value, nb::str("big"));
    }
    return value;
}

} // namespace VB_UNIT
} // namespace
