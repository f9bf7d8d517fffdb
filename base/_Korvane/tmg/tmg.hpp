// Shared by the class files of the TMG family: the crossing between Python
// values and the frame engine, and the steps of an exchange that the IP and
// USB links take alike.
#pragma once

#include "accessors.hpp"
#include "korvane.hpp"
#include "lock_within.hpp"
#include "own_step.hpp"
#include "shared/owed_answers.hpp"
#include "stream_queue.hpp"
#include "tmg/engine/frame.hpp"

#include <optional>

namespace korvane::tmg {

using common::address_of;
using common::registry;
using common::take_queued_frame;

// The base driver of a master (self.baseDrv).
inline nb::object base_driver(nb::handle self) { return vb::getattr(self, VB_STR("baseDrv")); }

// An enumeration of the master framework (IoddMasterDriver.<name>).
inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

inline nb::object frame_object(const Frame &f) { return bytes_of(f); }

// A request of `code` for `port` with nothing after the port octet.
inline nb::object empty_frame(std::uint8_t code, std::uint8_t port) {
    return frame_object(build_frame(code, port, ByteSpan()));
}

// Octets read as an unsigned big-endian integer (an empty run reads as 0).
inline nb::object big_endian_int(ByteSpan b) {
    if (b.size() <= 8) {
        unsigned long long x = 0;
        for (std::uint8_t o : b) x = (x << 8) | o;
        return vb::checked(PyLong_FromUnsignedLongLong(x));
    }
    return vb::call(vb::getattr(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                                VB_STR("from_bytes")),
                    bytes_of(b), nb::str("big"));
}

// A request given as bytes or as hexadecimal text (blanks between octets
// allowed), as bytes.
inline nb::object request_bytes(nb::handle data) {
    if (PyUnicode_Check(data.ptr()))
        return vb::call_method(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)),
                               VB_STR("fromhex"), data);
    return nb::borrow(data);
}

// ---------------------------------------------------------------------------
// The converters of the TMG links' own kinds of parameter (see
// common/converters.hpp for the package's kinds).
// ---------------------------------------------------------------------------
namespace detail {
// A request given as text: the octets its hexadecimal digits name (ValueError
// for text that is none); as anything else: exact bytes of its own.
inline nb::object request_given(nb::handle v, const char *what) {
    if (PyUnicode_Check(v.ptr())) return common::text_arg(v, what);
    return common::octets_copy(v, what);
}
} // namespace detail

// A TMG frame handed to a link's operation: octets, or the same octets as
// hexadecimal text (blanks between octets allowed). Held as given, made
// exact (a str, or bytes of its own: a link's trace shows text as text),
// with its octets in `octets`, read where it enters.
template <vb::Name What>
struct RequestAs : vb::Converted {
    nb::object octets;
    // Exact bytes (a frame one of our own layers hands on) are their own
    // octets, taken where the call is written.
    RequestAs(nb::handle h)
        : vb::Converted(PyBytes_CheckExact(h.ptr()) ? nb::borrow(h)
                                                    : detail::request_given(h, What.text)),
          octets(PyBytes_CheckExact(held.ptr()) ? held : request_bytes(held)) {}
    static nb::object describe() {
        return vb::text("octets: %s, a TMG frame as octets or hexadecimal text", What.text);
    }
};

namespace detail {
// The confirmation code a link expects, as code_set reads it: None (the
// request's own), an exact int, or a tuple of the exact ints of a
// collection (its members that are no integer of 0 to 255 match nothing and
// are left out); hexadecimal text is its first octet.
inline nb::object expected_code(nb::handle v) {
    PyObject *p = v.ptr();
    if (v.is_none()) return nb::none();
    if (PyLong_Check(p)) return vb::checked(PyNumber_Index(p));
    if (PyUnicode_Check(p)) {
        nb::object octets = request_bytes(common::text_arg(v, "confCode"));
        if (PyBytes_GET_SIZE(octets.ptr()) == 0)
            vb::fail(PyExc_ValueError, "confCode %R names no code", p);
        return nb::int_(static_cast<std::uint8_t>(PyBytes_AS_STRING(octets.ptr())[0]));
    }
    if (PyFloat_Check(p) || !(Py_TYPE(p)->tp_iter || PySequence_Check(p)))
        vb::fail(PyExc_TypeError, "confCode %R is not a code or a collection of codes", p);
    nb::list codes;
    if (PyBytes_Check(p) || PyByteArray_Check(p)) {
        ByteView view(v);
        for (std::uint8_t c : view.bytes()) codes.append(nb::int_(c));
        return vb::tuple_from(codes);
    }
    vb::HeldItems items(v, "confCode");
    for (nb::handle item : items) {
        if (!PyLong_Check(item.ptr())) continue;
        int overflow = 0;
        const long long c = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (c == -1 && PyErr_Occurred()) throw nb::python_error();
        if (!overflow && c >= 0 && c <= 255) codes.append(nb::int_(c));
    }
    return vb::tuple_from(codes);
}
} // namespace detail

