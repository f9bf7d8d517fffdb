// IoddMasterDriver: the data-storage object codec. The concrete masters move
// a device's data-storage image over their own protocols; inside every image
// the parameter list has one layout, which these two static operations code
// (engine/ds_object.hpp holds the codec itself).
//
// _decodeDS gives (indexList, dsdata): the (index, subindex) pairs in object
// order, and index -> subindex -> Data octets, a later pair replacing an
// earlier value. _encodeDS writes exactly the pairs of indexList, in order.
// The byte order of the Index is "big"/"little" for the decoder and the
// packing format ">H"/"<H" for the encoder, as the masters' image formats
// name it.
#include "byte_view.hpp"
#include "converters.hpp"
#include "korvanebase.hpp"

#include "master_framework/engine/ds_object.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <tuple>
#include <vector>

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

namespace engine = korvanebase::engine;

engine::ByteOrder decode_order(nb::handle endian) {
    if (PyUnicode_Check(endian.ptr())) {
        if (PyUnicode_CompareWithASCIIString(endian.ptr(), "big") == 0)
            return engine::ByteOrder::big;
        if (PyUnicode_CompareWithASCIIString(endian.ptr(), "little") == 0)
            return engine::ByteOrder::little;
    }
    vb::fail(PyExc_ValueError, "endian must be 'big' or 'little', not %R", endian.ptr());
}

engine::ByteOrder encode_order(nb::handle endian) {
    if (PyUnicode_Check(endian.ptr())) {
        if (PyUnicode_CompareWithASCIIString(endian.ptr(), ">H") == 0)
            return engine::ByteOrder::big;
        if (PyUnicode_CompareWithASCIIString(endian.ptr(), "<H") == 0)
            return engine::ByteOrder::little;
    }
    vb::fail(PyExc_ValueError, "endian must be '>H' or '<H', not %R", endian.ptr());
}

// A data-storage object given to the decoder: bytes or a byte array (any
// buffer), as bytes of its own copied where it enters, the decoder reading
// the copy while the caller's object may change; `bytearray` tells that the
// caller gave a byte array, whose values are byte arrays as its slices are.
struct DsObject : common::OwnOctets {
    bool bytearray;
    DsObject(nb::handle h)
        : common::OwnOctets(common::buffer_copy(h)), bytearray(PyByteArray_Check(h.ptr())) {}
    static nb::object describe() {
        return vb::text("octets: the data-storage object, bytes or a byte array");
    }
};

// ---- encoding: the entries' fields as the packing module reports them -------
[[noreturn]] void packing_error(const char *text) {
    vb::fail(vb::getattr(vb::global(VB_STR("struct")), VB_STR("error")).ptr(), "%s", text);
}

[[noreturn]] void field_out_of_range(const engine::DsFieldRange &e) {
    if (e.field != engine::DsField::index)
        packing_error("ubyte format requires 0 <= number <= 255");
    if (e.value < 0) packing_error("argument out of range");
    packing_error("'H' format requires 0 <= number <= 65535");
}

// An integer field of an entry: anything with __index__, within its range.
long long field_value(nb::handle v, engine::DsField field) {
    if (!PyLong_Check(v.ptr()) && !PyIndex_Check(v.ptr()))
        packing_error("required argument is not an integer");
    nb::object i = vb::checked(PyNumber_Index(v.ptr()));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow) packing_error("argument out of range");
    if (auto e = vb::attempt_as<engine::DsFieldRange>([&] {
        engine::check_ds_field(field, value);
    })) {
        field_out_of_range(*e);
    }
    return value;
}

// An exact int from 0 to max, else -1 (the general conversion then decides).
long long in_range(PyObject *v, long long max) {
    if (!PyLong_CheckExact(v)) return -1;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow && x >= 0 && x <= max ? x : -1;
}

