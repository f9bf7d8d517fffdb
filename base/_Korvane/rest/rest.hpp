// Shared by the class files of the REST family: the look-ups of the family's
// classes in the module namespace (read at each use, so a class rebound by a
// test or a subclass is the one asked), and the steps the master's files
// share.
#pragma once

#include "accessors.hpp"
#include "converters.hpp"
#include "korvane.hpp"

namespace korvane::rest {

using common::address_of;
using common::registry;

inline nb::object comm_cls() { return vb::global(VB_STR("RestCommDriver")); }
inline nb::object master_cls() { return vb::global(VB_STR("RestMasterDriver")); }
inline nb::object ip_base_cls() { return vb::global(VB_STR("RestIpBaseDriver")); }

// The base driver of a master (self.baseDrv).
inline nb::object base_driver(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }

// An enumeration of the master framework (IoddMasterDriver.<name>) and one
// of its members.
inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}
inline nb::object master_enum(PyObject *name, PyObject *member) {
    return vb::class_attr(master_enum(name), member);
}

// self._getStat(port): the statistics record of a port (-1: the master's).
inline nb::object stat_of(nb::handle self, nb::handle port) {
    return vb::call_method(self, VB_STR("_getStat"), port);
}

// self._getTlg(adr, stat, ...): one request of this master.
template <typename... A>
nb::object request(nb::handle self, nb::handle adr, nb::handle stat, A &&...args) {
    return vb::call_method(self, VB_STR("_getTlg"), adr, stat, std::forward<A>(args)...);
}

// The resource addresses (the static builders of RestMasterDriver). A text
// port or device alias is taken as the wire form of its path segment; one
// holding "/", "?" or "#" would reach another resource and is refused with
// ValueError before anything is sent.
inline void check_segment(nb::handle text, const char *what) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] == '/' || s[i] == '?' || s[i] == '#')
            vb::fail(PyExc_ValueError, "%s %R is not one path segment (holds '/', '?' or '#')",
                     what, text.ptr());
}

// A port converted where it entered (PortOrText): a text is its path
// segment as it is (checked: check_segment), a number one of the master's
// ports (common::master_port: IndexError for one it does not have), None
// where `none` allows it.
inline void check_port(nb::handle self, const vb::Converted &port, bool none = false) {
    if (none && port.is_none()) return;
    if (PyUnicode_Check(port.ptr())) {
        check_segment(port, "port");
        return;
    }
    (void)common::master_port(self, port);
}

// A number's decimal text, or a text segment checked.
inline nb::object segment(nb::handle value, const char *what, long add = 0) {
    if (PyUnicode_Check(value.ptr())) {
        check_segment(value, what);
        return nb::borrow(value);
    }
    return vb::str(add ? vb::add(value, nb::int_(add)) : nb::borrow(value));
}

// "/iolink/v1/" for None, else base with a leading and a trailing "/" added
// where missing.
inline nb::object base_adr(nb::handle base) {
    if (base.is_none()) return nb::str("/iolink/v1/");
    nb::object root = nb::borrow(base);
    nb::str slash("/");
    if (!vb::truthy(vb::call_method(root, VB_STR("startswith"), slash))) root = vb::add(slash, root);
    if (!vb::truthy(vb::call_method(root, VB_STR("endswith"), slash))) root = vb::add(root, slash);
    return root;
}

inline nb::object join(std::initializer_list<nb::handle> parts) {
    nb::object text = nb::str("");
    for (nb::handle p : parts) text = vb::add(text, p);
    return text;
}

inline nb::object master_adr(nb::handle masterNumber, nb::handle base) {
    return join({base_adr(base), nb::str("masters/"), segment(masterNumber, "master number"),
                 nb::str("/")});
}

inline nb::object port_adr(nb::handle port, nb::handle masterNumber, nb::handle base) {
    return join({master_adr(masterNumber, base), nb::str("ports/"), segment(port, "port", 1),
                 nb::str("/")});
}
inline nb::object port_adr(nb::handle port) { return port_adr(port, nb::int_(1), Py_None); }

// The device alias: a text as it is, a pair (master number, port) as
// "master<m>port<p + 1>", anything else a port of master 1.
inline nb::object dev_adr(nb::handle alias, nb::handle base = Py_None) {
    nb::object name;
    if (PyUnicode_Check(alias.ptr())) {
        check_segment(alias, "device alias");
        name = nb::borrow(alias);
    } else {
        nb::object master = nb::int_(1), port = nb::borrow(alias);
        if (PyTuple_Check(alias.ptr())) {
            if (PyTuple_GET_SIZE(alias.ptr()) != 2)
                vb::fail(PyExc_ValueError, "device alias %R is not a pair (master number, port)",
                         alias.ptr());
            master = vb::item(alias, 0);
            port = vb::item(alias, 1);
        }
        name = join({nb::str("master"), segment(master, "master number"), nb::str("port"),
                     segment(port, "port", 1)});
    }
    return join({base_adr(base), nb::str("devices/"), name, nb::str("/")});
}

// "parameters/<index>[/subindices/<subIdx>]/value", the subindex only above 0.
inline nb::object param_adr(nb::handle index, nb::handle subIdx) {
    nb::object text = join({nb::str("parameters/"), segment(index, "index")});
    if (vb::compare(subIdx, nb::int_(0), Py_GT))
        text = join({text, nb::str("/subindices/"), segment(subIdx, "subindex")});
    return vb::add(text, nb::str("/value"));
}

