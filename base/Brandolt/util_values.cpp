// Value and list utilities: comparisons, hexadecimal text, the list tests,
// dictionary depth, conversion of MATLAB call arguments, the line search of
// web pages and the M-sequence capability decoder.
#include "brandolt.hpp"
#include "arguments.hpp"
#include "converters.hpp"

#include "engine/mseq.hpp"
#include "engine/text.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brandolt {
namespace {
namespace VB_UNIT {

Py_ssize_t as_index(nb::handle o) {
    nb::object i = vb::checked(PyNumber_Index(o.ptr()));
    Py_ssize_t v = PyNumber_AsSsize_t(i.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The UTF-8 form of a str. A str holding lone surrogates (which UTF-8 has no
// form for) is encoded with "surrogatepass", and `surrogates` says so: the
// text built from it must be decoded the same way.
struct Utf8 {
    std::string_view text;
    nb::object keep; // owner of `text` when it had to be encoded
    bool surrogates = false;

    explicit Utf8(nb::handle s) {
        Py_ssize_t n;
        if (const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) {
            text = std::string_view(p, static_cast<std::size_t>(n));
            return;
        }
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
        PyErr_Clear();
        keep = vb::checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
        text = std::string_view(PyBytes_AS_STRING(keep.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr())));
        surrogates = true;
    }
};

// An element as format(item, "02X") gives it. Exact ints (and bools) that
// fit in 64 bits are written by the engine, read without making any object
// (add_int, false for any other element); anything else is formatted by
// Python itself (add_formatted: large integers, int subclasses; a float or a
// text fails there with Python's error).
inline bool add_int(engine::HexJoin &out, PyObject *item) {
    long long v;
    if (!vb::int64_of(item, v)) return false;
    out.value(v);
    return true;
}

[[gnu::noinline]] void add_formatted(engine::HexJoin &out, bool &surrogates, PyObject *item) {
    // Formatting may run Python code: the element is held meanwhile.
    nb::object held = nb::borrow(item);
    nb::object piece = vb::checked(PyObject_Format(item, VB_STR("02X")));
    Utf8 t(piece);
    surrogates |= t.surrogates;
    out.text(t.text);
}

// `lead` followed by the elements of `arr` formatted with "02X" and joined
// by `delim` (both str), built in one buffer and made into one str. Lists
// and tuples are read in place, byte strings without touching Python; any
// other iterable is iterated.
nb::object hex_text(nb::handle arr, nb::handle delim, nb::handle lead) {
    Utf8 d(delim), l(lead);
    bool surrogates = d.surrogates || l.surrogates;
    PyObject *o = arr.ptr();
    Py_ssize_t count = 0;
    if (PyBytes_Check(o)) count = PyBytes_GET_SIZE(o);
    else if (PyByteArray_Check(o)) count = PyByteArray_GET_SIZE(o);
    else if (PyList_CheckExact(o)) count = PyList_GET_SIZE(o);
    else if (PyTuple_CheckExact(o)) count = PyTuple_GET_SIZE(o);
    engine::HexJoin out(d.text, l.text, static_cast<std::size_t>(count));

    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        const char *data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        out.values(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(data),
                                                 static_cast<std::size_t>(count)));
    } else if (PyList_CheckExact(o)) {
        // The length is read at each step, as list iteration does: Python
        // code formatting one element may change the list.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            PyObject *item = PyList_GET_ITEM(o, i);
            if (!add_int(out, item)) add_formatted(out, surrogates, item);
        }
    } else if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *item = PyTuple_GET_ITEM(o, i);
            if (!add_int(out, item)) add_formatted(out, surrogates, item);
        }
    } else {
        vb::for_each(arr, [&](nb::handle item) {
            if (!add_int(out, item.ptr())) add_formatted(out, surrogates, item.ptr());
        });
    }
    std::string_view text = out.str();
    return vb::checked(PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(),
                                            surrogates ? "surrogatepass" : nullptr));
}

