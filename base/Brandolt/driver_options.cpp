// DriverOptions: a dict of option dictionaries keyed by driver name. Keys
// are stored exactly as the drivers spell their names; indexing also accepts
// any letter case and "_" for "-", and creates missing entries empty.
#include "brandolt.hpp"

namespace brandolt {
namespace {

// Whether `key` is one of the canonical names, spelled exactly.
bool is_canonical(nb::handle self, nb::handle key) {
    return vb::contains(vb::getattr(self, VB_STR("_driverNames")), key);
}

// The key under which an entry for `key` is stored.
nb::object canonical(nb::handle self, nb::handle key) {
    if (is_canonical(self, key)) return nb::borrow(key);
    return vb::call_method(self, VB_STR("_getName"), key);
}

void dict_set(nb::handle d, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object DriverOptions_init(vb::Args &a) {
    nb::handle self = a.self();
    nb::list names;
    names.append(nb::str("general"));
    nb::object it = nb::steal(PyObject_GetIter(a[1].ptr()));
    if (!it.is_valid()) throw nb::python_error();
    while (PyObject *drv = PyIter_Next(it.ptr())) {
        nb::object d = nb::steal(drv);
        names.append(vb::call_method(d, VB_STR("driverName")));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    nb::tuple driverNames(names);
    vb::setattr(self, VB_STR("_driverNames"), driverNames);

    nb::list lower;
    for (nb::handle n : driverNames) lower.append(vb::call_method(n, VB_STR("lower")));
    vb::setattr(self, VB_STR("_lowerNames"), nb::tuple(lower));

    // The dictionary part starts empty.
    nb::object dict_init = vb::getattr(nb::handle((PyObject *)&PyDict_Type), VB_STR("__init__"));
    vb::call(dict_init, self);

    nb::tuple extra = a.varargs();
    if (nb::len(extra) > 0) {
        nb::object setOptions = vb::getattr(self, VB_STR("_setOptions"));
        PyObject *r = PyObject_CallObject(setOptions.ptr(), extra.ptr());
        if (!r) throw nb::python_error();
        Py_DECREF(r);
    }
    vb::setattr(self, VB_STR("_default"), vb::call_method(self, VB_STR("copy")));
    return nb::none();
}

nb::object DriverOptions_copy(vb::Args &a) {
    // The host's deep copy: the dictionary items and every attribute
    // (names and the default snapshot) are copied down to their contents.
    nb::object deepcopy = vb::getattr(vb::global(VB_STR("copy")), VB_STR("deepcopy"));
    return vb::call(deepcopy, a.self());
}

nb::object DriverOptions_reset(vb::Args &a) {
    nb::handle self = a.self();
    // Hand over a copy of the snapshot: the entries stored by _setOptions
    // must not share dictionaries with it, or a change made through an
    // entry would alter what the next reset restores.
    nb::object snapshot = vb::getattr(self, VB_STR("_default"));
    vb::call_method(self, VB_STR("_setOptions"), vb::call_method(snapshot, VB_STR("copy")));
    return nb::none();
}

nb::object DriverOptions_getValidNames(vb::Args &a) {
    return vb::getattr(a.self(), VB_STR("_driverNames"));
}

nb::object DriverOptions_checkOptions(vb::Args &a) {
    if (!PyDict_Check(a[0].ptr()))
        vb::fail(PyExc_TypeError, "Invalid type. Driver options have to be dictionaries");
    return nb::none();
}

nb::object DriverOptions_setOptions(vb::Args &a) {
    nb::handle self = a.self();
    nb::handle value = a[1];
    vb::call_method(self, VB_STR("_checkOptions"), value);
    // Every check runs before anything changes, so a refused value leaves
    // the container as it was.
    nb::list keys, names, values;
    nb::object items = vb::call_method(value, VB_STR("items"));
    for (nb::handle item : items) {
        keys.append(item[0]);
        values.append(item[1]);
    }
    for (nb::handle k : keys) names.append(vb::call_method(self, VB_STR("_getName"), k));
    for (nb::handle v : values) vb::call_method(self, VB_STR("_checkOptions"), v);

    PyDict_Clear(self.ptr());
    size_t n = nb::len(keys);
    for (size_t i = 0; i < n; ++i) {
        if (PyObject_SetItem(self.ptr(), names[i].ptr(), values[i].ptr()) < 0)
            throw nb::python_error();
    }
    return nb::none();
}

nb::object DriverOptions_getName(vb::Args &a) {
    nb::handle self = a.self();
    nb::handle name = a[1];
    nb::object lowerNames = vb::getattr(self, VB_STR("_lowerNames"));
    nb::object driverNames = vb::getattr(self, VB_STR("_driverNames"));

    auto position = [&](nb::handle candidate) -> Py_ssize_t {
        if (!vb::contains(lowerNames, candidate)) return -1;
        Py_ssize_t i = PySequence_Index(lowerNames.ptr(), candidate.ptr());
        if (i < 0) throw nb::python_error();
        return i;
    };

    nb::object lname = vb::call_method(name, VB_STR("lower"));
    Py_ssize_t i = position(lname);
    if (i < 0) {
        nb::object alt = vb::call_method(lname, VB_STR("replace"), nb::str("_"), nb::str("-"));
        i = position(alt);
    }
    if (i < 0) {
        nb::str msg = nb::str("Invalid driver options name: '{}'. Valid names are: {}")
                          .format(name, vb::str(driverNames));
        vb::fail(PyExc_ValueError, msg);
    }
    return vb::item(driverNames, i);
}

nb::object DriverOptions_getitem(vb::Args &a) {
    nb::handle self = a.self();
    nb::object key = canonical(self, a[1]);
    PyObject *found = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // A missing entry is created through the object's own assignment, so it
    // is validated like any other.
    if (PyObject_SetItem(self.ptr(), key.ptr(), nb::dict().ptr()) < 0) throw nb::python_error();
    found = PyDict_GetItemWithError(self.ptr(), key.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    // An overriding assignment chose to store nothing under that name.
    PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
}

nb::object DriverOptions_setitem(vb::Args &a) {
    nb::handle self = a.self();
    nb::object key = canonical(self, a[1]);
    vb::call_method(self, VB_STR("_checkOptions"), a[2]);
    dict_set(self, key, a[2]);
    return nb::none();
}

} // namespace

void def_driver_options(nb::module_ &m) {
    vb::Class c(m, "DriverOptions", {nb::handle((PyObject *)&PyDict_Type)},
                "Driver options class for\n"
                "    :attr:`velmora.Quenlix.QuenlixGlobalProperties.driverOptions`\n\n"
                "    Manages the driver options.\n"
                "    Structure is dict of driver names containing dict of options.\n\n"
                "    .. hint:: If need a backup copy of the driver options, use :meth:`copy` to get\n"
                "        a copy of the options\n\n"
                "    Driver names are case insensitive, e.g.\n\n"
                "    >>> simOptions = driverOptions['sim']\n"
                "    >>> driverOptions['SIM']['noZeroInit'] = True\n\n"
                "    .. versionadded:: 1.8.3  Underscores for minus allowed: e.g. TMG_IP\n\n"
                "    .. seealso:: :meth:`velmora.Quenlix.Quenlix.updateDriverOptions`\n    ");
    c.def("__init__", "self, driverList, *args", DriverOptions_init);
    c.def("copy", "self", DriverOptions_copy,
          "Copy driver options\n\n"
          "        Returns:\n"
          "            copy of driver options as dict of dicts\n\n"
          "        .. seealso:: :meth:`reset`\n        ");
    c.def("reset", "self", DriverOptions_reset,
          "Reset driver options\n\n"
          "        Execute `updateDriverOptions` to update the options in the active drivers.\n\n"
          "        .. seealso:: :meth:`copy`, :meth:`velmora.Quenlix.Quenlix.updateDriverOptions`\n"
          "        ");
    c.def("getValidNames", "self", DriverOptions_getValidNames,
          "Get valid names for driver options");
    c.def_static("_checkOptions", "options", DriverOptions_checkOptions);
    c.def("_setOptions", "self, value", DriverOptions_setOptions);
    c.def("_getName", "self, name", DriverOptions_getName);
    c.def("__getitem__", "self, key", DriverOptions_getitem);
    c.def("__setitem__", "self, key, value", DriverOptions_setitem);
    c.finish();
}

} // namespace brandolt
