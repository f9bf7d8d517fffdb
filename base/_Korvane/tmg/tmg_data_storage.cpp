// TmgMasterDriver and TmgIpMasterDriver: moving data-storage images between
// the system and one port of a TMG master.
//
//   command   06 00 02 15 PP CC       confirmed by 0x15 (CC: UPLOAD 1,
//                                     DOWNLOAD 2, CLEAR 3)
//   upload    05 00 02 16 PP          not confirmed: the master answers with
//                                     0x16 chunks (number in bits 0-6, bit 7
//                                     on the last, 2 octets length, data), in
//                                     any order; a 0x16 answer of fewer than
//                                     2 octets after the port: nothing stored
//   download  05 00 02 18 PP          confirmed by 0x18 (1 octet, then the
//                                     chunk size, little-endian); then the
//                                     0x17 chunks, numbered 0, 1, ... and
//                                     0x80 + number on the last
//
// A transfer runs on the shared transfer steps (shared/
// data_storage_transfer.hpp): the link lock held from its request to its
// last chunk, the master's event polling suspended, the image built before
// the lock is taken and read after it is released. Every exchange inside it
// passes noLock: the lock is not re-entrant.
//
// Where the transports differ: the UDP master holds its base driver's lock
// (shared by all its masters) and has every chunk confirmed; the USB master
// holds its own lock, uses the V3 image with firmware 3, and only its last
// chunk is confirmed.
#include "shared/data_storage_transfer.hpp"
#include "data_storage_args.hpp"
#include "tmg/tmg_data_storage.hpp"
#include "tmg/tmg_master.hpp"
#include "tmg/engine/ds_image.hpp"

namespace korvane::tmg {

namespace {
namespace VB_UNIT {

// An upload reads at most this many chunk frames: a master that keeps
// sending without ever completing its image cannot hold the link forever.
constexpr int kMaxUploadFrames = 4 * static_cast<int>(kDsMaxChunks);

} // namespace VB_UNIT
} // namespace

// Joins the two halves of an upload, reading the chunks and turning them into a record, and leaves
// locking and event polling to the shared step. Both halves are called by name on self, so a
// subclass can replace either one. The caller picks the lock and the image form, which is all that
// differs between transports here.
nb::object upload_data_storage(nb::handle self, nb::handle lock, nb::handle port,
                               nb::handle iodd, bool isV3) {
    // The first callable talks to the master and runs with the lock held; the second only computes
    // and runs after the release, so other users of the link don't wait for the decoding. Both
    // capture by reference and must not outlive this call.
    return shared::upload_data_storage(
        self, lock, port,
        [&](nb::handle p) { return vb::call_method(self, VB_STR("_readDataStorage"), p, iodd); },
        [&](nb::handle counted) {
            // counted is what _readDataStorage returned, the pair (number of chunks, chunks by
            // number). The empty pair (0, {}) needs no special case: _processDataStorageData turns
            // a count of 0 into the empty record.
            return vb::call_method(self, VB_STR("_processDataStorageData"), vb::item(counted, 0),
                                   vb::item(counted, 1), nb::bool_(isV3));
        });
}

// The mirror of the upload: here the computing half comes first and its result is handed to the
// half that uses the link. ds0 is passed along only to fill the argument list of
// _genDataStorageData.
void download_data_storage(nb::handle self, nb::handle lock, nb::handle port, nb::handle vid,
                           nb::handle did, nb::handle chksum, nb::handle indexList,
                           nb::handle dsdata, nb::handle ds0, nb::handle iodd, bool isV3) {
    shared::download_data_storage(
        self, lock, port,
        [&] {
            // A record that cannot be encoded, for example a value whose pair is missing from
            // indexList, raises here, before the lock is taken and before the master has been
            // asked for anything.
            return vb::call_method(self, VB_STR("_genDataStorageData"), vid, did,
                                   chksum, indexList, dsdata, ds0, nb::bool_(isV3));
        },
        [&](nb::handle p, nb::handle image) {
            // Runs with the lock held, so everything _writeDataStorage calls on the link has to
            // pass noLock or it would wait for a lock its own caller holds.
            return vb::call_method(self, VB_STR("_writeDataStorage"), p, image, iodd);
        });
}

} // namespace korvane::tmg

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;
using namespace korvane::tmg::VB_UNIT; // the helpers above

