// The checks of a value given to a public operation that is neither a
// number (numbers.hpp), a port (ports.hpp), octets (byte_view.hpp) nor a
// driver option (options.hpp): a text, a call-back, a member of an
// enumeration. Each refuses a value of the wrong kind before anything
// changes, with an error naming the argument, instead of a raw error from
// deep inside (an attribute the value lacks, a failed look-up in a table).
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// TypeError "<what> <value> is not an integer" for a value that has no
// __index__ (None, a text, a float).
inline void require_integer(nb::handle value, const char *what) {
    if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
        vb::fail(PyExc_TypeError, "%s %R is not an integer", what, value.ptr());
}

// TypeError "<what> <value> is not a text" for anything but a str (None
// passes where `none` allows it).
inline void require_text(nb::handle value, const char *what, bool none = false) {
    if (PyUnicode_Check(value.ptr()) || (none && value.is_none())) return;
    vb::fail(PyExc_TypeError, "%s %R is not a text", what, value.ptr());
}

// TypeError "<what> <value> is not a base driver" for a value that is none
// (None, an address text, a number): a base driver names its family
// (driverName) and knows whether it is open (_active).
inline void require_base_driver(nb::handle value, const char *what = "baseDrv") {
    if (!value.is_none() && vb::hasattr(value, VB_STR("driverName")) &&
        vb::hasattr(value, VB_STR("_active")))
        return;
    vb::fail(PyExc_TypeError, "%s %R is not a base driver", what, value.ptr());
}

// The address of a master given to a constructor or a look-up: a text (as
// an exact str: a str subclass is copied), or a discovered-master record (an
// object holding an address) as given, None where `none` allows it.
// TypeError "<what> <value> is not a text" otherwise.
inline nb::object master_address(nb::handle value, bool none = false,
                                 const char *what = "address") {
    if (PyUnicode_CheckExact(value.ptr()) || (none && value.is_none())) return nb::borrow(value);
    if (PyUnicode_Check(value.ptr())) return vb::checked(PyUnicode_FromObject(value.ptr()));
    if (!value.is_none() && !PyLong_Check(value.ptr()) && vb::hasattr(value, VB_STR("address")))
        return nb::borrow(value);
    vb::fail(PyExc_TypeError, "%s %R is not a text", what, value.ptr());
}

// TypeError "<what> <value> is not a master driver" for a value that is
// none (a master driver has its base driver, baseDrv); None passes where
// `none` allows it.
inline void require_master_driver(nb::handle value, const char *what = "master",
                                  bool none = false) {
    if (none && value.is_none()) return;
    if (!value.is_none() && vb::hasattr(value, VB_STR("baseDrv"))) return;
    vb::fail(PyExc_TypeError, "%s %R is not a master driver", what, value.ptr());
}

// The address given to a discovery: None (every master), an address text,
// or where `lists` allows it a list or tuple of address texts and interface
// records (mappings). TypeError "<what> <value> is neither an address text
// nor a list of them" (without `lists`: "is not an address text")
// otherwise, before anything is sent.
inline void discover_address(nb::handle address, bool lists, const char *what = "address") {
    PyObject *a = address.ptr();
    if (address.is_none() || PyUnicode_Check(a)) return;
    if (!lists) vb::fail(PyExc_TypeError, "%s %R is not an address text", what, a);
    const bool listed = PyList_Check(a) || PyTuple_Check(a);
    bool fine = listed;
    if (listed)
        vb::for_each(vb::tuple_from(address), [&](nb::handle entry) {
            if (!PyUnicode_Check(entry.ptr()) && !PyMapping_Check(entry.ptr())) fine = false;
        });
    if (!fine)
        vb::fail(PyExc_TypeError, "%s %R is neither an address text nor a list of them", what,
                 a);
}

// The master address a target names (a text, or a discovered master's
// record, as IoddBaseDriver._targetToAddress reads it): TypeError "<what>
// <value> is neither an address text nor a discovered master" for anything
// else, before anything is asked of the master.
inline nb::object target_address(nb::handle target, const char *what = "target") {
    nb::object address = vb::call_method(vb::global(VB_STR("IoddBaseDriver")),
                                         VB_STR("_targetToAddress"), target);
    if (address.is_none())
        vb::fail(PyExc_TypeError, "%s %R is neither an address text nor a discovered master",
                 what, target.ptr());
    return address;
}

// TypeError "<what> <value> is not callable" for a value that cannot be
// called (None passes where `none` allows it, the default: no call-back).
inline void require_callable(nb::handle value, const char *what, bool none = true) {
    if (PyCallable_Check(value.ptr()) || (none && value.is_none())) return;
    vb::fail(PyExc_TypeError, "%s %R is not callable", what, value.ptr());
}

