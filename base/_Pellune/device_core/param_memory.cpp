// The parameter memory of a simulated device and its reset.
//
// `data` maps an ISDU index to the encoded bytes of the whole index. A reset
// leaves in it Direct Parameter page 1 (index 0), the identification texts
// 16 to 24 of a device without IODD file, and the Data Storage object
// (index 3) with the further parts of its index list. The values come from
// the device's IODD through the front end's object (read and checked by
// device_object.cpp: page 1, revision, identity, communication profile,
// data-storage parameters); the octets the device states about itself, the
// index list and the checksum from the engine; the front end's encoder makes
// the stored bytes.
//
// A reset builds the new memory aside and swaps it in only when every step
// has succeeded: a failing reset leaves the device as it was.
#include "device_core/param_memory.hpp"
#include "byte_view.hpp"
#include "device_core/device_object.hpp"

#include "engine/device_memory.hpp"

#include <optional>
#include <vector>

namespace pellune {

namespace {
namespace VB_UNIT {

namespace engine = pellune::engine;

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

nb::object text(const char *t) { return nb::str(t); }

// The encoder's call as an error names it.
nb::object encoder_call(nb::handle index, const char *value, const char *keywords) {
    return vb::percent(nb::str("_getWriteData(%s, 0, %s%s)"),
                       vb::items(index, nb::str(value), nb::str(keywords)));
}

// The encoded bytes of a value, asked of the front end's encoder: the
// attribute `bytes` of the first item it answers. `call` names the call and
// `purpose` what the value is, when the encoder fails or answers otherwise.
template <typename Call, typename Encode>
nb::object encoded(Call &&call, const char *purpose, Encode &&encode) {
    nb::object written = asking(call, [&] { return text(purpose); }, encode);
    nb::object octets;
    if (vb::Caught e = vb::attempt(
            [&] { octets = vb::getattr(vb::item(written, 0), VB_STR("bytes")); })) {
        if (!is_error(e)) e.rethrow();
        device_object_fault(
            call(),
            vb::percent(nb::str("returned %r (%s): a sequence whose first item has the encoded "
                                "octets as its attribute \"bytes\" is expected"),
                        vb::items(written, nb::str(purpose))),
            e.value());
    }
    return octets;
}

// The Data Storage object (index 3) and the further parts of its index
// list, encoded, in the order the parts are made.
void build_data_storage(nb::handle iodd, nb::handle dsIndexes, nb::handle into) {
    std::vector<engine::DsEntry> entries;
    nb::object size = nb::int_(0);
    for (const DsPair &pair : ds_pairs(dsIndexes)) {
        size = asking(
            [&] {
                return vb::percent(nb::str("_getSizeBytes(%s, %s)"),
                                   vb::items(pair.index, pair.subindex));
            },
            [] { return text("the size in octets of a data-storage parameter, an int"); },
            [&] {
                return vb::add(size, vb::call_method(iodd, VB_STR("_getSizeBytes"), pair.index,
                                                     pair.subindex));
            });
        entries.push_back({as_int64(pair.index), as_int64(pair.subindex)});
    }
    // The chain indexes are asked for only when the list needs them.
    std::vector<long long> chain;
    if (entries.size() > engine::kDsEntriesPerPart) chain = ds_list_indexes(iodd);

    std::vector<engine::DsListPart> parts;
    std::optional<engine::DsNoChainIndex> noChain;
    std::optional<engine::DsValueOutOfRange> outOfRange;
    noChain = vb::attempt_as<engine::DsNoChainIndex>([&] {
        outOfRange = vb::attempt_as<engine::DsValueOutOfRange>(
            [&] { parts = engine::build_ds_index_list(entries, chain); });
    });
    if (noChain) {
        const engine::DsNoChainIndex &e = *noChain;
        vb::raise("DriverException",
                  vb::percent(nb::str("Data storage index list of %s entries needs more than "
                                      "one part (at most %s entries each), but the device "
                                      "names no index for a further part"),
                              vb::items(nb::int_(e.entries),
                                        nb::int_(engine::kDsEntriesPerPart))));
    }
    if (outOfRange) {
        const engine::DsValueOutOfRange &e = *outOfRange;
        // The entries were checked: what is left is an index of a further part.

        device_object_fault(text("_simDsListIndexes"),
                            vb::percent(nb::str("gives the index %s to a further part of the "
                                                "data-storage index list: 0 to 65535 expected"),
                                        vb::items(nb::int_(e.value))));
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
        const bool object = p.index == engine::kDsObjectIndex;
        nb::object value = object ? nb::object(record) : part_bytes(p);
        nb::object bytes = encoded(
            [&] {
                return encoder_call(index, object ? "<the Data Storage record>" : "<index list part>",
                                    ", allowUndefinedValues=True, doLog=False");
            },
            object ? "the Data Storage object, which a device with data-storage parameters "
                     "(_dsIndexes) keeps at index 3: a dict of \"DS Command\" (1 octet), "
                     "\"State Property\" (1), \"Data Storage Size\" (4), \"Parameter "
                     "Checksum\" (4) and \"Index List\" (bytes)"
                   : "a further part of the data-storage index list, bytes",
            [&] {
                return vb::call_method(iodd, VB_STR("_getWriteData"), index, 0, value,
                                       vb::kw<"allowUndefinedValues">(true),
                                       vb::kw<"doLog">(false));
            });
        // The checksum refresh writes octets 6 to 9 of the stored object.
        if (object && !engine::has_ds_checksum(common::octet_count(bytes)))
            device_object_fault(
                encoder_call(index, "<the Data Storage record>",
                             ", allowUndefinedValues=True, doLog=False"),
                vb::percent(nb::str("returned %s octets for the Data Storage object: its "
                                    "encoding has \"DS Command\" in octet 0, \"State "
                                    "Property\" in 1, \"Data Storage Size\" in 2 to 5, "
                                    "\"Parameter Checksum\" in 6 to 9 and the \"Index List\" "
                                    "from 10 on"),
                            vb::items(nb::int_(common::octet_count(bytes)))));
        vb::setitem(into, index, bytes);
    }
}

// bytearray(n): n zero bytes.
nb::object zero_bytes(nb::handle n) {
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyByteArray_Type)), n);
}

