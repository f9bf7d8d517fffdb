// SimCommon: the driver family of simulated devices, shared by the device
// core and the simulation device driver.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(SimCommon, "SimCommon", "Korvane", R"(Simulation device common)");

VB_STATIC_GLOBAL(SimCommon, getBaseDriverType, "SimBaseDriver",
R"(The base driver class: SimBaseDriver.)");

VB_STATIC_GLOBAL(SimCommon, getMasterDriverType, "SimMasterDriver",
R"(The master driver class: SimMasterDriver.)");

// One entry of a process-data-in source as the device plays it: a bytearray
// (the given one itself), bytes as a bytearray, a sequence of octet values
// as bytes.
nb::object pd_entry(nb::handle entry) {
    if (PyByteArray_Check(entry.ptr())) return nb::borrow(entry);
    if (PyBytes_Check(entry.ptr()))
        return vb::checked(PyByteArray_FromStringAndSize(PyBytes_AS_STRING(entry.ptr()),
                                                         PyBytes_GET_SIZE(entry.ptr())));
    if (pellune::is_list(entry)) {
        // bytes(int(v) for v in entry): an int is taken as it is; each must
        // lie in 0..255 (bytes() says so otherwise).
        nb::list values;
        vb::for_each(entry, [&](nb::handle v) {
            values.append(PyLong_Check(v.ptr()) ? nb::borrow(v)
                                                : common::int_converted(v, "pdIn", "an octet value"));
        });
        return vb::checked(PyBytes_FromObject(values.ptr()));
    }
    vb::fail(PyExc_ValueError, "Invalid raw data type: %S", (PyObject *)Py_TYPE(entry.ptr()));
}

VB_STATIC(SimCommon, convertPdInRaw, "pdIn",
          ((vb::AsGiven<"read here into a new list of entries">) pdIn),
R"(The process-data-in entries of pdIn as a new list: one entry (bytes, a bytearray or a sequence of octet values) or a sequence of them. Bytes become a bytearray, a sequence of octet values bytes; a bytearray is kept. The caller's sequence is left as it is.

ValueError "Invalid raw data type: <type>" for an entry of any other type; IndexError for an empty sequence.)") {
    pellune::require_entries(pdIn, "pdIn");
    bool entries = false;
    if (pellune::is_list(pdIn)) {
        nb::object first = vb::checked(PySequence_GetItem(pdIn.ptr(), 0));
        entries = PyBytes_Check(first.ptr()) || PyByteArray_Check(first.ptr()) ||
                  pellune::is_list(first);
    }
    nb::list out;
    if (entries)
        vb::for_each(pdIn, [&](nb::handle entry) { out.append(pd_entry(entry)); });
    else
        out.append(pd_entry(pdIn));
    return out;
}

} // namespace VB_UNIT
} // namespace