// (address, mode) of an API address: a last element "get", "set", "post" or
// "delete" split off an address longer than 4 characters ("set" as the mode
// "post"); else (adr, None). RestMasterCommands._isAdrSpec.
inline nb::object adr_spec(nb::handle adr) {
    nb::object cut = vb::call_method(adr, VB_STR("rsplit"), nb::str("/"), nb::int_(1));
    nb::object last = vb::item(cut, vb::len(cut) - 1);
    if (vb::len(adr) > 4) {
        for (const char *word : {"get", "set", "post", "delete"}) {
            if (!vb::equal(last, nb::str(word))) continue;
            nb::object rest = vb::len(cut) > 1 ? vb::item(cut, 0) : nb::object(nb::str(""));
            return vb::tuple_of({rest, nb::str(word[0] == 's' ? "post" : word)});
        }
    }
    return vb::tuple_of({nb::borrow(adr), nb::none()});
}

// The parameters the REST command sets take beside the package's kinds
// (common/converters.hpp).
//
// A port of a request path: an integer (a port of the master, checked
// against it where the path is made) as an exact int, or a text, the path
// segment as it is (an exact str; one holding "/", "?" or "#" is refused
// where the path is made); None too where `None` says so (a request of the
// master or the gateway). TypeError "<what> <value> is not an integer" for
// anything else. With `Master`, a port of the receiver (a master): the
// integer is checked to be one of its ports and the text to be a segment
// where they enter (check_port), before the body looks at anything.
template <vb::Name What, bool None, bool Master = false>
struct PortOrTextAs : vb::Converted {
    PortOrTextAs(nb::handle h)
        requires(!Master)
        : vb::Converted(made(h)) {}
    PortOrTextAs(vb::Receiver master, nb::handle h)
        requires(Master)
        : vb::Converted(made(h)) {
        check_port(master.self, *this, None);
    }
    static nb::object made(nb::handle h) {
        if (None && h.is_none()) return nb::none();
        if (PyUnicode_Check(h.ptr())) return common::text_arg(h, What.text);
        return common::port_number(h, What.text);
    }
    static nb::object describe() {
        return vb::text("%sport or segment%s: %s, an integer (one of the master's ports) or a "
                        "text (its path segment as it is)",
                        Master ? "master's " : "", None ? " or None" : "", What.text);
    }
};
using PortOrText = PortOrTextAs<"port", true>;
using PortOrSegment = PortOrTextAs<"port", false, true>;

// A master number as a path takes it: None (none given), an integer (not a
// truth value) as an exact int, or a text (a placeholder such as
// "{masterNumber}"). TypeError "masterNumber <value> is neither an integer
// nor a text" for anything else.
struct MasterNumber : vb::Converted {
    MasterNumber(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        PyObject *n = h.ptr();
        if (h.is_none()) return nb::none();
        if (PyUnicode_Check(n)) return common::text_arg(h, "masterNumber");
        if (PyIndex_Check(n) && !PyBool_Check(n)) return vb::checked(PyNumber_Index(n));
        vb::fail(PyExc_TypeError, "masterNumber %R is neither an integer nor a text", n);
    }
    static nb::object describe() {
        return vb::text("master number: masterNumber, None, an integer or a text");
    }
};

// The device of a request path: a text (a device alias, as an exact str),
// or anything else asked once for its truth (True: the device at the port).
struct DeviceChoice : vb::Converted {
    DeviceChoice(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        if (PyUnicode_Check(h.ptr())) return common::text_arg(h, "device");
        return nb::borrow(vb::truthy(h) ? Py_True : Py_False);
    }
    static nb::object describe() {
        return vb::text("flag: device, a truth value (the device at the port), or a text (a "
                        "device alias)");
    }
};

// The send function of a request (the base driver's _sendRcv): a callable,
// handed on as given. TypeError "sendRcvFnc <value> is not callable".
struct SendFunction : nb::handle {
    SendFunction(nb::handle h) : nb::handle(h) { common::require_callable(h, "sendRcvFnc", false); }
    static nb::object describe() {
        return vb::text("call-back: sendRcvFnc, the send function of the request (a callable)");
    }
};

// The request mode of a request: None or a member of HttpBaseDriver.ReqMode.
using RequestMode = common::MemberOrNone<"HttpBaseDriver.ReqMode", "req">;

// The parameters of a request handed on as given, by design.
using Body = vb::AsGiven<"the request body: None, a text sent as it is, or a value written as "
                         "JSON (octets as the list of their values)">;
using WrittenValue = vb::AsGiven<"the value written as {\"value\": value}: octets as the list "
                                 "of their values, anything else as its JSON">;
using Auth = vb::AsGiven<"the value of the Authorization header, handed to the send function">;
using Iodd = vb::AsGiven<"the front end's object of the device, asked for an IO-Link error's "
                         "text">;
using NoneCode = vb::AsGiven<"the refusal code answered as None, compared with a refusal's code">;

// A member of a decoded answer, with Python's KeyError when it is missing.
inline nb::object member(nb::handle answer, const char *key) {
    return vb::getitem(answer, nb::str(key));
}

} // namespace korvane::rest
