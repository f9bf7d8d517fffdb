// TmgMasterDriver: process data and digital I/O.
//
// Commands: 0x0A reads input process data (also the DI state of a DIO pin
// and the SIO input of C/Q), 0x0B writes output process data (also DO and
// SIO output), 0x0C writes output and answers input in one exchange, 0x0D
// reads back the output last written. The port octet is the port; the DIO
// pin of port p is the extra port numPorts + p; 255 addresses every port
// and pin in one frame, whose payload holds one entry per port and then one
// per pin (a length octet and the entry's octets).
//
// The selector pdSel tells which signal a read or write means: 0 every
// entry as it comes, 1 process data, 2 the DIO pin, 3 SIO on C/Q.
//
// Every input answer carries one status octet per port and pin; _status
// keeps them (IO-Link ports first, then pins), as far as the list reaches.
#include "tmg/tmg_master.hpp"

#include <memory>
#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

// The code also steers how an answer is handled: _processPdIn looks for status octets only under
// kRead, and _writeProcessData reduces a confirmation to its first octet only under kWrite. The
// default code=11 in the write signatures is kWrite in decimal.
constexpr std::uint8_t kRead = 0x0A, kWrite = 0x0B, kTransfer = 0x0C, kReadBack = 0x0D;
// The most process data a single port's frame carries.
constexpr std::size_t kMaxPortData = 32;
// Bit of a port's status octet: its process data are valid.
constexpr long kPdValid = 8;

// The test is looked up in the module on each call, the same one _writeProcessData uses, so both
// write paths agree on what counts as a list of values.
bool is_list(nb::handle v) {
    return vb::truthy(vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), v));
}

// Read from the object on each call and not cached, since the bounds and pin numbers worked out
// from it must follow the current numPorts.
long long num_ports(nb::handle self) { return int_value(vb::getattr(self, VB_STR("numPorts"))); }

[[noreturn]] void invalid_answer(ByteSpan payload) {
    vb::raise("DriverException",
              str_of("Invalid process data answer: " + hex_delim(payload, '.')));
}

// Raised for a single port's data above kMaxPortData, for a frame that cannot be built, and for an
// all-ports entry that is too long, so callers see one error for all three.
[[noreturn]] void length_exceeded() {
    vb::raise("DriverException", nb::str("Process data length exceeded"));
}

// An all-ports answer holds an entry for each port and then one for each DIO
// pin. A shorter one would put the entries of one port or pin under another,
// so it is refused before any of its status octets is kept. An answer whose
// last entry is cut short is left to _processPdIn, which reports it.
void refuse_short_answer(nb::handle self, nb::handle payload) {
    ByteView view(payload);
    std::size_t entries = 0;
    // attempt_as is true when the lambda threw PdAnswerShort. Returning quietly then is right only
    // because _processPdIn splits the same payload next and raises with its octets in the message.
    if (vb::attempt_as<PdAnswerShort>([&] {
        entries = split_all_ports(view.bytes()).size();
    })) {
        return;
    }
    const long long ports = num_ports(self);
    // With 4 ports at least 8 entries are needed, so 7 are refused. The halves that _processPDret
    // takes as ports and pins rest on this check.
    if (static_cast<long long>(entries) < 2 * ports)
        vb::raise("DriverException",
                  vb::percent(nb::str("Process data answer of %s too short: %d entries for %d "
                                      "ports and their DIO pins"),
                              vb::items(address_of(self), nb::int_(entries), nb::int_(ports))));
}

// The value of an input entry as an unsigned little-endian integer, None
// when the entry is empty.
nb::object little_endian(nb::handle value) {
    // The span b points into the buffer that v holds, so v has to stay in scope as long as b is
    // read.
    ByteView v(value);
    ByteSpan b = v.bytes();
    if (b.empty()) return nb::none();
    // Up to 8 octets fit an unsigned 64-bit integer. The loop starts at the last, most significant
    // octet: for 34 12 (hex) x becomes 0x12 and then 0x1234, that is 4660.
    if (b.size() <= 8) {
        unsigned long long x = 0;
        for (size_t k = b.size(); k-- > 0;) x = (x << 8) | b[k];
        return vb::checked(PyLong_FromUnsignedLongLong(x));
    }
    // Longer values go through int.from_bytes, which has no size limit and is unsigned by default,
    // so both branches give the same kind of result.
    return vb::call(vb::getattr(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                                VB_STR("from_bytes")),
                    value, nb::str("little"));
}

