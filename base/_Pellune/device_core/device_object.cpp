// The front end's per-device object as a simulated device reads it: the
// helpers that turn a missing or malformed answer into a DriverException
// naming the call (device_object.hpp), and the answers the device reads,
// checked before they are used: page 1 (its description, default record and
// field names), `_revision`, `_identity`, `_commnetprofile`, `_dsIndexes`
// and `_simDsListIndexes` for the reset of the parameter memory, and the
// variable descriptions of `_getVariableEx` for the ISDU access. The
// parameter memory asks the encoder and the sizes of the data-storage
// parameters where it builds its entries (param_memory.cpp).
#include "device_core/device_object.hpp"
#include "unpack.hpp"

#include "engine/device_memory.hpp"

#include <array>
#include <stdexcept>
#include <vector>

namespace pellune {

namespace {
namespace VB_UNIT {

nb::object text(const char *t) { return nb::str(t); }

// The field names of page 1 in record order, as the IO-Link Direct Parameter
// page 1 names them; the reset sets the fields at positions 1 to 11.
constexpr const char *kPage1Fields =
    "MasterCommand, MasterCycleTime, MinCycleTime, M-sequenceCapability, RevisionID, "
    "ProcessDataIn, ProcessDataOut, VendorID1, VendorID2, DeviceID1, DeviceID2, DeviceID3, "
    "FunctionID1, FunctionID2, Reserved, SystemCommand";
constexpr Py_ssize_t kPage1FieldsSet = 12;

// An answer of the device object about page 1 refused: "<call> of the
// device object returned <answer>: <expected> (<the page-1 fields>)".
[[noreturn]] void refuse_page1(const char *call, nb::handle answer, const char *expected) {
    device_object_fault(text(call), vb::percent(nb::str("returned %r: %s (%s)"),
                                                vb::items(answer, nb::str(expected),
                                                          nb::str(kPage1Fields))));
}

// Asks the device object `call` about page 1, `purpose` naming what for.
template <typename F>
nb::object ask_page1(const char *call, const char *purpose, F &&ask) {
    return asking([&] { return text(call); }, [&] { return text(purpose); }, ask);
}

// The IODD's default page 1, a dict of the page-1 fields that the reset
// fills in. Page 1 must be described: the simulated device answers it at
// index 0, and a master reads it first when the device connects.
nb::object page1_defaults(nb::handle iodd) {
    const char *described = "_getIndexVar(0)";
    nb::object var = ask_page1(described, "the description of page 1 at index 0",
                               [&] { return vb::call_method(iodd, VB_STR("_getIndexVar"), 0); });
    if (!vb::truthy(var))
        refuse_page1(described, var,
                     "the simulated device answers its Direct Parameter page 1 at index 0, "
                     "which the device object must describe: a record of the sixteen page-1 "
                     "fields");
    const char *call = "_getDefaultValue(0, 0, True, False, False)";
    nb::object page1 = ask_page1(call, "the default page 1", [&] {
        return vb::call_method(iodd, VB_STR("_getDefaultValue"), 0, 0, true, false, false);
    });
    if (!PyMapping_Check(page1.ptr()) || PySequence_Check(page1.ptr()) ||
        !vb::hasattr(page1, VB_STR("keys")))
        refuse_page1(call, page1,
                     "the page-1 record's default value is expected, a new dict from its field "
                     "names to their values");
    return page1;
}

// The page-1 field names in record order: the reset sets the fields by
// their positions.
nb::object page1_field_names(nb::handle iodd) {
    const char *call = "getRecordFieldNames(0, sort=False)";
    nb::object names = ask_page1(call, "the field names of page 1", [&] {
        return vb::call_method(iodd, VB_STR("getRecordFieldNames"), 0, vb::kw<"sort">(false));
    });
    Py_ssize_t n = -1;
    if (PySequence_Check(names.ptr()) && !PyUnicode_Check(names.ptr())) {
        n = PySequence_Size(names.ptr());
        if (n < 0) PyErr_Clear();
    }
    if (n < kPage1FieldsSet)
        refuse_page1(call, names,
                     "the page-1 record's field names are expected, a list of its sixteen "
                     "fields in record order");
    return names;
}

// What a key of a description holds, for the error that finds it missing.
const char *key_meaning(PyObject *name) {
    static const std::pair<const char *, const char *> meanings[] = {
        {"rw", "the access rights: \"ro\", \"wo\" or \"rw\""},
        {"bitLen", "the length in bits"},
        {"type", "the data type: \"UIntegerT\", \"StringT\", \"RecordT\", \"ArrayT\" ..."},
        {"subIdxSupport", "whether its subindexes can be addressed"},
        {"record", "the record items by name"},
        {"array", "the element \"type\", \"bitLen\" and \"count\""},
        {"count", "the number of elements"},
        {"bitOffs", "the bit offset from the least significant end of the variable"},
        {"subIdx", "the subindex of the item"},
    };
    for (const auto &[key, meaning] : meanings)
        if (PyUnicode_CompareWithASCIIString(name, key) == 0) return meaning;
    return "";
}

} // namespace VB_UNIT
} // namespace

// ---------------------------------------------------------------------------
// Errors naming the device object.
// ---------------------------------------------------------------------------

nb::object device_object_error(nb::handle call, nb::handle what, nb::handle cause) {
    nb::object error = vb::call(
        vb::exc_class("DriverException"),
        vb::percent(nb::str("%s of the device object %s"), vb::items(call, what)));
    if (cause.is_valid()) {
        PyException_SetCause(error.ptr(), nb::borrow(cause).release().ptr());
        PyException_SetContext(error.ptr(), nb::borrow(cause).release().ptr());
    }
    return error;
}

void device_object_fault(nb::handle call, nb::handle what, nb::handle cause) {
    nb::object error = device_object_error(call, what, cause);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

nb::object failure_text(nb::handle purpose, const vb::Caught &e) {
    nb::handle type(reinterpret_cast<PyObject *>(Py_TYPE(e.value().ptr())));
    return vb::percent(nb::str("failed (%s): %s: %s"),
                       vb::items(purpose, vb::getattr(type, VB_STR("__name__")),
                                 vb::str(e.value())));
}

bool is_system_error(const vb::Caught &e) {
    return e.matches(vb::exc_class("QuenlixException"));
}

// ---------------------------------------------------------------------------
// Page 1 and what it states about the device, for the reset.
// ---------------------------------------------------------------------------

Page1 read_page1(nb::handle iodd) {
    using namespace VB_UNIT; // this file's helpers
    nb::object record = page1_defaults(iodd);
    return {record, page1_field_names(iodd)};
}

nb::object revision_octet(nb::handle iodd) {
    using namespace VB_UNIT; // this file's helpers
    nb::object given = vb::getattr(iodd, VB_STR("_revision"));
    auto refuse = [&](const char *why) {
        device_object_fault(text("_revision"),
                            vb::percent(nb::str("is %r: %s; the IO-Link revision is expected as "
                                                "\"major.minor\", text or number (\"1.1\" "
                                                "gives the RevisionID 0x11)"),
                                        vb::items(given, nb::str(why))));
    };
    nb::object rev = nb::steal(PyNumber_Float(given.ptr()));
    if (!rev.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        refuse("not a revision number");
    }
    long long id = -1;
    if (vb::attempt_as<std::domain_error>([&] {
        id = engine::revision_id(PyFloat_AS_DOUBLE(rev.ptr()));
    })) {
    }
    if (id < 0 || id > 0xFF) refuse("its RevisionID would not fit in one octet");
    return nb::int_(id);
}

Identity read_identity(nb::handle iodd) {
    using namespace VB_UNIT; // this file's helpers
    Identity id{};
    nb::object identity = vb::getattr(iodd, VB_STR("_identity"));
    id.fromIodd = vb::truthy(identity);
    if (!id.fromIodd) {
        id.vendorId = nb::int_(engine::kIoddLessVendorId);
        id.deviceId = nb::int_(engine::kIoddLessDeviceId);
        id.mseqCapability = nb::int_(engine::kIoddLessMseqCapability);
        id.isduSupport = true;
        id.hasMinCycle = true;
        id.minCycleMs = engine::kIoddLessMinCycleMs;
        id.sio = nb::bool_(true);
        id.pdInBits = id.pdOutBits = nb::int_(engine::kIoddLessPdBits);
        return id;
    }
    // Each ID as page 1 carries it (vendor ID in two octets, device ID in
    // three): one that does not fit is the front end's mistake, not a
    // device whose page 1 shows another ID.
    auto identity_of = [&](const char *key, long long max) {
        nb::object v = asking([] { return text("_identity"); },
                              [] { return text("the IODD's identity, {\"vendorId\": ..., "
                                               "\"deviceId\": ...}"); },
                              [&] {
                                  nb::object v = vb::getitem(identity, nb::str(key));
                                  vb::index_value(v); // an integer
                                  return v;
                              });
        bool overflow = false;
        const long long n = vb::index_value_or_overflow(v, overflow);
        if (overflow || n < 0 || n > max)
            device_object_fault(text("_identity"),
                                vb::percent(nb::str("gives %s %r: page 1 carries it in %s "
                                                    "octets (0 to 0x%X)"),
                                            vb::items(nb::str(key), v,
                                                      nb::str(max == 0xFFFF ? "two" : "three"),
                                                      nb::int_(max))));
        return v;
    };
    id.vendorId = identity_of("vendorId", 0xFFFF);
    id.deviceId = identity_of("deviceId", 0xFFFFFF);
    id.mseqCapability = vb::getattr(iodd, VB_STR("_msequencecap"));
    // The M-sequence capability is one octet of page 1 (None or 0: none
    // given, the device's ISDU support decides).
    if (!id.mseqCapability.is_none()) {
        bool fits = PyIndex_Check(id.mseqCapability.ptr());
        if (fits) {
            bool overflow = false;
            const long long n = vb::index_value_or_overflow(id.mseqCapability, overflow);
            fits = !overflow && n >= 0 && n <= 0xFF;
        }
        if (!fits)
            device_object_fault(text("_msequencecap"),
                                vb::percent(nb::str("is %r: the M-sequence capability of page "
                                                    "1 is expected, an integer 0 to 255"),
                                            vb::items(id.mseqCapability)));
    }
    if (vb::truthy(id.mseqCapability))
        id.isduSupport = vb::truthy(vb::checked(PyNumber_And(id.mseqCapability.ptr(),
                                                             nb::int_(1).ptr())));
    else
        id.isduSupport = vb::len(vb::getattr(iodd, VB_STR("_variables"))) >= 3;
    id.sio = nb::bool_(false);
    nb::object profile = vb::getattr(iodd, VB_STR("_commnetprofile"));
    if (vb::truthy(profile)) {
        asking([] { return text("_commnetprofile"); },
               [] { return text("the communication profile, {\"TransportLayers\": "
                                "{\"PhysicalLayer\": {\"minCycleTime\": <us>, "
                                "\"sioSupported\": <bool>}}}"); },
               [&] {
                   nb::object layer = vb::getitem(
                       vb::getitem(profile, nb::str("TransportLayers")), nb::str("PhysicalLayer"));
                   nb::object us = vb::checked(
                       PyNumber_Float(vb::getitem(layer, nb::str("minCycleTime")).ptr()));
                   id.minCycleMs = PyFloat_AS_DOUBLE(us.ptr()) / 1000;
                   id.sio = vb::getitem(layer, nb::str("sioSupported"));
                   return nb::none();
               });
        id.hasMinCycle = true;
    }
    id.pdInBits = vb::getattr(iodd, VB_STR("_pdInLen"));
    id.pdOutBits = vb::getattr(iodd, VB_STR("_pdOutLen"));
    return id;
}

nb::object cycle_time_octet(nb::handle self, nb::handle iodd, double ms) {
    using namespace VB_UNIT; // this file's helpers
    engine::CycleTimeOctet c;
    if (vb::attempt_as<std::domain_error>([&] {
        c = engine::encode_cycle_time(ms);
    })) {
        device_object_fault(text("_commnetprofile"),
                            vb::percent(nb::str("gives the minimum cycle time %r ms: a positive "
                                                "\"minCycleTime\" in microseconds is expected"),
                                        vb::items(nb::float_(ms))));
    }
    if (c.clamped) {
        // The octet cannot state the time; the master must not take the
        // largest time it can state for the device's minimum.
        nb::object logger = vb::getattr(iodd, VB_STR("_logger"));
        vb::call_method(logger, VB_STR("warning"),
                        nb::str("%s: minimum cycle time of %s ms is beyond the %s ms page 1 "
                                "can state; its cycle time octets are set to 0xFF"),
                        vb::call_method(self, VB_STR("driverName")), nb::float_(ms),
                        nb::float_(engine::kMaxCycleTimeMs));
    }
    return nb::int_(c.octet);
}

// ---------------------------------------------------------------------------
// The data-storage parameters, for the reset and the checksum.
// ---------------------------------------------------------------------------

std::vector<DsPair> ds_pairs(nb::handle dsIndexes) {
    using namespace VB_UNIT; // this file's helpers
    std::vector<DsPair> pairs;
    auto refuse = [&](nb::handle entry, const char *why) {
        device_object_fault(text("_dsIndexes"),
                            vb::percent(nb::str("holds %r: %s; the data-storage parameters are "
                                                "expected as (index, subindex) pairs, such as "
                                                "[(64, 0), (65, 1)]"),
                                        vb::items(entry, nb::str(why))));
    };
    vb::for_each(dsIndexes, [&](nb::handle entry) {
        std::array<nb::object, 2> pair;
        long long index = 0, sub = 0;
        if (vb::Caught e = vb::attempt([&] {
            pair = common::unpack<2>(entry);
            index = vb::index_value(pair[0]);
            sub = vb::index_value(pair[1]);
        })) {
            if (!is_error(e) || is_system_error(e)) e.rethrow();
            refuse(entry, "no pair of integers");
        }
        if (index < 0 || index > 0xFFFF) refuse(entry, "the index is not 0 to 65535");
        if (sub < 0 || sub > 0xFF) refuse(entry, "the subindex is not 0 to 255");
        pairs.push_back({pair[0], pair[1]});
    });
    return pairs;
}

std::vector<long long> ds_list_indexes(nb::handle iodd) {
    using namespace VB_UNIT; // this file's helpers
    std::vector<long long> chain;
    asking([] { return text("_simDsListIndexes"); },
           [] { return text("the indexes of the further parts of a long data-storage "
                            "index list, a list of ints"); },
           [&] {
               vb::for_each(vb::getattr(iodd, VB_STR("_simDsListIndexes")),
                            [&](nb::handle i) { chain.push_back(as_int64(i)); });
               return nb::none();
           });
    return chain;
}

// ---------------------------------------------------------------------------
// The description of a variable, for the ISDU access.
// ---------------------------------------------------------------------------

Description Description::of(nb::handle iodd, nb::handle index, nb::handle subIdx) {
    nb::object ex =
        vb::call_method(iodd, VB_STR("_getVariableEx"), index, subIdx, nb::handle(Py_True));
    Description d;
    d.index = index;
    d.subIdx = subIdx;
    if (!PySequence_Check(ex.ptr()) || PyUnicode_Check(ex.ptr()) ||
        PySequence_Size(ex.ptr()) < 3) {
        PyErr_Clear();
        device_object_fault(d.call(),
                            vb::percent(nb::str("returned %r: four items are expected (the "
                                                "variable's description, the description of "
                                                "the record item or array element, whether "
                                                "that exists, anything)"),
                                        vb::items(ex)));
    }
    d.var = vb::item(ex, 0);
    d.sub = vb::item(ex, 1);
    d.present = vb::item(ex, 2);
    return d;
}

nb::object Description::call() const {
    return vb::percent(nb::str("_getVariableEx(%r, %r, True)"), vb::items(index, subIdx));
}

nb::object Description::key(nb::handle mapping, PyObject *name, const char *role) const {
    using namespace VB_UNIT; // this file's helpers
    if (PyDict_Check(mapping.ptr())) {
        if (nb::handle v = vb::dict_get(mapping, name); v.is_valid()) return nb::borrow(v);
    } else if (PyObject *v = PyObject_GetItem(mapping.ptr(), name)) {
        return nb::steal(v);
    } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        device_object_fault(call(),
                            vb::percent(nb::str("gave %r as the description of %s: a dict is "
                                                "expected"),
                                        vb::items(mapping, nb::str(role))));
    } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
        PyErr_Clear();
    } else {
        throw nb::python_error();
    }
    device_object_fault(call(),
                        vb::percent(nb::str("gave a description of %s without %r (%s)"),
                                    vb::items(nb::str(role), name, nb::str(key_meaning(name)))));
}

long long Description::int_key(nb::handle mapping, PyObject *name, const char *role) const {
    nb::object v = key(mapping, name, role);
    long long n = 0;
    if (vb::Caught e = vb::attempt([&] { n = as_int64(v); })) {
        if (!is_error(e)) e.rethrow();
        device_object_fault(call(),
                            vb::percent(nb::str("gave %r as %r of %s: an int is expected"),
                                        vb::items(v, name, nb::str(role))));
    }
    return n;

}

nb::object Description::record_entry(nb::handle name, nb::handle s) const {
    nb::object items = key(var, VB_STR("record"));
    PyObject *v = PyObject_GetItem(items.ptr(), name.ptr());
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw nb::python_error();
    PyErr_Clear();
    device_object_fault(vb::percent(nb::str("_getRecSubName(<the variable of index %r>, %r)"),
                                    vb::items(index, s)),
                        vb::percent(nb::str("returned %r, which is no item of the record's "
                                            "\"record\" entry"),
                                    vb::items(name)));
}

} // namespace pellune
