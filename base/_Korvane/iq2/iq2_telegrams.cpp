// Iq2MasterDriver: the IQI telegram layer (one telegram and its reply,
// checked), the choice between the locked and the unlocked exchange, the
// master parameters and the status octet. Every other operation of the
// family reaches the master through _iolCmd.
#include "iq2/iq2.hpp"
#include "shared/link_exchange.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Calls narrow down to one path: _iolCmd or _serviceModeCmd picks the channel, _iq2comm builds the
// telegram and checks the reply, _iq2sendRcv decides on locking, and exchange_on_link hands the
// octets to _iq2sendRcvNoLock for the transfer. The noLock flag travels down this path unchanged
// and may be true only while the caller holds the master's lock. Parameter and status methods sit
// on top and merely shape the command data or pick the payload apart. No status is cached, so
// every status question costs an exchange.
VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

constexpr std::uint8_t kWriteParam = 0x11;
constexpr std::uint8_t kReadParam = 0x12;
constexpr std::uint8_t kStatusPdIn = 0x22;

// The octet `first` followed by `data`, as bytes.
nb::object prefixed(std::uint8_t first, common::ByteSpan data) {
    // An octet 05 followed by data 01 02 becomes 05 01 02. Reserving one more than the data size
    // lets the vector allocate once.
    std::vector<std::uint8_t> octets;
    octets.reserve(data.size() + 1);
    octets.push_back(first);
    octets.insert(octets.end(), data.begin(), data.end());
    return bytes_of({octets.data(), octets.size()});
}

// nb::borrow takes a reference of its own, so a caller that drops the result does not release the
// shared constant.
nb::object empty_bytes() { return nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0))); }

VB_METHOD(Iq2MasterDriver, _iq2comm, "self, ch, cmd, val=b'', stat=None, noLock=False",
          (self, (vb::Octet<"channel">) ch, (vb::Octet<"command">) cmd,
           (common::OctetsAs<"val">) val, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Send the command cmd with the data val on the channel ch (0x40 commands, 0xC0 service mode) and return the payload of the master's reply.

Data that does not fit the telegram (more than 253 octets) raises DriverException and nothing is sent. A reply with a wrong check code, an error reply, a reply on another channel or without the command's confirmation raises DriverException; link failures pass on. noLock: the caller holds the master's lock.)") {
    Telegram telegram;
    // The length error is turned into the driver's own exception here, before the exchange below,
    // so an oversized telegram never reaches the line. 253 data octets pass and 254 raise.
    if (auto e = vb::attempt_as<DataTooLong>([&] {
        build_telegram_into(telegram, ch.value, cmd.value, val.bytes());
    })) {
        data_too_long(e->size);
    }
    nb::object reply =
        vb::call_method(self, VB_STR("_iq2sendRcv"), telegram_object(telegram), stat, noLock);
    // The view refers to the octets owned by reply, so reply has to stay alive until the payload
    // has been taken out.
    ByteView r(reply);
    // Channel and command are those of the request, so the reply is judged against what was
    // actually sent.
    return reply_payload(r.bytes(), ch.value, cmd.value);
}

VB_STATIC(Iq2MasterDriver, _calc6bitChecksum, "data", ((common::Octets) data),
R"(The 6-bit check code of a complete telegram or reply data (its length octet does not enter the code).)") {
    return nb::int_(check_code(data.bytes()));
}

VB_METHOD(Iq2MasterDriver, _iolCmd, "self, cmd, data=b'', stat=None, noLock=False",
          (self, (vb::Octet<"command">) cmd, (common::Octets) data, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(Send cmd with data on the IO-Link command channel (0x40): the reply's payload.)") {
    return vb::call_method(self, VB_STR("_iq2comm"), nb::int_(kCommandChannel), cmd, data, stat,
                           noLock);
}

VB_METHOD(Iq2MasterDriver, _serviceModeCmd, "self, cmd, data=b''",
          (self, (vb::Octet<"command">) cmd, (common::Octets) data),
R"(Send the service-mode command cmd with data (channel 0xC0, command 0x7F), counted in the master's own statistics, taking the master's lock: the reply's payload.)") {
    // The service command travels as the first data octet: cmd 10 with data AA goes out as command
    // 7F with data 10 AA. That octet counts towards the 253 a telegram can hold, which leaves 252
    // for the caller's data.
    return vb::call_method(self, VB_STR("_iq2comm"), nb::int_(kServiceChannel),
                           nb::int_(kServiceCommand), prefixed(cmd.value, data.bytes()),
                           master_stat(self), nb::handle(Py_False));
}

// One telegram exchange (_iq2sendRcvNoLock) on the master's link: the gate
// passed (a master that is not connected sends nothing) and the link (its
// _commThreadLock) held for the exchange, so that a stream tick's exchange
// and a caller's never run on it at once; waited for within 60 s from the
// call's start.
nb::object exchange_on_link(nb::handle self, nb::handle data, nb::handle stat) {
    // The first callable only builds the time-out text, and the second does the exchange while the
    // link is held. _iq2sendRcvNoLock is called by name on self, so the driver of the concrete
    // line supplies the transfer.
    return common::on_master_link(
        self, kLockTimeout,
        [&] {
            return vb::percent(nb::str("%s %s: time-out waiting for the link"),
                               vb::items(driver_name(self), vb::getattr(self, VB_STR("address"))));
        },
        [&] { return vb::call_method(self, VB_STR("_iq2sendRcvNoLock"), data, stat); });
}

VB_METHOD(Iq2MasterDriver, _iq2sendRcv, "self, data, stat, noLock=False",
          (self, (common::Octets) data, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Exchange the telegram data for the master's complete reply: under the master's lock, or, with noLock, in the caller's hold of it. The exchange holds the master's link; a master that is not connected sends nothing (MasterNotConnectedException).)") {
    // noLock skips only the master's lock; the link is still taken, since both branches end in
    // exchange_on_link.
    if (noLock.value) return exchange_on_link(self, data, stat);
    return vb::call_method(self, VB_STR("_iq2sendRcvLock"), data, stat);
}

VB_METHOD(Iq2MasterDriver, _iq2sendRcvLock, "self, data, stat",
          (self, (common::Octets) data, (common::Stat) stat),
R"(Exchange the telegram data for the master's complete reply holding the master's lock, also released when the exchange fails, and the link within it.

A lock not obtained within 60 s raises DriverException. A thread that holds the master's link already (a data-storage transfer, a stream tick) goes on without the master's lock, which is taken before the link.)") {
    nb::object record = nb::borrow(stat);  // its truth asked where it entered
    // Taking the link inside the hold of the master's lock fixes the order of the two. A thread
    // that waited for the master's lock while holding the link could deadlock with one coming this
    // way.
    return common::with_master_lock(
        self, VB_CONST(PyFloat_FromDouble(kLockTimeout)),
        [&] {
            return vb::percent(nb::str("%s %s: time-out waiting for the master's lock"),
                               vb::items(driver_name(self), vb::getattr(self, VB_STR("address"))));
        },
        [&] { return exchange_on_link(self, data, record); });
}

// ---------------------------------------------------------------------------
// Master parameters.
// ---------------------------------------------------------------------------
VB_METHOD(Iq2MasterDriver, _readParam, "self, par, stat, noLock=False",
          (self, (vb::Octet<"parameter">) par, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(The value octets of the master parameter par.)") {
    // The local copy gives the one-octet span an address to point to and must live until bytes_of
    // has read it.
    const std::uint8_t octet = par.value;
    // Reading parameter 5 sends command 12 with the single data octet 05.
    return vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kReadParam),
                           bytes_of({&octet, 1}), stat, noLock);
}