// The caller picks what an empty value means: _processPDret passes 0 for the pins of an all-ports
// read and None for a single port.
nb::object first_or(nb::handle value, nb::handle empty) {
    ByteView v(value);
    if (v.size() == 0) return nb::borrow(empty);
    return nb::int_(v.bytes()[0]);
}

// ---------------------------------------------------------------------------
// Reads.
// ---------------------------------------------------------------------------
VB_METHOD(TmgMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (common::PortSelection) ports, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(Input process data: a byte array for one port, a list of them for a list of ports or None (every port).)") {
    // The gate is a named local so that it lasts until the method returns and spans the whole
    // exchange and decoding; an unnamed temporary would end at once.
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::int_(kRead),
                           nb::int_(1), noLock);
}

VB_METHOD(TmgMasterDriver, getWriteProcessData, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(Output process data last written, read back from the master.)") {
    const common::Gate gate(self);
    // pdSel stays at its default 1. Because the code is 0x0D, _processPdIn takes no octet off the
    // end as status and leaves _status as it was.
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::int_(kReadBack));
}

VB_METHOD(TmgMasterDriver, readDigitalInput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(State of the DIO pin: an integer for one port (None when the master gives none), a list for a list of ports or None.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::int_(kRead),
                           nb::int_(2));
}

VB_METHOD(TmgMasterDriver, getWriteDigitalOutput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(Digital output last written (the state of the DIO pin).)") {
    // readDigitalInput makes its own gate while this one is still alive, so the gate has to allow
    // nesting on the same object.
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("readDigitalInput"), ports, stat);
}

VB_METHOD(TmgMasterDriver, readSioInput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(SIO input of C/Q: an integer for one port, a list for a list of ports, the byte arrays of every port for None.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_readProcessData"), ports, stat, nb::int_(kRead),
                           nb::int_(3));
}

VB_METHOD(TmgMasterDriver, getWriteSioOutput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(SIO output last written.)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("readSioInput"), ports, stat);
}

VB_METHOD(TmgMasterDriver, _parsePdPorts, "self, ports, pdSel=1",
          (self, (common::PortSelection) ports, (vb::Field<3, "pdSel">) pdSel),
R"(The port octet of a process-data request: the number itself (its DIO pin for pdSel 2), 255 for None or a list. A negative number is refused (ValueError).)") {
    // None and lists share the one all-ports request; which entries the caller gets is settled
    // afterwards by _processPDret.
    if (!is_number(ports)) return nb::int_(kAllPorts);
    // Turns any accepted number type into a plain integer before it is compared and used as an
    // octet.
    nb::object port = vb::checked(PyNumber_Long(ports.ptr()));
    // A negative number would address another port (or pin) than asked.
    if (vb::compare(port, nb::int_(0), Py_LT))
        vb::fail(PyExc_ValueError, "Port %S cannot be addressed", port.ptr());
    // With numPorts 4, the pin of port 1 is addressed as 5. None and lists never come here, since
    // the 255 frame already includes the pins.
    if (pdSel.value == 2) return vb::call_method(self, VB_STR("_getDioPort"), port);
    return port;
}

VB_METHOD(TmgMasterDriver, _getDioPort, "self, port", (self, (common::PortNumber) port),
R"(The extra port under which the DIO pin of port is addressed: numPorts + port.)") {
    return vb::add(vb::getattr(self, VB_STR("numPorts")), port);
}

