// SimCore: the BLOB channel of a simulated device (ISDU index 50, the
// current BLOB ID readable at index 49) on a device with the BLOB profile.
//
// An upload sends what the application stored with setBlobRead; a download
// collects a BLOB the application fetches with getBlobWritten. The channel
// state is kept in the attributes _blobId, _blobState and _blobPointer, the
// contents in _blobData (keyed by the BLOB ID without its sign: the upload
// -n and the download n share slot n). The engine checks and applies each
// message; a refusal is the IO-Link answer IOLinkException(code, iodd) and
// changes nothing.
//
// A download buffer is a bytearray grown in place, so that a large BLOB
// costs one copy of each segment; the application gets copies of it.
// Each segment pauses the calling thread for _blobChunkDuration seconds,
// through the module's `time.sleep`, which lets other threads run.
#include "byte_view.hpp"
#include "numbers.hpp"
#include "pellune.hpp"

#include "engine/blob_channel.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace {
namespace VB_UNIT {

namespace engine = pellune::engine;
using pellune::as_int64;

VB_EXTEND(SimCore, "SimCore");

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("iodd")); }

[[noreturn]] void refuse(nb::handle self, int code) {
    vb::raise("IOLinkException", nb::int_(code), iodd_of(self));
}

engine::BlobChannel load(nb::handle self) {
    engine::BlobChannel ch;
    ch.id = as_int64(vb::getattr(self, VB_STR("_blobId")));
    ch.state = as_int64(vb::getattr(self, VB_STR("_blobState")));
    ch.pointer = as_int64(vb::getattr(self, VB_STR("_blobPointer")));
    return ch;
}

void store(nb::handle self, const engine::BlobChannel &ch) {
    nb::object id = nb::int_(ch.id), state = nb::int_(ch.state), pointer = nb::int_(ch.pointer);
    pellune::set_together(self, {{VB_STR("_blobId"), id},
                                 {VB_STR("_blobState"), state},
                                 {VB_STR("_blobPointer"), pointer}});
}

long long max_isdu_size(nb::handle self) {
    long long n = as_int64(vb::getattr(self, VB_STR("_maxIsduSize")));
    if (vb::attempt_as<std::invalid_argument>([&] {
        engine::check_blob_isdu_size(n);
    })) {
        vb::fail(PyExc_ValueError, "BLOB message size %lld outside 2..255", n);
    }
    return n;
}

// The content slot of a BLOB ID.
nb::object slot(long long bid) { return nb::int_(bid < 0 ? -bid : bid); }

// The stored content of a BLOB ID, or empty bytes.
nb::object stored_blob(nb::handle self, long long bid) {
    nb::handle v = vb::dict_get(vb::getattr(self, VB_STR("_blobData")), slot(bid));
    if (!v.is_valid()) return nb::bytes("", 0);
    return nb::borrow(v);
}

// What the application gets: a download buffer as bytes of its own.
nb::object handed_out(nb::object v) {
    if (PyByteArray_CheckExact(v.ptr()))
        return vb::checked(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(v.ptr()),
                                                     PyByteArray_GET_SIZE(v.ptr())));
    return v;
}

// A view of BLOB data (None: no octets), pinned while it lasts.
class View : public common::ByteView {
public:
    explicit View(nb::handle obj) {
        if (obj.is_none()) return;
        if (!PyObject_CheckBuffer(obj.ptr()))
            vb::fail(PyExc_TypeError, "BLOB data must be bytes-like, not %s",
                     Py_TYPE(obj.ptr())->tp_name);
        open_buffer(obj);
    }
    std::span<const std::uint8_t> span() const { return bytes(); }
};

// The octets a BLOB content holds: its buffer's own size. The content is the
// application's object, whose len() may say otherwise (a bytearray subclass,
// a ctypes array of empty structures); a copy bounded by len() would read
// past the buffer.
std::size_t blob_size(nb::handle content) {
    View view(content);
    return view.size();
}

nb::object to_bytes(const std::vector<std::uint8_t> &b) {
    return vb::checked(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(b.data()),
                                                 static_cast<Py_ssize_t>(b.size())));
}

// The pause of one segment.
void pause(nb::handle self) {
    nb::object duration = vb::getattr(self, VB_STR("_blobChunkDuration"));
    if (!vb::truthy(duration)) return;
    common::pause(duration);
}