// The protocol common to both transports: the command and the reading and writing of chunk
// sequences. It expects the transport's class to supply _setDataStorageChunk, since confirmation
// of a chunk depends on the transport.
VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");
VB_EXTEND(TmgIpMasterDriver, "TmgIpMasterDriver");

// ---------------------------------------------------------------------------
// The command.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          (self, (common::MasterPort) port,
           (common::MemberOf<"IoddMasterDriver.DataStorageCmd", "cmd">) cmd,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(Send the data-storage command cmd (a DataStorageCmd: UPLOAD, DOWNLOAD or CLEAR, or its value) for port and wait for its confirmation. The link takes its lock for the exchange. A cmd that is no DataStorageCmd nor the value of one is refused (ValueError) before anything is sent.)") {
    // Lives until the method returns, so it spans the whole exchange and not just the building of
    // the frame.
    const common::Gate gate(self);
    const std::uint8_t c[] = {vb::octet_value(cmd, "cmd")};
    // The command is the single data octet after the port. UPLOAD (1) for a port octet of 2 gives
    // the frame 06 00 02 15 02 01.
    nb::object frame = frame_object(build_frame(kDsCommand, vb::octet_value(port, "port"), c));
    // No noLock here, unlike the calls inside a transfer: this exchange stands alone and must take
    // the lock itself. Calling this method while holding the link lock would therefore block.
    vb::call_method(self, VB_STR("_processTMG"), frame,
                    vb::call_method(self, VB_STR("_getStat"), port), vb::kw<"iodd">(iodd));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Upload.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, _readDataStorage, "self, port, iodd=None",
          (self, (vb::Port) port,
           (vb::AsGiven<"the front end's object of the device, handed to the chunk reads">) iodd),
R"(Upload the data-storage image of port: (numChunks, chunks), chunks mapping each chunk number to its data; (0, {}) when the master holds nothing for the port.

Chunks may come in any order; a number received again replaces the earlier data. The upload ends once the last chunk has told how many there are and all of them have arrived, or with the error of a receive (its time-out when the master stops sending); DriverException after 512 chunk frames without a complete image. Takes no lock: the caller holds the link's lock with event checking suspended.)") {
    nb::object request = empty_frame(kDsUpload, port.value);
    // Sent without waiting for a confirmation, because the master's first answer is already a
    // chunk. Using _processTMG here would treat that chunk as the reply to the request.
    vb::call_method(self, VB_STR("_sendTMGdata"), request);
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
    nb::object chunks = nb::dict();
    // Tracks which numbers have arrived and, once the last chunk is seen, how many there must be.
    // Arrivals 2 (flagged last), 0, 1 are complete only after the third frame, with a total of 3.
    UploadProgress progress;
    // The bound counts frames, not distinct chunks, so repeated chunks use it up too. At four
    // times the 128 possible numbers it leaves room for repeats.
    for (int k = 0; k < kMaxUploadFrames; ++k) {
        nb::object record = vb::call_method(self, VB_STR("_readDataStorageChunk"), stat, iodd,
                                            vb::kw<"port">(port));
        nb::object payload = vb::item(record, 0);
        nb::object cnt = vb::item(record, 1);
        const long long number = int_value(cnt);
        const long long length = int_value(vb::item(record, 3));
        if (length > 0) {
            // The data start after the number octet and the two length octets. With a length of 16
            // the slice is payload[3:19], which drops any octets behind the announced data.
            // Assigning by number is what lets a repeated chunk replace the earlier one.
            vb::setitem(chunks, cnt,
                        vb::checked(PySequence_GetSlice(payload.ptr(), 3,
                                                        static_cast<Py_ssize_t>(3 + length))));
            progress.received(number);
        }
        // Tested apart from the length, because the answer for an empty port has no data but still
        // ends the upload: it comes as number -1 with the last flag set, which gives a total of 0.
        if (vb::truthy(vb::item(record, 2))) progress.last(number);
        if (progress.complete()) return vb::tuple_of({nb::int_(progress.total()), chunks});
    }
    vb::raise("DriverException",
              vb::percent(nb::str("%s: data-storage upload of port %s incomplete after %s chunks"),
                          vb::items(vb::getattr(self, VB_STR("address")), port,
                                    nb::int_(kMaxUploadFrames))));
}

