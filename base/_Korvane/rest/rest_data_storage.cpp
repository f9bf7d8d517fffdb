// RestMasterDriver: data storage. The master keeps a port's data-storage
// copy as one resource, exchanged whole: {"header": {"vendorId",
// "deviceId", "iolinkRevision"}, "content": base64 of the entries (Index
// least significant octet first, Subindex, Length, Data)}. The entries go
// through the framework's codec (_encodeDS / _decodeDS); the checksum is
// the device's (index 3, subindex 4). A transfer runs on the kit's steps
// (shared/data_storage_transfer.hpp): _commThreadLock, the base driver's
// lock, held with event checking switched off.
#include "rest/rest.hpp"
#include "shared/data_storage_transfer.hpp"
#include "data_storage_args.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

// The public methods hand small steps to the shared transfer: _readDataStorage and
// _processDataStorageData for a read, _genDataStorageData and _writeDataStorage for a write. The
// steps are called by attribute lookup on self, so they can be overridden one at a time.
VB_EXTEND(RestMasterDriver, "RestMasterDriver");

nb::object base64_module() { return vb::import("base64"); }

// The lock is looked up on the driver and passed to both transfer directions, so a read and a
// write of the copy use the same one.
nb::object comm_lock(nb::handle self) { return vb::getattr(self, VB_STR("_commThreadLock")); }

VB_METHOD(RestMasterDriver, getDataStorage, "self, port, iodd=None",
          (self, (PortOrSegment) port, (Iodd) iodd),
R"(The data-storage record of port: (vid, did, checksum, indexList, dsdata, None); (0, 0, 0, None, None, None) when the master holds none.)") {
    // The first step talks to the master and yields the pair (answer, checksum); the second only
    // converts that pair into the record and sends nothing.
    return shared::upload_data_storage(
        self, comm_lock(self), port,
        [&](nb::handle p) { return vb::call_method(self, VB_STR("_readDataStorage"), p, iodd); },
        [&](nb::handle got) {
            return vb::call_method(self, VB_STR("_processDataStorageData"), vb::item(got, 0),
                                   vb::item(got, 1));
        });
}

VB_METHOD(RestMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (PortOrSegment) port, (vb::Field<0xFFFF, "vid">) vid,
           (vb::Field<0xFFFFFF, "did">) did, (vb::Field<0xFFFFFFFF, "chksum">) chksum,
           (common::DsIndexPairs) indexList, (common::DsValues) dsdata,
           (vb::AsGiven<"not used by a REST master">) ds0, (Iodd) iodd),
R"(Replace the data-storage copy of port (the checksum and ds0 are not sent). A record that cannot be encoded raises before anything is sent. The record is checked first: vid, did and chksum integers of 16, 24 and 32 bits, indexList (index, subindex) pairs, dsdata a dictionary (TypeError, or the overflow error naming the field), each pair with its octets in dsdata (ValueError naming the pair otherwise); nothing is sent then.)") {
    // Comes before the transfer is started, so a pair without its octets is reported before the
    // lock is even handed over.
    common::check_ds_values(indexList, dsdata);
    // Encoding and writing are separate steps: the first builds the whole object, the second
    // receives it and posts it. A record that fails to encode therefore never reaches the write.
    shared::download_data_storage(
        self, comm_lock(self), port,
        [&] {
            return vb::call_method(self, VB_STR("_genDataStorageData"), vid, did, chksum,
                                   indexList, dsdata, ds0);
        },
        [&](nb::handle p, nb::handle object) {
            return vb::call_method(self, VB_STR("_writeDataStorage"), p, object, iodd);
        });
    return nb::none();
}

VB_METHOD(RestMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          (self, (common::PortNumber) port,
           (vb::AsGiven<"compared with DataStorageCmd.UPLOAD; any other command is refused">) cmd,
           (vb::AsGiven<"not used">) iodd),
R"(UPLOAD: the device is asked to upload its parameters (system command 0x05 to index 2); DriverException naming the code when the master refuses that write. Any other command raises NotSupportedError, unsent.)") {
    (void)iodd;
    // Decided before any write, so a refused command leaves the device untouched.
    if (!vb::equal(cmd, master_enum(VB_STR("DataStorageCmd"), VB_STR("UPLOAD"))))
        vb::raise("NotSupportedError",
                  nb::str("Data Storage command not supported by REST masters"));
    // The length 1 is given explicitly: the command is a single octet, written to subindex 0.
    nb::object code = vb::call_method(self, VB_STR("write"), port, nb::int_(2), nb::int_(0),
                                      nb::bytes("\x05", 1), nb::none());
    // A true result of write is the master's refusal code; 0 or None counts as accepted.
    if (vb::truthy(code))
        vb::raise("DriverException",
                  vb::percent(nb::str("%s, port %s: data storage upload refused by the master "
                                      "(code %s)"),
                              vb::items(address_of(self), port, code)));
    return nb::none();
}

