// The bases of the driver enumerations: DrvEnum (integer members, read as
// their name, converted from member names) and DrvStrEnum (text members,
// read as their value).
#include "korvanebase.hpp"

namespace {

VB_CLASS(DrvEnum, "DrvEnum", "IntEnum", R"(Base driver enum class)");

VB_METHOD(DrvEnum, __str__, "self", (self), R"(The member's name.)") {
    return vb::getattr(self, VB_STR("_name_"));
}

VB_CLASSMETHOD(DrvEnum, fromStr, "cls, name", (cls, name),
R"(The member named name, in any letter case (ValueError when none is).)") {
    return vb::call_method(cls, VB_STR("_fromStr"), name);
}

// Only names are looked up, never values: fromStr(8) fails although 8 is a
// member's value. Any failure (no such member, an argument without upper())
// becomes the one ValueError naming the class and the argument as given.
VB_CLASSMETHOD(DrvEnum, _fromStr, "cls, name", (cls, name),
R"(The member whose name is name in upper case; ValueError when there is none.)") {
    PyObject *upper = PyObject_CallMethodNoArgs(name.ptr(), VB_STR("upper"));
    if (upper) {
        PyObject *member = PyObject_GetItem(cls.ptr(), upper);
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

} // namespace