VB_METHOD(TmgMasterDriver, _readProcessData, "self, ports, stat, code, pdSel=1, noLock=False",
          (self, (common::PortSelection) ports, (common::Stat) stat, (vb::Octet<"code">) code,
           (vb::Field<3, "pdSel">) pdSel, (common::Flag<"noLock">) noLock),
R"(Send the read request code (0x0A or 0x0D) for ports and decode the answer for pdSel. A port the master does not have (a single port or a listed one, neither counted from the end) is refused (IndexError) before anything is sent.)") {
    // Each port one of the master's, none counted from the end (the
    // request's port octet is the number itself), before anything is sent.
    common::check_port_or_list(self, ports);
    nb::object port = vb::call_method(self, VB_STR("_parsePdPorts"), ports, pdSel);
    const std::uint8_t p = vb::octet_value(port, "port");
    const std::uint8_t c = code.value;
    nb::object st = nb::borrow(stat);
    // Without a given stat the port's own one is fetched, under -1 for an all-ports request. For a
    // pin read, port is already the pin's number here, not the caller's.
    if (st.is_none())
        st = vb::call_method(self, VB_STR("_getStat"),
                             p == kAllPorts ? nb::object(nb::int_(-1)) : port);
    // A read request carries no data, only its code and port octet.
    nb::object frame = frame_object(build_frame(c, p, {}));
    nb::object ret = exchange(self, frame, st, nb::none(), noLock);
    nb::object payload = payload_of(self, ret, frame);
    // Port detection (pdSel 0) takes the number of ports from the answer.
    if (p == kAllPorts && pdSel.value != 0) refuse_short_answer(self, payload);
    // The two steps need different views of the port. Decoding takes the port octet, which tells a
    // single answer from an all-ports one, while selection takes the caller's own ports to choose
    // the shape of the result.
    nb::object values = vb::call_method(self, VB_STR("_processPdIn"), payload, port, code);
    return vb::call_method(self, VB_STR("_processPDret"), ports, values, pdSel);
}

VB_METHOD(TmgMasterDriver, _processPdIn, "self, ret, port, code",
          (self, (common::OctetsAs<"ret">) ret, (vb::Port) port, (vb::Octet<"code">) code),
R"(Decode the payload of a process-data answer for the port octet port: a byte array for one port, the list of the entries for 255; input answers (0x0A) leave their status octets in _status.)") {
    const long long p = port.value;
    const bool input = code.value == kRead;
    ByteSpan payload = ret.bytes();
    nb::object status = vb::getattr(self, VB_STR("_status"));
    // The length is taken once, as nothing here grows the list; a status octet whose index lies
    // beyond it is dropped without an error.
    const Py_ssize_t kept = vb::len(status);
    auto keep = [&](long long k, std::uint8_t value) {
        if (k >= 0 && k < kept) vb::setitem(status, nb::int_(k), nb::int_(value));
    };
    if (p != kAllPorts) {
        // A read-back answer has no status octet, so the whole payload is data and may be empty.
        if (!input) return bytearray_of(payload);
        // An input answer holds at least its status octet. Without this check, back() and the size
        // minus one below would run on an empty span.
        if (payload.empty()) invalid_answer(payload);
        // The status octet comes last: 11 22 08 (hex) gives the data 11 22 and the status 08. An
        // answer for a pin, whose port octet is numPorts or above, does not touch _status on this
        // path.
        if (p < num_ports(self)) keep(p, payload.back());
        return bytearray_of(payload.first(payload.size() - 1));
    }
    std::vector<PdEntry> entries;
    // The split is finished before the first status octet is stored, so a cut-off answer raises
    // and leaves _status unchanged.
    if (vb::attempt_as<PdAnswerShort>([&] {
        entries = split_all_ports(payload);
    })) {
        invalid_answer(payload);
    }
    nb::list values;
    for (size_t k = 0; k < entries.size(); ++k) {
        const PdEntry &e = entries[k];
        size_t length = e.length;
        // An input entry's length counts its status octet, so an entry of length 3 yields 2 octets
        // of data. An entry of length 0 has nothing to take off and stays an empty byte array;
        // without the test the unsigned length would wrap.
        if (input) {
            keep(static_cast<long long>(k), e.status);
            if (length) --length;
        }
        values.append(bytearray_of(payload.subspan(e.offset, length)));
    }
    return values;
}