VB_METHOD(RestMasterDriver, _readDsChunkSize, "self, port, base, stat",
          (self, (vb::AsGiven<"not used: the copy moves whole">) port,
           (vb::AsGiven<"not used">) base, (vb::AsGiven<"not used">) stat),
R"(A REST master moves the data-storage copy whole: raises NotImplementedError.)") {
    (void)self, (void)port, (void)base, (void)stat;
    // The Python error must be set before the throw, because nb::python_error takes over the error
    // that is pending at that moment.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

VB_METHOD(RestMasterDriver, _readDataStorage, "self, port, iodd=None",
          (self, (PortOrSegment) port, (Iodd) iodd),
R"((the port's data-storage resource as answered, the device's parameter checksum as an integer).)") {
    // Reads the whole copy at once, with no chunk loop; _readDsChunkSize plays no part here.
    nb::object answer = request(self, vb::add(port_adr(port), nb::str("datastorage")),
                                stat_of(self, port));
    // The checksum is not part of the master's resource, so it needs this second read, addressed
    // to the device's own parameter. If it fails, the exception ends the call and the copy just
    // read is dropped.
    nb::object sum = vb::call_method(self, VB_STR("read"), port, nb::int_(3), nb::int_(4),
                                     nb::none(), iodd);
    // The octets are taken most significant first: 12 34 56 78 (hex) becomes 0x12345678. The
    // entries in the content are the other way round, with the index least significant octet
    // first.
    nb::object checksum =
        vb::call(vb::getattr(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                             VB_STR("from_bytes")),
                 sum, nb::str("big"));
    return vb::tuple_of({answer, checksum});
}

VB_METHOD(RestMasterDriver, _writeDataStorage, "self, port, data, iodd=None",
          (self, (PortOrSegment) port,
           (vb::AsGiven<"the data-storage object, sent as JSON">) data, (vb::AsGiven<"not used">) iodd),
R"(POST data (a data-storage object) to the port's data-storage resource.)") {
    (void)iodd;
    // Passing data as the body makes this the write of the same resource that _readDataStorage
    // reads. The master's answer is not used.
    request(self, vb::add(port_adr(port), nb::str("datastorage")), stat_of(self, port), data);
    return nb::none();
}

VB_STATIC(RestMasterDriver, _processDataStorageData, "data, chksum", (data, chksum),
R"(The data-storage record of a decoded answer and a checksum; the empty record (0, 0, 0, None, None, None) for an empty answer or header.)") {
    // Six members like a full record, so a caller can unpack either one the same way.
    nb::object empty = vb::tuple_of({nb::int_(0), nb::int_(0), nb::int_(0), nb::none(), nb::none(),
                                     nb::none()});
    // Both tests come before the content is touched: None or {} as the answer, or an empty header,
    // means there is no copy to decode.
    if (!vb::truthy(data)) return empty;
    nb::object header = member(data, "header");
    if (!vb::truthy(header)) return empty;
    nb::object octets =
        vb::call_method(base64_module(), VB_STR("b64decode"), member(data, "content"));
    // The byte order must match the "<H" that _genDataStorageData encodes with, or the indexes
    // would come back with their octets swapped.
    nb::object decoded = vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_decodeDS"),
                                         octets, nb::str("little"));
    // The checksum is passed through as given. The last member, the place of ds0 in
    // setDataStorage, is always None here.
    return vb::tuple_of({member(header, "vendorId"), member(header, "deviceId"),
                         nb::borrow(chksum), vb::item(decoded, 0), vb::item(decoded, 1),
                         nb::none()});
}

VB_STATIC(RestMasterDriver, _genDataStorageData, "vid, did, chksum, indexList, dsdata, ds0",
          (vid, did, chksum, indexList, dsdata, ds0),
R"(The data-storage object of a record: {"header": {"vendorId", "deviceId", "iolinkRevision": "1.1"}, "content": base64 of the entries}. chksum and ds0 are not sent.)") {
    (void)chksum, (void)ds0;
    nb::dict header;
    vb::dict_set(header, "vendorId", vid);
    vb::dict_set(header, "deviceId", did);
    // A fixed text, since a record carries no revision; _processDataStorageData does not read it
    // back either.
    vb::dict_set(header, "iolinkRevision", nb::str("1.1"));
    // "<H" is a 16-bit unsigned number, least significant octet first: index 0x0102 is written as
    // 02 01.
    nb::object octets = vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_encodeDS"),
                                        indexList, dsdata, nb::str("<H"));
    // b64encode returns bytes, which JSON cannot carry, so the result is turned into text. Base64
    // uses ASCII characters only, so this decoding cannot fail.
    nb::object text = vb::call_method(
        vb::call_method(base64_module(), VB_STR("b64encode"), octets), VB_STR("decode"),
        nb::str("ascii"));
    nb::dict object;
    vb::dict_set(object, "header", header);
    vb::dict_set(object, "content", text);
    return object;
}

} // namespace VB_UNIT
} // namespace
