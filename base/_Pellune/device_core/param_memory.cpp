// The parameter memory of a simulated device and its reset.
//
// `data` maps an ISDU index to the encoded bytes of the whole index. A reset
// leaves in it Direct Parameter page 1 (index 0), the identification texts
// 16 to 24 of a device without IODD file, and the Data Storage object
// (index 3) with the further parts of its index list. The values come from
// the device's IODD through the front end's object; the octets the device
// states about itself, the index list and the checksum from the engine; the
// front end's encoder makes the stored bytes.
//
// A reset builds the new memory aside and swaps it in only when every step
// has succeeded: a failing reset leaves the device as it was.
#include "device_core/param_memory.hpp"
#include "unpack.hpp"

#include "engine/device_memory.hpp"

#include <vector>

namespace pellune {

namespace {
namespace VB_UNIT {

namespace engine = pellune::engine;

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

// The encoded bytes of a value: the attribute `bytes` of the first item the
// front end's encoder answers.
nb::object bytes_of(nb::handle written) {
    return vb::getattr(vb::item(written, 0), VB_STR("bytes"));
}

// What the device states on page 1, read from the IODD (or the identity of
// a device without IODD identity).
struct Identity {
    bool fromIodd;
    nb::object vendorId, deviceId;
    nb::object mseqCapability;
    bool isduSupport;
    bool hasMinCycle;
    double minCycleMs;
    nb::object sio;
    nb::object pdInBits, pdOutBits;
};

Identity read_identity(nb::handle iodd) {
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
    id.vendorId = vb::getitem(identity, nb::str("vendorId"));
    id.deviceId = vb::getitem(identity, nb::str("deviceId"));
    id.mseqCapability = vb::getattr(iodd, VB_STR("_msequencecap"));
    if (vb::truthy(id.mseqCapability))
        id.isduSupport = vb::truthy(vb::checked(PyNumber_And(id.mseqCapability.ptr(),
                                                             nb::int_(1).ptr())));
    else
        id.isduSupport = vb::len(vb::getattr(iodd, VB_STR("_variables"))) >= 3;
    id.sio = nb::bool_(false);
    nb::object profile = vb::getattr(iodd, VB_STR("_commnetprofile"));
    if (vb::truthy(profile)) {
        nb::object layer = vb::getitem(vb::getitem(profile, nb::str("TransportLayers")),
                                       nb::str("PhysicalLayer"));
        nb::object us = vb::checked(
            PyNumber_Float(vb::getitem(layer, nb::str("minCycleTime")).ptr()));
        id.hasMinCycle = true;
        id.minCycleMs = PyFloat_AS_DOUBLE(us.ptr()) / 1000;
        id.sio = vb::getitem(layer, nb::str("sioSupported"));
    }
    id.pdInBits = vb::getattr(iodd, VB_STR("_pdInLen"));
    id.pdOutBits = vb::getattr(iodd, VB_STR("_pdOutLen"));
    return id;
}

// RevisionID of iodd._revision (a number or its text).
nb::object revision_octet(nb::handle iodd) {
    nb::object rev = vb::checked(PyNumber_Float(vb::getattr(iodd, VB_STR("_revision")).ptr()));
    try {
        return nb::int_(engine::revision_id(PyFloat_AS_DOUBLE(rev.ptr())));
    } catch (const std::domain_error &) {
        vb::fail(PyExc_ValueError, "IO-Link revision %R cannot be coded", rev.ptr());
    }
}

nb::object cycle_time_octet(nb::handle self, nb::handle iodd, double ms) {
    engine::CycleTimeOctet c;
    try {
        c = engine::encode_cycle_time(ms);
    } catch (const std::domain_error &) {
        nb::object t = nb::float_(ms);
        vb::fail(PyExc_ValueError, "invalid minimum cycle time: %R ms", t.ptr());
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

// The Data Storage object (index 3) and the further parts of its index
// list, encoded, in the order the parts are made.
void build_data_storage(nb::handle iodd, nb::handle dsIndexes, nb::handle into) {
    std::vector<engine::DsEntry> entries;
    nb::object size = nb::int_(0);
    vb::for_each(dsIndexes, [&](nb::handle pair) {
        auto [index, subindex] = common::unpack<2>(pair);
        size = vb::add(size, vb::call_method(iodd, VB_STR("_getSizeBytes"), index, subindex));
        entries.push_back({as_int64(index), as_int64(subindex)});
    });
    // The chain indexes are asked for only when the list needs them.
    std::vector<long long> chain;
    if (entries.size() > engine::kDsEntriesPerPart)
        vb::for_each(vb::getattr(iodd, VB_STR("_simDsListIndexes")),
                     [&](nb::handle i) { chain.push_back(as_int64(i)); });

    std::vector<engine::DsListPart> parts;
    try {
        parts = engine::build_ds_index_list(entries, chain);
    } catch (const engine::DsNoChainIndex &e) {
        vb::raise("DriverException",
                  vb::percent(nb::str("Data storage index list of %s entries needs more than "
                                      "one part (at most %s entries each), but the device "
                                      "names no index for a further part"),
                              vb::items(nb::int_(e.entries),
                                        nb::int_(engine::kDsEntriesPerPart))));
    } catch (const engine::DsValueOutOfRange &e) {
        nb::object v = nb::int_(e.value);
        vb::fail(PyExc_ValueError, "data storage %s %R out of range (%s)", e.field, v.ptr(),
                 std::string(e.field) == "subindex" ? "0 to 255" : "0 to 65535");
    }

    auto part_bytes = [](const engine::DsListPart &p) {
        return nb::bytes(reinterpret_cast<const char *>(p.bytes.data()), p.bytes.size());
    };
    nb::dict record;
    record["DS Command"] = 0;
    record["State Property"] = 0;
    record["Data Storage Size"] = size;
    record["Parameter Checksum"] = 0;
    record["Index List"] = part_bytes(parts.front());
    for (const engine::DsListPart &p : parts) {
        nb::object index = nb::int_(p.index);
        nb::object value = p.index == engine::kDsObjectIndex ? nb::object(record) : part_bytes(p);
        vb::setitem(into, index,
                    bytes_of(vb::call_method(iodd, VB_STR("_getWriteData"), index, 0, value,
                                             vb::kw<"allowUndefinedValues">(true),
                                             vb::kw<"doLog">(false))));
    }
}

// bytearray(n): n zero bytes.
nb::object zero_bytes(nb::handle n) {
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyByteArray_Type)), n);
}

// The stored Data Storage object when it holds a checksum field, else None.
nb::object stored_ds_object(nb::handle data, nb::handle key) {
    nb::object stored = vb::call_method(data, VB_STR("get"), key);
    if (stored.is_none() || !engine::has_ds_checksum(static_cast<std::size_t>(vb::len(stored))))
        return nb::none();
    return stored;
}

} // namespace VB_UNIT
} // namespace

