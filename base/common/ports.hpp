// The check of a port given to a public operation of a master, made before
// anything changes: a port the master does not have is refused with an
// error naming it, instead of failing deep inside (a list index out of
// range, a traceback in a timer thread) or being taken for another port.
//
// A port enters an operation through its declared converter
// (converters.hpp: MasterPort, PortNumber, PortInt, PortSelection, PortKey,
// which call port_number, port_int and port_key below); the checks against
// a master take what the converter made (a vb::Converted) and answer what
// the body goes on with: master_port the position, master_ports the list of
// positions. A master's own port (MasterPort) is checked by its converter,
// which takes the receiver; the others where the master is not the
// receiver. The forms taking a plain handle are for ports the package made
// itself (an exact int out of its own list).
#pragma once

#include "accessors.hpp"
#include "arguments.hpp"
#include "numbers.hpp"
#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// The number of ports of a master (its numPorts), 0 when negative.
inline Py_ssize_t num_ports(nb::handle master) {
    nb::object count = vb::getattr(master, VB_STR("numPorts"));
    long long known;
    if (PyLong_CheckExact(count.ptr()) && vb::int64_of(count.ptr(), known) && known >= 0 &&
        known <= PY_SSIZE_T_MAX) [[likely]]
        return static_cast<Py_ssize_t>(known);
    nb::object n = vb::checked(PyNumber_Index(count.ptr()));
    Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v < 0 ? 0 : v;
}

// IndexError "<what> <port> out of range (ports 0 to <count - 1>)": a port
// the master does not have (from_end: one that is not -count to -1 either).
[[noreturn]] inline void fail_port_range(nb::handle port, Py_ssize_t count, bool from_end,
                                         const char *what) {
    if (count <= 0)
        vb::fail(PyExc_IndexError, "%s %R out of range (the master has no ports)", what,
                 port.ptr());
    if (from_end)
        vb::fail(PyExc_IndexError, "%s %R out of range (ports 0 to %zd, or -%zd to -1 from the end)",
                 what, port.ptr(), count - 1, count);
    vb::fail(PyExc_IndexError, "%s %R out of range (ports 0 to %zd)", what, port.ptr(),
             count - 1);
}

// The position of `port` among `count` ports: an integer from 0 to count - 1,
// with `from_end` also from -count to -1, counted from the end as a port
// selection counts them. TypeError for a port that is no integer (None, a
// text, a float), IndexError for one outside; `what` names the argument.
inline Py_ssize_t port_position(nb::handle port, Py_ssize_t count, bool from_end,
                                const char *what = "port") {
    require_integer(port, what);
    bool overflow = false;
    long long v = vb::index_value_or_overflow(port, overflow);
    if (!overflow && from_end && v < 0) v += count;
    if (overflow || v < 0 || v >= count) fail_port_range(port, count, from_end, what);
    return static_cast<Py_ssize_t>(v);
}

// `port` converted as int() converts it, where an operation's contract takes
// a port so (numeric text parsed, a float cut toward zero), with the errors
// naming it: TypeError "<what> <port> is not an integer" where int() raises
// TypeError (None, a list), ValueError with the same text where it raises
// ValueError or OverflowError (text that is no number, NaN, an infinity).
inline nb::object port_int(nb::handle port, const char *what = "port") {
    PyObject *p = port.ptr();
    if (PyLong_CheckExact(p)) [[likely]] return nb::borrow(port);
    if (PyIndex_Check(p)) return vb::checked(PyNumber_Index(p));
    return int_converted(port, what, "an integer");
}

// `port` as an exact int, converted before a lock is taken (its __index__
// runs there, and nothing of the caller's object runs under the lock):
// TypeError for a port that is no integer. The range is checked against the
// state under the lock.
inline nb::object port_number(nb::handle port, const char *what = "port") {
    return vb::detail::exact_int(port, what);
}

// A port that a master looks up as a key (a dictionary's, an event order's)
// while it holds a lock, made before the lock is taken: an integer as an
// exact int; None, a text, bytes, a float as they are; a tuple or list of
// such keys as a tuple or list of them (their hash and comparison are the
// interpreter's own, and run none of the caller's code). A port is one
// level deep: an item that is a tuple or list itself, like any other
// object, is refused with TypeError "<what> <port> is not an integer" (its
// __hash__ and __eq__ would run under the lock, and a list holding itself
// has no end).
namespace detail {
inline nb::object scalar_port_key(nb::handle port, nb::handle shown, const char *what) {
    PyObject *p = port.ptr();
    if (PyLong_CheckExact(p)) [[likely]] return nb::borrow(port);
    if (PyIndex_Check(p)) return vb::checked(PyNumber_Index(p));
    if (port.is_none() || PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyFloat_CheckExact(p))
        return nb::borrow(port);
    vb::fail(PyExc_TypeError, "%s %R is not an integer", what, shown.ptr());
}
} // namespace detail

inline nb::object port_key(nb::handle port, const char *what) {
    PyObject *p = port.ptr();
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
        nb::list keys;
        vb::for_each(vb::tuple_from(port), [&](nb::handle item) {
            keys.append(detail::scalar_port_key(item, port, what));
        });
        return PyTuple_CheckExact(p) ? nb::object(vb::tuple_from(keys)) : nb::object(keys);
    }
    return detail::scalar_port_key(port, port, what);
}

