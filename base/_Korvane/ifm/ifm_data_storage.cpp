// IfmMasterDriver: data storage. The image of a port is moved in base64
// chunks through the data points of the port's "datastorage/" subtree, in
// the size the master prescribes ("chunksize"); its octets are the TMG
// data-storage image in its standard (non-V3) form, built and read by the
// TMG codec. A transfer runs on the kit's steps: the master's
// _commThreadLock held, event polling suspended, both restored on every way
// out; the image is built before and read after.
#include "ifm/ifm_master.hpp"
#include "data_storage_args.hpp"
#include "shared/data_storage_transfer.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

// Carries a data-storage record between its Python form and the chunks a port of the master
// accepts. getDataStorage and setDataStorage hand the shared transfer steps two callbacks each,
// one for the exchange with the master and one for the codec. The exchange callbacks lead to
// _readDataStorage and _writeDataStorage, which both ask _readDsChunkSize first and then walk the
// image with for_chunks. Those two take no lock themselves, so they must be reached through the
// transfer steps or by a caller holding it. dataStorageCommand stands apart and is a single
// parameter write to the device.
VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

nb::object tmg_master() { return vb::global(VB_STR("TmgMasterDriver")); }

// Service names are appended to this address without a separator, as in "size/getdata", so it has
// to end in a slash.
nb::object ds_adr(nb::handle port) { return master_adr(VB_STR("_getDsAdr"), port); }

// This only fetches the lock object; taking and releasing it is the job of the transfer steps that
// receive it.
nb::object comm_lock(nb::handle self) { return vb::getattr(self, VB_STR("_commThreadLock")); }

VB_METHOD(IfmMasterDriver, getDataStorage, "self, port, iodd=None",
          (self, (common::MasterPort) port,
           (vb::AsGiven<"the front end's object of the device, handed to the read">) iodd),
R"(Upload the data-storage image of port: the record (vid, did, chksum, indexList, dsdata, ds0); (0, 0, 0, [], {}, 0) when nothing is stored.

The upload holds the master's _commThreadLock with event checking suspended; both are restored whatever happens. The image is read after the lock is released.)") {
    return shared::upload_data_storage(
        self, comm_lock(self), port,
        [&](nb::handle p) { return vb::call_method(self, VB_STR("_readDataStorage"), p, iodd); },
        [&](nb::handle image) {
            // The image is the pair from _readDataStorage, the number of chunks and the dict of
            // chunks. For an empty storage the codec gets 0 and None and has to cope with that.
            return vb::call_method(tmg_master(), VB_STR("_processDataStorageData"),
                                   vb::item(image, 0), vb::item(image, 1), nb::bool_(false));
        });
}

VB_METHOD(IfmMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (common::MasterPort) port, (vb::Field<0xFFFF, "vid">) vid,
           (vb::Field<0xFFFFFF, "did">) did, (vb::Field<0xFFFFFFFF, "chksum">) chksum,
           (common::DsIndexPairs) indexList, (common::DsValues) dsdata,
           (vb::AsGiven<"the record's header value, read by the image codec">) ds0,
           (vb::AsGiven<"the front end's object of the device, handed to the write">) iodd),
R"(Download the data-storage record to port as a standard image (built before the lock is taken).

The download holds the master's _commThreadLock with event checking suspended; both are restored whatever happens. The record is checked first: vid, did and chksum integers of 16, 24 and 32 bits, indexList (index, subindex) pairs, dsdata a dictionary (TypeError, or the overflow error naming the field), each pair with its octets in dsdata (ValueError naming the pair otherwise); nothing is sent then.)") {
    // The check comes before the transfer steps start, so a faulty record fails without the lock
    // being taken or event checking being suspended.
    common::check_ds_values(indexList, dsdata);
    shared::download_data_storage(
        self, comm_lock(self), port,
        [&] {
            return vb::call_method(tmg_master(), VB_STR("_genDataStorageData"), vid, did, chksum,
                                   indexList, dsdata, ds0);
        },
        [&](nb::handle p, nb::handle image) {
            return vb::call_method(self, VB_STR("_writeDataStorage"), p, image, iodd);
        });
    return nb::none();
}