VB_STATIC(TmgMasterDriver, _processPDret, "ports, retPD, pdSel",
          ((common::PortSelection) ports,
           (vb::AsGiven<"the decoded entries of an answer, selected from">) retPD,
           (vb::Field<3, "pdSel">) pdSel),
R"(Select the result of a process-data read for ports from the decoded answer retPD.

None: every entry (pdSel 0), the ports' entries (1, 3) or the first octet of each pin's entry, 0 when empty (2). A number: the value (0, 1) or its first octet, None when empty (2, 3). A list: the listed ports' entries (their pins' for 2), read as little-endian integers for 2 and 3, None when empty.)") {
    // What retPD holds depends on ports: for a number it is that one port's byte array, for None
    // or a list it is the list of all entries, ports in the first half and pins in the second.
    const long long sel = pdSel.value;
    if (ports.is_none()) {
        if (sel == 0) return nb::borrow(retPD);
        const Py_ssize_t n = vb::len(retPD), half = n / 2;
        // The odd selectors 1 and 3 both mean the port's own entry, since SIO data travel in the
        // port's slot. Of 8 entries they return 0 to 3, and selector 2 goes on to 4 to 7.
        if (sel & 1)
            return vb::checked(PySequence_GetSlice(retPD.ptr(), 0, half));
        nb::list pins;
        for (Py_ssize_t k = half; k < n; ++k)
            pins.append(first_or(vb::item(retPD, k), nb::int_(0)));
        return pins;
    }
    if (is_number(ports)) {
        // The answer was already for the right port or pin, so there is nothing to index; only the
        // signals that are one octet wide are reduced to an integer.
        if (sel >= 2) return first_or(retPD, Py_None);
        return nb::borrow(retPD);
    }
    const Py_ssize_t n = vb::len(retPD), half = n / 2;
    // For selector 0 a listed number indexes the raw entries, pins included; for the others it is
    // a port and must lie in the first half.
    const Py_ssize_t count = sel == 0 ? n : half;
    nb::list result;
    vb::for_each(ports, [&](nb::handle port) {
        const long long p = int_value(vb::checked(PyNumber_Long(port.ptr())));
        // Checked here because a negative index would otherwise count from the end of the list and
        // return another port's value.
        if (p < 0 || p >= count) vb::fail(PyExc_ValueError, "Port %lld not available", p);
        // With 8 entries, port 1 and selector 2 give entry 4 + 1 = 5, the pin of port 1.
        nb::object value = vb::item(retPD, sel == 2 ? half + p : p);
        result.append(sel >= 2 ? little_endian(value) : value);
    });
    return result;
}

VB_METHOD(TmgMasterDriver, getStatusPdInvalid, "self, port", (self, (common::MasterPort) port),
R"(Whether the process data of the port are invalid: the valid bit (8) of the status octet its last input answer carried is clear.)") {
    // Nothing is sent to the master: the result is as old as the last input answer that stored a
    // status octet for this port.
    const common::Gate gate(self);
    const long long p = port.at;
    nb::object status = vb::getattr(self, VB_STR("_status"));
    // The status list is sized apart from numPorts and may be shorter, so both bounds are tested
    // before the item is read.
    if (p < 0 || p >= num_ports(self) || p >= vb::len(status))
        vb::fail(PyExc_ValueError, "Port %lld not available", p);
    // A status octet of 0x08 gives False (valid), 0x00 gives True; the other bits have no effect.
    return nb::bool_(!(int_value(vb::item(status, p)) & kPdValid));
}

VB_METHOD(TmgMasterDriver, setWriteProcessDataValid, "self, port, pdValid",
          (self, (common::MasterPort) port, (common::Flag<"pdValid">) pdValid),
R"(Mark the output process data of the port valid or invalid (port command PD_OUT_VALID or PD_OUT_INVALID).)") {
    const common::Gate gate(self);
    nb::object commands = vb::getattr(vb::global(VB_STR("TmgMasterDriver")), VB_STR("PortCommand"));
    nb::object cmd = vb::getattr(commands, pdValid.value ? VB_STR("PD_OUT_VALID")
                                                                : VB_STR("PD_OUT_INVALID"));
    return vb::call_method(self, VB_STR("_setCommand"), port, cmd);
}

// ---------------------------------------------------------------------------
// Writes.
// ---------------------------------------------------------------------------
// The octets of one write value: an integer is one octet where the signal
// is one (pin output, SIO output), anything else its bytes.
nb::object write_value(nb::handle value, bool oneOctet) {
    // Where oneOctet is false an integer falls through to PyBytes_FromObject, which raises
    // TypeError for it. It does not make that many zero octets, as bytes(5) would in Python.
    if (oneOctet && PyLong_Check(value.ptr())) {
        const std::uint8_t b = vb::octet_value(value, "value");
        return bytes_of(ByteSpan(&b, 1));
    }
    // A bytes object cannot change, so it is shared; a bytearray or other buffer is copied, and
    // later changes by its owner do not reach the frame.
    if (PyBytes_Check(value.ptr())) return nb::borrow(value);
    return vb::checked(PyBytes_FromObject(value.ptr()));
}