// Does the receiving and checking for one pass of the loop in _readDataStorage. It keeps no state
// between calls, so order, repeats and completeness are the caller's concern.
VB_METHOD(TmgMasterDriver, _readDataStorageChunk, "self, stat, iodd=None, port=None",
          (self, (common::Stat) stat, (vb::AsGiven<"accepted and not used">) iodd,
           (common::PortOrNone) port),
R"(Receive one upload chunk: (payload, chunk number without the last flag, last flag, data length); the data are payload[3:3 + length]. The master's answer that it holds nothing: (b"", -1, True, 0).

port: the port uploaded; a chunk of another port raises DriverException. A frame of another code and a chunk shorter than it announces raise DriverException.)") {
    (void)iodd;
    nb::object frame = vb::call_method(self, VB_STR("_recvTMG"), stat);
    // The result is read as three items: the payload, or None when the frame is not a usable
    // upload answer; the octets shown in the error text; and the answering port, asked for by the
    // final True.
    nb::object ret = vb::call_method(self, VB_STR("_processTMGmsg"), frame, nb::int_(kDsUpload),
                                     nb::handle(Py_True));
    nb::object payload = vb::item(ret, 0);
    if (payload.is_none()) {
        ByteView rest(vb::item(ret, 1));
        vb::raise("DriverException",
                  str_of("Failed to read data storage chunk: " + hex_delim(rest.bytes(), ' ')));
    }
    nb::object answering = vb::item(ret, 2);
    // Checked before the chunk is parsed, so data of another port can never enter this port's
    // image. Without a port argument, or without a port in the answer, there is nothing to
    // compare.
    if (!port.is_none() && !answering.is_none())
        vb::call_method(self, VB_STR("_checkPortRet"), port, answering);
    UploadChunk chunk;
    {
        // The inner scope ends the view on the payload before the payload itself is returned
        // below.
        ByteView view(payload);
        if (auto e = vb::attempt_as<ChunkCutShort>([&] {
            chunk = parse_upload_chunk(view.bytes());
        })) {
            vb::raise("DriverException",
                      str_of("Wrong data storage length: " + std::to_string(e->got) + "/" +
                             std::to_string(e->length) + " Bytes"));
        }
    }
    // The number -1 cannot collide with a real chunk, whose number is 0 to 127. Together with the
    // last flag and length 0 it makes the caller's loop stop at once without storing anything.
    if (!chunk.stored)
        return vb::tuple_of({nb::bytes("", 0), nb::int_(-1), nb::bool_(true), nb::int_(0)});
    // The payload is returned whole, header included, so the caller has to skip three octets. A
    // first octet of 0x82 comes back as number 2 with the last flag True.
    return vb::tuple_of({payload, nb::int_(chunk.number), nb::bool_(chunk.last),
                         nb::int_(chunk.length)});
}