nb::object reset_memory(nb::handle self) {
    using namespace VB_UNIT; // this file's helpers
    nb::object iodd = iodd_of(self);

    // Direct Parameter page 1: the IODD's defaults, with the fields the
    // device states about itself replaced (by their position in the record).
    nb::object page1 = vb::call_method(iodd, VB_STR("_getDefaultValue"), 0, 0, true, false, false);
    nb::object names = vb::call_method(iodd, VB_STR("getRecordFieldNames"), 0,
                                       vb::kw<"sort">(false));
    auto put = [&](Py_ssize_t position, nb::handle value) {
        vb::setitem(page1, vb::item(names, position), value);
    };
    put(4, revision_octet(iodd));
    Identity id = read_identity(iodd);
    engine::IdentityOctets ids =
        engine::identity_octets(as_int64(id.vendorId), as_int64(id.deviceId));
    put(8, nb::int_(ids.vendor[1]));
    put(7, nb::int_(ids.vendor[0]));
    put(11, nb::int_(ids.device[2]));
    put(10, nb::int_(ids.device[1]));
    put(9, nb::int_(ids.device[0]));
    put(3, vb::truthy(id.mseqCapability) ? id.mseqCapability : nb::int_(id.isduSupport ? 1 : 0));
    if (id.hasMinCycle && id.minCycleMs != 0) {
        nb::object octet = cycle_time_octet(self, iodd, id.minCycleMs);
        put(2, octet);
        put(1, octet);
    }
    nb::object korvane = vb::global(VB_STR("Korvane"));
    put(5, vb::call_method(korvane, VB_STR("encodePdLength"), id.pdInBits, id.sio));
    put(6, vb::call_method(korvane, VB_STR("encodePdLength"), id.pdOutBits));

    nb::dict memory;
    memory[nb::int_(0)] = bytes_of(vb::call_method(iodd, VB_STR("_getWriteData"), 0, 0, page1,
                                                   true, vb::kw<"doLog">(false)));

    if (!vb::truthy(vb::getattr(iodd, VB_STR("ioddFile")))) {
        nb::object version;
        for (const engine::IdentificationText &t : engine::kIoddLessIdentification) {
            nb::object value;
            if (t.text) {
                value = nb::str(t.text);
            } else {
                if (!version.is_valid())
                    version = vb::call_method(vb::getattr(self, VB_STR("baseDrv")),
                                              VB_STR("getDriverVersion"));
                value = version;
            }
            nb::object index = nb::int_(t.index);
            memory[index] = bytes_of(vb::call_method(iodd, VB_STR("_getWriteData"), index, 0,
                                                     value, vb::kw<"doLog">(false)));
        }
    }

    nb::object dsIndexes = vb::getattr(iodd, VB_STR("_dsIndexes"));
    if (vb::truthy(dsIndexes)) build_data_storage(iodd, dsIndexes, memory);

    // Every step succeeded: the new state replaces the old one.
    if (!id.fromIodd) {
        vb::setattr(iodd, VB_STR("_pdInLen"), id.pdInBits);
        vb::setattr(iodd, VB_STR("_pdOutLen"), id.pdOutBits);
        vb::setattr(iodd, VB_STR("_msequencecap"), id.mseqCapability);
    }
    nb::object data = vb::getattr(self, VB_STR("data"));
    vb::call_method(data, VB_STR("clear"));
    vb::call_method(data, VB_STR("update"), memory);
    vb::call_method(vb::getattr(self, VB_STR("_blockWriteData")), VB_STR("clear"));
    vb::setattr(self, VB_STR("_dsUploadReq"), Py_False);
    nb::object inactive =
        vb::getattr(vb::getattr(self, VB_STR("ParamState")), VB_STR("INACTIVE"));
    vb::setattr(self, VB_STR("_dsState"), inactive);
    vb::setattr(self, VB_STR("_blockparamState"), inactive);
    vb::setattr(self, VB_STR("vendorId"), id.vendorId);
    vb::setattr(self, VB_STR("deviceId"), id.deviceId);
    vb::setattr(self, VB_STR("_isduSupport"), nb::bool_(id.isduSupport));
    vb::call_method(self, VB_STR("_setPdLen"));
    vb::setattr(self, VB_STR("_digitalInput"), nb::int_(0));
    return nb::none();
}

