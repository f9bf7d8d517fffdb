// Dictionary key renaming and the conversion of names into MATLAB field
// names (record field naming "matlab").
#include "functions.hpp"

#include "engine/text.hpp"

namespace brandolt::fn {

namespace {

// A new dictionary from the items of `d` (through its items() operation),
// in order, each stored under new_key(key, value); new_key may also replace
// the value it is given. A later entry with the same new key replaces the
// earlier one's value in the earlier one's position.
template <typename NewKey>
nb::object rename_keys(nb::handle d, NewKey new_key) {
    nb::dict result;
    nb::object it = vb::checked(PyObject_GetIter(vb::call_method(d, VB_STR("items")).ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object pair = nb::steal(raw);
        nb::object key = vb::item(pair, 0);
        nb::object value = vb::item(pair, 1);
        nb::object k = new_key(key, value);
        vb::setitem(result, k, value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return result;
}

// The code points of a str; a TypeError for anything else.
std::u32string to_u32(nb::handle s) {
    PyObject *o = s.ptr();
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "expected a str, not %.200s", Py_TYPE(o)->tp_name);
        throw nb::python_error();
    }
    const int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    std::u32string out;
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[(std::size_t)i] = PyUnicode_READ(kind, data, i);
    return out;
}

nb::str from_u32(const std::u32string &s) {
    PyObject *o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size());
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

} // namespace

nb::object isMatlabNaming(vb::Args &a) {
    nb::object lower = vb::call_method(a[0], VB_STR("lower"));
    static PyObject *original = vb::intern("original");
    static PyObject *matlab = vb::intern("matlab");
    const bool is_original = vb::equal(lower, original);
    if (!is_original && !vb::equal(lower, matlab)) {
        nb::object msg = vb::add(nb::str("Invalid record field naming: "), vb::str(a[0]));
        vb::raise("QuenlixException", msg);
    }
    return nb::bool_(!is_original);
}

nb::object dictRename(vb::Args &a) {
    nb::handle old = a[1], neu = a[2];
    return rename_keys(a[0], [&](nb::handle key, nb::handle) -> nb::object {
        PyObject *pos = PyObject_CallMethodOneArg(old.ptr(), VB_STR("index"), key.ptr());
        if (!pos) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            return nb::borrow(key);
        }
        return vb::getitem(neu, nb::steal(pos));
    });
}

nb::object dictRenameCapitals(vb::Args &a) {
    return rename_keys(a[0], [](nb::handle key, nb::handle) -> nb::object {
        std::u32string rest = to_u32(key);
        if (rest.empty()) vb::fail(PyExc_IndexError, "string index out of range");
        nb::object first = vb::checked(PyUnicode_Substring(key.ptr(), 0, 1));
        nb::object head = vb::call_method(first, VB_STR("upper"));
        rest.erase(0, 1);
        nb::str tail = from_u32(engine::space_capitals(rest));
        return vb::add(head, tail);
    });
}

nb::object dictReplace(vb::Args &a) {
    nb::handle old = a[1], neu = a[2], strip = a[3];
    const bool do_strip = vb::truthy(strip);
    return rename_keys(a[0], [&](nb::handle key, nb::handle) -> nb::object {
        nb::object k = nb::borrow(key);
        if (do_strip) k = vb::call_method(k, VB_STR("strip"), strip);
        return vb::call_method(k, VB_STR("replace"), old, neu);
    });
}

nb::object convertToAscii(vb::Args &a) {
    std::u32string out;
    if (!engine::fold_to_ascii(to_u32(a[0]), out)) return nb::borrow(a[0]);
    return from_u32(out);
}

nb::object convertMatlabFieldName(vb::Args &a) {
    nb::handle aName = a[0];
    // a[1] (subIdx) takes no part in the conversion.
    const bool index = vb::truthy(a[2]);
    const bool dot = vb::truthy(a[3]);
    nb::object name;
    PyObject *o = aName.ptr();
    if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2 && !PyUnicode_Check(PyTuple_GET_ITEM(o, 0))) {
        // A pair (index, subindex) names an indexed field: index_3_1.
        nb::str s = vb::str(PyTuple_GET_ITEM(o, 0));
        nb::str t = vb::str(PyTuple_GET_ITEM(o, 1));
        name = nb::str("index_{}_{}").format(s, t);
    } else if (!PyUnicode_Check(o)) {
        name = vb::str(aName);
    } else {
        name = nb::borrow(aName);
    }
    nb::str unslashed = from_u32(engine::backslash_to_underscore(to_u32(name)));
    nb::object ascii = vb::call(vb::global(VB_STR("_convertToAscii")), unslashed);
    std::string field = engine::matlab_field_name(to_u32(ascii), index, dot);
    return vb::checked(PyUnicode_DecodeASCII(field.data(), (Py_ssize_t)field.size(), nullptr));
}

nb::object dictMatlabReplace(vb::Args &a) {
    nb::handle index = a[1], dot = a[2];
    if (Py_EnterRecursiveCall(" in _dictMatlabReplace")) throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return rename_keys(a[0], [&](nb::handle key, nb::object &value) -> nb::object {
        // A nested dictionary is converted first, then the key.
        if (PyDict_Check(value.ptr()))
            value = vb::call(vb::global(VB_STR("_dictMatlabReplace")), value, index, dot);
        return vb::global(VB_STR("_convertMatlabFieldName"))(key, nb::arg("index") = index,
                                                              nb::arg("dot") = dot);
    });
}

} // namespace brandolt::fn
