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

struct MultiDataEntry {
    nb::object func;  // the entry's function flags
    nb::object kind;  // the kind of request: the flags masked with RW_MASK
    nb::tuple args;   // the arguments after the prepared object
    bool device = false, raw = false;  // the DEVICE and RAW flags
};

// Splits `entry`; `flag(name)` gives the MultiDataFunc member `name` as the
// calling module reaches it. An entry of fewer than two items raises the
// ValueError of Python's unpacking.
template <typename Flag>
MultiDataEntry split_multidata(nb::handle entry, Flag &&flag) {
    nb::tuple all = vb::tuple_from(entry);
    const Py_ssize_t n = PyTuple_GET_SIZE(all.ptr());
    if (n < 2)
        vb::fail(PyExc_ValueError, "not enough values to unpack (expected at least 2, got %zd)", n);
    MultiDataEntry e;
    e.func = nb::borrow(PyTuple_GET_ITEM(all.ptr(), 0));
    e.kind = vb::checked(PyNumber_And(e.func.ptr(), flag(VB_STR("RW_MASK")).ptr()));
    e.args = nb::steal<nb::tuple>(vb::checked(PyTuple_GetSlice(all.ptr(), 2, n)).release());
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