VB_METHOD(TmgMasterDriver, _writeProcessData, "self, ports, pdOut, stat, code=11, pdSel=1",
          (self, (common::PortSelection) ports, (common::PdOutAs<"pdOut", common::kPdLevels>) pdOut,
           (common::Stat) stat, (vb::Octet<"code">) code, (vb::Field<3, "pdSel">) pdSel),
R"(Write pdOut port by port (one frame per port; port 255: the all-ports payload in one frame); the first octet of each 0x0B confirmation, the payload of each 0x0C one.

Every frame is checked before the first is sent: more than 32 octets for one port raise DriverException "Process data length exceeded" and nothing is sent. One result for a single port number, else the list.)") {
    const bool pdList = vb::truthy(vb::call(
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("is_list")), pdOut));
    nb::object pdLen = nb::int_(pdList ? vb::len(pdOut) : 0);
    nb::object plist = vb::call_method(self, VB_STR("_parsePorts"), ports);
    const long long sel = pdSel.value;
    // True when _writeProcessDataAll hands over its finished payload. That payload already has its
    // pin entries, so the port octet must stay 255.
    const bool allPorts = vb::equal(ports, nb::int_(kAllPorts));
    const std::uint8_t c = code.value;

    struct Request {
        nb::object frame, stat;
    };
    // The work runs in two passes, first building every frame and then sending. A value that is
    // too long for the third port is thus found before the first port is written.
    std::vector<Request> requests;
    Py_ssize_t i = 0;
    vb::for_each(vb::list_of(plist), [&](nb::handle item) {
        nb::object port = nb::borrow(item);
        // Leaving out the allPorts test would add numPorts to 255, which no longer fits an octet.
        if (sel == 2 && !allPorts) port = vb::call_method(self, VB_STR("_getDioPort"), port);
        const std::uint8_t p = vb::octet_value(port, "port");
        nb::object st = nb::borrow(stat);
        if (st.is_none())
            st = vb::call_method(self, VB_STR("_getStat"),
                                 p == kAllPorts ? nb::object(nb::int_(-1)) : port);
        // i is the place in the port list, not the port number: for ports 2 and 3 with a list of
        // two values, port 2 is paired with index 0 and port 3 with index 1.
        nb::object data = vb::call_method(self, VB_STR("extractData"), pdOut, nb::int_(i),
                                          nb::bool_(pdList), pdLen);
        nb::object octets = write_value(data, sel == 2 || sel == 3);
        ByteView view(octets);
        // 32 octets pass and 33 are refused. The limit does not apply to 255, whose payload joins
        // the entries of all ports and pins; there only build_frame sets the bound.
        if (p != kAllPorts && view.size() > kMaxPortData) length_exceeded();
        Frame f;
        if (vb::attempt_as<FrameTooLong>([&] {
            f = build_frame(c, p, view.bytes());
        })) {
            length_exceeded();
        }
        requests.push_back({frame_object(f), st});
        ++i;
    });

    nb::object confCode = nb::none();
    // An all-ports transfer names both its own code 0x0C and the read code 0x0A as confirmation
    // codes. Every other request passes None.
    if (c != kWrite && allPorts) confCode = vb::tuple_of({nb::int_(c), nb::int_(kRead)});
    nb::list results;
    // Frames go out in the order of the port list. An exchange that raises ends the loop: the
    // ports before it are already written and those after it are not sent.
    for (const Request &r : requests) {
        nb::object ret = exchange(self, r.frame, r.stat, confCode, Py_False);
        // The whole payload of a 0x0C confirmation is kept because transferProcessData decodes it
        // as an input answer.
        results.append(c == kWrite ? first_octet(self, ret, r.frame)
                                   : payload_of(self, ret, r.frame));
    }
    // A lone result is returned unwrapped. transferProcessData relies on this, as it tells
    // port-by-port answers from a single payload by whether it gets a list.
    if (vb::truthy(vb::call_method(self, VB_STR("isSinglePortRet"), results, ports)))
        return vb::item(results, 0);
    return results;
}