VB_METHOD(IfmMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          (self, (common::MasterPort) port,
           (vb::AsGiven<"compared with UPLOAD only; any other command is refused">) cmd,
           (vb::AsGiven<"not used">) iodd),
R"(Run a data-storage command on port: only UPLOAD (the device's parameters into the data storage, by the IO-Link system command 0x05 written to index 2). A refused write raises RequestException with its code; another command raises NotSupportedError and sends nothing.)") {
    nb::object commands =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("DataStorageCmd"));
    // Any other command is refused before the write below, so the device is not touched.
    if (!vb::equal(cmd, vb::class_attr(commands, VB_STR("UPLOAD"))))
        vb::raise("NotSupportedError", nb::str("Data Storage command not supported by ifm masters"));
    nb::object code = vb::call_method(self, VB_STR("write"), port, nb::int_(2), nb::int_(0),
                                      nb::bytes("\x05", 1), nb::none());
    // write reports a refusal by its return value, and 0 means accepted. Without this comparison a
    // refused command would pass for a success.
    if (!vb::equal(code, nb::int_(0))) {
        nb::object text = vb::call_method(vb::global(VB_STR("IfmIpBaseDriver")),
                                          VB_STR("_getCodeText"), code);
        // The code goes into the exception beside the text, so a caller can test the number, as
        // _readDsChunkSize does with 404.
        vb::raise("RequestException",
                  vb::percent(nb::str("Data Storage upload command failed for %s port %s: %s"),
                              vb::items(vb::getattr(self, VB_STR("address")), port, text)),
                  code);
    }
    return nb::none();
}

VB_METHOD(IfmMasterDriver, _readDsChunkSize, "self, port, base, stat", (self, port, base, stat),
R"(The size of a data-storage chunk, as the master at the data-storage address base reports it. A master without it (404) raises NotSupportedError; a size that is no number above 0 raises DriverException.)") {
    nb::object size;
    if (vb::Caught e = vb::attempt([&] {
        size = value_of(self, vb::add(base, nb::str("chunksize/getdata")), stat,
                        nb::handle(Py_False));
    })) {
        // Only a RequestException with code 404 means that the data point is missing; everything
        // else goes on unchanged. The type is tested first, because another exception need not
        // have a code attribute.
        if (!vb::matches(e, "RequestException") ||
            !vb::equal(vb::getattr(nb::handle(e.value()), VB_STR("code")), nb::int_(404)))
            e.rethrow();
        nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
        // The master information may be no dict, or may lack the key. The message then shows None
        // in that place instead of a second error hiding the first.
        auto field = [&](const char *key) -> nb::object {
            if (!PyDict_Check(info.ptr())) return nb::none();
            nb::handle v = vb::dict_get(info, nb::str(key));
            return v.is_valid() ? nb::borrow(v) : nb::none();
        };
        vb::raise("NotSupportedError",
                  vb::percent(nb::str("Data Storage read/write not supported by this "
                                      "master/firmware at %s: ifm %s, fw %s"),
                              vb::items(vb::getattr(self, VB_STR("address")),
                                        field("Product Name"), field("Firmware Version"))));
    }
    // A size of 0 would make no chunk of any image (or divide by zero).
    if (!PyLong_Check(size.ptr()) || PyBool_Check(size.ptr()) ||
        !vb::compare(size, nb::int_(0), Py_GT))
        vb::raise("DriverException",
                  vb::percent(nb::str("%s port %s: invalid data storage chunk size %r"),
                              vb::items(vb::getattr(self, VB_STR("address")), port, size)));
    // What leaves here is an integer above 0 and no bool, which for_chunks depends on when it
    // divides by the size.
    return size;
}

// The chunks of an image of `size` octets: (number, position, length).
template <typename Each>
void for_chunks(long long size, long long chunk, Each &&each) {
    // The division rounds up so that a partial last chunk counts: 1000 octets in chunks of 256
    // give 1255 / 256 = 4. A size of 0 gives 255 / 256 = 0, and no chunk is visited.
    const long long n = (size + chunk - 1) / chunk;
    for (long long i = 0; i < n; ++i) {
        const long long pos = i * chunk;
        // The last chunk is cut to what is left: for 1000 octets in chunks of 256 it starts at 768
        // and has 232 octets.
        each(i, pos, std::min(chunk, size - pos));
    }
}