// The largest download the device accepts for a BLOB ID.
std::uint64_t max_blob_size(nb::handle self, long long bid) {
    nb::handle v = vb::dict_get(vb::getattr(self, VB_STR("_maxBlobSize")), nb::int_(bid));
    long long n = v.is_valid() && !v.is_none() ? as_int64(v) : engine::blob_default_max_size(bid);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The CRC the device's description computes over data, as 4 bytes hold it.
std::uint32_t crc_of(nb::handle self, nb::handle data) {
    nb::object crc = vb::call_method(vb::getattr(iodd_of(self), VB_STR("profiles")),
                                     VB_STR("_crc"), data);
    long long v = as_int64(crc);
    if (v < 0 || v > 0xFFFFFFFFLL)
        vb::fail_overflow("BLOB CRC %lld does not fit 4 bytes", v);
    return static_cast<std::uint32_t>(v);
}

template <typename F>
auto refused_as_iolink(nb::handle self, F &&body) -> decltype(body()) {
    using R = decltype(body());
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    const auto fault = vb::attempt_one_of<engine::BlobRefused, std::length_error>([&] {
        if constexpr (std::is_void_v<R>)
            body();
        else
            result.emplace(body());
    });
    if (auto *e = std::get_if<engine::BlobRefused>(&fault)) refuse(self, e->code);
    if (std::holds_alternative<std::length_error>(fault))
        vb::fail_overflow("BLOB size does not fit 4 bytes");
    if constexpr (!std::is_void_v<R>) return std::move(*result);


}

// Whether a start may open the transfer of `id`: ID 1 with the profile 49,
// any other ID when the description lists it for the BLOB ID index.
bool id_allowed(nb::handle self, long long id) {
    nb::object iodd = iodd_of(self);
    if (id == 1)
        return vb::contains(
            vb::call_method(vb::getattr(iodd, VB_STR("profiles")), VB_STR("getIDs")),
            nb::int_(49));
    return vb::contains(vb::call_method(iodd, VB_STR("getValues"), nb::int_(49)), nb::int_(id));
}

// Appends the data of a download segment (bytes 1 on) to the buffer of the
// open transfer after keeping `keep` of its bytes.
void put_segment(nb::handle self, long long bid, std::size_t keep,
                 std::span<const std::uint8_t> data) {
    const auto payload = data.subspan(1);
    nb::object blobs = vb::getattr(self, VB_STR("_blobData"));
    nb::object key = slot(bid);
    nb::object held = stored_blob(self, bid);
    if (PyByteArray_CheckExact(held.ptr())) {
        // The download's own buffer, grown in place.
        keep = std::min(keep, static_cast<std::size_t>(PyByteArray_GET_SIZE(held.ptr())));
        vb::checked(PyByteArray_Resize(held.ptr(), static_cast<Py_ssize_t>(keep + payload.size())));
        if (!payload.empty())
            std::memcpy(PyByteArray_AS_STRING(held.ptr()) + keep, payload.data(), payload.size());
        return;
    }
    // Content the application stored: the download goes on in a buffer of
    // its own, the octets kept copied from the content's pinned buffer,
    // as many as it holds.
    nb::object buffer;
    {
        View old(held);
        keep = std::min(keep, old.size());
        buffer = vb::checked(
            PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(keep + payload.size())));
        if (keep > 0) std::memcpy(PyByteArray_AS_STRING(buffer.ptr()), old.span().data(), keep);
    }
    if (!payload.empty())
        std::memcpy(PyByteArray_AS_STRING(buffer.ptr()) + keep, payload.data(), payload.size());
    vb::setitem(blobs, key, buffer);
}

nb::object read_channel(nb::handle self, bool paused) {
    engine::BlobChannel ch = load(self);
    const engine::BlobRead kind = refused_as_iolink(self, [&] { return engine::blob_read_kind(ch); });
    if (kind == engine::BlobRead::Segment && !paused) {
        // The pause lets other threads run; the channel is looked at anew
        // afterwards.
        pause(self);
        return read_channel(self, true);
    }
    const long long maxIsdu = max_isdu_size(self);
    switch (kind) {
    case engine::BlobRead::Announce: {
        std::uint64_t length = 0, maxBlob = 0;
        if (ch.id < 0)
            length = static_cast<std::uint64_t>(blob_size(stored_blob(self, ch.id)));
        else
            maxBlob = max_blob_size(self, ch.id);
        std::vector<std::uint8_t> answer = refused_as_iolink(
            self, [&] { return engine::blob_announce(ch, length, maxBlob, maxIsdu); });
        nb::object result = to_bytes(answer);
        store(self, ch);
        return result;
    }
    case engine::BlobRead::Segment: {
        nb::object data = stored_blob(self, ch.id);
        std::vector<std::uint8_t> answer;
        {
            View view(data);
            answer = engine::blob_upload_segment(ch, view.span(), maxIsdu);
        }
        nb::object result = to_bytes(answer);
        store(self, ch);
        return result;
    }
    case engine::BlobRead::Crc:
    default:
        return to_bytes(engine::blob_crc_message(crc_of(self, stored_blob(self, ch.id))));
    }
}