// `index, subindex = pair`, with the errors of that statement.
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
    PyObject *p = pair.ptr();
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        if (n == 2) {
            PyObject **items = PySequence_Fast_ITEMS(p);
            return {nb::borrow(items[0]), nb::borrow(items[1])};
        }
        if (n < 2)
            vb::fail(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        vb::fail(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    PyObject *it = PyObject_GetIter(p);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(p)->tp_iter &&
            !PySequence_Check(p)) {
            PyErr_Clear();
            vb::fail(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(p)->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    nb::object got[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            vb::fail(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", k);
        }
        got[k] = nb::steal(v);
    }
    if (PyObject *extra = PyIter_Next(it)) {
        Py_DECREF(extra);
        vb::fail(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {std::move(got[0]), std::move(got[1])};
}

// The Data octets of an entry, anything bytes-like, opened in `view`.
void view_data(common::ByteView &view, nb::handle data) {
    if (vb::Caught e = vb::attempt([&] { view.open_buffer(data); })) {
        if (!e.matches(PyExc_TypeError)) e.rethrow();
        vb::fail(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(data.ptr())->tp_name);
    }
}

// The int of an Index value, made once and kept (a new reference): a
// device's objects name the same indexes again and again, and an int is
// immutable, so every object decoded shares them, as Python shares its small
// ints. The table holds a slot for each of the 65536 values.
PyObject *index_int(std::uint16_t value) {
    static auto *made = new std::array<PyObject *, 0x10000>{}; // lives with the module
    PyObject *&slot = (*made)[value];
    if (!slot && !(slot = PyLong_FromLong(value))) throw nb::python_error();
    Py_INCREF(slot);
    return slot;
}

VB_STATIC(IoddMasterDriver, _decodeDS, "dsbytes, endian",
          ((DsObject) dsbytes,
           (vb::AsGiven<"compared with the texts \"big\" and \"little\"; anything else is "
                        "refused with ValueError">) endian),
R"(Decode a data-storage object (bytes; endian: the byte order of the Index, "big" or "little").

Returns (indexList, dsdata): the (index, subindex) pairs in object order, and index -> subindex -> Data. Decoding stops at an Index of 0.)") {
    const engine::ByteOrder order = decode_order(endian);
    std::vector<engine::DsEntry> entries;
    if (auto e = vb::attempt_as<engine::DsTooShort>([&] {
        entries = engine::decode_ds(dsbytes.bytes(), order);
    })) {
        vb::raise("DriverException",
                  vb::checked(PyUnicode_FromFormat("Data storage too short: %zu/%zu Bytes",
                                                   e->size, e->needed)));
    }
    // A bytearray object gives bytearray values, as its slices are.
    auto *make = dsbytes.bytearray ? &PyByteArray_FromStringAndSize : &PyBytes_FromStringAndSize;
    const char *base = reinterpret_cast<const char *>(dsbytes.bytes().data());
    // Built with the C API: a preallocated list, one (index, subindex) tuple
    // per entry sharing its ints with the dicts, and the inner dict of the
    // last index kept at hand (entries of one index come together).
    const Py_ssize_t n = static_cast<Py_ssize_t>(entries.size());
    nb::object indexList = vb::checked(PyList_New(n));
    // The indexes the object holds: the first entry of each makes its inner
    // dict without asking dsdata.
    std::vector<bool> seen(0x10000);
    for (const engine::DsEntry &e : entries) seen[static_cast<std::size_t>(e.index)] = true;
    nb::object dsdata = vb::checked(PyDict_New());
    PyObject *list = indexList.ptr(), *outer = dsdata.ptr();
    // The collections that the allocations below start need not walk the
    // list while it is filled: nothing else sees it yet.
    PyObject_GC_UnTrack(list);
    PyObject *lastIndex = nullptr, *lastInner = nullptr; // borrowed from dsdata
    long lastValue = -1;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const engine::DsEntry &e = entries[static_cast<std::size_t>(k)];
        PyObject *index, *inner;
        if (lastIndex && e.index == lastValue) {
            index = lastIndex;
            Py_INCREF(index);
            inner = lastInner;
        } else {
            index = index_int(e.index);
            // The first entry of an index makes its inner dict without
            // asking dsdata (its bit is cleared once made).
            std::vector<bool>::reference first = seen[static_cast<std::size_t>(e.index)];
            inner = first ? nullptr : PyDict_GetItemWithError(outer, index);
            first = false;
            if (!inner) {
                if (PyErr_Occurred() || !(inner = PyDict_New()) ||
                    PyDict_SetItem(outer, index, inner) < 0) {
                    Py_XDECREF(inner);
                    Py_DECREF(index);
                    throw nb::python_error();
                }
                Py_DECREF(inner); // dsdata holds it
            }
            lastIndex = index; // dsdata or the pair keeps it alive
            lastInner = inner;
            lastValue = e.index;
        }
        PyObject *subindex = PyLong_FromLong(e.subindex);
        PyObject *value = subindex ? make(base + e.offset, e.length) : nullptr;
        PyObject *pair = value ? PyTuple_New(2) : nullptr;
        if (!pair || PyDict_SetItem(inner, subindex, value) < 0) {
            Py_XDECREF(pair);
            Py_XDECREF(value);
            Py_XDECREF(subindex);
            Py_DECREF(index);
            throw nb::python_error();
        }
        Py_DECREF(value);
        PyTuple_SET_ITEM(pair, 0, index);
        PyTuple_SET_ITEM(pair, 1, subindex);
        // A pair of two ints holds nothing the cycle collector could find:
        // left untracked, as the collector itself would leave it.
        PyObject_GC_UnTrack(pair);
        PyList_SET_ITEM(list, k, pair);
    }
    PyObject_GC_Track(list);
    nb::object pair = vb::checked(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.ptr(), 0, indexList.release().ptr());
    PyTuple_SET_ITEM(pair.ptr(), 1, dsdata.release().ptr());
    return pair;
}

VB_STATIC(IoddMasterDriver, _encodeDS, "indexList, dsdata, endian",
          ((vb::AsGiven<"the caller's (index, subindex) pairs, each read once as the object is "
                        "built">) indexList,
           (vb::AsGiven<"the caller's index -> subindex -> data table, each value read once">)
               dsdata,
           (vb::AsGiven<"compared with the texts \">H\" and \"<H\"; anything else is "
                        "refused with ValueError">) endian),
R"(Encode a data-storage object from the (index, subindex) pairs of indexList, in their order, with the Data dsdata[index][subindex] (bytes-like); endian: the packing format of the Index, ">H" or "<H".)") {
    const engine::ByteOrder order = encode_order(endian);
    std::vector<engine::DsItem> items;
    std::deque<common::ByteView> held;  // a deque: the views never move
    vb::for_each(indexList, [&](nb::handle pair) {
        // An exact tuple of two and exact dicts: borrowed items, the dicts'
        // own look-ups; anything else as the general statements do it.
        PyObject *p = pair.ptr();
        nb::object index, subindex;
        if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
            index = nb::borrow(PyTuple_GET_ITEM(p, 0));
            subindex = nb::borrow(PyTuple_GET_ITEM(p, 1));
        } else {
            std::tie(index, subindex) = unpack_pair(pair);
        }
        nb::object inner, data;
        PyObject *found = nullptr;
        if (PyDict_CheckExact(dsdata.ptr())) {
            found = PyDict_GetItemWithError(dsdata.ptr(), index.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
        }
        inner = found ? nb::borrow(found) : vb::getitem(dsdata, index);
        found = nullptr;
        if (PyDict_CheckExact(inner.ptr())) {
            found = PyDict_GetItemWithError(inner.ptr(), subindex.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
        }
        data = found ? nb::borrow(found) : vb::getitem(inner, subindex);
        long long i = in_range(index.ptr(), 0xFFFF);
        if (i < 0) i = field_value(index, engine::DsField::index);
        long long s = in_range(subindex.ptr(), 0xFF);
        if (s < 0) s = field_value(subindex, engine::DsField::subindex);
        held.emplace_back();
        view_data(held.back(), data);
        const common::ByteSpan octets = held.back().bytes();
        if (auto e = vb::attempt_as<engine::DsFieldRange>([&] {
            engine::check_ds_field(engine::DsField::length, static_cast<long long>(octets.size()));
        })) {
            field_out_of_range(*e);
        }
        items.push_back(engine::DsItem{i, s, octets});
    });
    std::size_t size = 0;
    if (auto e = vb::attempt_as<engine::DsFieldRange>([&] {
        size = engine::ds_size(items);
    })) {
        field_out_of_range(*e);
    }
    nb::object result =
        vb::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto *out = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(result.ptr()));
    engine::encode_ds_into(items, order, {out, size});
    return result;
}

} // namespace VB_UNIT
} // namespace
