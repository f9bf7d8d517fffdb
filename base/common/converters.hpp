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
//   Integer<"what">  any integer as an exact int, without a range
//   PortNumberOrNone a port as PortNumber, or None (every port, the master)
//   FieldOrNone<max, "what">  an integer 0 to max, or None
//   FlagOrNone<"what">  None, or a truth value asked once
//   IndexList<"what">  one ISDU index or any iterable of them, as a list
//   MemberIfTrue<"Class.Enum", "what">  a member, None for a false value
//   IolRevisionOrNone<"what">  a port configuration's IO-Link revision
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


// An integer of any size (an int, a bool, an integer enumeration member or
// an object with __index__) as an exact int: where a Part takes any integer
// (an event code, a codec's octet, a subindex compared with a few values).
// TypeError "<what> <value> is not an integer" otherwise.
template <vb::Name What>
struct Integer : vb::Converted {
    Integer(nb::handle h) : vb::Converted(vb::detail::exact_int(h, What.text)) {}
    static nb::object describe() { return vb::text("integer: %s", What.text); }
};

// A port as PortNumber takes it, or None where the operation takes None for
// every port (or for the master as a whole).
template <vb::Name What>
struct PortNumberOrNoneAs : vb::Converted {
    PortNumberOrNoneAs(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none()) : port_number(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port or None: %s, an integer, one of the master's ports, or None",
                        What.text);
    }
};
using PortNumberOrNone = PortNumberOrNoneAs<"port">;

// An integer from 0 to Max as vb::Field takes it, or None (a setting left
// as it is, an identity not given).
template <long long Max, vb::Name What>
struct FieldOrNone : vb::Converted {
    FieldOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : nb::object(vb::Field<Max, What>(h).held)) {}
    static nb::object describe() {
        return vb::text("integer or None: %s, 0 to %lld", What.text, Max);
    }
};

// None, or a truth value asked once: None, True or False (an option whose
// absence means something of its own).
template <vb::Name What>
struct FlagOrNone : vb::Converted {
    FlagOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : nb::borrow(vb::truthy(h) ? Py_True : Py_False)) {}
    static nb::object describe() { return vb::text("flag or None: %s, a truth value", What.text); }
};

// One ISDU index or several (any iterable of them: a list, a range, a numpy
// array) as a new list of exact ints, each 0 to 0xFFFF (index_list).
template <vb::Name What>
struct IndexList : vb::Converted {
    IndexList(nb::handle h) : vb::Converted(index_list(h, What.text)) {}
    static nb::object describe() {
        return vb::text("indexes: %s, an ISDU index (0 to 65535) or an iterable of them",
                        What.text);
    }
};

// A member of an enumeration where a false value (None, 0) stands for none
// of them: None for a false value (its truth asked once), else the member
// (member_of).
template <vb::Name Enum, vb::Name What>
struct MemberIfTrue : vb::Converted {
    MemberIfTrue(nb::handle h)
        : vb::Converted(!vb::truthy(h) ? nb::object(nb::none())
                                       : member_of(enumeration_at(Enum.text), h, What.text)) {}
    static nb::object describe() {
        return vb::text("member or a false value: %s, of %s (None or 0: none)", What.text,
                        Enum.text);
    }
};


// The IO-Link revision of a port configuration: None (left as it is), 0
// (no revision asked: the master's default) or a member of
// IoddMasterDriver.IolVersion (or the value of one), as
// port_config_args takes it.
inline bool is_exact_zero(nb::handle h) {
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    return PyLong_AsLongAndOverflow(h.ptr(), &overflow) == 0 && !overflow;
}

template <vb::Name What>
struct IolRevisionOrNone : vb::Converted {
    IolRevisionOrNone(nb::handle h)
        : vb::Converted(
              is_exact_zero(h)
                  ? nb::borrow(h)
                  : h.is_none() ? nb::object(nb::none())
                                : member_of(enumeration_at("IoddMasterDriver.IolVersion"), h,
                                            What.text)) {}
    static nb::object describe() {
        return vb::text("revision or None: %s, of IoddMasterDriver.IolVersion, or 0 for the "
                        "master's default", What.text);
    }
};

} // namespace common
