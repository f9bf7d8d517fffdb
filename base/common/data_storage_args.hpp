// The data-storage record given to a master's setDataStorage, its list of
// (index, subindex) pairs and the values keyed by index and subindex,
// checked in one place for every family before anything is sent or
// stored: a value of the wrong kind is refused with an error naming it,
// instead of a packing error or a missing key met while the image is made.
// The record's numbers (vid 0 to 0xFFFF, did 0 to 0xFFFFFF, chksum 0 to
// 0xFFFFFFFF) are the parameters' converters' (vb::Field) where they enter.
//   indexList: a sequence of (index, subindex) pairs, index 0 to 0xFFFF,
//     subindex 0 to 255 (TypeError "indexList <value> is not a list of
//     (index, subindex) pairs" for anything else);
//   dsdata: a dictionary (TypeError "dsdata <value> is not a dictionary");
//     with `values`, each pair of indexList has its octets there,
//     dsdata[index][subindex] (ValueError "dsdata holds no value of index
//     <i> subindex <s>").
#pragma once

#include "byte_view.hpp"
#include "options.hpp"
#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

inline void data_storage_args(nb::handle indexList, nb::handle dsdata, bool values) {
    require_options(dsdata, "dsdata");
    if (dsdata.is_none()) vb::fail(PyExc_TypeError, "dsdata None is not a dictionary");
    if (PyUnicode_Check(indexList.ptr()) || PyBytes_Check(indexList.ptr()) ||
        !PySequence_Check(indexList.ptr()))
        vb::fail(PyExc_TypeError, "indexList %R is not a list of (index, subindex) pairs",
                 indexList.ptr());
    vb::for_each(vb::tuple_from(indexList), [&](nb::handle pair) {
        if (!PyTuple_Check(pair.ptr()) && !PyList_Check(pair.ptr()))
            vb::fail(PyExc_TypeError, "indexList %R is not a list of (index, subindex) pairs",
                     indexList.ptr());
        nb::object items = vb::tuple_from(pair);
        if (vb::len(items) != 2)
            vb::fail(PyExc_TypeError, "indexList %R is not a list of (index, subindex) pairs",
                     indexList.ptr());
        nb::object index = vb::item(items, 0), subindex = vb::item(items, 1);
        vb::field_value(index, 0xFFFF, "index");
        vb::octet_value(subindex, "subindex");
        if (!values) return;
        nb::object value;
        vb::Caught e =
            vb::attempt([&] { value = vb::getitem(vb::getitem(dsdata, index), subindex); });
        if (e) {
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) e.rethrow();
            vb::fail(PyExc_ValueError, "dsdata holds no value of index %R subindex %R",
                     index.ptr(), subindex.ptr());
        }
        ByteView octets(value, "dsdata value");
    });
}

} // namespace common
