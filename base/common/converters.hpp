// The converters of the package's own kinds of parameter, declared where a
// public operation lists its parameters:
//
//   VB_METHOD(TmgMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
//             (self, (common::MasterPort) port, (common::Index) index,
//              (common::Subindex) subIdx, (common::Octets) data, (common::Stat) stat,
//              (vb::AsGiven<"the front end's object of the device">) iodd), doc) {
//       ... port.at (its position among the master's ports), data.bytes() ...
//
// Each is made once from the caller's object, before the body runs (left to
// right, as the signature lists the parameters), so before any state is
// checked, any lock taken or anything sent, and it holds the value it made:
// the body works on that value and never on the caller's object, whose
// __index__, __eq__, __bool__ or buffer would run or change again wherever
// it was handed on (under a lock, after a view was opened, after the
// master's state was checked). A refusal names the parameter and the value,
// with the texts the checks of ports.hpp, numbers.hpp and arguments.hpp
// give. A kind whose range is the receiver's (a master's ports) takes the
// receiver too (vb::Receiver, convert.hpp): it is a method's parameter, and
// its range is checked where it enters, so that no body checks it again.
//
//   MasterPort       one of the master's ports: an integer (TypeError
//                    otherwise) checked against the receiver's numPorts
//                    (IndexError, master_port's texts), the exact int with
//                    `at` its position; MasterPortOrNone, and
//                    MasterPortAs<"what", range, orNone, "None means"> with
//                    range PortRange::from_end (-numPorts to -1 counted from
//                    the end) or PortRange::pins (a port or the DIO pin of
//                    one, numPorts + port)
//   PortNumber       an integer (TypeError otherwise) as an exact int, where
//                    the range is not the receiver's (a device driver's
//                    master, a registry's) or the operation answers first by
//                    its state (hasIolink: -1 when not connected; a simulated
//                    master's guarded operations, which check the connection
//                    before anything else); the body checks it (master_port)
//   PortInt          a port as int() converts it (numeric text, a float cut)
//   PortSelection    None (every port), one port, or a list-like value of
//                    ports, each as int() converts it: None, an exact int or a
//                    new list of exact ints (the master's _parsePorts takes it)
//   MasterPorts      a PortSelection of the receiver's ports, resolved where
//                    it enters: `ports` the master's _parsePorts of it, each
//                    checked (master_ports)
//   PortKey          a port used as a key under a lock (port_key)
//   RegistryPort     a port the driver registry files under a master's
//                    address: an integer from 0, as an exact int
//   Index, Subindex  an ISDU index (0 to 0xFFFF), a subindex (0 to 255)
//   Octets           octets (bytes-like, or integers 0 to 255 in their
//                    order; no dict or set) as bytes of their own, copied
//                    where they enter; OctetsOrNone
//   Seconds<"what">  a duration (seconds_value); SecondsOrNone
//   Count<"what">    a count, not negative (count_value)
//   Text<"what">     a text as an exact str; TextOrNone
//   MemberOf<"Class.Enum", "what">  a member of an enumeration (member_of);
//                    MemberOrNone
//   Options<"what">  None or a dictionary (checked; handed on as given, a
//                    front end's case-insensitive dictionary included)
//   ActivationOptions<"what">  the options of a port activation: Options
//                    whose "activatePorts", "DSconfig" and "portMode" are
//                    converted where they enter (a master's connect), a
//                    wrong one refused where the body reads them
//   Callback<"what"> a callable or None (handed on as given)
//   Flag<"what">     a truth value, asked once: True or False
//   Stat             a statistics record (an object holding the figures an
//                    exchange feeds), or None for a false one (stat_arg)
//   PortOrNone       None or a port (PortNumber)
//   PortConfigSetting<"pinCQ">  a setting of setPortConfig (port_config_args.hpp)
//   PdOutAs<"what", kinds>      the data of a write: octets (levels, None) or
//                    a list of them, copied
//   IndexList<"what">      one ISDU index or several, as a new list
//   FieldOrNone<max, "what">  None or an integer 0 to max (not a port
//                    setting's field: that is a PortConfigSetting)
//   MemberIfTrue<"Class.Enum", "what">  a member, None for a false value
//   EventCodeOrNone  the exact int of an event code (0 to 0xFFFF), None for
//                    any other value (a question whether it is one)
//   PortSelectionForm  a PortSelection that keeps whether the caller gave
//                    one number or a list (the form of the answer)
//   PortOrList       None, one integer port or a list of them (the range
//                    checked in the body: check_port_or_list);
//                    MasterPortOrList the receiver's, checked where they
//                    enter
//   TargetAddress    a target's address text (an address or a discovered
//                    master's record)
//   MasterAddress    a master's address text (an exact str) or a discovered
//                    master's record, kept as given
//   BaseDriver, MasterDriver  a base driver, a master driver, checked to be
//                    one and handed on as given
//   TableKey<"what"> a key of a table of masters or ports (a master's
//                    address, a port): exact str, int, bytes, float, None or
//                    tuple of them, any other hashable value as given
//   DiscoveryAddress<"what">  None, an address text, or a new list of
//                    address texts and interface records (dicts)
//   Body<"what">     None, a text or octets (bytes of their own)
//   PositiveSeconds<"what">   seconds above 0 (option_seconds)
//   IntegerFrom<lo, "what">   an integer of at least lo, as int() converts it
//   SignedCount<"what">       a count, negative too, as int() cuts it
//   Items<"what">    the items of a list-like value (any iterable but a text
//                    or bytes) as a new tuple of them
//   FlagsOrNoneAs<"what">  truth values of a write: None, True or False, or
//                    a new list or tuple of them, one a port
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
#include "port_config_args.hpp"
#include "ports.hpp"
#include "vb/vb.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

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

// Which numbers a MasterPortAs takes as one of the master's ports: 0 to
// numPorts - 1 (ports); also -numPorts to -1, counted from the end
// (from_end); 0 to 2 * numPorts - 1, a port or the DIO pin of one filed
// under numPorts + port (pins: master_port_or_pin).
enum class PortRange { ports, from_end, pins };

