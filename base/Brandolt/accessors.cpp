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

#include <string>

namespace brandolt {
namespace records {

[[noreturn]] void raise_write_error(nb::handle ioc, nb::handle code) {
    nb::object text = vb::call_method(ioc, VB_STR("getError"), code);
    nb::object msg = vb::percent(nb::str("Error 0x%04X: %s"),
                                 nb::make_tuple(code, vb::str(text)));
    vb::raise("QuenlixException", msg);
}

namespace {

using vb::Args;

PyObject *var_access_cls = nullptr; // the classes, kept for super() in __init__
PyObject *sys_access_cls = nullptr;

nb::object ioc_of(nb::handle self) { return vb::getattr(self, VB_STR("_ioc")); }

// Store `_ioc` through the next __setattr__ after `cls` in the method
// resolution order, past the accessor's own one.
void store_ioc(PyObject *cls, nb::handle self, nb::handle ioc) {
    nb::object sup = nb::steal(PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PySuper_Type), cls, self.ptr(), nullptr));
    if (!sup.is_valid()) throw nb::python_error();
    vb::call_method(sup, VB_STR("__setattr__"), nb::str("_ioc"), ioc);
}

void refuse_private(nb::handle self, nb::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) == '_') {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                     Py_TYPE(self.ptr())->tp_name, name.ptr());
        throw nb::python_error();
    }
}

// ---------------------------------------------------------------------------
// _IoddVarAccess
// ---------------------------------------------------------------------------

nb::object VarAccess_init(Args &a) {
    store_ioc(var_access_cls, a.self(), a[1]);
    return nb::none();
}

nb::object VarAccess_dir(Args &a) {
    return vb::getattr(ioc_of(a.self()), VB_STR("getVariableNames"))(
        nb::arg("sort") = true, nb::arg("matlabNaming") = true);
}

nb::object VarAccess_getattr(Args &a) {
    refuse_private(a.self(), a[1]);
    return vb::call_method(ioc_of(a.self()), VB_STR("read"), a[1]);
}

nb::object VarAccess_setattr(Args &a) {
    nb::object ioc = ioc_of(a.self());
    nb::object code = vb::call_method(ioc, VB_STR("write"), a[1], a[2]);
    if (!vb::equal(code, nb::int_(0))) raise_write_error(ioc, code);
    return nb::none();
}

const char *const init_doc =
    "Constructor.\n\n"
    "        :param quenLix: object of the communication class\n"
    "            :class:`velmora.Quenlix.Quenlix`\n        ";

void def_var_access(nb::module_ &m) {
    vb::Class c(m, "_IoddVarAccess", {}, "Variable access helper class.");
    c.def("__init__", "self, quenLix", VarAccess_init, init_doc);
    c.def("__dir__", "self", VarAccess_dir);
    c.def("__getattr__", "self, name", VarAccess_getattr, "Read variable.");
    c.def("__setattr__", "self, name, value", VarAccess_setattr,
          "Write variable.\n\n"
          "        :raises QuenlixException: on error\n        ");
    var_access_cls = c.finish().release().ptr();
}

// ---------------------------------------------------------------------------
// _IoddSysAccess
// ---------------------------------------------------------------------------

nb::object SysAccess_init(Args &a) {
    store_ioc(sys_access_cls, a.self(), a[1]);
    return nb::none();
}

nb::object SysAccess_dir(Args &a) {
    nb::object names = vb::getattr(ioc_of(a.self()), VB_STR("getValueNames"))(
        2, nb::arg("sort") = true);
    nb::object convert = vb::global(VB_STR("_convertMatlabFieldName"));
    nb::list out;
    for (nb::handle name : names) out.append(vb::call(convert, name));
    return out;
}

// The callable of one system command: data is (accessor, command name).
nb::object SysAccess_command(Args &a) {
    nb::tuple data = nb::borrow<nb::tuple>(a.data());
    return vb::call_method(ioc_of(data[0]), VB_STR("sysCmd"), data[1]);
}

nb::object format(nb::handle value, const char *spec) {
    PyObject *r = PyObject_Format(value.ptr(), nb::str(spec).ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object SysAccess_getattr(Args &a) {
    nb::handle self = a.self(), name = a[1];
    refuse_private(self, name);
    nb::str sname = vb::str(name);
    const char *cname = PyUnicode_AsUTF8(sname.ptr());
    if (!cname) throw nb::python_error();
    nb::object cmd = vb::make_function(cname, std::string("_IoddSysAccess.") + cname,
                                       nb::str("velmora.base.Brandolt"), "", SysAccess_command,
                                       nullptr, nb::make_tuple(self, name));
    nb::object ioc = ioc_of(self);
    nb::object value = vb::call_method(ioc, VB_STR("getValue"), 2, name);
    nb::object text = vb::call_method(ioc, VB_STR("getValue"), 2, value);
    nb::str doc = nb::str("System command {} (0x{}) : {}")
                      .format(format(value, ""), format(value, "X"), format(text, ""));
    vb::setattr(cmd, VB_STR("__doc__"), doc);
    return cmd;
}

nb::object SysAccess_setattr(Args &) {
    vb::raise("QuenlixException", nb::str("Set attribute for system command accessor not allowed"));
}

void def_sys_access(nb::module_ &m) {
    nb::handle object = reinterpret_cast<PyObject *>(&PyBaseObject_Type);
    vb::Class c(m, "_IoddSysAccess", {object}, "System command access helper class.");
    c.def("__init__", "self, quenLix", SysAccess_init, init_doc);
    c.def("__dir__", "self", SysAccess_dir);
    c.def("__getattr__", "self, name", SysAccess_getattr);
    c.def("__setattr__", "self, name, value", SysAccess_setattr);
    sys_access_cls = c.finish().release().ptr();
}

} // namespace

void def_accessors(nb::module_ &m) {
    def_var_access(m);
    def_sys_access(m);
}

} // namespace records
} // namespace brandolt
