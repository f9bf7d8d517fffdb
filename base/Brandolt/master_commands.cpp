// MasterCommands: the base of every master command set. A command set lists
// its public attribute names once, at construction, so that a user can ask
// any connected master which vendor commands it offers.
#include "brandolt.hpp"

namespace brandolt {
namespace {

nb::object MasterCommands_init(vb::Args &a) {
    nb::handle self = a.self();
    vb::setattr(self, VB_STR("_master"), a[1]);
    // Every public name the object answers (its own attributes, those of its
    // class and of all bases), in dir()'s sorted order, except the two
    // operations of the base itself.
    PyObject *names = PyObject_Dir(self.ptr());
    if (!names) throw nb::python_error();
    nb::list listing = nb::steal<nb::list>(names);
    nb::list commands;
    for (nb::handle name : listing) {
        if (!PyUnicode_Check(name.ptr())) continue;
        if (PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "has") == 0 ||
            PyUnicode_CompareWithASCIIString(name.ptr(), "getNames") == 0)
            continue;
        commands.append(name);
    }
    vb::setattr(self, VB_STR("_commands"), nb::tuple(commands));
    return nb::none();
}

nb::object MasterCommands_has(vb::Args &a) {
    return nb::bool_(vb::contains(vb::getattr(a.self(), VB_STR("_commands")), a[1]));
}

nb::object MasterCommands_getNames(vb::Args &a) {
    return vb::getattr(a.self(), VB_STR("_commands"));
}

nb::object MasterCommands_repr(vb::Args &a) {
    nb::object master = vb::getattr(a.self(), VB_STR("_master"));
    if (!vb::truthy(master)) return nb::str("<master commands>");
    nb::str name = vb::str(vb::call_method(master, VB_STR("driverName")));
    return nb::str("<{} master commands>").format(name);
}

} // namespace

void def_master_commands(nb::module_ &m) {
    vb::Class c(m, "MasterCommands", {},
                "Base master commands.\n\n"
                "    Use :meth:`getNames` get all available command names and :meth:`has` to\n"
                "    check if a command is available.\n    ");
    c.def("__init__", "self, master=None", MasterCommands_init);
    c.def("has", "self, cmd", MasterCommands_has,
          "Check if command is available.\n\n"
          "        Args:\n"
          "            cmd (str): command name\n\n"
          "        Returns:\n"
          "            bool: True if available\n        ");
    c.def("getNames", "self", MasterCommands_getNames,
          "Get all available command names.\n\n"
          "        Returns:\n"
          "            tuple of command names\n        ");
    c.def("__repr__", "self", MasterCommands_repr);
    c.finish();
}

} // namespace brandolt