nb::object write_channel(nb::handle self, nb::handle data, bool paused) {
    // A copy of the message: the checks below call Python code.
    std::vector<std::uint8_t> message;
    {
        View view(data);
        message.assign(view.span().begin(), view.span().end());
    }
    std::span<const std::uint8_t> bytes(message);
    engine::BlobChannel ch = load(self);
    const long long maxIsdu = max_isdu_size(self);
    const engine::BlobWrite kind =
        refused_as_iolink(self, [&] { return engine::blob_write_kind(ch, bytes, maxIsdu); });
    switch (kind) {
    case engine::BlobWrite::Stop:
        refused_as_iolink(self, [&] { engine::blob_stop(ch); });
        break;
    case engine::BlobWrite::Start: {
        const long long id = refused_as_iolink(self, [&] { return engine::blob_start_id(ch, bytes); });
        if (id != 0 && !id_allowed(self, id)) refuse(self, engine::kBlobOutOfOrder);
        refused_as_iolink(self, [&] { engine::blob_start(ch, id); });
        if (id > 0)
            vb::setitem(vb::getattr(self, VB_STR("_blobData")), slot(id),
                        vb::checked(PyByteArray_FromStringAndSize(nullptr, 0)));
        break;
    }
    case engine::BlobWrite::End:
        refused_as_iolink(self, [&] { engine::blob_end(ch); });
        break;
    case engine::BlobWrite::Segment:
    case engine::BlobWrite::FinalSegment: {
        refused_as_iolink(self, [&] { engine::blob_check_download(ch); });
        if (kind == engine::BlobWrite::Segment && !paused) {
            // The pause lets other threads run; the channel is looked at
            // anew afterwards.
            pause(self);
            return write_channel(self, data, true);
        }
        const std::size_t size = blob_size(stored_blob(self, ch.id));
        const std::size_t keep = refused_as_iolink(self, [&] {
            return engine::blob_download_segment(ch, size, bytes, max_blob_size(self, ch.id));
        });
        put_segment(self, ch.id, keep, bytes);
        break;
    }
    case engine::BlobWrite::Crc: {
        refused_as_iolink(self, [&] { engine::blob_check_started(ch); });
        const std::uint32_t crc = crc_of(self, handed_out(stored_blob(self, ch.id)));
        refused_as_iolink(self, [&] { engine::blob_confirm_crc(ch, bytes, crc); });
        break;
    }
    }
    store(self, ch);
    return nb::int_(0);
}

VB_METHOD(SimCore, setBlobRead, "self, bid, data",
          (self, (pellune::BlobId) bid, (pellune::BlobData) data),
R"(Store data as the content of BLOB ID bid (its sign does not count): what an upload sends. It may be replaced at any time. TypeError for a bid that is no integer or data that is not bytes-like, ValueError for a bid outside -32768 to 32767.)") {
    const long long id = bid.value;
    vb::setitem(vb::getattr(self, VB_STR("_blobData")), slot(id), data);
    return nb::none();
}

VB_METHOD(SimCore, getBlobWritten, "self, bid", (self, (pellune::BlobId) bid),
R"(The content of BLOB ID bid (its sign does not count): what the last download wrote, as bytes; empty bytes when there is none. TypeError for a bid that is no integer, ValueError for one outside -32768 to 32767.)") {
    return handed_out(stored_blob(self, bid.value));
}

VB_METHOD(SimCore, setChunkDuration, "self, duration",
          (self, (pellune::ChunkDuration) duration),
R"(Set the pause per BLOB segment to duration seconds (a number or numeric text, as float() reads it); 0 switches it off. ValueError for a negative or not finite duration, or one above 1e9.)") {
    vb::setattr(self, VB_STR("_blobChunkDuration"), duration);
    return nb::none();
}

VB_METHOD(SimCore, _getBlobRead, "self, bid", (self, (pellune::Integer<"bid">) bid),
R"(The upload content of BLOB ID bid, or empty bytes.)") {
    return handed_out(stored_blob(self, as_int64(bid)));
}

VB_METHOD(SimCore, _getBlobWritten, "self, bid", (self, (pellune::Integer<"bid">) bid),
R"(The downloaded content of BLOB ID bid, or empty bytes.)") {
    return handed_out(stored_blob(self, as_int64(bid)));
}

VB_METHOD(SimCore, _readBlobCh, "self", (self),
R"(The answer to a read of the BLOB channel: the announcement of the open transfer (upload: 10 and the length; download: 11, the largest BLOB and message size), an upload segment (2x and 200 bytes, or 30 and the rest), or 40 and the CRC once complete.

IOLinkException 0x8020 while nothing is to be read.)") {
    return read_channel(self, false);
}

VB_METHOD(SimCore, _writeBlobCh, "self, data",
          (self, (common::OctetsOrNoneAs<"data">) data),
R"(Take a message written to the BLOB channel: stop (F0), start (F1 and the BLOB ID), end (F2), a download segment (2x and 200 bytes, or 30 and the rest) or the CRC of the download (40 and 4 bytes). Returns 0.

IOLinkException: 0x8022 start while a transfer is open; 0x8030 stop or segment without an open download, an ID that is not allowed, end before completion, a segment out of order; 0x8040 a CRC that does not match, a download beyond its announced size, any other message.)") {
    return write_channel(self, data, false);
}

VB_METHOD(SimCore, _checkBlobStarted, "self", (self),
R"(IOLinkException 0x8030 unless a BLOB transfer is open.)") {
    engine::BlobChannel ch = load(self);
    refused_as_iolink(self, [&] { engine::blob_check_started(ch); });
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