// ---------------------------------------------------------------------------
// Download.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, _writeDataStorage, "self, port, data, iodd=None",
          (self, (vb::Port) port, (common::Octets) data,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(Download the data-storage image data (bytes) to port: the download request, whose confirmation offers the chunk size, a pause of 1 s, then the chunks through _setDataStorageChunk (0.01 s apart; the last numbered 0x80 + its index).

Before any chunk is sent, DriverException for an empty image, a confirmation of another port, one without a chunk size, a chunk size of 0, or an image that needs more than 128 chunks. A chunk that fails raises DriverException "Failed to send DS chunk nr <index> for <address>: <error>"; the chunks before it stay sent. Takes no lock: the caller holds the link's lock with event checking suspended.)") {
    // A view into data, not a copy; the chunks are cut from it up to the end of the loop, so data
    // must stay unchanged until then.
    const ByteSpan all = data.bytes();
    if (all.empty())
        vb::raise("DriverException",
                  vb::percent(nb::str("%s: empty data-storage image for port %s"),
                              vb::items(vb::getattr(self, VB_STR("address")), port)));
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
    nb::object request = empty_frame(kDsDownload, port.value);
    // retPort asks for the answering port as the third item, needed by the check that follows.
    // noLock is required because the caller already holds the lock.
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), request, stat,
                                     vb::kw<"iodd">(iodd), vb::kw<"retPort">(nb::handle(Py_True)),
                                     vb::kw<"noLock">(nb::handle(Py_True)));
    // Comes before the chunk size is read, so that an offer meant for another port is not used for
    // this one.
    vb::call_method(self, VB_STR("_checkPortRet"), port, vb::item(ret, 2));
    nb::object payload = payload_of(self, ret, request);
    std::size_t chunkSize = 0;
    {
        ByteView view(payload);
        if (view.size() < 3)
            vb::raise("DriverException",
                      str_of("Invalid data storage download answer: " +
                             hex_delim(view.bytes(), ' ')));
        // Octet 0 is skipped and the size is put together low octet first: 00 E8 03 gives 0xE8 +
        // 0x03 * 256 = 1000 bytes.
        chunkSize = view.bytes()[1] | static_cast<std::size_t>(view.bytes()[2]) << 8;
    }
    std::optional<DownloadPlan> planned;
    // Planning the whole split first means an image that cannot be numbered is refused before any
    // chunk goes out. The number has 7 bits, so 128 chunks is the limit and the last one is then
    // 0x80 + 127 = 0xFF, which still fits an octet.
    const auto fault = vb::attempt_one_of<ChunkSizeZero, TooManyChunks>(
        [&] { planned = plan_download(all.size(), chunkSize); });
    if (std::holds_alternative<ChunkSizeZero>(fault))
        vb::raise("DriverException",
                  vb::percent(nb::str("%s: the master offers data-storage chunks of 0 bytes "
                                      "for port %s"),
                              vb::items(vb::getattr(self, VB_STR("address")), port)));
    if (auto *e = std::get_if<TooManyChunks>(&fault))
        vb::raise("DriverException",
                  vb::percent(nb::str("%s: a data-storage image of %s bytes needs %s chunks of "
                                      "%s bytes (at most 128)"),
                              vb::items(vb::getattr(self, VB_STR("address")),
                                        nb::int_(e->size), nb::int_(e->count),
                                        nb::int_(e->chunk))));

    // Falls between the confirmed request and the first chunk, with the link lock still held, so
    // other users of the lock wait through it as well.
    common::pause(nb::int_(1));
    // Both planning faults have raised above, so the optional holds a plan here.
    const DownloadPlan plan = *planned;
    for (std::size_t i = 0; i < plan.count; ++i) {
        const bool last = i + 1 == plan.count;
        const std::size_t start = i * plan.chunk;
        // The last chunk takes what is left. For 2500 bytes in chunks of 1000 the starts are 0,
        // 1000 and 2000, the sizes 1000, 1000 and 500, and the numbers sent 0, 1 and 0x82.
        nb::object chunk = bytes_of(all.subspan(start, std::min(plan.chunk, all.size() - start)));
        nb::object cnt = nb::int_(last ? kDsLastChunk + i : i);
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(self, VB_STR("_setDataStorageChunk"), port, cnt, chunk, stat, iodd);
        })) {
            // Exceptions outside Python's Exception, such as KeyboardInterrupt, go on unchanged,
            // so that an interrupt is not reported as a failed chunk.
            if (!e.matches(PyExc_Exception)) e.rethrow();
            // The text uses the plain index i, not cnt, so a failing last chunk reads as 2 and not
            // as 130. The original error stays attached as the cause.
            vb::raise_from(e, "DriverException",
                           vb::percent(nb::str("Failed to send DS chunk nr %s for %s: %s"),
                                       vb::items(nb::int_(i), vb::getattr(self, VB_STR("address")),
                                                 vb::str(nb::borrow(e.value())))));
        }
        // Spaces the chunks only; after the last one nothing follows, so the lock is not held
        // longer than needed.
        if (!last) common::pause(VB_CONST(PyFloat_FromDouble(0.01)));
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// The TMG-IP master: its base driver's lock, the standard image, every chunk
// confirmed.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, getDataStorage, "self, port, iodd=None",
          (self, (common::MasterPort) port,
           (vb::AsGiven<"the front end's object of the device, handed to the upload">) iodd),