namespace detail {
// `port` (an integer) checked as a port of `master` (port_position with its
// numPorts). A master that does not know its ports yet (numPorts 0: not
// connected) has only the port's kind checked, and the operation refuses as
// it refuses on a master not connected; the answer is then the port as
// given, or -1 for a negative one.
inline Py_ssize_t master_port_at(nb::handle master, nb::handle port, bool from_end,
                                 const char *what) {
    const Py_ssize_t count = num_ports(master);
    if (count > 0) return port_position(port, count, from_end, what);
    require_integer(port, what);
    bool overflow = false;
    const long long v = vb::index_value_or_overflow(port, overflow);
    return overflow || v < 0 || v > PY_SSIZE_T_MAX ? -1 : static_cast<Py_ssize_t>(v);
}
} // namespace detail

// The one check of a port given to a master's operation, made on the port
// as its converter made it where it entered (converters.hpp): its position
// among the master's ports (from_end: -numPorts to -1 counted from the end),
// IndexError for a port the master lacks.
[[nodiscard]] inline Py_ssize_t master_port(nb::handle master, const vb::Converted &port,
                                            bool from_end = false, const char *what = "port") {
    return detail::master_port_at(master, port, from_end, what);
}

// The same check of a port the package made itself: an item of a list of
// ports it built (a port selection's list, the master's own _parsePorts
// answer), never a caller's object.
[[nodiscard]] inline Py_ssize_t own_port(nb::handle master, nb::handle port,
                                         bool from_end = false, const char *what = "port") {
    return detail::master_port_at(master, port, from_end, what);
}

// A port of `master` or the DIO pin of one, where a master files the events
// of a port's DIO pin under numPorts + port (TMG): an integer from 0 to
// 2 * numPorts - 1, checked as master_port checks a port.
[[nodiscard]] inline Py_ssize_t master_port_or_pin(nb::handle master, const vb::Converted &port,
                                                   const char *what = "port") {
    const Py_ssize_t count = num_ports(master);
    if (count > 0) return port_position(port, 2 * count, false, what);
    return master_port(master, port, false, what);
}

// The master and port given to a device driver's constructor, checked before
// anything of the driver is made: TypeError "master <master> is not a master
// driver" for one that is none (None, an address text: no baseDrv),
// IndexError for a port the master does not have (master_port, once the
// master knows its ports). The port comes converted (PortNumber, or
// PortOrNone where the driver may stand without a port). A device driver
// that may be made without a master (a simulated device listed with its
// base driver, named by its baseDrv) passes `base` (baseDrv), and port None
// then stands for no port.
inline void device_driver_args(nb::handle master, const vb::Converted &port,
                               nb::handle base = nb::handle()) {
    const bool may_stand_alone = base.is_valid();
    require_master_driver(master, "master", may_stand_alone);
    if (master.is_none() && !vb::truthy(base))
        vb::fail(PyExc_TypeError,
                 "master None is not a master driver, and no baseDrv names the base driver");
    if (port.is_none() && may_stand_alone) return;
    require_integer(port, "port");
    // A port the master does not have, once it knows its ports (a simulated
    // device, which may stand alone, is refused by its master's own test
    // and text when it is attached).
    if (may_stand_alone) return;
    nb::object count = vb::getattr_opt(master, VB_STR("numPorts"));
    if (count.is_valid() && PyLong_Check(count.ptr())) (void)master_port(master, port);
}

// A port given with a master's address to an operation of a base driver
// (whose buffers are kept per address and port), both converted where they
// entered (a text; None, a port or a list of ports: PortOrList): while a
// master driver of that address is registered, one of its ports (with
// `pins` also the DIO pins filed after them, master_port_or_pin).
inline void address_port(const vb::Converted &address, const vb::Converted &port,
                         bool pins = false) {
    if (port.is_none()) return;
    nb::object reg = registry();
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) return;
    nb::object master = vb::call_method(reg, VB_STR("getMasterDriver"), address);
    nb::object ports = PyList_Check(port.ptr()) ? nb::object(vb::tuple_from(port))
                                                : nb::object(vb::tuple_of({port}));
    vb::for_each(ports, [&](nb::handle p) {
        const vb::Converted own(nb::borrow(p));
        if (pins) (void)master_port_or_pin(master, own);
        else (void)master_port(master, own);
    });
}

// A list of ports the package made (a master's _parsePorts answer), each
// checked to be one of the master's ports: IndexError naming the first that
// is not, before the operation reads or sends anything.
inline nb::object checked_ports(nb::handle master, nb::object selected) {
    vb::for_each(selected, [&](nb::handle port) { (void)own_port(master, port); });
    return selected;
}

// The ports a port selection converted where it entered (PortSelection)
// stands for: the master's _parsePorts of it (None: all; a list: its
// elements; anything else: one port; -numPorts to -1 counted from the end;
// `data` handed on), each checked to be one of the master's ports.
[[nodiscard]] inline nb::object master_ports(nb::handle master, const vb::Converted &ports,
                                             nb::handle data = nb::none()) {
    return checked_ports(master, vb::call_method(master, VB_STR("_parsePorts"), ports, data));
}

} // namespace common
