// The data-storage record given to a master's setDataStorage, its list of
// (index, subindex) pairs and the values keyed by index and subindex,
// checked in one place for every family before anything is sent or
// stored: a value of the wrong kind is refused with an error naming it,
// instead of a packing error or a missing key met while the image is made.
// The record's numbers (vid 0 to 0xFFFF, did 0 to 0xFFFFFF, chksum 0 to
// 0xFFFFFFFF) are the parameters' converters' (vb::Field) where they enter,
// and so are these two (DsIndexPairs, DsValues):
//   indexList: a sequence of (index, subindex) pairs, index 0 to 0xFFFF,
//     subindex 0 to 255 (TypeError "indexList <value> is not a list of
//     (index, subindex) pairs" for anything else);
//   dsdata: a dictionary (TypeError "dsdata <value> is not a dictionary");
// the body then checks that each pair has its octets in dsdata
// (check_ds_values: ValueError "dsdata holds no value of index <i> subindex
// <s>" for a pair without them) and hands the image encoder the pairs as
// converted and dsdata.
#pragma once

#include "converters.hpp"
#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// indexList as a new list of (index, subindex) tuples of exact ints, each
// pair and each number read once.
inline nb::object ds_index_pairs(nb::handle indexList) {
    auto refuse = [&] {
        vb::fail(PyExc_TypeError, "indexList %R is not a list of (index, subindex) pairs",
                 indexList.ptr());
    };
    if (PyUnicode_Check(indexList.ptr()) || PyBytes_Check(indexList.ptr()) ||
        !PySequence_Check(indexList.ptr()))
        refuse();
    nb::list pairs;
    vb::for_each(vb::tuple_from(indexList), [&](nb::handle pair) {
        if (!PyTuple_Check(pair.ptr()) && !PyList_Check(pair.ptr())) refuse();
        nb::object items = vb::tuple_from(pair);
        if (vb::len(items) != 2) refuse();
        nb::object index = vb::U16<"indexList index">(vb::item(items, 0)).held;
        nb::object subindex = vb::Octet<"indexList subindex">(vb::item(items, 1)).held;
        pairs.append(vb::tuple_of({index, subindex}));
    });
    return pairs;
}

// A data-storage record's (index, subindex) pairs (ds_index_pairs).
struct DsIndexPairs : vb::Converted {
    DsIndexPairs(nb::handle h) : vb::Converted(ds_index_pairs(h)) {}
    static nb::object describe() {
        return vb::text("index pairs: indexList, a list of (index, subindex) pairs, index 0 to "
                        "65535, subindex 0 to 255");
    }
};

// A data-storage record's values: a dictionary (a front end's mapping too),
// checked where it enters and handed on as given (the image encoder reads
// it by index and subindex); its values are checked once the pairs are
// known (check_ds_values).
struct DsValues : nb::handle {
    DsValues(nb::handle h) : nb::handle(h) {
        if (h.is_none()) vb::fail(PyExc_TypeError, "dsdata None is not a dictionary");
        require_options(h, "dsdata");
    }
    static nb::object describe() {
        return vb::text("dictionary: dsdata, the octets of each pair by index and subindex");
    }
};

// Each pair of `pairs` (a DsIndexPairs) has its octets in dsdata (a
// DsValues), dsdata[index][subindex]: ValueError "dsdata holds no value of
// index <i> subindex <s>" for a pair without them, TypeError or ValueError
// naming "dsdata value" for a value that is no octets. The pairs are
// checked against the values here, before anything is sent; the image
// encoder reads the values then.
inline void check_ds_values(nb::handle pairs, nb::handle dsdata) {
    vb::for_each(pairs, [&](nb::handle pair) {
        nb::handle index = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::handle subindex = PyTuple_GET_ITEM(pair.ptr(), 1);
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