// One of the master's ports, the receiver's range checked where the port
// enters: an integer (TypeError "<what> <port> is not an integer"
// otherwise), its __index__ asked once, then checked against the
// receiver's numPorts as master_port checks it (IndexError "<what> <port>
// out of range (ports 0 to <n>)"; a master that does not know its ports
// yet has only the kind checked, and refuses by its state). The body gets
// the exact int (the converter's handle, handed on as the port) and its
// position, `at` (the port counted from the end made a position; -1 for
// None, and for a negative port of a master that does not know its ports).
// With OrNone, None is taken too (NoneMeans, where given, says what it
// stands for).
template <vb::Name What, PortRange Range = PortRange::ports, bool OrNone = false,
          vb::Name NoneMeans = "">
struct MasterPortAs : vb::Converted {
    Py_ssize_t at = -1;
    MasterPortAs(vb::Receiver master, nb::handle h)
        : vb::Converted(OrNone && h.is_none() ? nb::object(nb::none())
                                              : port_number(h, What.text)) {
        if (OrNone && is_none()) return;
        if constexpr (Range == PortRange::pins) at = master_port_or_pin(master.self, *this, What.text);
        else at = master_port(master.self, *this, Range == PortRange::from_end, What.text);
    }
    static nb::object describe() {
        const bool pins = Range == PortRange::pins;
        const char *range = Range == PortRange::from_end ? ", or -numPorts to -1 from the end"
                            : pins ? " or the DIO pin of one (numPorts + port)"
                                   : "";
        const char *none = !OrNone ? "" : NoneMeans.text[0] ? ", or None for " : ", or None";
        return vb::text("master's port%s%s: %s, an integer, one of the master's ports%s%s%s",
                        pins ? " or pin" : "", OrNone ? " or None" : "", What.text, range, none,
                        OrNone ? NoneMeans.text : "");
    }
};
using MasterPort = MasterPortAs<"port">;
using MasterPortOrNone = MasterPortAs<"port", PortRange::ports, true>;

// A port registered with a master's address (the driver registry's keys):
// an integer from 0, as an exact int (port_number: TypeError "<what>
// <port> is not an integer"; IndexError "<what> <port> is negative").
inline nb::object registry_port(nb::handle port, const char *what) {
    nb::object n = port_number(port, what);
#if PY_VERSION_HEX < 0x030C0000
    // An int's size field carries its sign up to 3.11.
    if (Py_SIZE(n.ptr()) >= 0) [[likely]] return n;
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && !overflow && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (!overflow && v < 0))
        vb::fail(PyExc_IndexError, "%s %R is negative", what, n.ptr());
    return n;
}

