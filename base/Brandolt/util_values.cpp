// Value and list utilities: comparisons, hexadecimal text, the list tests,
// dictionary depth, conversion of MATLAB call arguments, the line search of
// web pages and the M-sequence capability decoder.
#include "functions.hpp"

#include "engine/mseq.hpp"
#include "engine/text.hpp"

#include <span>
#include <string>

namespace brandolt::fn {

namespace {

Py_ssize_t as_index(nb::handle o) {
    nb::object i = vb::checked(PyNumber_Index(o.ptr()));
    Py_ssize_t v = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

long long as_long_long(nb::handle o) {
    nb::object i = vb::checked(PyNumber_Index(o.ptr()));
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object compare(nb::handle a, nb::handle b, int op) {
    return vb::checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// The elements of `arr` formatted with "02X" and joined by `delim`.
nb::object hex_text(nb::handle arr, nb::handle delim) {
    const bool ascii_delim = PyUnicode_Check(delim.ptr()) && PyUnicode_IS_ASCII(delim.ptr());
    if (ascii_delim && (PyBytes_Check(arr.ptr()) || PyByteArray_Check(arr.ptr()))) {
        // Byte strings: formatted in one pass without touching Python.
        const char *d = PyUnicode_AsUTF8(delim.ptr());
        Py_ssize_t dn = PyUnicode_GET_LENGTH(delim.ptr());
        const char *data = PyBytes_Check(arr.ptr()) ? PyBytes_AS_STRING(arr.ptr())
                                                    : PyByteArray_AS_STRING(arr.ptr());
        Py_ssize_t n = PyBytes_Check(arr.ptr()) ? PyBytes_GET_SIZE(arr.ptr())
                                                : PyByteArray_GET_SIZE(arr.ptr());
        std::string s = engine::hex_join(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data),
                                          static_cast<std::size_t>(n)),
            std::string_view(d, static_cast<std::size_t>(dn)));
        return vb::checked(PyUnicode_DecodeASCII(s.data(), (Py_ssize_t)s.size(), nullptr));
    }

    static PyObject *hex2 = vb::intern("02X");
    nb::object it = vb::checked(PyObject_GetIter(arr.ptr()));
    nb::list pieces;
    std::string piece;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (PyLong_CheckExact(item.ptr()) || PyBool_Check(item.ptr())) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            if (!overflow) {
                piece.clear();
                engine::append_hex(piece, v);
                pieces.append(vb::checked(
                    PyUnicode_DecodeASCII(piece.data(), (Py_ssize_t)piece.size(), nullptr)));
                continue;
            }
        }
        // Anything else is formatted by Python itself (large integers, int
        // subclasses; a float or a text fails there with Python's error).
        pieces.append(vb::checked(PyObject_Format(item.ptr(), hex2)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyUnicode_Check(delim.ptr()))
        return vb::checked(PyUnicode_Join(delim.ptr(), pieces.ptr()));
    return vb::call_method(delim, VB_STR("join"), pieces);
}

int dict_depth_of(PyObject *d) {
    if (!PyDict_Check(d)) return 0;
    if (PyDict_GET_SIZE(d) == 0) return 1;
    if (Py_EnterRecursiveCall(" in dict_depth")) throw nb::python_error();
    int deepest = 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    try {
        while (PyDict_Next(d, &pos, &key, &value)) {
            int v = dict_depth_of(value);
            if (v > deepest) deepest = v;
        }
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
    return 1 + deepest;
}

bool call_is_list(nb::handle obj) {
    return vb::truthy(vb::call(vb::global(VB_STR("is_list")), obj));
}

// Whether every element of `obj` passes `test`; False unless is_list says so.
template <typename Test>
nb::object list_of(nb::handle obj, Test test) {
    if (!call_is_list(obj)) return nb::bool_(false);
    nb::object it = vb::checked(PyObject_GetIter(obj.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        bool ok = test(raw);
        Py_DECREF(raw);
        if (!ok) return nb::bool_(false);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::bool_(true);
}

nb::object to_int(nb::handle f) { return vb::checked(PyNumber_Long(f.ptr())); }

} // namespace

nb::object equals(vb::Args &a) { return compare(a[0], a[1], Py_EQ); }
nb::object notequals(vb::Args &a) { return compare(a[0], a[1], Py_NE); }

nb::object toHex(vb::Args &a) {
    static PyObject *empty = vb::intern("");
    return vb::add(a[1], hex_text(a[0], empty));
}

nb::object toHexDelim(vb::Args &a) { return hex_text(a[0], a[1]); }

nb::object undefIfNone(vb::Args &a) {
    if (a[0].is_none()) return nb::str("undefined");
    return nb::borrow(a[0]);
}

nb::object dict_depth(vb::Args &a) { return nb::int_(dict_depth_of(a[0].ptr())); }

nb::object is_list(vb::Args &a) {
    PyObject *o = a[0].ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyRange_Check(o) || PySet_Check(o))
        return nb::bool_(true);
    nb::object array_cls = vb::getattr(vb::global(VB_STR("array")), VB_STR("array"));
    if (nb::isinstance(a[0], array_cls) || PyMemoryView_Check(o)) return nb::bool_(true);
    nb::object np = vb::global(VB_STR("np"));
    if (np.is_none()) return nb::none();
    return nb::bool_(nb::isinstance(a[0], vb::getattr(np, VB_STR("ndarray"))));
}

nb::object is_int_list(vb::Args &a) {
    return list_of(a[0], [](PyObject *e) { return PyLong_Check(e) || PyFloat_Check(e); });
}

nb::object is_str_list(vb::Args &a) {
    return list_of(a[0], [](PyObject *e) { return PyUnicode_Check(e) != 0; });
}

nb::object is_list_none(vb::Args &a) {
    if (a[0].is_none()) return nb::bool_(true);
    return vb::call(vb::global(VB_STR("is_list")), a[0]);
}

nb::object matlabConvert(vb::Args &a) {
    nb::object args = nb::borrow(a[0]);
    // The outer sequence is copied into a list the first time something in
    // it has to change, so a tuple given is never modified.
    auto make_writable = [&args] {
        if (PyTuple_Check(args.ptr())) args = vb::checked(PySequence_List(args.ptr()));
    };
    nb::object array_cls = vb::getattr(vb::global(VB_STR("array")), VB_STR("array"));

    nb::object it = vb::checked(PyObject_GetIter(a[0].ptr()));
    Py_ssize_t i = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object arg = nb::steal(raw);
        if (PyFloat_Check(arg.ptr())) {
            make_writable();
            vb::setitem(args, nb::int_(i), to_int(arg));
        } else if (call_is_list(arg)) {
            nb::object seq = arg;
            if (nb::isinstance(arg, array_cls)) {
                make_writable();
                seq = vb::checked(PySequence_List(arg.ptr()));
                vb::setitem(args, nb::int_(i), seq);
            }
            // A nested tuple cannot change in place: its floats go into a
            // copy, which replaces it as a new tuple.
            const bool is_tuple = PyTuple_Check(seq.ptr());
            nb::object target = seq;
            bool copied = false;
            nb::object inner = vb::checked(PyObject_GetIter(seq.ptr()));
            Py_ssize_t j = 0;
            while (PyObject *vraw = PyIter_Next(inner.ptr())) {
                nb::object val = nb::steal(vraw);
                if (PyFloat_Check(val.ptr())) {
                    make_writable();
                    if (is_tuple && !copied) {
                        target = vb::checked(PySequence_List(seq.ptr()));
                        copied = true;
                    }
                    vb::setitem(target, nb::int_(j), to_int(val));
                }
                ++j;
            }
            if (PyErr_Occurred()) throw nb::python_error();
            if (copied) vb::setitem(args, nb::int_(i), vb::checked(PySequence_Tuple(target.ptr())));
        }
        ++i;
    }
    if (PyErr_Occurred()) throw nb::python_error();
    if (PyList_Check(args.ptr())) args = vb::checked(PySequence_Tuple(args.ptr()));
    return args;
}

nb::object find_line_data(vb::Args &a) {
    nb::handle lines = a[0], name = a[1], prefix = a[3], suffix = a[4];
    const Py_ssize_t addLines = as_index(a[2]);
    const Py_ssize_t maxLines = as_index(a[5]);
    const Py_ssize_t n = vb::len(lines);
    auto line_at = [&lines](Py_ssize_t k) { return vb::item(lines, k); };
    auto find = [](nb::handle text, nb::handle sub, Py_ssize_t start) {
        Py_ssize_t r = PyUnicode_Find(text.ptr(), sub.ptr(), start, PY_SSIZE_T_MAX, 1);
        if (r == -2) throw nb::python_error();
        return r;
    };

    // Lines beyond either end of the list do not exist: a candidate line or
    // an appended line past the last one ends that attempt, and the search
    // goes on (None when nothing is found).
    const Py_ssize_t last_name_line = addLines > 0 ? n - addLines : n;
    for (Py_ssize_t i = 0; i < last_name_line; ++i) {
        if (!vb::contains(line_at(i), name)) continue;
        // Candidate lines i + addLines + j, j < maxLines, inside the list.
        // (computed wide: addLines and maxLines may be any Python integers)
        const __int128 first = static_cast<__int128>(i) + addLines;
        const __int128 end = first + maxLines;
        const Py_ssize_t from = first < 0 ? 0 : static_cast<Py_ssize_t>(first);
        const Py_ssize_t to = end < n ? static_cast<Py_ssize_t>(end) : n;
        for (Py_ssize_t k = from; k < to; ++k) {
            nb::object data = line_at(k);
            Py_ssize_t p = find(data, prefix, 0);
            if (p < 0) continue;
            Py_ssize_t plen = PyUnicode_GetLength(prefix.ptr());
            if (plen < 0) throw nb::python_error();
            const Py_ssize_t start = p + plen;
            Py_ssize_t last = k;
            for (Py_ssize_t search = 0; search < maxLines; ++search) {
                Py_ssize_t s = find(data, suffix, start);
                if (s >= 0) {
                    nb::object value = vb::checked(PyUnicode_Substring(data.ptr(), start, s));
                    return vb::call_method(value, VB_STR("strip"));
                }
                if (search == maxLines - 1 || last + 1 >= n) break;
                ++last;
                nb::object next = line_at(last);
                data = vb::checked(PyUnicode_Concat(data.ptr(), next.ptr()));
            }
        }
    }
    return nb::none();
}

nb::object parseMseqCapability(vb::Args &a) {
    engine::MseqCapability c =
        engine::decode_mseq_capability(as_long_long(a[0]), as_long_long(a[1]), as_long_long(a[2]));
    nb::dict operate;
    operate["type"] = c.operateTypeKnown ? nb::object(nb::str(c.operateType.c_str()))
                                         : nb::object(nb::none());
    operate["IsduByteLength"] = nb::int_(c.operateIsduByteLength);
    nb::dict preoperate;
    preoperate["type"] = nb::str(c.preoperateType);
    preoperate["IsduByteLength"] = nb::int_(c.preoperateIsduByteLength);
    preoperate["MinRecoveryBitTime"] = nb::int_(c.preoperateMinRecoveryBitTime);
    nb::dict r;
    r["IsduSupport"] = nb::bool_(c.isduSupport);
    r["Operate"] = operate;
    r["Preoperate"] = preoperate;
    return r;
}

} // namespace brandolt::fn