// The stored Data Storage object when it holds a checksum field, else None.
nb::object stored_ds_object(nb::handle data, nb::handle key) {
    nb::object stored = vb::call_method(data, VB_STR("get"), key);
    if (stored.is_none() || !engine::has_ds_checksum(common::octet_count(stored)))
        return nb::none();
    return stored;
}

} // namespace VB_UNIT
} // namespace

nb::object reset_memory(nb::handle self) {
    using namespace VB_UNIT; // this file's helpers
    nb::object iodd = iodd_of(self);
    Page1 described = read_page1(iodd);
    nb::object page1 = described.record, names = described.names;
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
    auto page1_call = [] {
        return encoder_call(nb::int_(0), "<the page-1 record>", ", True, doLog=False");
    };
    nb::object page1Bytes = encoded(
        page1_call,
        "the Direct Parameter page 1 that the device answers at index 0: a dict of its "
        "sixteen fields, one octet each",
        [&] {
            return vb::call_method(iodd, VB_STR("_getWriteData"), 0, 0, page1, true,
                                   vb::kw<"doLog">(false));
        });
    // A master reads page 1 as sixteen octets: a record of other fields
    // would answer a page no master understands.
    if (common::octet_count(page1Bytes) != engine::kPage1Octets)
        device_object_fault(
            page1_call(),
            vb::percent(nb::str("returned %s octets for the Direct Parameter page 1: it has "
                                "sixteen, one octet for each of its fields"),
                        vb::items(nb::int_(common::octet_count(page1Bytes)))));
    memory[nb::int_(0)] = page1Bytes;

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
            memory[index] = encoded(
                [&] { return encoder_call(index, "<identification text>", ", doLog=False"); },
                "an identification text that a device without IODD file (ioddFile empty) "
                "answers itself",
                [&] {
                    return vb::call_method(iodd, VB_STR("_getWriteData"), index, 0, value,
                                           vb::kw<"doLog">(false));
                });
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
    for (const DsPair &pair : ds_pairs(vb::getattr(iodd_of(self), VB_STR("_dsIndexes")))) {
        nb::object value = vb::call_method(self, VB_STR("read"), pair.index, pair.subindex);
        if (value.is_none()) continue;
        int isBits = PyObject_IsInstance(value.ptr(), bitArray.ptr());
        if (isBits < 0) throw nb::python_error();
        if (isBits) value = vb::getattr(value, VB_STR("bytes"));
        common::ByteView view;
        view.open_buffer(value);
        crc = engine::crc32(view.bytes(), crc);
    }

    // The reads may have stored the object anew: patch what is there now.
    nb::object stored = stored_ds_object(data, key);
    if (stored.is_none()) return nb::none();
    std::vector<std::uint8_t> object;
    {
        common::ByteView view;
        view.open_buffer(stored);
        object.assign(view.bytes().begin(), view.bytes().end());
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
