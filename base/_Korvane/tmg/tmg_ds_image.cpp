// TmgMasterDriver: the data-storage image of a port (the backup of the
// device's parameters that the master keeps) as the system's data-storage
// record, and back; its check value; the frame of one download chunk.
//
// The image's layout and check value are the engine's (engine/ds_image);
// the content is the data-storage object of the master framework, read and
// written by IoddMasterDriver._decodeDS and _encodeDS (Index little-endian in
// the standard form, big-endian in the V3 form that TMG USB masters of
// firmware 3 use). The record is (vid, did, chksum, indexList, dsdata, ds0);
// ds0 is not part of the image.
#include "tmg/tmg.hpp"
#include "tmg/engine/ds_image.hpp"

#include <algorithm>
#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

ImageForm form_of(nb::handle isV3) {
    return vb::truthy(isV3) ? ImageForm::v3 : ImageForm::standard;
}

nb::object empty_record() {
    return vb::tuple_of({nb::int_(0), nb::int_(0), nb::int_(0), nb::list(), nb::dict(),
                         nb::int_(0)});
}

// chunks[key], or an invalid object when the chunk is missing.
nb::object chunk_of(nb::handle chunks, long long number) {
    nb::object key = nb::int_(number);
    if (PyDict_Check(chunks.ptr())) {
        PyObject *v = PyDict_GetItemWithError(chunks.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        return v ? nb::borrow(v) : nb::object();
    }
    if (!vb::contains(chunks, key)) return nb::object();
    return vb::getitem(chunks, key);
}

// Every (index, subindex) holding a value in dsdata must be one of the pairs
// of indexList: a value left out of the list would not be written.
void check_values_listed(nb::handle indexList, nb::handle dsdata) {
    nb::object listed = vb::checked(PySet_New(nullptr));
    vb::for_each(indexList, [&](nb::handle pair) {
        nb::object key = vb::checked(PySequence_Tuple(pair.ptr()));
        vb::checked(PySet_Add(listed.ptr(), key.ptr()));
    });
    vb::for_each(vb::call_method(dsdata, VB_STR("items")), [&](nb::handle item) {
        nb::object index = vb::item(item, 0);
        vb::for_each(vb::item(item, 1), [&](nb::handle subindex) {
            nb::object key = vb::tuple_of({index, nb::borrow(subindex)});
            int found = PySet_Contains(listed.ptr(), key.ptr());
            if (found < 0) throw nb::python_error();
            if (!found)
                vb::fail(PyExc_ValueError,
                         "data-storage value of index %R, subindex %R is not in the index list",
                         index.ptr(), subindex.ptr());
        });
    });
}

// The same check for the common case, once the encoder has found a value
// for every listed pair: dsdata a dict of dicts and the pairs plain
// integers, so that distinct pairs name distinct values. Then every value is
// listed when there are as many distinct pairs as values. False when the
// case is not the common one or a value is left out (check_values_listed
// then tells which).
bool values_listed_quick(nb::handle indexList, nb::handle dsdata) {
    if (!PyDict_CheckExact(dsdata.ptr())) return false;
    Py_ssize_t values = 0, pos = 0;
    PyObject *key, *inner;
    while (PyDict_Next(dsdata.ptr(), &pos, &key, &inner)) {
        if (!PyDict_CheckExact(inner)) return false;
        values += PyDict_GET_SIZE(inner);
    }
    if (!PyList_CheckExact(indexList.ptr())) return false;
    const Py_ssize_t n = PyList_GET_SIZE(indexList.ptr());
    std::vector<std::uint32_t> keys;
    keys.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *pair = PyList_GET_ITEM(indexList.ptr(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject *index = PyTuple_GET_ITEM(pair, 0), *subindex = PyTuple_GET_ITEM(pair, 1);
        if (!PyLong_CheckExact(index) || !PyLong_CheckExact(subindex)) return false;
        const long x = PyLong_AsLong(index), y = PyLong_AsLong(subindex);
        if (x < 0 || x > 0xFFFF || y < 0 || y > 0xFF) {
            PyErr_Clear();
            return false;
        }
        keys.push_back(static_cast<std::uint32_t>(x) << 8 | static_cast<std::uint32_t>(y));
    }
    std::sort(keys.begin(), keys.end());
    const auto distinct = std::unique(keys.begin(), keys.end()) - keys.begin();
    return distinct == values;
}

// The start value of a check value: any integer, as an exact int (only its
// low 16 bits count).
struct StartValue : vb::Converted {
    StartValue(nb::handle h) : vb::Converted(vb::detail::exact_int(h, "crc")) {}
    static nb::object describe() { return vb::text("integer: crc, its low 16 bits taken"); }
};

VB_STATIC(TmgMasterDriver, _crc16Xmodem, "data, crc=0xFFFF",
          ((common::Octets) data, (StartValue) crc),
R"(The 16-bit check value of data (bytes, or a sequence of byte values) from the start value crc (its low 16 bits): CRC polynomial 0x1021, most significant bit first, no reflection, no final XOR.)") {
    nb::object start = vb::checked(PyNumber_And(crc.ptr(), VB_CONST(PyLong_FromLong(0xFFFF)).ptr()));
    const auto s = static_cast<std::uint16_t>(int_value(start));
    return nb::int_(crc16(data.bytes(), s));
}

VB_STATIC(TmgMasterDriver, _processDataStorageData, "numChunks, chunks, isV3=False",
          ((common::Count<"numChunks">) numChunks,
           (vb::AsGiven<"chunk number to octets: each chunk read once">) chunks,
           (common::Flag<"isV3">) isV3),
R"(The data-storage record (vid, did, chksum, indexList, dsdata, None) of the image made of chunks 0 to numChunks - 1 (chunks: chunk number -> bytes); isV3: the image of a TMG USB master of firmware 3.

No chunks, a size field of 0 or a vendor ID of 0: the empty record (0, 0, 0, [], {}, 0). DriverException for a missing chunk, a wrong size, a failed check value or an unknown V3 header, and the content's own errors.)") {
    const long long n = int_value(numChunks);
    if (n == 0) return empty_record();
    const ImageForm form = form_of(isV3);
    Frame image;
    for (long long i = 0; i < n; ++i) {
        nb::object chunk = chunk_of(chunks, i);
        if (!chunk.is_valid())
            vb::raise("DriverException",
                      vb::percent(nb::str("Missing data storage chunk: %s"),
                                  vb::items(nb::int_(i))));
        ByteView view(chunk);
        image.insert(image.end(), view.bytes().begin(), view.bytes().end());
    }
    const ByteSpan all(image.data(), image.size());
    ImageRead r;
    const auto fault = vb::attempt_one_of<ImageSizeMismatch, ImageCheckFailed, ImageUnknownHeader>(
        [&] { r = read_image(all, form); });
    if (auto *e = std::get_if<ImageSizeMismatch>(&fault))
        vb::raise("DriverException", str_of("Wrong data storage size: " + std::to_string(e->got) +
                                            "/" + std::to_string(e->stated)));
    if (std::holds_alternative<ImageCheckFailed>(fault))
        vb::raise("DriverException",
                  str_of(std::string("Data storage check failed. Please contact developer! V3 = ") +
                         (form == ImageForm::v3 ? "True" : "False") +
                         ", data: " + hex_delim(all, ' ')));
    if (std::holds_alternative<ImageUnknownHeader>(fault))
        vb::raise("DriverException",
                  str_of("Data storage unknown header. Please contact developer! data: " +
                         hex_delim(all, ' ')));

    if (!r.stored) return empty_record();
    nb::object content = bytes_of(r.content < all.size() ? all.subspan(r.content) : ByteSpan());
    nb::object decoded =
        vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_decodeDS"), content,
                        form == ImageForm::v3 ? VB_STR("big") : VB_STR("little"));
    return vb::tuple_of({nb::int_(r.fields.vendor_id), nb::int_(r.fields.device_id),
                         nb::int_(r.fields.checksum), vb::item(decoded, 0), vb::item(decoded, 1),
                         nb::none()});
}

VB_STATIC(TmgMasterDriver, _genDataStorageData,
          "vid, did, chksum, indexList, dsdata, ds0, isV3=False",
          ((vb::Field<0xFFFF, "vendor ID">) vid, (vb::Field<kMaxImageDeviceId, "device ID">) did,
           (vb::Field<0xFFFFFFFF, "checksum">) chksum,
           (vb::AsGiven<"the (index, subindex) pairs, read by the framework's encoder">) indexList,
           (vb::AsGiven<"the values by index and subindex, read by the framework's encoder">) dsdata,
           (vb::AsGiven<"accepted and not part of the image">) ds0, (common::Flag<"isV3">) isV3),
R"(The data-storage image (bytes) of the record: the values dsdata[index][subindex] in the order of the (index, subindex) pairs of indexList; isV3: the form of TMG USB masters of firmware 3. ds0 is not part of the image.

ValueError for a vendor ID above 0xFFFF, a device ID of 2**24 or more, a checksum above 32 bits, a value in dsdata whose pair is not in indexList, or a content longer than the size field can state; a pair missing from dsdata or a value longer than 255 bytes fails as the data-storage object's encoder fails.)") {
    (void)ds0;
    const ImageForm form = form_of(isV3);
    ImageFields fields;
    fields.vendor_id = vid.value;
    fields.device_id = did.value;
    fields.checksum = chksum.value;
    nb::object content =
        vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_encodeDS"), indexList,
                        dsdata, form == ImageForm::v3 ? VB_STR(">H") : VB_STR("<H"));
    if (!values_listed_quick(indexList, dsdata)) check_values_listed(indexList, dsdata);
    ByteView view(content);
    Frame image;
    if (auto e = vb::attempt_as<ImageContentTooLong>([&] {
        image = build_image(form, fields, view.bytes());
    })) {
        vb::fail_overflow("data-storage content of %zu bytes does not fit the image (at most %zu)",
                          e->size, e->max);
    }
    return bytes_of(image);
}

VB_STATIC(TmgMasterDriver, _genDataStorageChunk, "port, cnt, data",
          ((vb::Port) port, (vb::Octet<"chunk number">) cnt, (common::Octets) data),
R"(The frame of one download chunk (code 0x17): port and chunk number cnt (0x80 added on the last chunk) of 0 to 255, data of at most 65527 bytes; ValueError otherwise.)") {
    Frame frame;
    if (vb::attempt_as<FrameTooLong>([&] {
        frame = ds_chunk_frame(port.value, cnt.value, data.bytes());
    })) {
        vb::fail_overflow("chunk of %zu bytes does not fit a frame (at most %zu)", data.size(),
                          kMaxFrame - 8);
    }
    return frame_object(frame);
}

} // namespace VB_UNIT
} // namespace
