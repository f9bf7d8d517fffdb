// The converters of the package's own kinds of parameter, declared where a
// public operation lists its parameters:
//
//   VB_METHOD(TmgMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
//             (self, (common::PortNumber) port, (common::Index) index,
//              (common::Subindex) subIdx, (common::Octets) data, (common::Stat) stat,
//              (vb::AsGiven<"the front end's object of the device">) iodd), doc) {
//       const Py_ssize_t p = common::master_port(self, port);
//       ... data.bytes() ...
//
// Each is made once from the caller's object, before the body runs (left to
// right, as the signature lists the parameters), so before any state is
// checked, any lock taken or anything sent, and it holds the value it made:
// the body works on that value and never on the caller's object, whose
// __index__, __eq__, __bool__ or buffer would run or change again wherever
// it was handed on (under a lock, after a view was opened, after the
// master's state was checked). A refusal names the parameter and the value,
// with the texts the checks of ports.hpp, numbers.hpp and arguments.hpp
// give.
//
//   PortNumber       an integer (TypeError otherwise) as an exact int; the
//                    range is the master's (master_port in the body)
//   PortInt          a port as int() converts it (numeric text, a float cut)
//   PortSelection    None (every port), one port, or a list-like value of
//                    ports, each as int() converts it: None, an exact int or a
//                    new list of exact ints (the master's _parsePorts takes it)
//   PortKey          a port used as a key under a lock (port_key)
//   Index, Subindex  an ISDU index (0 to 0xFFFF), a subindex (0 to 255)
//   Octets           octets (bytes-like, or what bytes() takes) as bytes
//                    of their own, copied where they enter; OctetsOrNone
//   Seconds<"what">  a duration (seconds_value); SecondsOrNone
//   Count<"what">    a count, not negative (count_value)
//   Text<"what">     a text as an exact str; TextOrNone
//   MemberOf<"Class.Enum", "what">  a member of an enumeration (member_of);
//                    MemberOrNone
//   Options<"what">  None or a dictionary (checked; handed on as given, a
//                    front end's case-insensitive dictionary included)
//   Callback<"what"> a callable or None (handed on as given)
//   Flag<"what">     a truth value, asked once: True or False
//   Stat             a statistics record, or None for a false one (stat_arg)
//   TableKey<"what"> a key of a table of masters or ports (a master's
//                    address, a port): exact str, int, bytes, float, None or
//                    tuple of them, any other hashable value as given
//   DiscoveryAddress<"what">  None, an address text, or a new list of
//                    address texts and interface records (dicts)
//   Body<"what">     None, a text or octets (bytes of their own)
//   PositiveSeconds<"what">   seconds above 0 (option_seconds)
//   IntegerFrom<lo, "what">   an integer of at least lo, as int() converts it
//   SignedCount<"what">       a count, negative too, as int() cuts it
#pragma once

#include "arguments.hpp"
#include "byte_view.hpp"
#include "link_args.hpp"
#include "numbers.hpp"
#include "options.hpp"
#include "ports.hpp"
#include "vb/vb.hpp"

#include <cstdint>
#include <string>

