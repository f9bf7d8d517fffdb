// The converters of the shapes of value that only this module's operations
// take (the package's common kinds are in common/converters.hpp): a record
// field naming, a list of drivers, a connected device's key, a master
// selection of the statistics, a statistic name or a list of them, the
// ports a master view clears, a history size and a log level. Each is made
// once from the caller's object, before the body runs, holds what it made
// and says what it takes (describe(), listed in the function's
// __converters__).
#pragma once

#include "brandolt.hpp"
#include "converters.hpp"

namespace brandolt::args {

// A record field naming: "original" or "matlab" in any letter case, as an
// exact str, with `matlab` telling which (the text lowered and compared
// once). Any other value (another text, a value that is no text) is
// refused as an unknown naming: QuenlixException "Invalid record field
// naming: <the value's text>".
struct RecordFieldNaming : vb::Converted {
    bool matlab = false;
    RecordFieldNaming(nb::handle h) : vb::Converted() {
        held = naming_of(h, matlab);
        m_ptr = held.ptr();
    }
    static nb::object naming_of(nb::handle h, bool &matlab) {
        if (PyUnicode_Check(h.ptr())) {
            nb::object text = common::text_arg(h, "recordFieldNaming");
            nb::object lower = vb::call_method(text, VB_STR("lower"));
            if (vb::equal(lower, VB_STR("original"))) return text;
            if (vb::equal(lower, VB_STR("matlab"))) {
                matlab = true;
                return text;
            }
        }
        vb::raise("QuenlixException",
                  vb::add(nb::str("Invalid record field naming: "), vb::str(h)));
    }
    // The truth isMatlabNaming answers for it.
    nb::object truth() const { return nb::borrow(matlab ? Py_True : Py_False); }
    static nb::object describe() {
        return vb::text("choice: recordFieldNaming, \"original\" or \"matlab\" in any letter case");
    }
};

// The names of a list of drivers (driver classes or drivers, each
// answering driverName()), asked in order where the list enters: the tuple
// of what each driverName() answered. TypeError "<what> <value> is not a
// list of driver classes" for a value that cannot be iterated (None, a
// number); the host's AttributeError, with a text naming the argument, for
// a text (its characters answer no driverName()) and for an item without
// driverName: "<what> <value> is a text, not a list of driver classes",
// "<what> item <item> has no driverName()".
template <vb::Name What>
struct DriverList : vb::Converted {
    DriverList(nb::handle h) : vb::Converted(names_of(h)) {}
    static nb::object names_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (PyUnicode_Check(v))
            vb::fail(PyExc_AttributeError, "%s %R is a text, not a list of driver classes",
                     What.text, v);
        if (h.is_none() || !vb::hasattr(h, VB_STR("__iter__")))
            vb::fail(PyExc_TypeError, "%s %R is not a list of driver classes", What.text, v);
        nb::tuple drivers = vb::tuple_from(h);
        nb::list names;
        for (nb::handle drv : drivers) {
            nb::object name = vb::getattr_opt(drv, VB_STR("driverName"));
            if (!name.is_valid())
                vb::fail(PyExc_AttributeError, "%s item %R has no driverName()", What.text,
                         drv.ptr());
            names.append(vb::call(name));
        }
        return vb::tuple_from(names);
    }
    static nb::object describe() {
        return vb::text("drivers: %s, a list of driver classes (each answers driverName())",
                        What.text);
    }
};

// The address of a master in a key: a text as an exact str, or None.
inline nb::object address_key(nb::handle h, const char *what) {
    if (h.is_none()) return nb::none();
    return common::text_arg(h, what);
}

// The key of a connected device: the pair (master address, port) as a new
// tuple of an exact str (or None) and the port as a key of its own (an
// integer as an exact int; None or a text, as the event polling of a master
// asks for the device of an event that names no port, as it is:
// common::port_key). TypeError "<what> <value> is not a pair (address,
// port)" for anything else.
template <vb::Name What>
struct DeviceKey : vb::Converted {
    DeviceKey(nb::handle h) : vb::Converted(key_of(h)) {}
    static bool port_like(PyObject *p) {
        return PyIndex_Check(p) || p == Py_None || PyUnicode_CheckExact(p) ||
               PyBytes_CheckExact(p) || PyFloat_CheckExact(p);
    }
    static nb::object key_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 2 ||
            !(PyTuple_GET_ITEM(v, 0) == Py_None || PyUnicode_Check(PyTuple_GET_ITEM(v, 0))) ||
            !port_like(PyTuple_GET_ITEM(v, 1)))
            vb::fail(PyExc_TypeError, "%s %R is not a pair (address, port)", What.text, v);
        nb::tuple pair = nb::borrow<nb::tuple>(h);
        return vb::tuple_of({address_key(pair[0], What.text), common::port_key(pair[1], What.text)});
    }
    static nb::object describe() {
        return vb::text("pair: %s, (address text, port): a connected device's key", What.text);
    }
};