VB_METHOD(TmgMasterDriver, _writeProcessDataAll,
          "self, portsPd, pdOut, portsDo, dOut, stat, code=11, pdSel=1",
          (self, (common::PortSelectionAs<"portsPd">) portsPd,
           (common::PdOutAs<"pdOut", common::kPdLevels | common::kPdNone>) pdOut,
           (common::PortSelectionAs<"portsDo">) portsDo,
           (common::PdOutAs<"dOut", common::kPdLevels | common::kPdNone>) dOut, (common::Stat) stat,
           (vb::Octet<"code">) code, (vb::Field<3, "pdSel">) pdSel),
R"(Write the output process data pdOut of portsPd and the pin outputs dOut of portsDo in one all-ports frame (port 255).

A port's value is the item at its first place in its port list, or the last item of a shorter value list; ports not listed get an empty entry.)") {
    const long long n = num_ports(self);
    const long long sel = pdSel.value;
    std::vector<nb::object> held;  // the octets of every slot, kept alive
    held.reserve(static_cast<size_t>(2 * (n > 0 ? n : 0)));
    const nb::object empty = bytes_of({});
    // The order of the slots is the order of the entries in the payload: group 0 fills the ports
    // and group 1 the pins. With 4 ports, held[0] to held[3] are ports and held[4] to held[7]
    // their pins.
    for (int group = 0; group < 2; ++group) {
        nb::handle gv = group == 0 ? nb::handle(pdOut) : nb::handle(dOut);
        nb::list plist = vb::list_of(group == 0 ? common::master_ports(self, portsPd)
                                                : common::master_ports(self, portsDo));
        std::vector<long long> listed;
        for (nb::handle p : plist) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(p.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            // A number too large for long long becomes -1, which equals no port in the loop below
            // and so is ignored.
            listed.push_back(overflow ? -1 : v);
        }
        nb::list values;
        // A single value becomes a list of one, and the last-item rule below then gives it to
        // every listed port.
        if (is_list(gv)) values = vb::list_of(gv);
        else values.append(gv);
        const Py_ssize_t m = vb::len(values);
        // Pin outputs take an integer as one octet whatever the selector; port values do so only
        // for selectors 2 and 3.
        const bool oneOctet = group == 1 || sel == 2 || sel == 3;
        // The loop runs over the master's ports and not over the given list, so the slots come out
        // in port order and none is missing, however the caller ordered the ports.
        for (long long port = 0; port < n; ++port) {
            Py_ssize_t idx = -1;
            // The first match wins. For ports 2, 0, 2 with values a, b, c, port 2 gets a, port 0
            // gets b, and c is not used.
            for (size_t k = 0; k < listed.size(); ++k)
                if (listed[k] == port) {
                    idx = static_cast<Py_ssize_t>(k);
                    break;
                }
            if (idx < 0) {
                held.push_back(empty);
                continue;
            }
            // With no values the index m - 1 below would be -1. The error comes only when a port
            // is really listed, so an empty value list with no ports passes.
            if (m == 0) vb::fail(PyExc_ValueError, "No value given for port %lld", port);
            // For ports 0, 1, 2 with values a, b, port 2 has idx 2, which is limited to m - 1 = 1
            // and gives b.
            nb::object value = vb::item(values, idx < m - 1 ? idx : m - 1);
            held.push_back(write_value(value, oneOctet));
        }
    }
    // The spans in slots point into buffers held by these views. Each view is allocated on its own
    // so that it does not move when the vector grows.
    std::vector<std::unique_ptr<ByteView>> views;
    std::vector<ByteSpan> slots;
    for (const nb::object &o : held) {
        views.push_back(std::make_unique<ByteView>(o));
        slots.push_back(views.back()->bytes());
    }
    std::vector<std::uint8_t> payload;
    if (vb::attempt_as<PdEntryTooLong>([&] {
        payload = build_all_ports_payload(slots);
    })) {
        length_exceeded();
    }
    // The payload is now a copy of its own, so the buffers can be released before control goes
    // back to Python.
    views.clear();
    // The payload is passed as one bytes value with port 255, so _writeProcessData sends it in a
    // single frame without pin mapping or the 32-octet limit.
    return vb::call_method(self, VB_STR("_writeProcessData"), nb::int_(kAllPorts),
                           bytes_of(payload), stat, code, pdSel);
}

