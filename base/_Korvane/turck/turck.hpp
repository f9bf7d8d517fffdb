// Shared by the class files of the Turck family: the crossing between
// Python values and the frame engine.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "turck/engine/discovery.hpp"
#include "turck/engine/frame.hpp"

namespace korvane::turck {

using common::address_of;
using common::registry;

// The port of an ISDU request of the frame engine, 0-based: it travels as
// port + 1 in one octet. An object address as its three octets.
using IsduPort = vb::Field<254, "port">;
using Gom = common::OctetsAs<"gom">;

// The TCP port of a Turck master's object access.
inline constexpr long kTcpPort = 58554;

inline nb::object frame_object(const Frame &f) { return bytes_of(ByteSpan(f.data(), f.size())); }

// The text form of a byte string in messages: its repr, b'...'.
inline nb::object bytes_text(nb::handle data) {
    nb::object b = PyBytes_Check(data.ptr()) ? nb::borrow(data)
                                             : vb::checked(PyBytes_FromObject(data.ptr()));
    return vb::checked(PyObject_Repr(b.ptr()));
}

// An object address: three octets, or none (empty) where allowed.
inline void check_object(ByteSpan gom, bool may_be_empty) {
    if (gom.size() == kObjectSize || (may_be_empty && gom.empty())) return;
    vb::fail(PyExc_ValueError, "object address of %zu octets (3 expected)", gom.size());
}

// The CommException of an answer that fails its check; `data` is the answer.
[[noreturn]] inline void raise_answer_error(const AnswerError &e, nb::handle data) {
    const char *head = "Invalid data: ";
    switch (e.fault) {
    case AnswerFault::too_short: head = "Data length underrrun: "; break;
    case AnswerFault::bad_head: head = "Invalid data: "; break;
    case AnswerFault::bad_length: head = "Invalid data length: "; break;
    case AnswerFault::bad_checksum: {
        nb::object expected = bytes_of(ByteSpan(e.expected.data(), e.expected.size()));
        vb::raise("CommException",
                  vb::add(vb::add(vb::add(vb::add(nb::str("Invalid checksum: "), bytes_text(data)),
                                          nb::str(" (expected ")),
                                  bytes_text(expected)),
                          nb::str(")")));
    }
    }
    vb::raise("CommException", vb::add(nb::str(head), bytes_text(data)));
}

// The octets before the first zero octet, decoded strictly as UTF-8.
inline nb::object text_of(ByteSpan b) {
    ByteSpan t = before_zero(b);
    return vb::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(t.data()),
                                            static_cast<Py_ssize_t>(t.size()), "strict"));
}

// The payload of a checked answer, as bytes or (as_text) as text.
inline nb::object payload_of(ByteSpan answer, const Payload &p, bool as_text) {
    ByteSpan payload = answer.subspan(p.offset, p.size);
    return as_text ? text_of(payload) : bytes_of(payload);
}

} // namespace korvane::turck
