// One entry of a multi-data collection as the masters that run collections
// split it: (function flags, prepared object, arguments...).
#pragma once

#include "converters.hpp"

#include <utility>

namespace common {

namespace nb = nanobind;

// Whether the function flags `func` hold `flag` (func & flag is true).
inline bool has_multidata_flag(nb::handle func, nb::handle flag) {
    return vb::truthy(vb::checked(PyNumber_And(func.ptr(), flag.ptr())));
}

// The port selection of a multi-data entry and its device object, told
// apart in one place for the framework's _getMultiDataPort and every master
// that reads an entry's ports: for flags `func` that hold DEVICE
// (flag(name) gives the MultiDataFunc member `name` as the calling module
// reaches it), ([the second item of args[0].port], args[0]); otherwise
// (args[0], None), the selection as the caller gave it. `func` is the exact
// int its parameter's converter made; IndexError "args () hold no port
// selection" for an entry without its first argument.
struct MultiDataTarget {
    nb::object selection;
    nb::object device;
};

template <typename Flag>
MultiDataTarget multidata_target(nb::handle func, nb::handle args, Flag &&flag) {
    if (vb::len(args) < 1)
        vb::fail(PyExc_IndexError, "args %R hold no port selection", args.ptr());
    nb::object first = vb::getitem(args, nb::int_(0));
    if (!has_multidata_flag(func, flag(VB_STR("DEVICE")))) return {first, nb::none()};
    nb::list one;
    one.append(vb::getitem(vb::getattr(first, VB_STR("port")), nb::int_(1)));
    return {one, first};
}

// The same with the selection converted once where it is read, as a port
// selection (port_selection: None, an exact int or a new list of them), for
// the master to resolve and check (master_ports).
template <typename Flag>
MultiDataTarget multidata_ports(nb::handle func, nb::handle args, Flag &&flag) {
    MultiDataTarget target = multidata_target(func, args, std::forward<Flag>(flag));
    target.selection = port_selection(target.selection, "port");
    return target;
}

// `func, prep, *args = entry`: the entry's items as a tuple (func at 0,
// args from 2), with the errors of that statement.
inline nb::tuple unpack_entry(nb::handle entry) {
    PyObject *e = entry.ptr();
    if (!Py_TYPE(e)->tp_iter && !PySequence_Check(e))
        vb::fail(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(e)->tp_name);
    nb::tuple all = vb::tuple_from(entry);
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    if (n < 2)
        vb::fail(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
    return all;
}

// The function flags of a multi-data entry (target, raw and operation bits
// of MultiDataFunc) as prepareMultiData's func takes them, converted once
// where the entry is read: an integer 0 to 255 (vb::Octet<"func">: TypeError
// "func <value> is not an integer", the octet's overflow error beyond) as an
// exact int, its __index__ asked once; the flags of the entry are never
// asked again (no __and__ of the caller's).
inline nb::object multidata_flags(nb::handle func) {
    return std::move(vb::Octet<"func">(func).held);
}

// The items of `entry` (unpack_entry) as a new tuple whose first item is
// its flags converted (multidata_flags): the entry as a step that reads a
// collection again (_isMultiPortVar) is handed it.
inline nb::tuple converted_entry(nb::handle entry) {
    nb::tuple all = unpack_entry(entry);
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    nb::object flags = multidata_flags(PyTuple_GET_ITEM(all.ptr(), 0));
    nb::tuple out = nb::steal<nb::tuple>(vb::checked(PyTuple_New(n)).release());
    PyTuple_SET_ITEM(out.ptr(), 0, flags.release().ptr());
    for (Py_ssize_t i = 1; i < n; ++i)
        PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(PyTuple_GET_ITEM(all.ptr(), i)));
    return out;
}

struct MultiDataEntry {
    nb::tuple entry;  // the entry's items, its flags converted (converted_entry)
    nb::object func;  // the entry's function flags, an exact int
    nb::object kind;  // the kind of request: the flags masked with RW_MASK
    nb::tuple args;   // the arguments after the prepared object
    bool device = false, raw = false;  // the DEVICE and RAW flags
};

// Splits `entry`, its flags converted once (converted_entry); `flag(name)`
// gives the MultiDataFunc member `name` as the calling module reaches it.
// An entry that is no iterable of at least two items raises the TypeError
// or ValueError of Python's unpacking.
template <typename Flag>
MultiDataEntry split_multidata(nb::handle entry, Flag &&flag) {
    MultiDataEntry e;
    e.entry = converted_entry(entry);
    const Py_ssize_t n = PyTuple_GET_SIZE(e.entry.ptr());
    e.func = nb::borrow(PyTuple_GET_ITEM(e.entry.ptr(), 0));
    e.kind = vb::checked(PyNumber_And(e.func.ptr(), flag(VB_STR("RW_MASK")).ptr()));
    e.args = nb::steal<nb::tuple>(vb::checked(PyTuple_GetSlice(e.entry.ptr(), 2, n)).release());
    e.device = has_multidata_flag(e.func, flag(VB_STR("DEVICE")));
    e.raw = has_multidata_flag(e.func, flag(VB_STR("RAW")));
    return e;
}

// The list under `name` in a collection's result dict, made when missing.
inline nb::object result_list(nb::handle result, const char *name) {
    nb::handle held = vb::dict_get(result, nb::str(name));
    if (held.is_valid()) return nb::borrow(held);
    nb::list list;
    vb::setitem(result, nb::str(name), list);
    return list;
}

} // namespace common