// A master selection of the statistics: the pair (driver name, address) as
// a new tuple of an exact str and an exact str (or None). TypeError "<what>
// <value> is not a pair (driver name, address)" for anything else.
template <vb::Name What>
struct Selection : vb::Converted {
    Selection(nb::handle h) : vb::Converted(selection_of(h)) {}
    static nb::object selection_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 2 ||
            !PyUnicode_Check(PyTuple_GET_ITEM(v, 0)) ||
            !(PyTuple_GET_ITEM(v, 1) == Py_None || PyUnicode_Check(PyTuple_GET_ITEM(v, 1))))
            vb::fail(PyExc_TypeError, "%s %R is not a pair (driver name, address)", What.text,
                     v);
        nb::tuple pair = nb::borrow<nb::tuple>(h);
        return vb::tuple_of({common::text_arg(pair[0], What.text),
                             address_key(pair[1], What.text)});
    }
    static nb::object describe() {
        return vb::text("pair: %s, (driver name, address text): a master selection", What.text);
    }
};

// Names to select by (statistic names, addresses, driver names): a
// non-empty text stands for the one-item tuple of it, a false value (None,
// an empty text or list) for none given (None: every one), and a list-like
// value for the tuple of its items. TypeError "<what> <value> is neither a
// name nor a list of names" for anything else (a number).
template <vb::Name What>
struct Names : vb::Converted {
    Names(nb::handle h) : vb::Converted(names_of(h)) {}
    static nb::object names_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (PyUnicode_Check(v)) {
            if (PyUnicode_GET_LENGTH(v) == 0) return nb::none();
            return vb::tuple_of({common::text_arg(h, What.text)});
        }
        if (h.is_none()) return nb::none();
        if (PyBytes_Check(v) || PyDict_Check(v) || !vb::hasattr(h, VB_STR("__iter__")))
            vb::fail(PyExc_TypeError, "%s %R is neither a name nor a list of names", What.text,
                     v);
        nb::tuple items = vb::tuple_from(h);
        if (items.size() == 0) return nb::none();
        return items;
    }
    static nb::object describe() {
        return vb::text("names: %s, a name, a list of names, or a false value for every one",
                        What.text);
    }
};

// The ports of a master view to clear: one port (an integer) stands for
// the one-item tuple of it, a false value (None, an empty list) for none
// given (None: every port), and a list-like value of integers for the
// tuple of them, each an exact int. TypeError "<what> <value> is neither a
// port nor a list of ports" for anything else.
template <vb::Name What>
struct PortList : vb::Converted {
    PortList(nb::handle h) : vb::Converted(ports_of(h)) {}
    static nb::object ports_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (PyIndex_Check(v)) return vb::tuple_of({vb::checked(PyNumber_Index(v))});
        if (h.is_none()) return nb::none();
        const bool listed = PyList_Check(v) || PyTuple_Check(v) || PyAnySet_Check(v) ||
                            PyRange_Check(v);
        if (!listed)
            vb::fail(PyExc_TypeError, "%s %R is neither a port nor a list of ports", What.text,
                     v);
        nb::tuple items = vb::tuple_from(h);
        if (items.size() == 0) return nb::none();
        nb::list ports;
        for (nb::handle p : items) {
            if (!PyIndex_Check(p.ptr()))
                vb::fail(PyExc_TypeError, "%s %R is neither a port nor a list of ports",
                         What.text, v);
            ports.append(vb::checked(PyNumber_Index(p.ptr())));
        }
        return vb::tuple_from(ports);
    }
    static nb::object describe() {
        return vb::text("ports: %s, a port, a list of ports, or a false value for every one",
                        What.text);
    }
};

// The size of a statistic's history: a false value (None, 0) for none,
// else an integer from 0, as an exact int (None for none). TypeError
// "<what> <value> is not an integer", ValueError "<what> <value> is
// negative".
template <vb::Name What>
struct HistorySize : vb::Converted {
    HistorySize(nb::handle h) : vb::Converted(size_of(h)) {}
    // Asked once: an integer by its __index__ (0 is no history), anything
    // else by its truth (a false one is no history).
    static nb::object size_of(nb::handle h) {
        if (h.is_none()) return nb::none();
        if (!PyIndex_Check(h.ptr())) {
            if (!vb::truthy(h)) return nb::none();
            vb::fail(PyExc_TypeError, "%s %R is not an integer", What.text, h.ptr());
        }
        nb::object n = vb::detail::exact_int(h, What.text);
        if (!vb::truthy(n)) return nb::none();
        if (vb::compare(n, nb::int_(0), Py_LT))
            vb::fail(PyExc_ValueError, "%s %R is negative", What.text, h.ptr());
        return n;
    }
    static nb::object describe() {
        return vb::text("integer or None: %s, from 0 (None or 0: no history)",
                        What.text);
    }
};

// A log level: an integer (True and False count as integers and stay as
// they are; an integer enumeration member becomes the exact int of it).
// TypeError "logLevel must be integer" for anything else, the text of an
// integer and a float too.
struct LogLevel : vb::Converted {
    LogLevel(nb::handle h) : vb::Converted(level_of(h)) {}
    static nb::object level_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (PyBool_Check(v) || PyLong_CheckExact(v)) return nb::borrow(h);
        if (!PyLong_Check(v)) vb::fail(PyExc_TypeError, "logLevel must be integer");
        return vb::checked(PyNumber_Index(v));
    }
    static nb::object describe() { return vb::text("integer: logLevel"); }
};

} // namespace brandolt::args
