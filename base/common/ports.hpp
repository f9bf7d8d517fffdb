// The check of a port given to a public operation of a master, made before
// anything changes: a port the master does not have is refused with an
// error naming it, instead of failing deep inside (a list index out of
// range, a traceback in a timer thread) or being taken for another port.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// TypeError "<what> <value> is not an integer" for a value that has no
// __index__ (None, a text, a float).
inline void require_integer(nb::handle value, const char *what) {
    if (!PyIndex_Check(value.ptr()))
        vb::fail(PyExc_TypeError, "%s %R is not an integer", what, value.ptr());
}

// The number of ports of a master (its numPorts), 0 when negative.
inline Py_ssize_t num_ports(nb::handle master) {
    nb::object n = vb::checked(PyNumber_Index(vb::getattr(master, VB_STR("numPorts")).ptr()));
    Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v < 0 ? 0 : v;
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
    if (overflow || v < 0 || v >= count)
        vb::fail(PyExc_IndexError, "%s %R out of range (%zd ports)", what, port.ptr(), count);
    return static_cast<Py_ssize_t>(v);
}

// `port` as an exact int, converted before a lock is taken (its __index__
// runs there, and nothing of the caller's object runs under the lock):
// TypeError for a port that is no integer. The range is checked against the
// state under the lock.
inline nb::object port_number(nb::handle port, const char *what = "port") {
    require_integer(port, what);
    return vb::checked(PyNumber_Index(port.ptr()));
}

// The master and port given to a device driver's constructor, checked before
// anything of the driver is made: TypeError "master <master> is not a master
// driver" for one that is none (None, an address text: no baseDrv), "port
// <port> is not an integer" for a port that is none. A device driver that
// may be made without a master (a simulated device listed with its base
// driver, named by its baseDrv) passes `base` (baseDrv), and port None then
// stands for no port.
inline void device_driver_args(nb::handle master, nb::handle port,
                               nb::handle base = nb::handle()) {
    const bool may_stand_alone = base.is_valid();
    if (master.is_none()) {
        if (!may_stand_alone)
            vb::fail(PyExc_TypeError, "master None is not a master driver");
        if (!vb::truthy(base))
            vb::fail(PyExc_TypeError,
                     "master None is not a master driver, and no baseDrv names the base "
                     "driver");
    } else if (!vb::hasattr(master, VB_STR("baseDrv"))) {
        vb::fail(PyExc_TypeError, "master %R is not a master driver", master.ptr());
    }
    if (port.is_none() && may_stand_alone) return;
    require_integer(port, "port");
}

// A port that a master looks up as a key (a dictionary's, an event order's)
// while it holds a lock, made before the lock is taken: an integer as an
// exact int; None, a text, bytes, a float, and a tuple or list of such keys
// as they are (their hash and comparison are the interpreter's own, and run
// none of the caller's code). Any other object is refused with TypeError
// "<what> <port> is not an integer": its __hash__ and __eq__ would run under
// the lock.
inline nb::object port_key(nb::handle port, const char *what) {
    PyObject *p = port.ptr();
    if (PyIndex_Check(p)) return vb::checked(PyNumber_Index(p));
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
        nb::list keys;
        vb::for_each(vb::tuple_from(port), [&](nb::handle item) {
            keys.append(port_key(item, what));
        });
        return PyTuple_CheckExact(p) ? nb::object(vb::tuple_from(keys)) : nb::object(keys);
    }
    if (port.is_none() || PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyFloat_CheckExact(p))
        return nb::borrow(port);
    vb::fail(PyExc_TypeError, "%s %R is not an integer", what, p);
}

// `port` checked as a port of `master` (port_position with its numPorts).
inline Py_ssize_t master_port(nb::handle master, nb::handle port, bool from_end,
                              const char *what = "port") {
    return port_position(port, num_ports(master), from_end, what);
}

} // namespace common