nb::object set_pd_len(nb::handle self, nb::handle pdDef) {
    using namespace VB_UNIT; // this file's helpers
    nb::object inBits, outBits;
    if (!vb::truthy(pdDef)) {
        nb::object iodd = iodd_of(self);
        inBits = vb::getattr(iodd, VB_STR("_pdInLen"));
        outBits = vb::getattr(iodd, VB_STR("_pdOutLen"));
    } else {
        auto bits = [&](const char *way) -> nb::object {
            nb::object def = vb::getitem(pdDef, nb::str(way));
            if (!vb::truthy(def)) return nb::int_(0);
            return vb::getitem(def, nb::str("bitLen"));
        };
        inBits = bits("in");
        outBits = bits("out");
    }
    long long inBytes = engine::pd_byte_length(as_int64(inBits));
    long long outBytes = engine::pd_byte_length(as_int64(outBits));
    vb::setattr(self, VB_STR("pdInByteLength"), nb::int_(inBytes));
    vb::setattr(self, VB_STR("pdOutByteLength"), nb::int_(outBytes));
    vb::call_method(self, VB_STR("_resetPdValues"));
    return nb::none();
}

nb::object reset_pd_values(nb::handle self) {
    using namespace VB_UNIT; // this file's helpers
    nb::object inLen = vb::getattr(self, VB_STR("pdInByteLength"));
    nb::object outLen = vb::getattr(self, VB_STR("pdOutByteLength"));
    nb::list pdIn;
    if (vb::truthy(inLen)) pdIn.append(zero_bytes(inLen));
    nb::object pdOut = vb::truthy(outLen) ? zero_bytes(outLen) : nb::none();
    // The source and its play position change as one step for a reader in
    // another thread.
    nb::object start = nb::int_(-1);
    set_together(self, {{VB_STR("pdIn"), pdIn}, {VB_STR("pdIndex"), start}});
    if (vb::truthy(vb::call_method(self, VB_STR("pluggedin")))) {
        nb::object core = vb::getattr(vb::getattr(self, VB_STR("master")), VB_STR("core"));
        vb::setitem(vb::getattr(core, VB_STR("pdOut")), vb::getattr(self, VB_STR("port")),
                    pdOut);
    }
    return nb::none();
}