namespace common {

namespace nb = nanobind;

template <vb::Name What>
struct PortNumberAs : vb::Converted {
    PortNumberAs(nb::handle h) : vb::Converted(port_number(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port: %s, an integer, one of the master's ports",
                        What.text);
    }
};
using PortNumber = PortNumberAs<"port">;

template <vb::Name What>
struct PortIntAs : vb::Converted {
    PortIntAs(nb::handle h) : vb::Converted(port_int(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port: %s, an integer as int() converts it",
                        What.text);
    }
};
using PortInt = PortIntAs<"port">;

// A port selection as the master's _parsePorts reads it: None, one port
// (as int() converts it), or the ports of a list-like value (the utility
// module's is_list; an int is one port), each as int() converts it.
inline nb::object port_selection(nb::handle ports, const char *what) {
    if (ports.is_none()) return nb::none();
    PyObject *p = ports.ptr();
    if (PyLong_Check(p) || PyUnicode_Check(p) || PyFloat_Check(p) ||
        !vb::truthy(vb::call(vb::getattr(vb::brandolt(), VB_STR("is_list")), ports)))
        return port_int(ports, what);
    vb::HeldItems items(ports, "ports");
    nb::list out;
    for (nb::handle item : items) out.append(port_int(item, what));
    return out;
}

template <vb::Name What>
struct PortSelectionAs : vb::Converted {
    PortSelectionAs(nb::handle h) : vb::Converted(port_selection(h, What.text)) {}
    static nb::object describe() {
        return vb::text("ports: %s, None (every port), a port or a list of ports",
                        What.text);
    }
};
using PortSelection = PortSelectionAs<"port">;

template <vb::Name What>
struct PortKeyAs : vb::Converted {
    PortKeyAs(nb::handle h) : vb::Converted(port_key(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port key: %s, an integer, None, a text or a tuple or list of them",
                        What.text);
    }
};
using PortKey = PortKeyAs<"port">;

using Index = vb::U16<"index">;
using Subindex = vb::Octet<"subindex">;

// Octets as bytes of their own: exact bytes as they are, any other
// bytes-like object copied out of its buffer, anything else through
// bytes() (a sequence of integers 0 to 255). Refused as ByteView refuses:
// "<what> <value> is not octets (...)".
inline nb::object octets_copy(nb::handle value, const char *what) {
    if (PyBytes_CheckExact(value.ptr())) return nb::borrow(value);
    ByteView view(value, what);
    return bytes_of(view.bytes());
}

template <vb::Name What>
struct OctetsAs : vb::Converted {
    OctetsAs(nb::handle h) : vb::Converted(octets_copy(h, What.text)) {}
    ByteSpan bytes() const {
        return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(ptr())),
                static_cast<size_t>(PyBytes_GET_SIZE(ptr()))};
    }
    size_t size() const { return static_cast<size_t>(PyBytes_GET_SIZE(ptr())); }
    static nb::object describe() { return vb::text("octets: %s", What.text); }
};
using Octets = OctetsAs<"data">;

template <vb::Name What>
struct OctetsOrNoneAs : vb::Converted {
    OctetsOrNoneAs(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none()) : octets_copy(h, What.text)) {}
    static nb::object describe() { return vb::text("octets or None: %s", What.text); }
};

template <vb::Name What>
struct Seconds : vb::Converted {
    Seconds(nb::handle h) : vb::Converted(seconds_value(h, What.text)) {}
    double value() const { return PyFloat_Check(ptr()) ? PyFloat_AS_DOUBLE(ptr())
                                                       : PyLong_AsDouble(ptr()); }
    static nb::object describe() { return vb::text("seconds: %s, a number from 0", What.text); }
};

template <vb::Name What>
struct SecondsOrNone : vb::Converted {
    SecondsOrNone(nb::handle h) : vb::Converted(seconds_value(h, What.text, true)) {}
    static nb::object describe() {
        return vb::text("seconds or None: %s, a number from 0",
                        What.text);
    }
};

template <vb::Name What>
struct Count : vb::Converted {
    Count(nb::handle h) : vb::Converted(count_value(h, What.text, Negative::refused)) {}
    static nb::object describe() {
        return vb::text("count: %s, a number from 0 as int() cuts it",
                        What.text);
    }
};

template <vb::Name What>
struct Text : vb::Converted {
    Text(nb::handle h) : vb::Converted(text_arg(h, What.text)) {}
    static nb::object describe() { return vb::text("text: %s", What.text); }
};

template <vb::Name What>
struct TextOrNone : vb::Converted {
    TextOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none()) : text_arg(h, What.text)) {}
    static nb::object describe() { return vb::text("text or None: %s", What.text); }
};

// The enumeration a dotted path names: its first part a global of the
// module, the others attributes ("IoddMasterDriver.Mode").
inline nb::object enumeration_at(const char *path) {
    const std::string p(path);
    auto interned = [&](size_t from, size_t to) {
        return vb::checked(PyUnicode_InternFromString(p.substr(from, to - from).c_str()));
    };
    size_t dot = p.find('.');
    nb::object at = vb::global(interned(0, dot).ptr());
    while (dot != std::string::npos) {
        const size_t next = p.find('.', dot + 1);
        at = vb::getattr(at, interned(dot + 1, next == std::string::npos ? p.size() : next).ptr());
        dot = next;
    }
    return at;
}

