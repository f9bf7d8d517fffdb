// DriverOptions: a dict of option dictionaries keyed by driver name. Keys
// are stored exactly as the drivers spell their names; indexing also accepts
// any letter case and "_" for "-", and creates missing entries empty.
#include "brandolt_converters.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

// Whether `key` is one of the canonical names, spelled exactly.
bool is_canonical(nb::handle self, nb::handle key) {
    return vb::contains(vb::getattr(self, VB_STR("_driverNames")), key);
}

// The key under which an entry for `key` is stored.
nb::object canonical(nb::handle self, nb::handle key) {
    if (is_canonical(self, key)) return nb::borrow(key);
    return vb::call_method(self, VB_STR("_getName"), key);
}

VB_CLASS(DriverOptions, "DriverOptions", "dict", R"(Driver options class for
    :attr:`velmora.Quenlix.QuenlixGlobalProperties.driverOptions`

    Manages the driver options.
    Structure is dict of driver names containing dict of options.

    .. hint:: If need a backup copy of the driver options, use :meth:`copy` to get
        a copy of the options

    Driver names are case insensitive, e.g.

    >>> simOptions = driverOptions['sim']
    >>> driverOptions['SIM']['noZeroInit'] = True

    .. versionadded:: 1.8.3  Underscores for minus allowed: e.g. TMG_IP

    .. seealso:: :meth:`velmora.Quenlix.Quenlix.updateDriverOptions`
    )");

// driverList: its names, asked of each driver in order where the list
// enters (an item without driverName is the host's AttributeError, naming
// it), before anything is set.
VB_METHOD(DriverOptions, __init__, "self, driverList, *args",
          (self, (args::DriverList<"driverList">) driverList,
           (vb::AsGiven<"at most one options dictionary, set by _setOptions">) args),
          nullptr) {
    nb::list names;
    names.append(nb::handle(VB_STR("general")));
    for (nb::handle name : driverList) names.append(name);
    nb::tuple driverNames = vb::tuple_from(names);
    vb::setattr(self, VB_STR("_driverNames"), driverNames);

    nb::list lower;
    for (nb::handle n : driverNames) lower.append(vb::call_method(n, VB_STR("lower")));
    vb::setattr(self, VB_STR("_lowerNames"), vb::tuple_from(lower));

    // The dictionary part starts empty.
    nb::handle dict_type(reinterpret_cast<PyObject *>(&PyDict_Type));
    vb::call(vb::getattr(dict_type, VB_STR("__init__")), self);

    if (PyTuple_GET_SIZE(args.ptr()) > 0)
        vb::call_object(vb::getattr(self, VB_STR("_setOptions")), args);
    vb::setattr(self, VB_STR("_default"), vb::call_method(self, VB_STR("copy")));
    return nb::none();
}

VB_METHOD(DriverOptions, copy, "self", (self), R"(Copy driver options

        Returns:
            copy of driver options as dict of dicts

        .. seealso:: :meth:`reset`
        )") {
    // The host's deep copy: the dictionary items and every attribute
    // (names and the default snapshot) are copied down to their contents.
    return vb::call_method(vb::global(VB_STR("copy")), VB_STR("deepcopy"), self);
}

VB_METHOD(DriverOptions, reset, "self", (self), R"(Reset driver options

        Execute `updateDriverOptions` to update the options in the active drivers.

        .. seealso:: :meth:`copy`, :meth:`velmora.Quenlix.Quenlix.updateDriverOptions`
        )") {
    // Hand over a copy of the snapshot: the entries stored by _setOptions
    // must not share dictionaries with it, or a change made through an
    // entry would alter what the next reset restores.
    nb::object snapshot = vb::getattr(self, VB_STR("_default"));
    vb::call_method(self, VB_STR("_setOptions"), vb::call_method(snapshot, VB_STR("copy")));
    return nb::none();
}