// The member of the enumeration `cls` that `value` is: the member itself,
// or the value of one (an integer, an object with __index__ as its integer,
// or a text, as `cls(value)` finds it),
// or with `by_name` a text naming one. ValueError "<what> <value> is not a
// member of <enumeration>" for anything else (a float too: it is no value
// of a member, even where it equals one).
inline nb::object member_of(nb::handle cls, nb::handle value, const char *what,
                            bool by_name = false) {
    PyObject *v = value.ptr();
    const int is = PyObject_IsInstance(v, cls.ptr());
    if (is < 0) throw nb::python_error();
    if (is) return nb::borrow(value);
    if (!PyFloat_Check(v) && !PyComplex_Check(v)) {
        // An integer of the caller's (an object with __index__) is asked for
        // its value first: the enumeration's look-up of an object it cannot
        // hash differs between Python versions (3.13 no longer compares it
        // with each member's value).
        nb::object key = PyIndex_Check(v) && !PyLong_Check(v)
                             ? vb::checked(PyNumber_Index(v))
                             : nb::borrow(value);
        nb::object found;
        vb::Caught e = vb::attempt([&] { found = vb::call(cls, key); });
        if (!e) return found;
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) e.rethrow();
        if (by_name && PyUnicode_Check(v)) {
            nb::object members = vb::getattr(cls, VB_STR("__members__"));
            nb::object named = vb::call_method(members, VB_STR("get"), value);
            if (!named.is_none()) return named;
        }
    }
    nb::object name = vb::getattr(cls, VB_STR("__qualname__"));
    vb::fail(PyExc_ValueError, "%s %R is not a member of %U", what, v, name.ptr());
}

// One ISDU index or several (an iterable of them: a list, a range, a numpy
// array among them) as a new list, each index an integer 0 to 0xFFFF:
// TypeError "<what> <value> is not an index or a list of indexes" for text,
// bytes or None, the checks of an index (TypeError "index <i> is not an
// integer", the overflow error for one outside) for each. An iterable is
// taken as its items even where it has an __index__ of its own (a numpy
// array has one that only an array of one integer answers); one that cannot
// be iterated (a numpy array of no dimension) is the one index it stands
// for.
inline nb::list index_list(nb::handle value, const char *what) {
    PyObject *v = value.ptr();
    nb::list indexes;
    // Each index asked once: its checks are made on the exact int kept.
    auto one = [&](nb::handle index) {
        nb::object i = vb::detail::exact_int(index, "index");
        vb::field_value(i, 0xFFFF, "index");
        indexes.append(i);
    };
    if (PyLong_Check(v)) {
        one(value);
        return indexes;
    }
    if (value.is_none() || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v))
        vb::fail(PyExc_TypeError, "%s %R is not an index or a list of indexes", what, v);
    if (Py_TYPE(v)->tp_iter || PySequence_Check(v)) {
        // Iterated once: the items are read from the iterator it answers
        // into a list of ours before any of them is converted.
        nb::object iterator = nb::steal(PyObject_GetIter(v));
        if (iterator.is_valid()) {
            nb::object items = vb::checked(PySequence_List(iterator.ptr()));
            for (nb::handle index : vb::HeldItems(items, "indexes")) one(index);
            return indexes;
        }
        if (!PyErr_ExceptionMatches(PyExc_TypeError) || !PyIndex_Check(v))
            throw nb::python_error();
        PyErr_Clear();
    }
    if (!PyIndex_Check(v))
        vb::fail(PyExc_TypeError, "%s %R is not an index or a list of indexes", what, v);
    one(value);
    return indexes;
}

// Whether `code` can be an event code at all: an integer from 0 to 0xFFFF.
// A master's question whether a code is one of its event codes answers
// false for anything else (a text, None, a list) instead of failing on it.
inline bool is_event_code(nb::handle code) {
    if (!PyIndex_Check(code.ptr())) return false;
    bool overflow = false;
    const long long v = vb::index_value_or_overflow(code, overflow);
    return !overflow && v >= 0 && v <= 0xFFFF;
}

// An event code (any integer: TypeError "code <value> is not an integer"
// otherwise; a code outside the 16 bits of an event code is in no table,
// and its name is the answer for a code not found) and an event mode
// (false: none, as None or 0; else a member of Korvane.EventMode or the
// value of one: ValueError otherwise), as the master event tables are asked
// for them.
inline void event_code_args(nb::handle code, nb::handle mode) {
    require_integer(code, "code");
    if (vb::truthy(mode))
        member_of(vb::getattr(vb::global(VB_STR("Korvane")), VB_STR("EventMode")), mode, "mode");
}

// A value that serves as the key of a table (an address, a selection of
// statistics, a device key): anything a dictionary takes as a key.
// TypeError "<what> <value> is not hashable: it cannot be a key" for one
// that is not (a list, a dict), before any table is read or changed.
inline void require_key(nb::handle value, const char *what) {
    if (PyObject_Hash(value.ptr()) != -1) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    vb::fail(PyExc_TypeError, "%s %R is not hashable: it cannot be a key", what, value.ptr());
}

} // namespace common