template <vb::Name Enum, vb::Name What>
struct MemberOf : vb::Converted {
    MemberOf(nb::handle h) : vb::Converted(member_of(enumeration_at(Enum.text), h, What.text)) {}
    static nb::object describe() { return vb::text("member: %s, of %s", What.text, Enum.text); }
};

template <vb::Name Enum, vb::Name What>
struct MemberOrNone : vb::Converted {
    MemberOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : member_of(enumeration_at(Enum.text), h, What.text)) {}
    static nb::object describe() {
        return vb::text("member or None: %s, of %s",
                        What.text, Enum.text);
    }
};

template <vb::Name What>
struct Options : nb::handle {
    Options(nb::handle h) : nb::handle(h) { require_options(h, What.text); }
    static nb::object describe() {
        return vb::text("options: %s, None or a dictionary",
                        What.text);
    }
};

template <vb::Name What>
struct Callback : nb::handle {
    Callback(nb::handle h) : nb::handle(h) { require_callable(h, What.text); }
    static nb::object describe() {
        return vb::text("call-back: %s, a callable or None",
                        What.text);
    }
};

template <vb::Name What>
struct Flag : vb::Converted {
    bool value;
    Flag(nb::handle h) : vb::Converted(), value(vb::truthy(h)) {
        held = nb::borrow(value ? Py_True : Py_False);
        m_ptr = held.ptr();
    }
    static nb::object describe() { return vb::text("flag: %s, a truth value", What.text); }
};

struct Stat : vb::Converted {
    Stat(nb::handle h) : vb::Converted(stat_arg(h)) {}
    static nb::object describe() {
        return vb::text("statistics: a statistics record, or a false value for none");
    }
};

// A key of a driver's table of masters or of ports (a master's address, a
// port), looked up as the table answers: a key it does not hold reads as
// absent. A text as an exact str (a str subclass copied: its own __hash__
// and __eq__ are not the copy's), an integer as an exact int (a bool, an
// integer enumeration member as its value), bytes and a float as exact
// ones, None as it is, a tuple as a tuple of such keys; any other object as
// given once its hash is known. TypeError "<what> <value> is not hashable:
// it cannot be a key" for one that has none (a list, a dict).
inline nb::object table_key(nb::handle value, const char *what) {
    PyObject *v = value.ptr();
    if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBytes_CheckExact(v) ||
        PyFloat_CheckExact(v))
        return nb::borrow(value);
    if (PyUnicode_Check(v)) return vb::checked(PyUnicode_FromObject(v));
    if (PyLong_Check(v)) return vb::checked(PyNumber_Index(v));
    if (PyBytes_Check(v))
        return vb::checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(v), PyBytes_GET_SIZE(v)));
    if (PyFloat_Check(v)) return vb::checked(PyFloat_FromDouble(PyFloat_AS_DOUBLE(v)));
    if (PyTuple_Check(v)) {
        if (Py_EnterRecursiveCall(" while converting a key")) throw nb::python_error();
        const Py_ssize_t n = PyTuple_GET_SIZE(v);
        nb::object keys = vb::checked(PyTuple_New(n));
        vb::on_error([&] {
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object k = table_key(PyTuple_GET_ITEM(v, i), what);
                PyTuple_SET_ITEM(keys.ptr(), i, k.release().ptr());
            }
        }, [] { Py_LeaveRecursiveCall(); });
        Py_LeaveRecursiveCall();
        return keys;
    }
    require_key(value, what);
    return nb::borrow(value);
}

template <vb::Name What>
struct TableKey : vb::Converted {
    TableKey(nb::handle h) : vb::Converted(table_key(h, What.text)) {}
    static nb::object describe() {
        return vb::text("key: %s, any hashable value (one the table does not hold reads as "
                        "absent)",
                        What.text);
    }
};

