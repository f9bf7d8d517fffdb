// The steps of running a multi-data collection that the families with
// all-ports process-data objects share: an entry split into its flags and
// arguments, its ports, the values of a write, the results collapsed.
#pragma once

#include "korvane.hpp"
#include "multidata.hpp"

namespace korvane::shared {

inline nb::object func_flag(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("MultiDataFunc")), name);
}

inline bool has_flag(nb::handle func, PyObject *name) {
    return common::has_multidata_flag(func, func_flag(name));
}

inline bool is_list(nb::handle v) {
    return vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), v));
}

// One entry of a collection: its flags, its kind (the flags without DEVICE
// and RAW) and its arguments.
struct Entry : common::MultiDataEntry {
    bool is(PyObject *name) const { return vb::equal(kind, func_flag(name)); }
    nb::object first() const {
        if (PyTuple_GET_SIZE(args.ptr()) < 1) vb::fail(PyExc_IndexError, "tuple index out of range");
        return nb::borrow(PyTuple_GET_ITEM(args.ptr(), 0));
    }
};

inline Entry split(nb::handle entry) { return {common::split_multidata(entry, func_flag)}; }

// The port of a device object: the second item of its `port` pair.
inline nb::object device_port(nb::handle iodd) { return vb::item(vb::getattr(iodd, VB_STR("port")), 1); }

// The ports of an entry (flags `func`, the exact int its converter made, or
// the entry's own flags), resolved as the master resolves a selection: the
// entry's selection (or its device's port), one of the caller's values,
// converted once where it is read (common::multidata_ports) before the
// master resolves and checks it.
inline nb::list ports_of(nb::handle self, const Entry &e, nb::handle func) {
    const vb::Converted selection(common::multidata_ports(func, e.args, func_flag).selection);
    return vb::list_of(common::master_ports(self, selection));
}

// A list holding one result is replaced by that result.
inline nb::object collapse(nb::handle result) {
    nb::list keys = vb::list_of(result);
    for (nb::handle key : keys) {
        nb::object held = vb::getitem(result, key);
        if (PyList_Check(held.ptr()) && PyList_GET_SIZE(held.ptr()) == 1)
            vb::setitem(result, key, nb::borrow(PyList_GET_ITEM(held.ptr(), 0)));
    }
    return nb::borrow(result);
}

inline long long port_number(nb::handle p) { return int_value(vb::checked(PyNumber_Long(p.ptr()))); }

// The value for the k-th port of a write: values[k], or its last item past
// its end.
inline nb::object value_for(nb::handle values, Py_ssize_t k, nb::handle port, const char *what) {
    const Py_ssize_t n = values.is_none() ? 0 : vb::len(values);
    if (n == 0)
        vb::fail(PyExc_ValueError, "No %s value given for port %lld", what, port_number(port));
    return vb::item(values, k < n ? k : n - 1);
}

// `value` as a list of values: a list as it is, None or an empty value as
// no values, anything else as the one value.
inline nb::object values_list(nb::handle value) {
    if (value.is_none() || !vb::truthy(value)) return nb::list();
    if (is_list(value)) return vb::list_of(value);
    nb::list one;
    one.append(value);
    return one;
}

// The refusal of a function a master does not run in a collection.
[[noreturn]] inline void refuse_multidata_function() {
    vb::raise("DriverException", nb::str("Function not supported for multi data by this master"));
}

// The port selection of an entry being prepared, converted once where it is
// read (common::multidata_ports), for flags `func` of a function the master
// runs (`supported`) or not: a function it does not run is refused
// (refuse_multidata_function) before a DEVICE entry's first argument is
// asked for its device's port, which a caller's entry of that function
// need not hold (a port list given with DEVICE + RAW).
inline vb::Converted prepared_selection(nb::handle func, nb::handle args, bool supported) {
    if (!supported && has_flag(func, VB_STR("DEVICE"))) refuse_multidata_function();
    return vb::Converted(common::multidata_ports(func, args, func_flag).selection);
}

// prepareMultiData of such a family, `func` the flags its converter made
// (an octet): the entry's ports (resolved by the master; `prepared(ports)` sees them first) join the global collection
// (process data: set 0, digital I/O: set 2), made when `globalColl` is
// None. Returns ([], globalColl). DriverException "Function not supported
// for multi data by this master" for a function of neither kind, before the
// entry's arguments are read; the global collection is unchanged then.
template <typename Prepared>
nb::object prepare_multidata(nb::handle self, nb::handle func, nb::handle globalColl,
                             nb::handle args, Prepared &&prepared) {
    // The function checked first, then the entry's selection converted and
    // its ports checked.
    const bool pd = has_flag(func, VB_STR("PROCESS_DATA"));
    if (!pd && !has_flag(func, VB_STR("DIGITAL_IO"))) refuse_multidata_function();
    const vb::Converted selection = prepared_selection(func, args, true);
    nb::list ports = vb::list_of(common::master_ports(self, selection));
    prepared(ports);
    nb::object coll = nb::borrow(globalColl);
    if (coll.is_none()) coll = vb::tuple_of({nb::set(), nb::set(), nb::set()});
    vb::call_method(vb::item(coll, pd ? 0 : 2), VB_STR("update"), ports);
    return vb::tuple_of({nb::list(), coll});
}

// The capabilities of such a family: multi-port reads of process data and
// digital inputs, writes of process data and digital outputs.
inline nb::object multidata_capabilities() {
    nb::object caps =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("MultiDataCapabilities"));
    auto cap = [&](PyObject *name) { return vb::getattr(caps, name); };
    return vb::tuple_of({cap(VB_STR("READ_PROCESSDATA")), cap(VB_STR("READ_DIGITAL_INPUT")),
                         cap(VB_STR("WRITE_PROCESSDATA")), cap(VB_STR("WRITE_DIGITAL_OUTPUT")),
                         cap(VB_STR("MULTI_PORT"))});
}

} // namespace korvane::shared