VB_METHOD(Iq2MasterDriver, _writeParam, "self, par, val, stat, noLock=False",
          (self, (vb::Octet<"parameter">) par, (common::OctetsAs<"val">) val, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(Write the value octets val to the master parameter par: the reply's payload.)") {
    // The parameter number leads the value: writing 01 02 to parameter 5 sends command 11 with
    // data 05 01 02. One octet of the telegram is thereby used up, so a value may have at most
    // 252.
    return vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kWriteParam), prefixed(par.value, val.bytes()),
                           stat, noLock);
}

// ---------------------------------------------------------------------------
// Status octet.
// ---------------------------------------------------------------------------
VB_METHOD(Iq2MasterDriver, _getStatusPdIn, "self, stat, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Read the status octet and the process data in (command 0x22): the payload, status octet first.)") {
    // The request carries no data of its own. The whole payload is returned, and readProcessData
    // and status_octet each take their part of it.
    return vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kStatusPdIn), empty_bytes(), stat,
                           noLock);
}

// The status octet, read anew; DriverException for a reply without it.
std::uint8_t status_octet(nb::handle self, nb::handle stat, nb::handle noLock) {
    // Each call is a full exchange, so two calls in a row may see different states of the master.
    // Code that needs several flags from one moment should use _getStatus.
    nb::object payload = vb::call_method(self, VB_STR("_getStatusPdIn"), stat, noLock);
    ByteView view(payload);
    // An empty payload has to be caught before index 0 is read.
    if (view.size() < 1)
        vb::raise("DriverException",
                  vb::percent(nb::str("%s %s: status reply without its status octet"),
                              vb::items(driver_name(self), vb::getattr(self, VB_STR("address")))));
    return view.bytes()[0];
}

VB_METHOD(Iq2MasterDriver, _getStatusEx, "self, stat, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(The status octet (0 to 255), read anew.)") {
    return nb::int_(status_octet(self, stat, noLock));
}

VB_METHOD(Iq2MasterDriver, _getStatus, "self, stat, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(The status octet read anew, decoded: {"state", "pdOutInvalid", "pdInInvalid", "event", "od", "pdOutSet"}.)") {
    // The octet is fetched once and decoded once, so all six entries describe the same moment.
    const Status s = decode_status(status_octet(self, stat, noLock));
    nb::dict d;
    // The state is handed out as a number, while the other five entries are truth values.
    vb::dict_set(d, "state", nb::int_(s.state));
    vb::dict_set(d, "pdOutInvalid", nb::bool_(s.pdOutInvalid));
    vb::dict_set(d, "pdInInvalid", nb::bool_(s.pdInInvalid));
    vb::dict_set(d, "event", nb::bool_(s.event));
    vb::dict_set(d, "od", nb::bool_(s.od));
    vb::dict_set(d, "pdOutSet", nb::bool_(s.pdOutSet));
    return d;
}

VB_METHOD(Iq2MasterDriver, _getStatusOd, "self, stat, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Whether on-request data (an ISDU transfer) is running: bit 6 of the status octet, read anew.)") {
    // Only bit 6 counts: a status of 41 gives True and 81 gives False.
    return nb::bool_((status_octet(self, stat, noLock) & kStatusOd) != 0);
}

VB_METHOD(Iq2MasterDriver, _getStatusPdOutSet, "self, stat, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Whether process data out is still pending: bit 7 of the status octet, read anew.)") {
    // writeProcessData polls this and waits while it is True: 80 means pending, 7F means taken
    // over. The reply also brings the process data in, which are ignored here.
    return nb::bool_((status_octet(self, stat, noLock) & kStatusPdOutSet) != 0);
}

} // namespace VB_UNIT
} // namespace