nb::object update_ds_checksum(nb::handle self) {
    using namespace VB_UNIT; // this file's helpers
    // Without a stored Data Storage object holding a checksum field there is
    // nothing to refresh.
    nb::object data = vb::getattr(self, VB_STR("data"));
    nb::object key = nb::int_(engine::kDsObjectIndex);
    if (stored_ds_object(data, key).is_none()) return nb::none();

    // The values as the device's own ISDU read answers them, in list order.
    // A bit array gives its bytes; a parameter without a value gives none.
    nb::object bitArray = vb::getattr(vb::global(VB_STR("bitstring")), VB_STR("BitArray"));
    std::uint32_t crc = 0;
    vb::for_each(vb::getattr(iodd_of(self), VB_STR("_dsIndexes")), [&](nb::handle pair) {
        auto [index, subindex] = common::unpack<2>(pair);
        nb::object value = vb::call_method(self, VB_STR("read"), index, subindex);
        if (value.is_none()) return;
        int isBits = PyObject_IsInstance(value.ptr(), bitArray.ptr());
        if (isBits < 0) throw nb::python_error();
        if (isBits) value = vb::getattr(value, VB_STR("bytes"));
        Py_buffer view;
        vb::checked(PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE));
        crc = engine::crc32({static_cast<const std::uint8_t *>(view.buf),
                             static_cast<std::size_t>(view.len)},
                            crc);
        PyBuffer_Release(&view);
    });

    // The reads may have stored the object anew: patch what is there now.
    nb::object stored = stored_ds_object(data, key);
    if (stored.is_none()) return nb::none();
    std::vector<std::uint8_t> object;
    {
        Py_buffer view;
        vb::checked(PyObject_GetBuffer(stored.ptr(), &view, PyBUF_SIMPLE));
        const auto *p = static_cast<const std::uint8_t *>(view.buf);
        object.assign(p, p + view.len);
        PyBuffer_Release(&view);
    }
    if (!engine::has_ds_checksum(object.size())) return nb::none();
    engine::put_ds_checksum(object, crc);
    const char *raw = reinterpret_cast<const char *>(object.data());
    auto n = static_cast<Py_ssize_t>(object.size());
    nb::object updated = PyByteArray_Check(stored.ptr())
                             ? vb::checked(PyByteArray_FromStringAndSize(raw, n))
                             : vb::checked(PyBytes_FromStringAndSize(raw, n));
    vb::setitem(data, key, updated);
    return nb::none();
}

} // namespace pellune
