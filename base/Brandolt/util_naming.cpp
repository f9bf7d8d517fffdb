// Dictionary key renaming and the conversion of names into MATLAB field
// names (record field naming "matlab").
#include "brandolt_converters.hpp"

#include "engine/text.hpp"

#include <string>

namespace brandolt {
namespace {
namespace VB_UNIT {

// A new dictionary from the items of `d` (through its items() operation),
// in order, each stored under new_key(key, value); new_key may also replace
// the value it is given. A later entry with the same new key replaces the
// earlier one's value in the earlier one's position.
template <typename NewKey>
nb::object rename_keys(nb::handle d, NewKey new_key) {
    nb::dict result;
    vb::for_each(vb::call_method(d, VB_STR("items")), [&](nb::handle pair) {
        nb::object key = vb::item(pair, 0);
        nb::object value = vb::item(pair, 1);
        nb::object k = new_key(key, value);
        vb::setitem(result, k, value);
    });
    return result;
}

// The code points of a str; a TypeError for anything else.
std::u32string to_u32(nb::handle s) {
    PyObject *o = s.ptr();
    if (!PyUnicode_Check(o))
        vb::fail(PyExc_TypeError, "expected a str, not %.200s", Py_TYPE(o)->tp_name);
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

// A naming that is no text is no naming either: refused as an unknown one
// (args::RecordFieldNaming).
VB_FUNCTION(isMatlabNaming, "recordFieldNaming",
            ((args::RecordFieldNaming) recordFieldNaming),
R"(Check record field naming setup and return if is Matlab naming)") {
    return nb::bool_(recordFieldNaming.matlab);
}

// What the dictionary functions take: a dictionary read through its items()
// (a new one is made, the given one is not changed).
using Dictionary = vb::AsGiven<"a dictionary, read through its items()">;

VB_FUNCTION(dictRename, "adict, old, new",
            ((Dictionary) adict, (vb::AsGiven<"a sequence of keys, searched with its index()">) old,
             (vb::AsGiven<"a sequence of new keys, indexed at the position found">) new_),
            R"(Rename matching dict keys)") {
    return rename_keys(adict, [&](nb::handle key, nb::handle) -> nb::object {
        PyObject *pos = PyObject_CallMethodOneArg(old.ptr(), VB_STR("index"), key.ptr());
        if (!pos) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            return nb::borrow(key);
        }
        return vb::getitem(new_, nb::steal(pos));
    });
}

VB_FUNCTION(dictRenameCapitals, "adict", ((Dictionary) adict), R"(Rename "abcdEfgHij" to "Abcd Efg Hij")") {
    return rename_keys(adict, [](nb::handle key, nb::handle) -> nb::object {
        std::u32string rest = to_u32(key);
        if (rest.empty()) vb::fail(PyExc_IndexError, "string index out of range");
        nb::object first = vb::checked(PyUnicode_Substring(key.ptr(), 0, 1));
        nb::object head = vb::call_method(first, VB_STR("upper"));
        rest.erase(0, 1);
        nb::str tail = from_u32(engine::space_capitals(rest));
        return vb::add(head, tail);
    });
}

VB_FUNCTION(dictReplace, "adict, old, new, strip=None",
            ((Dictionary) adict, (common::Text<"old">) old, (common::Text<"new">) new_,
             (common::TextOrNone<"strip">) strip),
R"(Rename dict key sub strings)") {
    const bool do_strip = vb::truthy(strip);
    return rename_keys(adict, [&](nb::handle key, nb::handle) -> nb::object {
        nb::object k = nb::borrow(key);
        if (do_strip) k = vb::call_method(k, VB_STR("strip"), strip);
        return vb::call_method(k, VB_STR("replace"), old, new_);
    });
}

VB_FUNCTION(_convertToAscii, "aName", ((common::Text<"aName">) aName),
            R"(Convert umlauts and accents to ASCII)") {
    // An ASCII text has none of the letters replaced: it is returned as it is.
    if (PyUnicode_Check(aName.ptr()) && PyUnicode_IS_ASCII(aName.ptr())) return nb::borrow(aName);
    std::u32string out;
    if (!engine::fold_to_ascii(to_u32(aName), out)) return nb::borrow(aName);
    return from_u32(out);
}

VB_FUNCTION(_dictMatlabReplace, "aDict, index=False, dot=False",
            ((Dictionary) aDict, (common::Flag<"index">) index, (common::Flag<"dot">) dot),
R"(Dict field Matlab style replacing)") {
    if (Py_EnterRecursiveCall(" in _dictMatlabReplace")) throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    nb::dict kwargs;
    vb::dict_set(kwargs, VB_STR("index"), index);
    vb::dict_set(kwargs, VB_STR("dot"), dot);
    return rename_keys(aDict, [&](nb::handle key, nb::object &value) -> nb::object {
        // A nested dictionary is converted first, then the key.
        if (PyDict_Check(value.ptr()))
            value = vb::call(vb::global(VB_STR("_dictMatlabReplace")), value, index, dot);
        return vb::call_kw(vb::global(VB_STR("_convertMatlabFieldName")), kwargs, key);
    });
}

VB_FUNCTION(_convertMatlabFieldName, "aName, subIdx=None, index=False, dot=False",
            ((vb::AsGiven<"a name, a pair (index, subindex) or any value, converted from its text form">) aName,
             (vb::AsGiven<"not used">) subIdx, (common::Flag<"index">) index,
             (common::Flag<"dot">) dot),
            R"(Convert field name to Matlab style)") {
    // subIdx takes no part in the conversion.
    const bool as_index = index.value;
    const bool keep_dot = dot.value;
    nb::object name;
    PyObject *o = aName.ptr();
    if (PyTuple_Check(o) && PyTuple_GET_SIZE(o) == 2 && !PyUnicode_Check(PyTuple_GET_ITEM(o, 0))) {
        // A pair (index, subindex) names an indexed field: index_3_1.
        name = vb::percent(VB_CONST(PyUnicode_FromString("index_%s_%s")),
                           vb::items(nb::handle(PyTuple_GET_ITEM(o, 0)),
                                     nb::handle(PyTuple_GET_ITEM(o, 1))));
    } else if (!PyUnicode_Check(o)) {
        name = vb::str(aName);
    } else {
        name = nb::borrow(aName);
    }
    nb::str unslashed = from_u32(engine::backslash_to_underscore(to_u32(name)));
    nb::object ascii = vb::call(vb::global(VB_STR("_convertToAscii")), unslashed);
    std::string field = engine::matlab_field_name(to_u32(ascii), as_index, keep_dot);
    return vb::checked(PyUnicode_DecodeASCII(field.data(), (Py_ssize_t)field.size(), nullptr));
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