// Copies and pickles. The host's rebuild of a dictionary subclass stores
// the entries through the object's own assignment and sets the attributes
// back afterwards, which pickle does in that order (copy the other way
// round); the assignment needs the names, so a pickle could not be loaded.
// One state holds both: the attributes (names, default snapshot, a
// subclass's own) are set back first, then the entries are stored as they
// stand, under the names they already have, not checked again.
VB_METHOD(DriverOptions, __reduce__, "self", (self),
          "Rebuild data for pickle and copy: the class, then its attributes and its entries.") {
    nb::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    nb::object attributes = vb::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    nb::object state = vb::tuple_of({vb::checked(PyDict_Copy(attributes.ptr())),
                                     vb::checked(PyDict_Copy(self.ptr()))});
    nb::object newobj =
        vb::getattr(VB_CONST(PyImport_ImportModule("copyreg")), VB_STR("__newobj__"));
    return vb::tuple_of({newobj, vb::tuple_of({cls}), state});
}

VB_METHOD(DriverOptions, __setstate__, "self, state",
          (self, (vb::AsGiven<"(attributes, entries), two dictionaries, as __reduce__ makes it">)
                     state),
          "Set back the attributes, then the entries, of a copy or a pickle.") {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 0)) ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 1)))
        vb::fail(PyExc_TypeError, "invalid driver options state");
    nb::object attributes = vb::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
    vb::checked(PyDict_Update(attributes.ptr(), PyTuple_GET_ITEM(state.ptr(), 0)));
    vb::checked(PyDict_Update(self.ptr(), PyTuple_GET_ITEM(state.ptr(), 1)));
    return nb::none();
}

VB_METHOD(DriverOptions, getValidNames, "self", (self), R"(Get valid names for driver options)") {
    return vb::getattr(self, VB_STR("_driverNames"));
}

VB_STATIC(DriverOptions, _checkOptions, "options",
          ((vb::AsGiven<"the value checked to be a dictionary">) options), nullptr) {
    if (!PyDict_Check(options.ptr()))
        vb::fail(PyExc_TypeError, "Invalid type. Driver options have to be dictionaries");
    return nb::none();
}

VB_METHOD(DriverOptions, _setOptions, "self, value",
          (self, (vb::AsGiven<"a dictionary of option dictionaries, checked whole before anything changes; stored as given">) value),
          nullptr) {
    vb::call_method(self, VB_STR("_checkOptions"), value);
    // Every check runs before anything changes, so a refused value leaves
    // the container as it was.
    nb::list keys, names, values;
    vb::for_each(vb::call_method(value, VB_STR("items")), [&](nb::handle item) {
        keys.append(vb::item(item, 0));
        values.append(vb::item(item, 1));
    });
    for (nb::handle k : keys) names.append(vb::call_method(self, VB_STR("_getName"), k));
    for (nb::handle v : values) vb::call_method(self, VB_STR("_checkOptions"), v);

    PyDict_Clear(self.ptr());
    const Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        vb::setitem(self, PyList_GET_ITEM(names.ptr(), i), PyList_GET_ITEM(values.ptr(), i));
    return nb::none();
}

VB_METHOD(DriverOptions, _getName, "self, name", (self, (common::Text<"name">) name), nullptr) {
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
        nb::object alt = vb::call_method(lname, VB_STR("replace"), nb::handle(VB_STR("_")),
                                           nb::handle(VB_STR("-")));
        i = position(alt);
    }
    if (i < 0)
        vb::fail(PyExc_ValueError,
                 vb::percent(nb::str("Invalid driver options name: '%s'. Valid names are: %s"),
                             vb::items(name, vb::str(driverNames))));
    return vb::item(driverNames, i);
}

VB_METHOD(DriverOptions, __getitem__, "self, key", (self, (common::Text<"key">) key), nullptr) {
    nb::object name = canonical(self, key);
    if (nb::handle found = vb::dict_get(self, name); found.is_valid()) return nb::borrow(found);
    // A missing entry is created through the object's own assignment, so it
    // is validated like any other.
    vb::setitem(self, name, nb::dict());
    if (nb::handle found = vb::dict_get(self, name); found.is_valid()) return nb::borrow(found);
    // An overriding assignment chose to store nothing under that name.
    vb::fail(PyExc_KeyError, name);
}

VB_METHOD(DriverOptions, __setitem__, "self, key, value",
          (self, (common::Text<"key">) key,
           (vb::AsGiven<"an options dictionary, stored as given (not a copy)">) value),
          nullptr) {
    nb::object name = canonical(self, key);
    vb::call_method(self, VB_STR("_checkOptions"), value);
    vb::dict_set(self, name, value);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