// The address given to a discovery: None or an empty one (the driver's own
// interfaces), an address text, or a list or tuple of address texts and
// interface records (mappings), read once where it enters (a discovery
// reads it under the driver's lock): None, an exact str, or a new list of
// exact strs and of dicts copied from the records. TypeError "<what>
// <value> is neither an address text nor a list of them" for anything else
// (with `lists` false: "is not an address text"), before anything is sent.
inline nb::object discovery_address(nb::handle address, const char *what) {
    PyObject *a = address.ptr();
    if (address.is_none()) return nb::none();
    if (PyUnicode_Check(a)) return text_arg(address, what);
    auto refuse = [&] {
        vb::fail(PyExc_TypeError, "%s %R is neither an address text nor a list of them", what, a);
    };
    if (!PyList_Check(a) && !PyTuple_Check(a)) refuse();
    vb::HeldItems items(address, what);
    for (PyObject *entry : items)
        if (!PyUnicode_Check(entry) && !PyMapping_Check(entry)) refuse();
    nb::list entries;
    for (PyObject *entry : items) {
        if (PyUnicode_Check(entry))
            entries.append(text_arg(entry, what));
        else if (PyDict_CheckExact(entry))
            entries.append(vb::checked(PyDict_Copy(entry)));
        else
            entries.append(vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyDict_Type)),
                                    nb::handle(entry)));
    }
    return entries;
}

template <vb::Name What>
struct DiscoveryAddress : vb::Converted {
    DiscoveryAddress(nb::handle h) : vb::Converted(discovery_address(h, What.text)) {}
    static nb::object describe() {
        return vb::text("discovery address: %s, None, an address text, or a list of address "
                        "texts and interface records",
                        What.text);
    }
};

// The body of an HTTP request: None, a text (as an exact str) or octets
// (bytes of their own, copied where they enter). TypeError "<what> <value>
// is neither a text nor octets" for anything else.
template <vb::Name What>
struct Body : vb::Converted {
    static nb::object body_of(nb::handle h) {
        if (h.is_none()) return nb::none();
        if (PyUnicode_Check(h.ptr())) return text_arg(h, What.text);
        if (!PyObject_CheckBuffer(h.ptr()))
            vb::fail(PyExc_TypeError, "%s %R is neither a text nor octets", What.text, h.ptr());
        return octets_copy(h, What.text);
    }
    Body(nb::handle h) : vb::Converted(body_of(h)) {}
    static nb::object describe() { return vb::text("body: %s, None, a text or octets", What.text); }
};

// A time-out given where an option's default is given (a master driver's
// constructor): a number of seconds above 0, at most 1e9 (option_seconds:
// ValueError "<what> <value> is not a number of seconds above 0"), as an
// exact int or a float.
template <vb::Name What>
struct PositiveSeconds : vb::Converted {
    PositiveSeconds(nb::handle h) : vb::Converted(option_seconds(h, What.text)) {}
    static nb::object describe() {
        return vb::text("seconds: %s, a number above 0, at most 1e9", What.text);
    }
};

// An integer of at least `Lo` as int() converts it (numeric text, a float
// cut toward zero), where an option's default or a size is given
// (option_integer: ValueError "<what> <value> is not an integer of at least
// <Lo>", TypeError for None or a list), as an exact int.
template <long long Lo, vb::Name What>
struct IntegerFrom : vb::Converted {
    IntegerFrom(nb::handle h) : vb::Converted(option_integer(h, What.text, Lo)) {}
    static nb::object describe() {
        return vb::text("integer: %s, at least %lld, as int() converts it", What.text, Lo);
    }
};

// A count where a negative one means something (no limit): a number cut
// toward zero as int() cuts it (count_value: TypeError for text, None or a
// list, ValueError for NaN and the infinities), as an exact int.
template <vb::Name What>
struct SignedCount : vb::Converted {
    SignedCount(nb::handle h)
        : vb::Converted(count_value(h, What.text, Negative::allowed)) {}
    static nb::object describe() {
        return vb::text("signed count: %s, a number as int() cuts it, negative for no limit",
                        What.text);
    }
};

} // namespace common
