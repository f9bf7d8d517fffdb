// Shared by the class files of the REST family: the look-ups of the family's
// classes in the module namespace (read at each use, so a class rebound by a
// test or a subclass is the one asked), and the steps the master's files
// share.
#pragma once

#include "accessors.hpp"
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

// A port given to an operation of a REST master: a text is its path
// segment as it is (checked: check_segment), a number one of the master's
// ports (common::master_port: IndexError for one it does not have, TypeError
// for one of another kind), None where `none` allows it.
inline void check_port(nb::handle self, nb::handle port, bool none = false) {
    if (none && port.is_none()) return;
    if (PyUnicode_Check(port.ptr())) {
        check_segment(port, "port");
        return;
    }
    common::master_port(self, port, false);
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

// A member of a decoded answer, with Python's KeyError when it is missing.
inline nb::object member(nb::handle answer, const char *key) {
    return vb::getitem(answer, nb::str(key));
}

} // namespace korvane::rest