int dict_depth_of(PyObject *d) {
    if (!PyDict_Check(d)) return 0;
    if (PyDict_GET_SIZE(d) == 0) return 1;
    if (Py_EnterRecursiveCall(" in dict_depth")) throw nb::python_error();
    int deepest = 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    vb::on_error([&] {
        while (PyDict_Next(d, &pos, &key, &value)) {
            int v = dict_depth_of(value);
            if (v > deepest) deepest = v;
        }
    }, [&] {
        Py_LeaveRecursiveCall();
    });
    Py_LeaveRecursiveCall();
    return 1 + deepest;
}

bool call_is_list(nb::handle obj) {
    return vb::truthy(vb::call(vb::global(VB_STR("is_list")), obj));
}

// Whether every element of `obj` passes `test` (stopping at the first that
// fails); False unless is_list says so.
template <typename Test>
nb::object every_element(nb::handle obj, Test test) {
    if (!call_is_list(obj)) return nb::bool_(false);
    return nb::bool_(vb::for_each(obj, [&](nb::handle e) { return test(e.ptr()); }));
}

nb::object to_int(nb::handle f) { return vb::checked(PyNumber_Long(f.ptr())); }

using Compared = vb::AsGiven<"compared as given, by its own comparison">;
using Tested = vb::AsGiven<"any value, tested">;

VB_FUNCTION(equals, "obj1, obj2", ((Compared) obj1, (Compared) obj2), R"(Equals.)") {
    return vb::checked(PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_EQ));
}

VB_FUNCTION(notequals, "obj1, obj2", ((Compared) obj1, (Compared) obj2), R"(Not equals.)") {
    return vb::checked(PyObject_RichCompare(obj1.ptr(), obj2.ptr(), Py_NE));
}

// The elements of an iterable, each formatted as format(item, "02X") formats
// it (bytes read in place, the items of a list read as they stand at each
// step).
using HexElements =
    vb::AsGiven<"an iterable of integers, each formatted as format(item, '02X') formats it">;

VB_FUNCTION(toHex, "arr, pre='0x'", ((HexElements) arr, (common::Text<"pre">) pre),
R"(Convert byte array to hex string '0x...')") {
    // The prefix (a text, exact str) is written into the same buffer.
    return hex_text(arr, VB_STR(""), pre);
}

VB_FUNCTION(toHexDelim, "arr, delim=''", ((HexElements) arr, (common::Text<"delim">) delim),
R"(Format bytes into hex format AB.CD.EF)") {
    return hex_text(arr, delim, VB_STR(""));
}

VB_FUNCTION(undefIfNone, "obj", ((vb::AsGiven<"returned as given unless it is None">) obj), R"(Returns x if not None, else 'undefined')") {
    if (obj.is_none()) return nb::str("undefined");
    return nb::borrow(obj);
}

VB_FUNCTION(dict_depth, "d", ((vb::AsGiven<"any value: dictionaries are walked, anything else counts 0">) d), R"(Get depth of dictionary)") {
    return nb::int_(dict_depth_of(d.ptr()));
}

VB_FUNCTION(is_list, "obj", ((Tested) obj), R"(Is list?)") {
    PyObject *o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PyRange_Check(o) || PySet_Check(o))
        return nb::bool_(true);
    nb::object array_cls = vb::getattr(vb::global(VB_STR("array")), VB_STR("array"));
    if (nb::isinstance(obj, array_cls) || PyMemoryView_Check(o)) return nb::bool_(true);
    nb::object np = vb::global(VB_STR("np"));
    if (np.is_none()) return nb::none();
    return nb::bool_(nb::isinstance(obj, vb::getattr(np, VB_STR("ndarray"))));
}

VB_FUNCTION(is_int_list, "obj", ((Tested) obj), R"(Is list of integers or floats?)") {
    return every_element(obj, [](PyObject *e) { return PyLong_Check(e) || PyFloat_Check(e); });
}

