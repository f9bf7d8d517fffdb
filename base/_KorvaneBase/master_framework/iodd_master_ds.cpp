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
#include "korvanebase.hpp"

#include "master_framework/engine/ds_object.hpp"

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

namespace engine = korvanebase::engine;

// A bytes-like object's octets, held until the scope ends.
class Octets {
public:
    explicit Octets(nb::handle obj) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) < 0) throw nb::python_error();
    }
    Octets(const Octets &) = delete;
    Octets &operator=(const Octets &) = delete;
    Octets(Octets &&o) noexcept : view_(o.view_) { o.view_.obj = nullptr; }
    ~Octets() {
        if (view_.obj) PyBuffer_Release(&view_);
    }
    std::span<const std::uint8_t> span() const {
        return {static_cast<const std::uint8_t *>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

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
    try {
        engine::check_ds_field(field, value);
    } catch (const engine::DsFieldRange &e) {
        field_out_of_range(e);
    }
    return value;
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

// The Data octets of an entry; anything bytes-like.
Octets data_octets(nb::handle data) {
    try {
        return Octets(data);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        vb::fail(PyExc_TypeError, "can't concat %.100s to bytes", Py_TYPE(data.ptr())->tp_name);
    }
}

VB_STATIC(IoddMasterDriver, _decodeDS, "dsbytes, endian", (dsbytes, endian),
R"(Decode a data-storage object (bytes; endian: the byte order of the Index, "big" or "little").

Returns (indexList, dsdata): the (index, subindex) pairs in object order, and index -> subindex -> Data. Decoding stops at an Index of 0.)") {
    const engine::ByteOrder order = decode_order(endian);
    Octets object(dsbytes);
    std::vector<engine::DsEntry> entries;
    try {
        entries = engine::decode_ds(object.span(), order);
    } catch (const engine::DsTooShort &e) {
        vb::raise("DriverException",
                  vb::checked(PyUnicode_FromFormat("Data storage too short: %zu/%zu Bytes",
                                                   e.size, e.needed)));
    }
    // A bytearray object gives bytearray values, as its slices are.
    auto *make = PyByteArray_Check(dsbytes.ptr()) ? &PyByteArray_FromStringAndSize
                                                  : &PyBytes_FromStringAndSize;
    const char *base = reinterpret_cast<const char *>(object.span().data());
    nb::object indexList = vb::checked(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    nb::object dsdata = vb::checked(PyDict_New());
    Py_ssize_t k = 0;
    for (const engine::DsEntry &e : entries) {
        nb::object index = vb::checked(PyLong_FromLong(e.index));
        nb::object subindex = vb::checked(PyLong_FromLong(e.subindex));
        nb::object value = vb::checked(make(base + e.offset, e.length));
        nb::handle inner = vb::dict_get(dsdata, index);
        if (!inner.is_valid()) {
            nb::object fresh = vb::checked(PyDict_New());
            vb::dict_set(dsdata, index, fresh);
            inner = fresh;
        }
        vb::dict_set(inner, subindex, value);
        PyList_SET_ITEM(indexList.ptr(), k++, vb::tuple_of({index, subindex}).release().ptr());
    }
    return vb::tuple_of({indexList, dsdata});
}

VB_STATIC(IoddMasterDriver, _encodeDS, "indexList, dsdata, endian", (indexList, dsdata, endian),
R"(Encode a data-storage object from the (index, subindex) pairs of indexList, in their order, with the Data dsdata[index][subindex] (bytes-like); endian: the packing format of the Index, ">H" or "<H".)") {
    const engine::ByteOrder order = encode_order(endian);
    std::vector<engine::DsItem> items;
    std::deque<Octets> held; // a deque: the views never move
    vb::for_each(indexList, [&](nb::handle pair) {
        auto [index, subindex] = unpack_pair(pair);
        nb::object data = vb::getitem(vb::getitem(dsdata, index), subindex);
        const long long i = field_value(index, engine::DsField::index);
        const long long s = field_value(subindex, engine::DsField::subindex);
        held.push_back(data_octets(data));
        std::span<const std::uint8_t> octets = held.back().span();
        try {
            engine::check_ds_field(engine::DsField::length, static_cast<long long>(octets.size()));
        } catch (const engine::DsFieldRange &e) {
            field_out_of_range(e);
        }
        items.push_back(engine::DsItem{i, s, octets});
    });
    std::size_t size = 0;
    try {
        size = engine::ds_size(items);
    } catch (const engine::DsFieldRange &e) {
        field_out_of_range(e);
    }
    nb::object result =
        vb::checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    auto *out = reinterpret_cast<std::uint8_t *>(PyBytes_AS_STRING(result.ptr()));
    engine::encode_ds_into(items, order, {out, size});
    return result;
}

} // namespace
