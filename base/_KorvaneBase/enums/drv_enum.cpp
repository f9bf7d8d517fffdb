// The bases of the driver enumerations: DrvEnum (integer members, read as
// their name, converted from member names) and DrvStrEnum (text members,
// read as their value).
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(DrvEnum, "DrvEnum", "IntEnum", R"(Base driver enum class)");

VB_METHOD(DrvEnum, __str__, "self", (self), R"(The member's name.)") {
    return vb::getattr(self, VB_STR("_name_"));
}

VB_CLASSMETHOD(DrvEnum, fromStr, "cls, name", (cls, (vb::AsGiven<"a member's name: its own upper() is asked; anything else is refused with the enumeration's ValueError">) name),
R"(The member named name, in any letter case (ValueError when none is).)") {
    return vb::call(vb::class_attr(cls, VB_STR("_fromStr")), name);
}

// cls[key] of an enumeration: for a class made by enum's own metaclass its
// member map, as that metaclass's __getitem__ reads it (without the Python
// frame of that method); through the class's __getitem__ otherwise.
PyObject *member_by_name(nb::handle cls, PyObject *key) {
    const nb::handle enum_type = VB_ONCE(vb::getattr(vb::import("enum"), VB_STR("EnumType")));
    if (Py_TYPE(cls.ptr()) == reinterpret_cast<PyTypeObject *>(enum_type.ptr()) &&
        PyUnicode_CheckExact(key)) {
        nb::object members = vb::class_attr(cls, VB_STR("_member_map_"));
        if (PyDict_CheckExact(members.ptr())) {
            PyObject *member = PyDict_GetItemWithError(members.ptr(), key);
            if (member) return Py_NewRef(member);
            if (PyErr_Occurred()) return nullptr;
            PyErr_SetObject(PyExc_KeyError, key);
            return nullptr;
        }
    }
    return PyObject_GetItem(cls.ptr(), key);
}

// Only names are looked up, never values: fromStr(8) fails although 8 is a
// member's value. Any failure (no such member, an argument without upper())
// becomes the one ValueError naming the class and the argument as given.
VB_CLASSMETHOD(DrvEnum, _fromStr, "cls, name", (cls, (vb::AsGiven<"a member's name: its own upper() is asked; anything else is refused with the enumeration's ValueError">) name),
R"(The member whose name is name in upper case; ValueError when there is none.)") {
    PyObject *upper = PyObject_CallMethodNoArgs(name.ptr(), VB_STR("upper"));
    if (upper) {
        PyObject *member = member_by_name(cls, upper);
        Py_DECREF(upper);
        if (member) return nb::steal(member);
    }
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    nb::object cls_name = vb::getattr(cls, VB_STR("__name__"));
    vb::fail(PyExc_ValueError, "%S '%S' not defined", cls_name.ptr(), name.ptr());
}

VB_CLASS(DrvStrEnum, "DrvStrEnum", "Enum", R"(Base driver str enum class)");

VB_METHOD(DrvStrEnum, __str__, "self", (self), R"(The member's value as text.)") {
    return vb::str(vb::getattr(self, VB_STR("_value_")));
}

} // namespace VB_UNIT
} // namespace