template <vb::Name What>
struct RegistryPortAs : vb::Converted {
    RegistryPortAs(nb::handle h) : vb::Converted(registry_port(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port: %s, an integer from 0, a port of a master's address", What.text);
    }
};
using RegistryPort = RegistryPortAs<"port">;

template <vb::Name What>
struct PortIntAs : vb::Converted {
    PortIntAs(nb::handle h) : vb::Converted(port_int(h, What.text)) {}
    static nb::object describe() {
        return vb::text("port as int(): %s, an integer as int() converts it (numeric text "
                        "too), one of the master's ports",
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
    // A list or a tuple is one for is_list without asking it.
    if (!PyList_Check(p) && !PyTuple_Check(p) &&
        (PyLong_Check(p) || PyUnicode_Check(p) || PyFloat_Check(p) ||
         !vb::truthy(vb::call(vb::getattr(vb::brandolt(), VB_STR("is_list")), ports))))
        return port_int(ports, what);
    vb::HeldItems items(ports, "ports");
    nb::list out;
    for (nb::handle item : items) out.append(port_int(item, what));
    return out;
}

// With `Master`, the ports of the receiver (a master): the selection is
// also resolved where it enters, `ports` being what master_ports answers
// (the master's _parsePorts of it, each checked to be one of its ports:
// IndexError naming the first that is not).
template <vb::Name What, bool Master = false>
struct PortSelectionAs : vb::Converted {
    nb::object ports;
    PortSelectionAs(nb::handle h)
        requires(!Master)
        : vb::Converted(port_selection(h, What.text)) {}
    PortSelectionAs(vb::Receiver master, nb::handle h)
        requires(Master)
        : vb::Converted(port_selection(h, What.text)), ports(master_ports(master.self, *this)) {}
    static nb::object describe() {
        return vb::text("%sports as int(): %s, None (every port), a port or a list of ports, "
                        "each as int() converts it%s",
                        Master ? "master's " : "", What.text,
                        Master ? ", each one of the master's ports" : "");
    }
};
using PortSelection = PortSelectionAs<"port">;
using MasterPorts = PortSelectionAs<"port", true>;

template <vb::Name What>
struct PortKeyAs : vb::Converted {
    PortKeyAs(nb::handle h) : vb::Converted(port_key(h, What.text)) {}
    static nb::object describe() {
        return vb::text("keys: %s, a port key (an integer, None, a text or a tuple of them) "
                        "or a list of them",
                        What.text);
    }
};
using PortKey = PortKeyAs<"port">;

using Index = vb::U16<"index">;
using Subindex = vb::Octet<"subindex">;

// The octets of a buffer (an object of the buffer protocol: bytes, a
// bytearray, a memoryview, an array ...) as bytes of their own: exact bytes
// as they are, any other buffer copied out of it where it enters. An object
// without a buffer gets the protocol's TypeError ("a bytes-like object is
// required"); a converter that refuses it with its own text checks
// PyObject_CheckBuffer first.
inline nb::object buffer_copy(nb::handle value) {
    if (PyBytes_CheckExact(value.ptr())) return nb::borrow(value);
    ByteView view;
    view.open_buffer(value);
    return bytes_of(view.bytes());
}

// Octets as bytes of their own: a buffer as buffer_copy makes it (an
// array('H') gives its octets as they lie in memory), integers 0 to 255 in
// their order (a list, a tuple, a range, any other iterable of them)
// through bytes(). Refused as ByteView refuses: "<what> <value> is not
// octets (...)"; a collection that is no sequence of octets is no octets
// either, though bytes() would take it: a dict (bytes() writes its keys) or
// a view of one, a set (its members in the order of their hashes):
// TypeError "<what> <value> is not octets (a bytes-like object or a
// sequence of integers 0 to 255 is required, not <type>)", before any of
// its items is read.
inline bool octets_unordered(PyObject *v) {
    return PyDict_Check(v) || PyAnySet_Check(v) || PyDictKeys_Check(v) ||
           PyDictValues_Check(v) || PyDictItems_Check(v);
}

inline nb::object octets_copy(nb::handle value, const char *what) {
    PyObject *v = value.ptr();
    if (PyBytes_CheckExact(v) || PyObject_CheckBuffer(v)) return buffer_copy(value);
    if (octets_unordered(v))
        vb::fail(PyExc_TypeError,
                 "%s %R is not octets (a bytes-like object or a sequence of integers 0 to 255 is "
                 "required, not %s)",
                 what, v, Py_TYPE(v)->tp_name);
    ByteView view(value, what);
    return bytes_of(view.bytes());
}

// A converter whose value is bytes of its own (octets_copy, buffer_copy):
// the body reads them as a span.
struct OwnOctets : vb::Converted {
    using vb::Converted::Converted;
    ByteSpan bytes() const {
        return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(ptr())),
                static_cast<size_t>(PyBytes_GET_SIZE(ptr()))};
    }
    size_t size() const { return static_cast<size_t>(PyBytes_GET_SIZE(ptr())); }
};

template <vb::Name What>
struct OctetsAs : OwnOctets {
    OctetsAs(nb::handle h) : OwnOctets(octets_copy(h, What.text)) {}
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

// The object a dotted path names ("IoddMasterDriver.Mode"): its first part
// a global of the module, the others attributes. The names of the path are
// made once per process (interned, as VB_STR makes a name: a tuple of them
// for each path given as a template argument); the object itself is read
// at each use, a dictionary look-up and a class attribute a step, so an
// enumeration rebound on its class, or a class rebound in the module, is
// the one taken.
inline nb::object path_names(const char *path) {
    nb::list names;
    const char *from = path;
    for (const char *at = path;; ++at) {
        if (*at != '.' && *at != '\0') continue;
        names.append(vb::checked(
            PyUnicode_InternFromString(std::string(from, static_cast<size_t>(at - from)).c_str())));
        if (*at == '\0') break;
        from = at + 1;
    }
    return vb::tuple_from(names);
}

inline nb::object object_at(nb::handle names) {
    nb::object at = vb::global(PyTuple_GET_ITEM(names.ptr(), 0));
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(names.ptr()); ++i)
        at = vb::getattr(at, PyTuple_GET_ITEM(names.ptr(), i));
    return at;
}

template <vb::Name Path>
nb::object enumeration_at() {
    static PyObject *names = nullptr;
    return object_at(vb::once(names, [] { return path_names(Path.text); }));
}

template <vb::Name Enum, vb::Name What>
struct MemberOf : vb::Converted {
    MemberOf(nb::handle h) : vb::Converted(member_of(enumeration_at<Enum>(), h, What.text)) {}
    static nb::object describe() { return vb::text("member: %s, of %s", What.text, Enum.text); }
};

template <vb::Name Enum, vb::Name What>
struct MemberOrNone : vb::Converted {
    MemberOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : member_of(enumeration_at<Enum>(), h, What.text)) {}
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

// The policies the option "activatePorts" names, for its refusal (any other
// text is taken: the ports are checked without being configured).
inline constexpr const char *kActivationPolicies = "\"off\", \"auto\", \"on\" or \"once\"";

// The options of a port activation (a master's connect, _activatePortsEx):
// None or a dictionary as Options takes it (refused at once otherwise),
// whose activation entries are read once, where they enter, in the order the
// activation reads them: "activatePorts" a text (text_option_value), or
// absent for the activation's default policy; "onlyConnected" as given;
// "DSconfig" (default "disabled") and "portMode" (default "operate") the
// names of an IoddMasterDriver.DataStorageCfg and an IoddMasterDriver.Mode
// member in any letter case (fromStr's ValueError "<Enum> '<name>' not
// defined"). A wrong entry's error is kept, not raised: the body raises it
// (refuse_where_read) only where it comes to read the entries, a connect
// that activates ports after its own earlier refusals and before it sends
// anything, so that a connect or a constructor that reads none of them (a
// check, activatePorts false) takes the options as they are. The body gets
// the caller's dictionary, which the hooks it calls are handed, and the
// entries as converted: `policy` (null where absent, policy_or),
// `onlyConnected`, `dsCfg`, `portMode`.
template <vb::Name What>
struct ActivationOptions : nb::handle {
    nb::object policy, onlyConnected, dsCfg, portMode;
    ActivationOptions(nb::handle h) : nb::handle(h) {
        require_options(h, What.text);
        nb::object opts = h.is_none() ? nb::object(nb::dict()) : nb::borrow(h);
        auto get = [&](PyObject *key, nb::handle fallback) {
            return vb::call_method(opts, VB_STR("get"), nb::handle(key), fallback);
        };
        wrong_ = vb::attempt([&] {
            nb::object absent = vb::checked(
                PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
            nb::object given = get(VB_STR("activatePorts"), absent);
            if (!given.is(absent))
                policy = text_option_value(given, "activatePorts", kActivationPolicies);
            onlyConnected = get(VB_STR("onlyConnected"), nb::none());
            dsCfg = vb::call_method(enumeration_at<"IoddMasterDriver.DataStorageCfg">(),
                                    VB_STR("fromStr"), get(VB_STR("DSconfig"), nb::str("disabled")));
            portMode = vb::call_method(enumeration_at<"IoddMasterDriver.Mode">(), VB_STR("fromStr"),
                                       get(VB_STR("portMode"), nb::str("operate")));
        });
        // A KeyboardInterrupt (an error that is no Exception) while reading
        // them is no wrong entry: it goes on at once.
        if (wrong_ && !wrong_.matches(PyExc_Exception)) wrong_.rethrow();
    }
    // Raises the error kept for a wrong entry where `read` (the body reads
    // the entries there); nothing where they were sound.
    void refuse_where_read(bool read = true) {
        if (read && wrong_) wrong_.rethrow();
    }
    // The policy text: the option's, or `fallback` where it is absent.
    nb::object policy_or(nb::handle fallback) const {
        return policy.is_valid() ? policy : nb::borrow(fallback);
    }
    static nb::object describe() {
        return vb::text("options: %s, None or a dictionary; where the port activation reads "
                        "them, its \"activatePorts\" a text and its \"DSconfig\" and "
                        "\"portMode\" the names of a data-storage configuration and a port mode",
                        What.text);
    }

private:
    vb::Caught wrong_;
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

// A record that a call under way in this thread took as its statistics (its
// own converter holds it: the same object, asked a moment ago) is taken as
// it is; any other value is converted by stat_arg. A record that this
// converter took is noted for the calls it makes while it lives.
struct Stat : vb::Converted {
    Stat(nb::handle h) : vb::Converted(taken(h)) {
        if (!is_none() && !stats_taken.holds(ptr()) && stats_taken.note(ptr())) noted = held;
    }
    Stat(const Stat &o) : vb::Converted(o) {}
    Stat(Stat &&o) noexcept : vb::Converted(std::move(o)) {}
    Stat &operator=(const Stat &) = delete;
    ~Stat() {
        if (noted.is_valid()) stats_taken.drop(noted.ptr());
    }
    // What this converter noted, held until it is dropped from the table.
    nb::object noted;

    static nb::object taken(nb::handle h) {
        if (!h.is_none() && stats_taken.holds(h.ptr())) return nb::borrow(h);
        return stat_arg(h);
    }
    static nb::object describe() {
        return vb::text("statistics: a statistics record, or a false value for none");
    }
};

// An integer of any size as the exact int it stands for (its __index__
// asked once): TypeError "<what> <value> is not an integer" otherwise. The
// range, where there is one, is the body's to check.
template <vb::Name What>
struct Integer : vb::Converted {
    Integer(nb::handle h) : vb::Converted(vb::detail::exact_int(h, What.text)) {}
    long long value() const { return vb::index_value(*this); }
    static nb::object describe() { return vb::text("integer: %s", What.text); }
};

// One ISDU index or several (an iterable of them, a range among them) as a
// new list of exact ints 0 to 0xFFFF (index_list, with its errors).
template <vb::Name What>
struct IndexList : vb::Converted {
    IndexList(nb::handle h) : vb::Converted(index_list(h, What.text)) {}
    static nb::object describe() {
        return vb::text("indexes: %s, an index or a list of indexes, each 0 to 65535",
                        What.text);
    }
};

// A port or None (every port, or no port named), as PortNumber takes a
// port: None, or the exact int of an integer (TypeError "<what> <value> is
// not an integer" otherwise); the range is the master's (master_port in
// the body).
// `NoneMeans`, where given, says what None stands for (a simulated
// device's own port, any port).
template <vb::Name What, vb::Name NoneMeans = "">
struct PortOrNoneAs : vb::Converted {
    PortOrNoneAs(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none()) : port_number(h, What.text)) {}
    static nb::object describe() {
        if (NoneMeans.text[0])
            return vb::text("port or None: %s, an integer, one of the master's ports, or None "
                            "for %s",
                            What.text, NoneMeans.text);
        return vb::text("port or None: %s, an integer, one of the master's ports", What.text);
    }
};
using PortOrNone = PortOrNoneAs<"port">;

// A setting of a master's port configuration (setPortConfig, the port
// activation's hooks) as port_config_setting converts it by its name: None,
// the member of its enumeration (a member of another enumeration by its
// integer), or the exact integer of its field.
// `What` names the parameter where its name is not the setting's
// (_parseDsMode's iolVerIn is an iolVer).
template <vb::Name Setting, vb::Name What = Setting>
struct PortConfigSetting : vb::Converted {
    PortConfigSetting(nb::handle h)
        : vb::Converted(
              port_config_setting_at<detail::config_position(Setting.text)>(h, What.text)) {}
    static nb::object describe() { return port_config_setting_text(Setting.text, What.text); }
};

// A setting that a master keeps fixed (the one port configuration of an
// ioFly master), compared where it enters with the fixed value `Fixed`
// names: a dotted path as MemberOf takes it ("IoddMasterDriver.Mode.OPERATE")
// or a decimal integer ("0"). None (no setting asked) stays None. Any other
// value is compared once, value != fixed as the interpreter compares them (an
// integer equal to a member's value stands for the member); the converter
// then holds the fixed value, and `differs` is true for a value that is not
// equal (another member, a member's name as text, a number out of range),
// which the body refuses as its contract says.
template <vb::Name Fixed>
nb::object fixed_setting_value() {
    if ((Fixed.text[0] >= '0' && Fixed.text[0] <= '9') || Fixed.text[0] == '-')
        return vb::checked(PyLong_FromString(Fixed.text, nullptr, 10));
    return enumeration_at<Fixed>();
}

template <vb::Name Fixed, vb::Name What>
struct FixedSetting : vb::Converted {
    bool differs = false;
    FixedSetting(nb::handle h) : vb::Converted(nb::none()) {
        if (h.is_none()) return;
        nb::object fixed = fixed_setting_value<Fixed>();
        differs = vb::truthy(vb::checked(PyObject_RichCompare(h.ptr(), fixed.ptr(), Py_NE)));
        held = fixed;
        m_ptr = held.ptr();
    }
    static nb::object describe() {
        return vb::text("setting: %s, None or a value compared with %s", What.text, Fixed.text);
    }
};

// A master's IPv4 address in the form in which the host's sockets name a
// datagram's sender: four decimal numbers 0 to 255 joined by dots, without
// leading zeros, as an exact str (with `OrNone`, None too). TypeError
// "<what> <value> is not a text" for anything but a text, ValueError
// "<what> <value> is not an IPv4 address ..." for a text of another form (a
// stray blank, a host name), before anything is sent to it. The text is
// read from a copy: none of the caller's code runs.
inline bool dotted_ipv4(nb::handle text) {
    Py_ssize_t size = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!s) throw nb::python_error();
    int parts = 0;
    Py_ssize_t i = 0;
    while (parts < 4) {
        Py_ssize_t digits = 0;
        int value = 0;
        while (i < size && s[i] >= '0' && s[i] <= '9' && digits < 3) {
            if (digits == 1 && value == 0) return false; // a leading zero
            value = value * 10 + (s[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || value > 255) return false;
        if (++parts < 4) {
            if (i >= size || s[i] != '.') return false;
            ++i;
        }
    }
    return i == size;
}

inline nb::object ipv4_address(nb::handle value, const char *what, bool orNone = false) {
    if (orNone && value.is_none()) return nb::none();
    nb::object text = text_arg(value, what);
    if (!dotted_ipv4(text))
        vb::fail(PyExc_ValueError,
                 "%s %R is not an IPv4 address (four numbers 0 to 255 joined by dots)", what,
                 text.ptr());
    return text;
}

template <vb::Name What, bool OrNone = false>
struct Ipv4Address : vb::Converted {
    Ipv4Address(nb::handle h) : vb::Converted(ipv4_address(h, What.text, OrNone)) {}
    static nb::object describe() {
        return OrNone ? vb::text("IPv4 address or None: %s", What.text)
                      : vb::text("IPv4 address: %s", What.text);
    }
};

// An integer from Min to Max as an exact int, where a field of the request
// may hold a negative value (a client id): TypeError "<what> <value> is not
// an integer", the package's overflow error "<what> <n> does not fit its
// field (<Min> to <Max>)" outside.
template <long long Min, long long Max, vb::Name What>
struct Ranged : vb::Converted {
    static_assert(Min <= Max);
    long long value;
    Ranged(nb::handle h) : vb::Converted(made(h)), value(PyLong_AsLongLong(ptr())) {}
    static nb::object made(nb::handle h) {
        require_integer(h, What.text);
        nb::object n = vb::checked(PyNumber_Index(h.ptr()));
        int over = 0;
        const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &over);
        if (x == -1 && !over && PyErr_Occurred()) throw nb::python_error();
        if (over || x < Min || x > Max)
            vb::fail_overflow("%s %S does not fit its field (%lld to %lld)", What.text, n.ptr(),
                              Min, Max);
        return n;
    }
    static nb::object describe() {
        return vb::text("field: %s, %lld to %lld", What.text, Min, Max);
    }
};

// Octets of a process data out kept in the kind they were given: exact
// bytes as they are, a bytearray (a subclass too) as a new bytearray of
// their octets, any other octets (a memoryview, an array, a list of
// integers) as exact bytes. What is stored "as the writer gave it" stays a
// bytes or a bytearray, and is the copy made where it entered.
inline nb::object octets_kept_kind(nb::handle v, const char *what) {
    if (!PyByteArray_Check(v.ptr())) return octets_copy(v, what);
    ByteView view(v, what);
    return bytearray_of(view.bytes());
}

// The data of a master's write (process data out, an output level) to a
// port selection, checked and copied before anything is written, as values
// of its own: octets (a bytes-like object, or what bytes() takes: a
// sequence of integers 0 to 255) as exact bytes (with `kept`, in their kind:
// octets_kept_kind), a level (with kPdLevels: an integer 0 to 255) as an
// exact int, None (with kPdNone) as None, and a list of them, one a port
// (with kPdTuples only a list or a tuple is one; otherwise any list-like
// value, as the utility module's is_list sees it: a list, tuple, range,
// set, array or memoryview), as a new list where a list was given and a new
// tuple for any other list-like value, so that what tells a list from
// another sequence (the master's _parsePorts) tells the same; the caller's
// sequence is read once. TypeError or ValueError "<what> <value> is not
// octets (...)", or the octet's overflow error, for the first entry that is
// none.
inline nb::object pd_out_entry_copy(nb::handle v, const char *what, unsigned kinds,
                                    bool kept = false) {
    if ((kinds & kPdNone) && v.is_none()) return nb::none();
    if ((kinds & kPdLevels) && PyLong_Check(v.ptr())) {
        nb::object n = vb::checked(PyNumber_Index(v.ptr()));
        (void)vb::octet_value(n, what);
        return n;
    }
    return kept ? octets_kept_kind(v, what) : octets_copy(v, what);
}

inline nb::object pd_out_copy(nb::handle value, const char *what, unsigned kinds) {
    if ((kinds & kPdNone) && value.is_none()) return nb::none();
    // A set or a dict is neither octets nor a list of entries one a port:
    // refused as octets_copy refuses it.
    if (octets_unordered(value.ptr())) return octets_copy(value, what);
    const bool listed =
        (kinds & kPdTuples)
            ? PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())
            : vb::truthy(vb::call(vb::getattr(vb::brandolt(), VB_STR("is_list")), value));
    if (!listed) return pd_out_entry_copy(value, what, kinds);
    const bool list = PyList_Check(value.ptr());
    vb::HeldItems items(value, what);
    nb::list out;
    for (nb::handle entry : items) out.append(pd_out_entry_copy(entry, what, kinds));
    if (list) return nb::object(out);
    return vb::tuple_from(out);
}

template <vb::Name What, unsigned Kinds = kPdOctets>
struct PdOutAs : vb::Converted {
    PdOutAs(nb::handle h) : vb::Converted(pd_out_copy(h, What.text, Kinds)) {}
    static nb::object describe() {
        return vb::text("process data out%s: %s, octets%s, or a list of them, one a port",
                        (Kinds & kPdNone) ? " or None" : "", What.text,
                        (Kinds & kPdLevels) ? " or a level (0 to 255)" : "");
    }
};

// Numbers written to a port selection (an output level, a switching state):
// one number for every port of the selection, or a list-like value of them
// (is_list), one a port; each converted as int() cuts a number
// (count_value, negative numbers passed on for the operation's own range
// check): an exact int, or a new list of exact ints.
template <vb::Name What>
struct LevelsAs : vb::Converted {
    LevelsAs(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        if (!vb::truthy(vb::call(vb::getattr(vb::brandolt(), VB_STR("is_list")), h)))
            return count_value(h, What.text, Negative::allowed);
        vb::HeldItems items(h, What.text);
        nb::list out;
        for (nb::handle item : items) out.append(count_value(item, What.text, Negative::allowed));
        return out;
    }
    static nb::object describe() {
        return vb::text("numbers: %s, a number for every port or a list of them, one a port",
                        What.text);
    }
};

// Truth values of a write, one for all ports or a list-like value of them,
// one a port (the utility module's is_list): each asked once for its truth,
// as True or False, in a new list (a list given) or tuple; None (nothing to
// write) as it is.
template <vb::Name What>
struct FlagsOrNoneAs : vb::Converted {
    FlagsOrNoneAs(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object flag(nb::handle v) { return nb::borrow(vb::truthy(v) ? Py_True : Py_False); }
    static nb::object made(nb::handle h) {
        if (h.is_none()) return nb::none();
        if (!vb::truthy(vb::call(vb::getattr(vb::brandolt(), VB_STR("is_list")), h)))
            return flag(h);
        const bool list = PyList_Check(h.ptr());
        vb::HeldItems items(h, What.text);
        nb::list out;
        for (nb::handle v : items) out.append(flag(v));
        if (list) return nb::object(out);
        return vb::tuple_from(out);
    }
    static nb::object describe() {
        return vb::text("flag or None: %s, a truth value or a list of them, one a port",
                        What.text);
    }
};

// The address of a master reached over IP, as a text naming its host (a
// host name or an IP address, with ":" and a TCP port where the family
// takes one): an exact str. A text that holds a blank or a control
// character names no host, and no request could carry it: ValueError
// "<what> <value> is not a host address (it holds a blank or a control
// character)" ("<what>'s address ..." for a record's) before anything is
// sent. Beside a text, with kHostNone None
// passes; with kHostRecord a discovered-master record (an IoddMasterBridge)
// passes as given once its address is such a text; with kHostLists a list
// or tuple of address texts and interface records (mappings) becomes a new
// list of them, each text checked. Anything else: TypeError "<what> <value>
// is not a host address text" ("... is neither an address text nor a list of
// them" where lists are taken).
enum HostKinds : unsigned { kHostText = 0, kHostNone = 1, kHostRecord = 2, kHostLists = 4 };

template <vb::Name What, unsigned Kinds = kHostText>
struct HostAddressAs : vb::Converted {
    HostAddressAs(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object text(nb::handle v, const char *of = "") {
        nb::object t = text_arg(v, What.text);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(t.ptr(), i);
            if (Py_UNICODE_ISSPACE(c) || c < 0x20 || c == 0x7F)
                vb::fail(PyExc_ValueError,
                         "%s%s %R is not a host address (it holds a blank or a control character)",
                         What.text, of, t.ptr());
        }
        return t;
    }
    static nb::object made(nb::handle h) {
        PyObject *p = h.ptr();
        if (PyUnicode_Check(p)) return text(h);
        if ((Kinds & kHostNone) && h.is_none()) return nb::none();
        if (Kinds & kHostRecord) {
            const int r = PyObject_IsInstance(p, vb::global(VB_STR("IoddMasterBridge")).ptr());
            if (r < 0) throw nb::python_error();
            if (r) {
                text(vb::getattr(h, VB_STR("address")), "'s address");
                return nb::borrow(h);
            }
        }
        if ((Kinds & kHostLists) && (PyList_Check(p) || PyTuple_Check(p))) {
            vb::HeldItems items(h, What.text);
            nb::list out;
            for (nb::handle item : items) {
                if (PyUnicode_Check(item.ptr()))
                    out.append(text(item));
                else if (PyMapping_Check(item.ptr()))
                    out.append(item);
                else
                    vb::fail(PyExc_TypeError,
                             "%s %R is neither an address text nor a list of them", What.text, p);
            }
            return out;
        }
        if (Kinds & kHostLists)
            vb::fail(PyExc_TypeError, "%s %R is neither an address text nor a list of them",
                     What.text, p);
        vb::fail(PyExc_TypeError, "%s %R is not a host address text", What.text, p);
    }
    static nb::object describe() {
        return vb::text("%s%s: %s, a host name or IP address%s%s",
                        (Kinds & kHostLists)    ? "addresses"
                        : (Kinds & kHostRecord) ? "target"
                                                : "address",
                        (Kinds & kHostNone) ? " or None" : "", What.text,
                        (Kinds & kHostRecord) ? ", or a discovered master" : "",
                        (Kinds & kHostLists) ? ", or a list of them and interface records" : "");
    }
};

// None, a port, or a list of ports, each an integer as PortNumber takes it
// (no text, no float): None, an exact int, or a new list of exact ints.
// TypeError "port <value> is not an integer" for anything else (a tuple is
// no list of ports here).
// With `Master`, the receiver's (a master's) ports: each checked against
// them where it enters (check_port_or_list).
inline void check_port_or_list(nb::handle master, const vb::Converted &ports);
template <vb::Name What, bool Master = false>
struct PortOrListAs : vb::Converted {
    PortOrListAs(nb::handle h)
        requires(!Master)
        : vb::Converted(made(h)) {}
    PortOrListAs(vb::Receiver master, nb::handle h)
        requires(Master)
        : vb::Converted(made(h)) {
        check_port_or_list(master.self, *this);
    }
    static nb::object made(nb::handle h) {
        if (h.is_none()) return nb::none();
        if (!PyList_Check(h.ptr())) return port_number(h, What.text);
        vb::HeldItems items(h, What.text);
        nb::list out;
        for (nb::handle item : items) out.append(port_number(item, What.text));
        return out;
    }
    static nb::object describe() {
        return vb::text("%sports: %s, None, an integer or a list of integers, each one of the "
                        "master's ports",
                        Master ? "master's " : "", What.text);
    }
};
using PortOrList = PortOrListAs<"port">;
using MasterPortOrList = PortOrListAs<"port", true>;

// An integer field that may be left out: None, or an integer from 0 to Max
// (vb::Field's checks and texts) as an exact int, its __index__ asked once
// (the port settings' own conversion of a field, config_field), for a field
// that is no port setting (an event code); a port setting's field (vid,
// did, inBytes, outBytes) is a PortConfigSetting wherever it is taken.
template <long long Max, vb::Name What>
struct FieldOrNone : vb::Converted {
    FieldOrNone(nb::handle h) : vb::Converted(detail::config_field(h, Max, What.text)) {}
    static nb::object describe() {
        return vb::text("field or None: %s, 0 to %lld", What.text, Max);
    }
};

// A value asked whether it is an event code: the exact int of an event code
// (an integer from 0 to 0xFFFF, its __index__ asked once), None for any
// other value, which is no event code and which the question answers
// itself.
inline nb::object event_code_or_none(nb::handle h) {
    if (!PyIndex_Check(h.ptr())) return nb::none();
    nb::object n = vb::checked(PyNumber_Index(h.ptr()));
    return is_event_code(n) ? n : nb::none();
}

struct EventCodeOrNone : vb::Converted {
    EventCodeOrNone(nb::handle h) : vb::Converted(event_code_or_none(h)) {}
    static nb::object describe() {
        return vb::text("any value: code, an integer 0 to 65535 is an event code");
    }
};

// A port selection (PortSelection) that also keeps the form the caller gave
// it in, which decides the form of the answer: `number` for one port given
// as a number (an int, a bool, a float, any other integer through
// __index__: one result), `listed` for one given as a list (a list answered
// as a list, even of one entry).
template <vb::Name What>
struct PortSelectionFormAs : PortSelectionAs<What> {
    bool number, listed;
    PortSelectionFormAs(nb::handle h)
        : PortSelectionAs<What>(h),
          number(PyFloat_Check(h.ptr()) ||
                 (PyIndex_Check(h.ptr()) && PyLong_Check(this->ptr()))),
          listed(PyList_Check(h.ptr())) {}
};
using PortSelectionForm = PortSelectionFormAs<"port">;

// The master a target names: an address text, or a discovered master's
// record (target_address) whose address it gives, as an exact str.
// TypeError "<what> <value> is neither an address text nor a discovered
// master".
template <vb::Name What>
struct TargetAddressAs : vb::Converted {
    TargetAddressAs(nb::handle h)
        : vb::Converted(text_arg(target_address(h, What.text), What.text)) {}
    static nb::object describe() {
        return vb::text("target: %s, an address text or a discovered master's record",
                        What.text);
    }
};
using TargetAddress = TargetAddressAs<"target">;

// The address of a master, given to its driver's constructor or to a base
// driver's getMaster: a text (as an exact str, text_arg), or a discovered
// master's record (an object holding an address; no integer), kept as
// given: the master keeps it as its identity. None too with OrNone (a
// stand-in made before a discovery gives the address). TypeError "<what>
// <value> is not a text" for anything else (master_address).
template <vb::Name What, bool OrNone = false>
struct MasterAddressAs : vb::Converted {
    MasterAddressAs(nb::handle h) : vb::Converted(master_address(h, OrNone, What.text)) {}
    static nb::object describe() {
        return vb::text("master address%s: %s, an address text or a discovered master's record",
                        OrNone ? " or None" : "", What.text);
    }
};
using MasterAddress = MasterAddressAs<"address">;

// A base driver given to a master driver's constructor (a base driver
// names its family and knows whether it is open: require_base_driver), or
// a master driver given to a device model or a command set (it has its base
// driver: require_master_driver): checked where it enters and handed on as
// given, the driver itself; None too with OrNone. TypeError "<what> <value>
// is not a base driver" ("... is not a master driver") for anything else.
template <vb::Name What, bool OrNone = false>
struct BaseDriverAs : nb::handle {
    BaseDriverAs(nb::handle h) : nb::handle(h) {
        if (!(OrNone && h.is_none())) require_base_driver(h, What.text);
    }
    static nb::object describe() {
        return vb::text("driver%s: %s, a base driver", OrNone ? " or None" : "", What.text);
    }
};
using BaseDriver = BaseDriverAs<"baseDrv">;

template <vb::Name What, bool OrNone = false>
struct MasterDriverAs : nb::handle {
    MasterDriverAs(nb::handle h) : nb::handle(h) { require_master_driver(h, What.text, OrNone); }
    static nb::object describe() {
        return vb::text("driver%s: %s, a master driver", OrNone ? " or None" : "", What.text);
    }
};
using MasterDriver = MasterDriverAs<"master">;

// The ports a PortOrList stands for checked against a master (master_port
// each: IndexError for one it does not have); None passes.
inline void check_port_or_list(nb::handle master, const vb::Converted &ports) {
    if (ports.is_none()) return;
    if (PyList_Check(ports.ptr())) {
        // The converter's own list of exact ints.
        vb::for_each(ports, [&](nb::handle p) { (void)own_port(master, p); });
        return;
    }
    (void)master_port(master, ports);
}

// A port selection (PortSelection) that also keeps how it was given, for
// an operation whose answer, or whose spreading of a value over the ports,
// depends on that: `number` when one port was given as a number (an int, a
// bool, an integer enumeration member or a float), which answers alone
// instead of in a list; `listed` when None or a list-like value was given,
// where a value may hold one entry per port; `list` when a list (the list
// type or a subclass) was given. A port given as an exact str
// is held as it is (checked to convert as int() converts it): one port
// given so answers in a list, and it is no list of ports.
inline nb::object port_selection_kept(nb::handle ports, const char *what) {
    if (!PyUnicode_CheckExact(ports.ptr())) return port_selection(ports, what);
    port_int(ports, what);
    return nb::borrow(ports);
}

template <vb::Name What>
struct PortSelectionKeptAs : vb::Converted {
    bool number, listed, list;
    PortSelectionKeptAs(nb::handle h)
        : vb::Converted(port_selection_kept(h, What.text)),
          number(PyLong_Check(h.ptr()) || PyFloat_Check(h.ptr())),
          listed(h.is_none() || PyList_CheckExact(held.ptr())), list(PyList_Check(h.ptr())) {}
    static nb::object describe() {
        return vb::text("ports as int(): %s, None (every port), a port or a list of ports, each "
                        "as int() converts it; one port "
                        "given as a number answers alone",
                        What.text);
    }
};
using PortSelectionKept = PortSelectionKeptAs<"port">;

// A value for every selected port at once, or a list or tuple of one per
// port: a list or a tuple (a subclass too) is read once where it enters,
// into a new list or tuple of its items; any other value is handed on as
// given, to the operation that converts it for each port. With `octets`
// (PdOutPerPort) each value is checked as a master's process data out
// (pd_out_copy with kPdTuples).
inline nb::object per_port_values(nb::handle value) {
    if (PyList_Check(value.ptr())) return vb::checked(PySequence_List(value.ptr()));
    if (PyTuple_Check(value.ptr())) return vb::checked(PySequence_Tuple(value.ptr()));
    return nb::borrow(value);
}

template <vb::Name What>
struct PerPortAs : vb::Converted {
    PerPortAs(nb::handle h) : vb::Converted(per_port_values(h)) {}
    static nb::object describe() {
        return vb::text("per port: %s, one value for every port or a list or tuple of one a "
                        "port, converted by the operation",
                        What.text);
    }
};

// Process data out for every port, or a list or tuple of it, one a port,
// read once: a new list or tuple (the kind given) of octets kept in their
// kind (octets_kept_kind), each checked as pd_out_copy checks it; with
// `levels` an integer entry is a level, an exact int checked as an octet.
inline nb::object pd_out_per_port(nb::handle value, const char *what, bool levels) {
    const unsigned kinds = levels ? kPdLevels : kPdOctets;
    const bool list = PyList_Check(value.ptr());
    if (!list && !PyTuple_Check(value.ptr())) return pd_out_entry_copy(value, what, kinds, true);
    vb::HeldItems items(value, what);
    nb::list out;
    for (nb::handle entry : items) out.append(pd_out_entry_copy(entry, what, kinds, true));
    if (list) return nb::object(out);
    return vb::tuple_from(out);
}

// With `Levels`, what a device driver hands its master for its port: the
// families take octets, and some a level, so a level passes on to the
// master, which refuses it where it takes none.
template <vb::Name What, bool Levels = false>
struct PdOutPerPortAs : vb::Converted {
    PdOutPerPortAs(nb::handle h) : vb::Converted(pd_out_per_port(h, What.text, Levels)) {}
    static nb::object describe() {
        return Levels ? vb::text("process data out: %s, octets or a level (0 to 255) for every "
                                 "port or a list or tuple of them, one a port",
                                 What.text)
                      : vb::text("process data out: %s, octets for every port or a list or "
                                 "tuple of octets, one a port",
                                 What.text);
    }
};

// None, or a truth value asked once: None, True or False (an option whose
// absence means something of its own).
template <vb::Name What>
struct FlagOrNone : vb::Converted {
    FlagOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : nb::borrow(vb::truthy(h) ? Py_True : Py_False)) {}
    static nb::object describe() {
        return vb::text("flag or None: %s, a truth value or None", What.text);
    }
};

// A finite real number as real_number makes it (an int as an exact int, any
// other number as a float), where the operation gives 0 and less a meaning
// of its own (a stop limit of 0 or less sets none, an event period below the
// master's minimum becomes the minimum; a sample time of 0 or less is refused
// with the operation's own text),
// negative ones taken unless `Neg` refuses them ("<what> <value> is
// negative"), and at most `Most` ("<what> <value> is more than a timer can
// wait (at most <Most>)"): a duration in seconds at most kMaxSeconds
// (RealSeconds), in milliseconds 1000 times that (RealMilliseconds), a
// number that is no duration without a bound (RealNumber). With OrNone,
// None passes as None (a setting left as it is). The body takes the value
// as made: its range is checked here, once. The bound is named, not given
// as a double: a template parameter of a floating type is not taken by
// every compiler the package builds with.
enum class RealBound { none, seconds, milliseconds };
constexpr double most_of(RealBound b) {
    return b == RealBound::seconds        ? kMaxSeconds
           : b == RealBound::milliseconds ? 1000 * kMaxSeconds
                                          : std::numeric_limits<double>::infinity();
}
template <vb::Name What, RealBound Bound, Negative Neg = Negative::allowed, bool OrNone = false>
struct RealNumberAs : vb::Converted {
    static constexpr double Most = most_of(Bound);
    RealNumberAs(nb::handle h)
        : vb::Converted(OrNone && h.is_none() ? nb::object(nb::none())
                                              : real_number(h, What.text, Neg, Most)) {}
    static nb::object describe() {
        const char *head = OrNone ? "finite number or None" : "finite number";
        const char *sign = Neg == Negative::allowed ? "negative ones too" : "from 0";
        if (!(Most < std::numeric_limits<double>::infinity()))
            return vb::text("%s: %s, %s", head, What.text, sign);
        char most[32];
        std::snprintf(most, sizeof most, "%g", Most);
        return vb::text("%s: %s, %s, at most %s", head, What.text, sign,
                        static_cast<const char *>(most));
    }
};
template <vb::Name What>
using RealNumber = RealNumberAs<What, RealBound::none>;
template <vb::Name What>
using RealSeconds = RealNumberAs<What, RealBound::seconds>;
template <vb::Name What>
using RealSecondsOrNone = RealNumberAs<What, RealBound::seconds, Negative::allowed, true>;
template <vb::Name What, Negative Neg = Negative::allowed>
using RealMilliseconds = RealNumberAs<What, RealBound::milliseconds, Neg>;

// A count as Count takes it (a number as int() cuts it), negative ones
// taken: a limit whose 0 or less sets none.
template <vb::Name What>
struct SignedCount : vb::Converted {
    SignedCount(nb::handle h) : vb::Converted(count_value(h, What.text, Negative::allowed)) {}
    static nb::object describe() {
        return vb::text("signed count: %s, a number as int() cuts it (0 or less: none)",
                        What.text);
    }
};

// None, or a count as Count takes it: a setting that None leaves out.
template <vb::Name What>
struct CountOrNone : vb::Converted {
    CountOrNone(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : count_value(h, What.text, Negative::refused)) {}
    static nb::object describe() {
        return vb::text("count or None: %s, a number from 0 as int() cuts it", What.text);
    }
};

// A call-back given or not: a false value (None, False, 0, its truth asked
// once) stands for none and becomes None; any other value is the call-back
// and must be callable (TypeError "<what> <value> is not callable").
template <vb::Name What>
struct CallbackIfTrue : vb::Converted {
    CallbackIfTrue(nb::handle h)
        : vb::Converted(vb::truthy(h) ? nb::borrow(h) : nb::object(nb::none())) {
        require_callable(*this, What.text);
    }
    static nb::object describe() {
        return vb::text("call-back: %s, a callable, or a false value for none", What.text);
    }
};

// A member of an enumeration where a false value (None, 0) stands for none
// of them: None for a false value (its truth asked once), else the member
// (member_of).
template <vb::Name Enum, vb::Name What>
struct MemberIfTrue : vb::Converted {
    MemberIfTrue(nb::handle h)
        : vb::Converted(!vb::truthy(h) ? nb::object(nb::none())
                                       : member_of(enumeration_at<Enum>(), h, What.text)) {}
    static nb::object describe() {
        return vb::text("member or None: %s, of %s (None or 0: none)", What.text,
                        Enum.text);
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
        return vb::text("addresses or None: %s, an address text, or a list of address texts "
                        "and interface records",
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
        return vb::text("positive seconds: %s, a number above 0, at most 1e9", What.text);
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
        return vb::text("size: %s, at least %lld, as int() converts it", What.text, Lo);
    }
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
    Number(nb::handle h) : nb::handle(h) { require_number(h, What.text); }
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