VB_METHOD(IfmMasterDriver, _readDataStorage, "self, port, iodd=None",
          (self, (common::PortNumber) port, (vb::AsGiven<"not used">) iodd),
R"(Read the data-storage image of port in chunks: (number of chunks, {chunk number: octets}); (0, None) when the master holds none. The caller holds the lock.)") {
    nb::object stat = port_stat(self, port);
    nb::object adr = ds_adr(port);
    // The chunk size is asked before the image size, so a master without data storage is reported
    // as not supported and not as empty.
    const long long chunk =
        int_value(vb::call_method(self, VB_STR("_readDsChunkSize"), port, adr, stat));
    nb::object size = value_or_none(self, VB_STR("_getTlgValueNotAvail"),
                                    vb::add(adr, nb::str("size/getdata")), stat,
                                    nb::handle(Py_False));
    // An unavailable size (None) and a size of 0 both mean that nothing is stored, and no chunk is
    // requested.
    if (!vb::truthy(size)) return vb::tuple_of({nb::int_(0), nb::none()});
    const long long total = int_value(size);
    nb::object blob = vb::add(adr, nb::str("getblobdata"));
    nb::object decode = vb::getattr(vb::import("binascii"), VB_STR("a2b_base64"));
    nb::dict chunks;
    long long count = 0;
    for_chunks(total, chunk, [&](long long i, long long pos, long long length) {
        // These are the bare members of a JSON object without its braces. The second chunk of 256
        // octets reads "pos":256,"length":256, counted in octets of the image and not in base64
        // characters.
        nb::object data = str_of("\"pos\":" + std::to_string(pos) + ",\"length\":" +
                                 std::to_string(length));
        nb::object reply = vb::call_method(self, VB_STR("_getTlgData"), blob, stat, data);
        // Each chunk is decoded by itself and stored under its number from 0. A reply without
        // "data" raises here and ends the read, so no image with a gap is returned.
        vb::setitem(chunks, nb::int_(i),
                    vb::call(decode, vb::getitem(reply, nb::handle(VB_STR("data")))));
        count = i + 1;
    });
    return vb::tuple_of({nb::int_(count), chunks});
}

VB_METHOD(IfmMasterDriver, _writeDataStorage, "self, port, data, iodd=None",
          (self, (common::PortNumber) port, (common::Octets) data,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(Write the data-storage image data (octets) to port: its size announced ("start_stream_set"), a pause of 1 s, then the chunks in base64 ("stream_set"), 10 ms apart. The caller holds the lock.)") {
    nb::object adr = ds_adr(port);
    nb::object stat = port_stat(self, port);
    // The chunk size is read before the stream is announced, so a master that can't deliver it
    // fails while no transfer has been started.
    const long long chunk =
        int_value(vb::call_method(self, VB_STR("_readDsChunkSize"), port, adr, stat));
    const ByteSpan image = data.bytes();
    const auto total = static_cast<long long>(image.size());
    // The announced size is the number of octets before base64, the same total that for_chunks
    // divides below, so the chunks add up to it exactly.
    vb::call_method(self, VB_STR("_getTlg"), vb::add(adr, nb::str("start_stream_set")), stat,
                    str_of("\"size\":" + std::to_string(total)), vb::kw<"iodd">(iodd));
    // The pauses run while the caller holds the lock. An image of four chunks keeps it for at
    // least 1.04 s, plus the time of the requests.
    common::pause(1.0);
    nb::object stream = vb::add(adr, nb::str("stream_set"));
    // The chunk number is not used and no position is sent, so the master can only go by the order
    // of arrival. The chunks must go out one after another from the start.
    for_chunks(total, chunk, [&](long long, long long pos, long long length) {
        std::string members = "\"value\":\"";
        // Each chunk is encoded separately and is complete base64 with its own padding. The base64
        // alphabet contains no character that JSON would need escaped, so the text can stand
        // directly between the quotes.
        append_base64(members, image.subspan(static_cast<std::size_t>(pos),
                                             static_cast<std::size_t>(length)));
        members.push_back('"');
        vb::call_method(self, VB_STR("_getTlg"), stream, stat, str_of(members));
        common::pause(0.01);
    });
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