// The write entry points: one all-ports frame when several ports (or every
// port) of a master with more than one port are written, else port by port.
// The ports and the values come converted (their converters refused what
// is neither a port nor octets, an output level or a list of them); a port
// the master does not have is refused here, before anything is sent.
nb::object write(nb::handle self, const vb::Converted &ports, nb::handle value, nb::handle stat,
                 std::uint8_t code, long long sel) {
    // Run for its check even when the all-ports branch below does not use the result.
    nb::object selection = common::master_ports(self, ports);
    if (vb::truthy(vb::call_method(self, VB_STR("_isMultiPorts"), ports))) {
        // Selectors 1 and 3 write the ports' own slots and 2 the pins' slots. The other group gets
        // an empty port list and None as its value, so all its entries are empty.
        const bool pins = sel == 2;
        nb::object none = nb::none();
        nb::list noPorts;
        const nb::handle given = ports;
        return vb::call_method(self, VB_STR("_writeProcessDataAll"),
                               pins ? nb::handle(noPorts) : given,
                               pins ? none : nb::borrow(value), pins ? given : nb::handle(noPorts),
                               pins ? nb::borrow(value) : none, stat, nb::int_(code),
                               nb::int_(sel));
    }
    // A single number is passed on as the caller gave it, so that isSinglePortRet can see that one
    // result is wanted; only None is replaced by the actual list of ports.
    return vb::call_method(self, VB_STR("_writeProcessData"),
                           ports.is_none() ? selection : nb::borrow(ports), value, stat,
                           nb::int_(code), nb::int_(sel));
}

VB_METHOD(TmgMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"pdOut", common::kPdOctets>) pdOut,
           (common::Stat) stat),
R"(Write output process data (a list of values gives each port its own).)") {
    const common::Gate gate(self);
    // Selector 1 means a value is taken as octets: an integer is not turned into a single octet on
    // this path.
    return write(self, ports, pdOut, stat, kWrite, 1);
}

VB_METHOD(TmgMasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"value", common::kPdLevels>) value,
           (common::Stat) stat),
R"(Set the SIO output of C/Q.)") {
    const common::Gate gate(self);
    // SIO output goes into the port's own slot like process data; selector 3 differs in that an
    // integer is sent as one octet.
    return write(self, ports, value, stat, kWrite, 3);
}

VB_METHOD(TmgMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"value", common::kPdLevels>) value,
           (common::Stat) stat),
R"(Set the digital output of the DIO pin.)") {
    const common::Gate gate(self);
    // Selector 2 sends the value to the pins: port numPorts + p when written singly, the second
    // half of the entries in an all-ports frame.
    return write(self, ports, value, stat, kWrite, 2);
}

VB_METHOD(TmgMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (common::PortSelection) ports, (common::PdOutAs<"pdOut", common::kPdOctets>) pdOut,
           (common::Stat) stat),
R"(Write output process data and return the input process data that the master answers with, as readProcessData does; each port's status octet is kept under that port.)") {
    const common::Gate gate(self);
    nb::object ret = write(self, ports, pdOut, stat, kTransfer, 1);
    // The answers are decoded under the read code although 0x0C was sent, because they carry
    // status octets as input answers do; with 0x0C these would be left at the end of the data.
    nb::object code = nb::int_(kRead);
    if (PyList_Check(ret.ptr())) {
        // Port by port: each answer is that port's own.
        nb::list plist = vb::list_of(common::master_ports(self, ports));
        nb::list values;
        // The results are in the order in which the frames were sent, so item k of the same port
        // selection names the port whose status octet is kept.
        for (Py_ssize_t k = 0, n = vb::len(ret); k < n; ++k)
            values.append(vb::call_method(self, VB_STR("_processPdIn"), vb::item(ret, k),
                                          vb::item(plist, k), code));
        return values;
    }
    // ret is one payload here, from a single port or from an all-ports frame. ports decides which:
    // a number gives its own octet, None or a list gives 255.
    nb::object port = vb::call_method(self, VB_STR("_parsePdPorts"), ports);
    if (int_value(port) == kAllPorts) refuse_short_answer(self, ret);
    nb::object values = vb::call_method(self, VB_STR("_processPdIn"), ret, port, code);
    // Selector 1 leaves out the pin entries: None returns the ports' half, a list just the listed
    // ports, and a number its byte array unchanged.
    return vb::call_method(self, VB_STR("_processPDret"), ports, values, nb::int_(1));
}

} // namespace VB_UNIT
} // namespace
