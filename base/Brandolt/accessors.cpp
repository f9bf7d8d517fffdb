// Attribute-style access to one device through the front end's
// communication object `_ioc`: _IoddVarAccess reads and writes device
// variables, _IoddSysAccess hands out system commands as callables.
//
// Attribute reads that ordinary lookup does not satisfy go to the device,
// except names that begin with "_": no device variable or system command is
// named so, and answering them with AttributeError keeps hasattr() probes,
// copying and pickling (which look up __deepcopy__, __setstate__, _ioc, ...)
// away from the device and out of endless recursion.
#include "records_internal.hpp"
#include "converters.hpp"

#include <string>

namespace brandolt {
namespace records {

[[noreturn]] void raise_write_error(nb::handle ioc, nb::handle code) {
    nb::object text = vb::call_method(ioc, VB_STR("getError"), code);
    nb::object msg = vb::percent(VB_CONST(PyUnicode_FromString("Error 0x%04X: %s")),
                                 vb::items(code, vb::str(text)));
    vb::raise("QuenlixException", msg);
}

namespace {
namespace VB_UNIT {

nb::object ioc_of(nb::handle self) { return vb::getattr(self, VB_STR("_ioc")); }

// Store `_ioc` through the next __setattr__ after `cls` in the method
// resolution order, past the accessor's own one.
void store_ioc(nb::handle cls, nb::handle self, nb::handle ioc) {
    vb::call_method(vb::super(cls, self), VB_STR("__setattr__"), nb::handle(VB_STR("_ioc")),
                    ioc);
}

void refuse_private(nb::handle self, nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
        vb::fail(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                 Py_TYPE(self.ptr())->tp_name, name.ptr());
}

using Communication =
    vb::AsGiven<"the front end's communication object of the device, asked at every access">;
using AttributeName = common::Text<"name">;

constexpr const char init_doc[] = R"(Constructor.

        :param quenLix: object of the communication class
            :class:`velmora.Quenlix.Quenlix`
        )";

// ---------------------------------------------------------------------------
// _IoddVarAccess
// ---------------------------------------------------------------------------

VB_CLASS(VarAccess, "_IoddVarAccess", "", R"(Variable access helper class.)");

VB_METHOD(VarAccess, __init__, "self, quenLix", (self, (Communication) quenLix), init_doc) {
    store_ioc(VB_THIS_CLASS(VarAccess), self, quenLix);
    return nb::none();
}

VB_METHOD(VarAccess, __dir__, "self", (self), nullptr) {
    return vb::call_method(ioc_of(self), VB_STR("getVariableNames"), vb::kw<"sort">(true),
                           vb::kw<"matlabNaming">(true));
}

VB_METHOD(VarAccess, __getattr__, "self, name", (self, (AttributeName) name),
          R"(Read variable.)") {
    refuse_private(self, name);
    return vb::call_method(ioc_of(self), VB_STR("read"), name);
}

VB_METHOD(VarAccess, __setattr__, "self, name, value",
          (self, (AttributeName) name,
           (vb::AsGiven<"written to the device variable as given">) value),
          R"(Write variable.

        :raises QuenlixException: on error
        )") {
    nb::object ioc = ioc_of(self);
    nb::object code = vb::call_method(ioc, VB_STR("write"), name, value);
    if (!vb::equal(code, VB_CONST(PyLong_FromLong(0)))) raise_write_error(ioc, code);
    return nb::none();
}

// ---------------------------------------------------------------------------
// _IoddSysAccess
// ---------------------------------------------------------------------------

VB_CLASS(SysAccess, "_IoddSysAccess", "object", R"(System command access helper class.)");

VB_METHOD(SysAccess, __init__, "self, quenLix", (self, (Communication) quenLix), init_doc) {
    store_ioc(VB_THIS_CLASS(SysAccess), self, quenLix);
    return nb::none();
}

VB_METHOD(SysAccess, __dir__, "self", (self), nullptr) {
    nb::object names = vb::call_method(ioc_of(self), VB_STR("getValueNames"), 2,
                                       vb::kw<"sort">(true));
    nb::object convert = vb::global(VB_STR("_convertMatlabFieldName"));
    nb::list out;
    vb::for_each(names, [&](nb::handle name) { out.append(vb::call(convert, name)); });
    return out;
}

// The callable of one system command; fn_data: (accessor, command name).
nb::object sys_command(nb::handle fn_data) {
    nb::handle self = PyTuple_GET_ITEM(fn_data.ptr(), 0);
    nb::handle name = PyTuple_GET_ITEM(fn_data.ptr(), 1);
    return vb::call_method(ioc_of(self), VB_STR("sysCmd"), name);
}

// format(value, spec)
nb::object format(nb::handle value, nb::handle spec) {
    return vb::checked(PyObject_Format(value.ptr(), spec.ptr()));
}

VB_METHOD(SysAccess, __getattr__, "self, name", (self, (AttributeName) name), nullptr) {
    refuse_private(self, name);
    nb::str sname = vb::str(name);
    const char *cname = PyUnicode_AsUTF8(sname.ptr());
    if (!cname) throw nb::python_error();
    nb::object cmd = vb::make_function(
        cname, std::string("_IoddSysAccess.") + cname,
        vb::getattr(vb::this_module(), VB_STR("__name__")), "", vb::detail::thunk<&sys_command>,
        nullptr, vb::tuple_of({self, name}), nb::handle(), "()");
    nb::object ioc = ioc_of(self);
    nb::object value = vb::call_method(ioc, VB_STR("getValue"), 2, name);
    nb::object text = vb::call_method(ioc, VB_STR("getValue"), 2, value);
    nb::handle doc_fmt = VB_CONST(PyUnicode_FromString("System command {} (0x{}) : {}"));
    nb::handle empty = VB_CONST(PyUnicode_FromString(""));
    nb::handle hex = VB_CONST(PyUnicode_FromString("X"));
    nb::object doc = vb::call_method(doc_fmt, VB_STR("format"), format(value, empty),
                                     format(value, hex), format(text, empty));
    vb::setattr(cmd, VB_STR("__doc__"), doc);
    return cmd;
}

VB_METHOD(SysAccess, __setattr__, "self, name, value",
          (self, (vb::AsGiven<"refused whatever it is">) name,
           (vb::AsGiven<"refused whatever it is">) value),
          nullptr) {
    nb::handle msg =
        VB_CONST(PyUnicode_FromString("Set attribute for system command accessor not allowed"));
    vb::raise("QuenlixException", msg);
}

} // namespace VB_UNIT
} // namespace
} // namespace records
} // namespace brandolt
