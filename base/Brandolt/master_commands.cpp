// MasterCommands: the base of every master command set. A command set lists
// its public attribute names once, at construction, so that a user can ask
// any connected master which vendor commands it offers.
#include "brandolt.hpp"
#include "arguments.hpp"
#include "converters.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

VB_CLASS(MasterCommands, "MasterCommands", "", R"(Base master commands.

    Use :meth:`getNames` get all available command names and :meth:`has` to
    check if a command is available.
    )");

VB_METHOD(MasterCommands, __init__, "self, master=None",
          (self, (common::MasterDriverAs<"master", true>) master),
R"(The command set of master (a master driver, or None). TypeError for anything else.)") {
    vb::setattr(self, VB_STR("_master"), master);
    // Every public name the object answers (its own attributes, those of its
    // class and of all bases), in dir()'s sorted order, except the two
    // operations of the base itself.
    nb::object listing = vb::checked(PyObject_Dir(self.ptr()));
    nb::list commands;
    vb::for_each(listing, [&](nb::handle name) {
        if (!PyUnicode_Check(name.ptr())) return;
        if (PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            return;
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "has") == 0 ||
            PyUnicode_CompareWithASCIIString(name.ptr(), "getNames") == 0)
            return;
        commands.append(name);
    });
    vb::setattr(self, VB_STR("_commands"), vb::tuple_from(commands));
    return nb::none();
}

VB_METHOD(MasterCommands, has, "self, cmd",
          (self, (vb::AsGiven<"compared with the command names: any other value is no command">) cmd),
          R"(Check if command is available.

        Args:
            cmd (str): command name

        Returns:
            bool: True if available
        )") {
    return nb::bool_(vb::contains(vb::getattr(self, VB_STR("_commands")), cmd));
}

VB_METHOD(MasterCommands, getNames, "self", (self), R"(Get all available command names.

        Returns:
            tuple of command names
        )") {
    return vb::getattr(self, VB_STR("_commands"));
}

VB_METHOD(MasterCommands, __repr__, "self", (self), nullptr) {
    nb::object master = vb::getattr(self, VB_STR("_master"));
    if (!vb::truthy(master)) return nb::borrow(VB_CONST(PyUnicode_FromString("<master commands>")));
    nb::str name = vb::str(vb::call_method(master, VB_STR("driverName")));
    return vb::call_method(VB_CONST(PyUnicode_FromString("<{} master commands>")),
                           VB_STR("format"), name);
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