R"(Upload the data-storage image of port: the record (vid, did, chksum, indexList, dsdata, ds0); (0, 0, 0, [], {}, 0) when nothing is stored.

The upload holds the link lock (shared by every master of the base driver) with event checking suspended; both are restored whatever happens. The image is read after the lock is released.)") {
    const common::Gate gate(self);
    // The lock is looked up on self and passed on, not taken here. The final false selects the
    // standard image, whose indexes are little-endian.
    return upload_data_storage(self, vb::getattr(self, VB_STR("_commThreadLock")), port, iodd,
                               false);
}

VB_METHOD(TmgIpMasterDriver, setDataStorage,
          "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
          (self, (common::MasterPort) port, (vb::U16<"vid">) vid, (vb::Field<0xFFFFFF, "did">) did,
           (vb::Field<0xFFFFFFFF, "chksum">) chksum,
           (common::DsIndexPairs) indexList, (common::DsValues) dsdata, (tmg::DsNotInImage) ds0,
           (tmg::DsDevice) iodd),
R"(Download the data-storage record to port as a standard image (built before the link lock is taken).

The download holds the link lock (shared by every master of the base driver) with event checking suspended; both are restored whatever happens. The record is checked first: vid, did and chksum integers of 16, 24 and 32 bits, indexList (index, subindex) pairs, dsdata a dictionary (TypeError, or the overflow error naming the field), each pair with its octets in dsdata (ValueError naming the pair otherwise); nothing is sent then.)") {
    // Comes before the gate and before the image is built, so a pair without its octets is
    // reported by name and not as a failure of the encoder.
    common::check_ds_values(indexList, dsdata);
    const common::Gate gate(self);
    download_data_storage(self, vb::getattr(self, VB_STR("_commThreadLock")), port, vid, did,
                          chksum, indexList, dsdata, ds0, iodd, false);
    return nb::none();
}

// Called by name from the chunk loop in _writeDataStorage, which ignores the returned payload:
// only an exception tells it that a chunk failed. A failure must therefore be raised and not
// returned.
VB_METHOD(TmgIpMasterDriver, _setDataStorageChunk, "self, port, cnt, data, stat, iodd=None",
          (self, (vb::Port) port, (vb::Octet<"chunk number">) cnt, (common::Octets) data,
           (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(Send one download chunk (cnt: its number, 0x80 added on the last) and wait for its confirmation (0x17); the confirmation's payload. The caller holds the link lock.)") {
    nb::object frame = vb::call_method(self, VB_STR("_genDataStorageChunk"), port, cnt, data);
    // Waiting for the confirmation here is what keeps the chunks in step: the loop sends the next
    // one only after the master has answered this one. noLock is needed since the transfer already
    // holds the lock.
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), frame, stat, vb::kw<"iodd">(iodd),
                                     vb::kw<"noLock">(nb::handle(Py_True)));
    return vb::item(ret, 0);
}

} // namespace VB_UNIT
} // namespace