VB_FUNCTION(is_str_list, "obj", ((Tested) obj), R"(Is list of str?)") {
    return every_element(obj, [](PyObject *e) { return PyUnicode_Check(e) != 0; });
}

VB_FUNCTION(is_list_none, "obj", ((Tested) obj), R"(Is list or None?)") {
    if (obj.is_none()) return nb::bool_(true);
    return vb::call(vb::global(VB_STR("is_list")), obj);
}

VB_FUNCTION(matlabConvert, "args",
            ((vb::AsGiven<"the caller's sequence of arguments; its nested lists are converted in place">) args),
R"(Convert Matlab arguments: floats to int, arrays to lists)") {
    nb::object result = nb::borrow(args);
    // The outer sequence is copied into a list the first time something in
    // it has to change, so a tuple given is never modified.
    auto make_writable = [&result] {
        if (PyTuple_Check(result.ptr())) result = vb::list_of(result);
    };
    nb::object array_cls = vb::getattr(vb::global(VB_STR("array")), VB_STR("array"));

    Py_ssize_t i = 0;
    vb::for_each(args, [&](nb::handle arg) {
        if (PyFloat_Check(arg.ptr())) {
            make_writable();
            vb::setitem(result, nb::int_(i), to_int(arg));
        } else if (call_is_list(arg)) {
            nb::object seq = nb::borrow(arg);
            if (nb::isinstance(arg, array_cls)) {
                make_writable();
                seq = vb::list_of(arg);
                vb::setitem(result, nb::int_(i), seq);
            }
            // A nested tuple cannot change in place: its floats go into a
            // copy, which replaces it as a new tuple.
            const bool is_tuple = PyTuple_Check(seq.ptr());
            nb::object target = seq;
            bool copied = false;
            Py_ssize_t j = 0;
            vb::for_each(seq, [&](nb::handle val) {
                if (PyFloat_Check(val.ptr())) {
                    make_writable();
                    if (is_tuple && !copied) {
                        target = vb::list_of(seq);
                        copied = true;
                    }
                    vb::setitem(target, nb::int_(j), to_int(val));
                }
                ++j;
            });
            if (copied) vb::setitem(result, nb::int_(i), vb::tuple_from(target));
        }
        ++i;
    });
    if (PyList_Check(result.ptr())) result = vb::tuple_from(result);
    return result;
}

// Every argument is converted before the first line is read, so that a wrong
// one is refused whatever the lines hold (an empty list too); the lines are
// the items of the caller's list as they were at the call.
VB_FUNCTION(find_line_data, "lines, name, addLines, prefix, suffix, maxLines=3",
            ((common::Items<"lines">) lines, (common::Text<"name">) name,
             (common::Integer<"addLines">) addLines, (common::Text<"prefix">) prefix,
             (common::Text<"suffix">) suffix, (common::Integer<"maxLines">) maxLines),
R"(Find data between prefix and suffix after a name line)") {
    const Py_ssize_t add = as_index(addLines);
    const Py_ssize_t most = as_index(maxLines);
    if (most < 0) vb::fail(PyExc_ValueError, "maxLines %R is negative", maxLines.ptr());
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
    const Py_ssize_t last_name_line = add > 0 ? n - add : n;
    for (Py_ssize_t i = 0; i < last_name_line; ++i) {
        if (!vb::contains(line_at(i), name)) continue;
        // Candidate lines i + addLines + j, j < maxLines, inside the list.
        // (computed wide: addLines and maxLines may be any Python integers)
        const __int128 first = static_cast<__int128>(i) + add;
        const __int128 end = first + most;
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
            for (Py_ssize_t search = 0; search < most; ++search) {
                Py_ssize_t s = find(data, suffix, start);
                if (s >= 0) {
                    nb::object value = vb::checked(PyUnicode_Substring(data.ptr(), start, s));
                    return vb::call_method(value, VB_STR("strip"));
                }
                if (search == most - 1 || last + 1 >= n) break;
                ++last;
                nb::object next = line_at(last);
                data = vb::checked(PyUnicode_Concat(data.ptr(), next.ptr()));
            }
        }
    }
    return nb::none();
}

