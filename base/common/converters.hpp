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
//   Integer<"what">  an integer (with __index__) as an exact int
//   Items<"what">    the items of a list-like value (any iterable but a text
//                    or bytes) as a new tuple of them
//   Number<"what">   a real number, handed on as given (its own arithmetic
//                    serves)
//   Path<"what">     a file path (a str, bytes or an os.PathLike) as the str
//                    or bytes os.fspath() gives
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

// An integer (an int, a bool, an integer enumeration member or any object
// with __index__) as the exact int it stands for: TypeError "<what> <value>
// is not an integer" for anything else (None, a text, a float). The range,
// where there is one, is the body's to check.
template <vb::Name What>
struct Integer : vb::Converted {
    Integer(nb::handle h) : vb::Converted(vb::detail::exact_int(h, What.text)) {}
    long long value() const { return vb::index_value(*this); }
    static nb::object describe() { return vb::text("integer: %s", What.text); }
};

// The items of a list-like value (a list, a tuple, a set, a range, any
// other iterable but a text or bytes) as a new tuple of them, read in one
// pass where they enter: the body iterates its own tuple, whatever the
// caller's list does meanwhile. TypeError "<what> <value> is not a list"
// for a text, bytes or a value that cannot be iterated; the items
// themselves are the body's to check.
template <vb::Name What>
struct Items : vb::Converted {
    Items(nb::handle h) : vb::Converted(items_of(h)) {}
    static nb::object items_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (h.is_none() || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) ||
            !vb::hasattr(h, VB_STR("__iter__")))
            vb::fail(PyExc_TypeError, "%s %R is not a list", What.text, v);
        return vb::tuple_from(h);
    }
    static nb::object describe() { return vb::text("items: %s, a list-like value", What.text); }
};

// A real number (an int, a float, a Fraction, a Decimal, a numpy scalar ...),
// handed on as given: its own arithmetic and comparison keep the exact type
// and value it has. TypeError "<what> <value> is not a number" for anything
// else (None, a text, a list, a complex number).
template <vb::Name What>
struct Number : nb::handle {
    Number(nb::handle h) : nb::handle(h) {
        if (!PyNumber_Check(h.ptr()) || PyComplex_Check(h.ptr()))
            vb::fail(PyExc_TypeError, "%s %R is not a number", What.text, h.ptr());
    }
    static nb::object describe() {
        return vb::text("number: %s, a real number (kept as given)", What.text);
    }
};

// A file path: a str or bytes, or an object of the os.PathLike protocol
// (__fspath__), as the exact str or bytes that os.fspath() answers, asked
// once. TypeError "<what> <value> is not a path" for anything else (an int,
// a file descriptor, is no path: the file closed at the end would be the
// caller's).
template <vb::Name What>
struct Path : vb::Converted {
    Path(nb::handle h) : vb::Converted(path_of(h)) {}
    static nb::object path_of(nb::handle h) {
        PyObject *v = h.ptr();
        if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !vb::hasattr(h, VB_STR("__fspath__")))
            vb::fail(PyExc_TypeError, "%s %R is not a path", What.text, v);
        nb::object p = vb::checked(PyOS_FSPath(v));
        if (PyUnicode_Check(p.ptr()) && !PyUnicode_CheckExact(p.ptr()))
            return vb::checked(PyUnicode_FromObject(p.ptr()));
        if (PyBytes_Check(p.ptr()) && !PyBytes_CheckExact(p.ptr()))
            return vb::checked(PyBytes_FromObject(p.ptr()));
        return p;
    }
    static nb::object describe() { return vb::text("path: %s, a str, bytes or os.PathLike", What.text); }
};

} // namespace common