// The confirmation code an exchange expects (detail::expected_code).
struct ConfCode : vb::Converted {
    ConfCode(nb::handle h) : vb::Converted(detail::expected_code(h)) {}
    static nb::object describe() {
        return vb::text("code: confCode, None (the request's own), an integer, a collection "
                        "of them or hexadecimal text");
    }
};

// The pause after a frame is sent, in seconds (0 or less: no pause).
struct Pause : common::RealSeconds<"wait"> {
    using common::RealSeconds<"wait">::RealNumberAs;
    bool any() const { return float_value(*this) > 0; }
};

// The codes a confirmation may carry: one integer, or a collection of them
// (a byte string, a list, a tuple, ...); members that are no integer of 0 to
// 255 match nothing.
inline CodeSet code_set(nb::handle confCode) {
    if (confCode.is_none())
        vb::fail(PyExc_TypeError, "confCode None is not a code or a collection of codes");
    CodeSet set;
    if (PyLong_Check(confCode.ptr())) {
        long long c = int_value(confCode);
        if (c >= 0 && c <= 255) set.add(static_cast<std::uint8_t>(c));
        return set;
    }
    if (PyBytes_Check(confCode.ptr()) || PyByteArray_Check(confCode.ptr())) {
        ByteView v(confCode);
        for (std::uint8_t c : v.bytes()) set.add(c);
        return set;
    }
    vb::for_each(confCode, [&](nb::handle item) {
        if (!PyLong_Check(item.ptr())) return;
        int overflow = 0;
        long long c = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (!overflow && c >= 0 && c <= 255) set.add(static_cast<std::uint8_t>(c));
    });
    return set;
}

// The Python triple of a checked confirmation: (payload, code, port) for a
// match, (None, octets 3 onward, None) for another code.
inline nb::object confirmation_triple(ByteSpan frame, const Confirmation &c) {
    nb::object rest = bytes_of(frame.subspan(c.payload));
    if (!c.matched) return vb::tuple_of({nb::none(), rest, nb::none()});
    nb::object port = c.has_port ? nb::object(nb::int_(c.port)) : nb::none();
    return vb::tuple_of({rest, nb::int_(c.code), port});
}

// Checks a received frame against the codes expected; the frame faults
// become DriverException with the link's texts.
inline nb::object check_frame(nb::handle ret, nb::handle confCode, bool with_port) {
    ByteView view(ret);
    ByteSpan frame = view.bytes();
    CodeSet codes = code_set(confCode);
    std::optional<Confirmation> checked;
    const auto fault = vb::attempt_one_of<BadMarker, FrameCutShort>(
        [&] { checked.emplace(check_confirmation(frame, codes, with_port)); });
    if (std::holds_alternative<BadMarker>(fault))
        vb::raise("DriverException", str_of("Invalid data format: " + hex_delim(frame, '.')));
    if (auto *e = std::get_if<FrameCutShort>(&fault))
        vb::raise("DriverException", str_of("Wrong data length: " + std::to_string(e->got) + "/" +
                                            std::to_string(e->wanted) + " Bytes"));
    return confirmation_triple(frame, *checked);
}

// TmgIpBaseDriver._processTMGmsg(ret, confCode, with_port) on a frame and
// codes already converted: check_frame itself, unless a function of the
// caller's is bound there in its place (then called with them).
inline nb::object checked_frame(nb::handle ret, nb::handle confCode, bool with_port) {
    return common::own_static_or_call(
        vb::global(VB_STR("TmgIpBaseDriver")), VB_STR("_processTMGmsg"),
        [&] { return check_frame(ret, confCode, with_port); }, ret, confCode,
        nb::handle(with_port ? Py_True : Py_False));
}

// The port octet of a request, when it has one.
inline std::optional<std::uint8_t> requested_port(ByteSpan request) {
    if (request.size() > 4) return request[4];
    return std::nullopt;
}

// Raises the DriverException that the links raise for an answer with another
// code than the one expected: "Unexpected master error code <address>:
// <code>" for a master's error answer to the requested port, "Unexpected
// response <address>: <octets>" for anything else. `rest` is the answer from
// its octet 3 on.
[[noreturn]] inline void raise_unexpected(nb::handle address, ByteSpan rest,
                                          std::optional<std::uint8_t> port) {
    ErrorAnswer a = classify_error(rest, port);
    if (a.kind == AnswerKind::master_error)
        vb::raise("DriverException",
                  vb::percent(nb::str("Unexpected master error code %s: %s"),
                              vb::items(address, nb::int_(a.code))));
    vb::raise("DriverException", vb::percent(nb::str("Unexpected response %s: %s"),
                                             vb::items(address, str_of(hex_delim(rest, '.')))));
}