// The type names of the decoder are few: each text is made once and shared.
PyObject *type_text(const char *name, std::size_t size) {
    static std::vector<std::pair<std::string, PyObject *>> cache;
    for (const auto &[s, text] : cache)
        if (s.size() == size && s.compare(0, size, name, size) == 0) return text;
    PyObject *text = PyUnicode_InternFromString(std::string(name, size).c_str());
    if (!text) throw nb::python_error();
    cache.emplace_back(std::string(name, size), text);
    return text;
}

VB_FUNCTION(parseMseqCapability, "mSeqCap, pdIn, pdOut",
            ((common::Integer<"mSeqCap">) mSeqCap, (common::Integer<"pdIn">) pdIn,
             (common::Integer<"pdOut">) pdOut),
R"(Parse M-sequence capability)") {
    // Three integers (exact ints, as converted); their values are not
    // checked (the octet is read by its bits, a type name is made for any
    // length) beyond their fitting in 64 bits.
    const std::pair<nb::handle, const char *> given[] = {
        {mSeqCap, "mSeqCap"}, {pdIn, "pdIn"}, {pdOut, "pdOut"}};
    long long v[3];
    for (std::size_t i = 0; i < 3; ++i)
        if (!vb::int64_of(given[i].first.ptr(), v[i]))
            vb::fail(PyExc_ValueError, "%s %R does not fit in 64 bits", given[i].second,
                     given[i].first.ptr());
    engine::MseqCapability c = engine::decode_mseq_capability(v[0], v[1], v[2]);
    // Each form of the two inner dicts is made once and copied for each
    // result (a copy of a small dict of shared immutable values clones its
    // table at once); the outer dict is copied from a template of its keys.
    static const vb::FixedDict operateKeys{"type", "IsduByteLength"};
    static const vb::FixedDict preoperateKeys{"type", "IsduByteLength", "MinRecoveryBitTime"};
    static const vb::FixedDict resultKeys{"IsduSupport", "Operate", "Preoperate"};
    static std::array<PyObject *, engine::kOperateForms> operateMade{};
    static std::array<PyObject *, 4> preoperateMade{};
    auto make_operate = [&] {
        // The names of the numbered forms are few and kept; a name of the
        // lengths outside them (any number) is made for its result alone.
        const std::string name = engine::operate_type(c);
        nb::object type =
            !c.operateTypeKnown ? nb::none()
            : c.operateForm >= 0
                ? nb::borrow(type_text(name.data(), name.size()))
                : vb::checked(PyUnicode_FromStringAndSize(name.data(),
                                                          static_cast<Py_ssize_t>(name.size())));
        nb::object length = vb::checked(PyLong_FromLong(c.operateIsduByteLength));
        return operateKeys.make({type, length});
    };
    auto copy_of = [](PyObject *&made, auto make) {
        if (!made) made = make().release().ptr();
        return vb::checked(PyDict_Copy(made));
    };
    nb::object operate = c.operateForm >= 0
                             ? copy_of(operateMade[static_cast<std::size_t>(c.operateForm)],
                                       make_operate)
                             : make_operate();
    nb::object preoperate =
        copy_of(preoperateMade[static_cast<std::size_t>(c.preoperateForm)], [&] {
            nb::object type =
                nb::borrow(type_text(c.preoperateType, std::strlen(c.preoperateType)));
            nb::object length = vb::checked(PyLong_FromLong(c.preoperateIsduByteLength));
            nb::object recovery = vb::checked(PyLong_FromLong(c.preoperateMinRecoveryBitTime));
            return preoperateKeys.make({type, length, recovery});
        });
    return resultKeys.make({c.isduSupport ? Py_True : Py_False, operate, preoperate});
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
