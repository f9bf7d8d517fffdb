// TurckIpBaseDriver: the Turck frame layer as static operations (request
// builders, answer checks and decoders, the CRC), each a thin step over the
// frame engine (turck/engine/frame.hpp).
#include "turck/turck.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

// The class is declared with VB_CLASS in turck_ip_base_driver.cpp; this file adds static methods
// to it. They take no self and keep nothing between calls, so each result depends on the arguments
// alone.
VB_EXTEND(TurckIpBaseDriver, "TurckIpBaseDriver");

// The frame `build` makes, as an object; data too long for its request is
// refused.
template <typename F>
nb::object built(F &&build) {
    // Declared outside the lambda so that it outlives the attempt. When build throws DataTooLong
    // the assignment never happens, so vb::fail_overflow has to leave by an exception: the return
    // below has no guard of its own.
    Frame frame;
    if (auto e = vb::attempt_as<DataTooLong>([&] { frame = build(); }))
        vb::fail_overflow("data of %zu octets does not fit a request (at most %zu)", e->size,
                          e->limit);
    return frame_object(frame);
}

// The lambda holds references and the spans only borrow their octets. That is enough because built
// runs it before returning, so the caller's buffers need to last only for this call.
nb::object request(std::uint8_t idx, ByteSpan gom, std::uint8_t port, ByteSpan data) {
    return built([&] { return build_request(idx, gom, port, data); });
}

// A view, not a copy: the object must outlive the span. The callers here pass named constants such
// as kPdInObject, not temporaries.
ByteSpan object_span(const Object &o) { return ByteSpan(o.data(), o.size()); }

using common::Subindex;
using Idx = vb::Octet<"idx">;
using Data = common::Octets;

// Shared by _isduRequest, which passes write false and no data, and _isduWrite, which passes write
// true and the data. Both therefore report data that is too long in the same way, through built.
nb::object isdu(const IsduPort &port, const common::Index &index, const Subindex &subIdx, bool write,
                ByteSpan data) {
    return built([&] { return isdu_request(port.value, index.value, subIdx.value, write, data); });
}

VB_STATIC(TurckIpBaseDriver, _pdWrite, "port, data", ((vb::Port) port, (Data) data),
R"(The write request of the process-data output of port (object 08 00 3C): 01, data, zeros up to 20 data octets.)") {
    return built([&] { return pd_write_request(port.value, data.bytes()); });
}

VB_STATIC(TurckIpBaseDriver, _pdRead, "port", ((vb::Port) port),
R"(The read request of the process data of port (object 07 00 3C).)") {
    return request(kRead, object_span(kPdInObject), port.value, {});
}

VB_STATIC(TurckIpBaseDriver, _setName, "name", ((common::Text<"name">) name),
R"(The write request of the master's tag name (object 01 00 2D): the name in UTF-8 and a zero octet.)") {
    Py_ssize_t size = 0;
    // The buffer belongs to the str object and must not be freed. The size counts UTF-8 octets,
    // not characters, so one accented letter can count as two. Null means the text cannot be
    // encoded, for example because of a lone surrogate, and the Python error is already set.
    const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) throw nb::python_error();
    // Copied because a zero octet has to be appended and the buffer of the str must not be
    // changed. The name "AB" becomes 41 42 00, and an empty name becomes the single octet 00.
    std::vector<std::uint8_t> d(utf8, utf8 + size);
    d.push_back(0);
    return request(kWrite, object_span(kNameObject), 0, ByteSpan(d.data(), d.size()));
}

VB_STATIC(TurckIpBaseDriver, _isduRequest, "port, index, subIdx=0",
          ((IsduPort) port, (common::Index) index, (Subindex) subIdx),
R"(The write of the ISDU object (09 00 3C) carrying an ISDU read request of index and subIdx at the 0-based port.)") {
    return isdu(port, index, subIdx, false, {});
}

VB_STATIC(TurckIpBaseDriver, _isduRead, "", (),
R"(The read request of the ISDU object (09 00 3C) at port 0: it fetches the answer of an ISDU request.)") {
    // The port here is fixed at 0 whichever port the ISDU request named. The port that the answer
    // belongs to comes out of the payload, as the second item that _decodeIsduRead returns.
    return request(kRead, object_span(kIsduObject), 0, {});
}

VB_STATIC(TurckIpBaseDriver, _isduWrite, "port, index, subIdx, data",
          ((IsduPort) port, (common::Index) index, (Subindex) subIdx, (Data) data),
R"(The write of the ISDU object (09 00 3C) carrying an ISDU write request of data to index and subIdx at the 0-based port.)") {
    return isdu(port, index, subIdx, true, data.bytes());
}

VB_STATIC(TurckIpBaseDriver, _reqTcp, "idx, gom=b'', port=0, data=b''",
          ((Idx) idx, (Gom) gom, (vb::Port) port, (Data) data),
R"(The request frame of index idx for the three-octet object address gom at port with data; with an empty gom the 7-octet request without object (port and data left out).)") {
    // Runs before any frame is built, so a bad object address raises instead of producing a frame.
    // The default empty gom has to pass this check to reach the request without object.
    check_object(gom.bytes(), true);
    return request(idx.value, gom.bytes(), port.value, data.bytes());
}