// ---------------------------------------------------------------------------
// The bound of a close, disconnect or stop on the TMG-IP link.
// ---------------------------------------------------------------------------
// The moment (exchange clock) past which the TMG-IP link's exchanges in
// this thread wait no longer, set while a close, disconnect or stop of a
// master makes them (0: none): a receive waits at most until then, and a
// request is sent again only before it; what did not come by then is the
// link's time-out. Plain state of the thread.
inline thread_local double link_deadline = 0;

// Sets link_deadline for a scope `seconds` from now (keeping an earlier one
// already set), and puts back what was there.
class LinkDeadline {
public:
    explicit LinkDeadline(double seconds) : before_(link_deadline) {
        const double until = monotonic_clock() + (seconds > 0 ? seconds : 0.0);
        if (link_deadline == 0 || until < link_deadline) link_deadline = until;
    }
    ~LinkDeadline() { link_deadline = before_; }
    LinkDeadline(const LinkDeadline &) = delete;
    LinkDeadline &operator=(const LinkDeadline &) = delete;

private:
    double before_;
};

// Seconds left before link_deadline (none set: a negative value never
// reached, -1).
inline double link_deadline_left() {
    if (link_deadline == 0) return -1;
    const double left = link_deadline - monotonic_clock();
    return left > 0 ? left : 0.0;
}

// The barrier of a TMG link (shared/owed_answers.hpp): the master-information
// request 05 00 02 67 00, which the master confirms under its own code 0x67,
// a code no other confirmation carries. A confirmation carries the code of
// its request in octet 3, where the request has it, so may_answer judges
// the answer of a request by the request's own octets.
inline nb::object link_barrier(std::size_t i) {
    return i == 0 ? empty_frame(kMasterInfo, 0) : nb::none();
}
inline constexpr shared::Barrier kLinkBarrier{may_answer, link_barrier};

// A count of tries as an integer, at least 1.
inline long long at_least_one(nb::handle v) {
    long long n = int_value(v);
    return n < 1 ? 1 : n;
}

// A request as a link's _processTMG takes it: its octets, the code its
// confirmation must carry and its port octet.
struct LinkRequest {
    nb::object bytes;
    nb::object expected;
    std::optional<std::uint8_t> port;
};

// The request `data` (bytes or hexadecimal text) and the code expected:
// `confCode`, else the request's own (hexadecimal text is read as its first
// octet). DriverException "Invalid request: ..." below 4 octets.
inline LinkRequest link_request(nb::handle data, nb::handle confCode) {
    LinkRequest r{request_bytes(data), nb::borrow(confCode), std::nullopt};
    {
        ByteView view(r.bytes);
        ByteSpan b = view.bytes();
        if (b.size() < 4)
            vb::raise("DriverException", str_of("Invalid request: " + hex_delim(b, '.')));
        if (r.expected.is_none()) r.expected = nb::int_(b[3]);
        r.port = requested_port(b);
    }
    if (PyUnicode_Check(r.expected.ptr())) r.expected = vb::item(request_bytes(r.expected), 0);
    return r;
}

// After a link's exchange: when raiseErr is true and the triple `ret` holds
// no payload, DriverException errStr, or the DriverException of
// raise_unexpected (naming address(), asked for only then), or
// IOLinkException with the IO-Link error answer's codes and iodd.
template <typename Address>
void raise_for_answer(nb::handle ret, nb::handle raiseErr, nb::handle errStr, nb::handle iodd,
                      std::optional<std::uint8_t> port, Address &&address) {
    if (!vb::truthy(raiseErr) || !vb::item(ret, 0).is_none()) return;
    if (vb::truthy(errStr)) vb::raise("DriverException", errStr);
    nb::object rest = vb::item(ret, 1);
    ErrorAnswer a;
    {
        ByteView view(rest);
        a = classify_error(view.bytes(), port);
        if (a.kind != AnswerKind::iolink) raise_unexpected(address(), view.bytes(), port);
    }
    vb::raise("IOLinkException", vb::tuple_of({nb::int_(a.code), nb::int_(a.additional)}), iodd);
}

// The body of a link's _processTMG: the request read (link_request), sent
// and its answer received by send(request octets, the sending method's
// name: _sendTMGnoLock with noLock, else _sendTMG), the answer checked by
// check(answer, code expected) into its triple, and the error answers
// raised as raise_for_answer raises them, the port taken from the request.
template <typename Send, typename Check, typename Address>
nb::object request_answer(nb::handle data, nb::handle confCode, nb::handle noLock,
                          nb::handle raiseErr, nb::handle errStr, nb::handle iodd, Send &&send,
                          Check &&check, Address &&address) {
    LinkRequest request = link_request(data, confCode);
    nb::object answer =
        send(request.bytes, vb::truthy(noLock) ? VB_STR("_sendTMGnoLock") : VB_STR("_sendTMG"));
    nb::object ret = check(answer, request.expected);
    raise_for_answer(ret, raiseErr, errStr, iodd, request.port, std::forward<Address>(address));
    return ret;
}

} // namespace korvane::tmg