VB_STATIC(TurckIpBaseDriver, _decodeIsduRead, "data", ((Data) data),
R"(The answer frame data of an ISDU object read: (parameter data, 0-based port, index, subindex); (b'', None, None, None) for an empty payload.

CommException for a bad frame, "Content length underrrun: " below 8 payload octets and "Invalid content: " for an answer that is no success.)") {
    ByteSpan answer = data.bytes();
    Payload p;
    if (auto e = vb::attempt_as<AnswerError>([&] {
        // Checked as the answer to the request that _isduRead builds: index kRead, with an object
        // address in the frame.
        p = check_answer(answer, kRead, true);
    })) {
        raise_answer_error(*e, data);
    }
    // p holds only the position and size of the payload, counted from the start of the frame, so
    // it must be applied to the same octets that were checked.
    ByteSpan payload = answer.subspan(p.offset, p.size);
    // An empty payload is a valid result, not an error, and has to be caught before parsing, which
    // treats a short payload as a fault: 0 octets return here, 1 to 7 raise the length error
    // below, and 8 or more go on to be parsed.
    if (payload.empty())
        return vb::tuple_of({bytes_of(payload), nb::none(), nb::none(), nb::none()});
    IsduAnswer a;
    if (auto e = vb::attempt_as<IsduError>([&] {
        a = parse_isdu_answer(payload);
    })) {
        const char *head = e->fault == IsduFault::too_short ? "Content length underrrun: "
                                                           : "Invalid content: ";
        // The message carries the whole frame, not just the payload that failed to parse.
        vb::raise("CommException", vb::add(nb::str(head), bytes_text(data)));
    }
    // a.data is the offset in the payload at which the parameter data begin; they run from there
    // to the payload's end.
    return vb::tuple_of({bytes_of(payload.subspan(a.data)), nb::int_(a.port), nb::int_(a.index),
                         nb::int_(a.subindex)});
}

VB_STATIC(TurckIpBaseDriver, _decodeIp, "data", ((Data) data),
R"(The octets of data in reverse order as a dotted decimal text (the field holds the address least significant octet first).)") {
    // The flag true asks for the reversed order: the octets 4, 3, 2, 1 give a text that begins
    // with 1 and ends with 4.
    return str_of(dotted(data.bytes(), true));
}

// The payload of the answer `data` (bytes of the package's own) to a
// request of `idx`, checked.
nb::object decode(const Idx &idx, const Data &data, bool withObject, bool as_text) {
    // Filled only when check_answer succeeds. payload_of must get the same octets as the check,
    // since p refers to positions in them.
    Payload p;
    if (auto e = vb::attempt_as<AnswerError>(
            [&] { p = check_answer(data.bytes(), idx.value, withObject); }))
        raise_answer_error(*e, data);
    return payload_of(data.bytes(), p, as_text);
}

VB_STATIC(TurckIpBaseDriver, _decodeTcp, "idx, data, hasGom=True, retString=False",
          ((Idx) idx, (Data) data, (common::Flag<"hasGom">) hasGom,
           (common::Flag<"retString">) retString),
R"(Check the answer frame data to a request of index idx (with an object address when hasGom) and return its payload, as text up to its first zero octet when retString.

CommException: "Data length underrrun: ", "Invalid data: ", "Invalid data length: ", "Invalid checksum: " naming the CRC expected.)") {
    return decode(idx, data, hasGom.value, retString.value);
}

VB_STATIC(TurckIpBaseDriver, _decodeTcpString, "idx, data, hasGom=True",
          ((Idx) idx, (Data) data, (common::Flag<"hasGom">) hasGom),
R"(Check the answer frame data like _decodeTcp and return its payload as text.)") {
    return decode(idx, data, hasGom.value, true);
}

VB_STATIC(TurckIpBaseDriver, _decodeString, "data", ((Data) data),
R"(The octets of data before the first zero octet, decoded strictly as UTF-8.)") {
    // No frame check takes place here, unlike in _decodeTcpString: data is the text field itself,
    // not an answer frame around it.
    return text_of(data.bytes());
}

VB_STATIC(TurckIpBaseDriver, _reqHttp, "gom, data=b'', write=True",
          ((Gom) gom, (Data) data, (common::Flag<"write">) write),
R"(The body of an object access over HTTP: 08, len(data) + 12, the write flag, the object address gom, len(data), data.)") {
    // Worked example of the length fields: 4 octets of data give 16 in the second field and 4 in
    // the one before the data.
    return built([&] { return http_body(gom.bytes(), data.bytes(), write.value); });
}

VB_STATIC(TurckIpBaseDriver, _crc, "data", ((Data) data),
R"(The frame CRC of data (CRC-16/MCRF4XX), 0 to 0xFFFF.)") {
    return nb::int_(crc16(data.bytes()));
}

VB_STATIC(TurckIpBaseDriver, _reflectbitorder, "width, value",
          ((common::Integer<"width">) width, (common::Integer<"value">) value),
R"(The low width bits of the non-negative integer value in reverse order.)") {
    const long long w = int_value(width);
    // 64 is the limit because the bits are reversed in an unsigned long long. The check also makes
    // the later cast of w to unsigned lossless.
    if (w < 0 || w > 64) vb::fail(PyExc_ValueError, "width %lld out of range (0 to 64)", w);
    // Compared as Python integers, before any narrowing, so the sign is judged correctly for a
    // value of any size.
    if (vb::compare(value, nb::int_(0), Py_LT))
        vb::fail(PyExc_ValueError, "value must not be negative");
    // Keeps the low 64 bits and raises no overflow for larger values. Nothing needed is lost,
    // because width is at most 64.
    const unsigned long long low = PyLong_AsUnsignedLongLongMask(value.ptr());
    // All ones is both the error mark and a proper result, for example for 2**64 - 1, so only a
    // pending Python error tells the two apart.
    if (low == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    // With width 4 and value 0x13 only the low bits 0011 count; reversed they are 1100, so the
    // result is 12.
    return vb::checked(PyLong_FromUnsignedLongLong(reflect_bits(static_cast<unsigned>(w), low)));
}

} // namespace VB_UNIT
} // namespace
