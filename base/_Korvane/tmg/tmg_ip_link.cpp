// TmgIpBaseDriver: the request path of the TMG-IP link. All TMG-IP masters
// answer on the base driver's one UDP socket, so a receive made for one
// master meets frames of other masters and frames nobody asked for:
//
// - event frames (02 04) go to the event buffers of their sender (one the
//   event decoder refuses, too short for its port or its event, is logged
//   and dropped: the answer behind it is still the exchange's);
// - stream frames (02 20) go to the sender's stream queue, or, when the
//   sender streams without being asked, its port is noted in
//   _pdUnknownStreams and the stream is stopped after the exchange;
// - a frame of another master is parked for that master (the newest one is
//   kept); a frame parked for a master before its request was sent is a late
//   answer to an earlier request that timed out, and is dropped then;
// - a TMG confirmation does not say which request it answers beyond its code
//   and port, so a late answer that comes while the master's next exchange
//   waits would pass for that one's: the sendings an exchange left
//   unanswered stay owed by the master (shared/owed_answers.hpp, by address
//   in _owedAnswers), and answers they may have are dropped as late. Where
//   such a request is owed (its answer may have been lost), an exchange
//   first sends the master-information request as a barrier and receives
//   until nothing mistakable is owed, within the exchange's bound
//   (_sendRetries x _recvRetries socket time-outs), before its own request.
//   A second answer to that barrier (a datagram duplicated) is dropped as
//   late too; any other frame of the master is the answer, judged as the
//   request's answer is judged (a connect command answered by another
//   confirmation is not confirmed).
//
// One request and its confirmation run under the base driver's lock (the
// link lock, shared by every TMG-IP master as its _commThreadLock); callers
// that hold it already use _sendTMGnoLock. A request is sent up to
// _sendRetries times, each followed by one receive of up to _recvRetries
// socket time-outs. Frames that the receive dispatches or parks start its
// attempts again, but never past _recvRetries time-outs from its start (each
// wait no longer than what is left of that: shared/receive_wait.hpp), so a
// master that keeps sending events or stream frames cannot hold it longer.
// A receive on the socket set non-blocking (time-out 0, the stream read's
// look for waiting data) reads until the socket has nothing left for it,
// which it reports as BlockingIOError, after at most kDrainLimit frames that
// were not its own.
//
// The exchange runs on the shared skeleton (shared/link_exchange.hpp): the
// lock, the sendings by the retry policy (_sendRetries sendings, repeated on
// a time-out), the bound of a receive on the exchange clock, the sorting of
// what arrives (IpArrivals below), the parking and the statistics.
#include "read_waiting.hpp"
#include "shared/link_exchange.hpp"
#include "shared/owed_answers.hpp"
#include "shared/receive_wait.hpp"
#include "tmg/tmg.hpp"

#include <algorithm>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgIpBaseDriver, "TmgIpBaseDriver");

// The longest wait for the link lock: another thread's request (at most
// _sendRetries x _recvRetries socket time-outs) or a data-storage transfer
// holds it, never for this long.
constexpr double kLinkLockTimeout = 60.0;

using shared::Arrival;
using shared::Arrived;

// The octets one read takes from the socket: a datagram holds one frame.
constexpr long long kDatagramSize = static_cast<long long>(kMaxAnswer);

// The sorting step of the shared socket, for a receive of the master at
// `address` (of any master when forAddress is false): event frames go to
// the event buffers of their sender, stream frames to the sender's stream
// queue (or, when the sender streams without being asked, its port to
// _pdUnknownStreams) unless the caller reads streams itself, frames of
// other masters are parked for them. A datagram too short to be a frame
// throws DatagramTooShort.
struct IpArrivals {
    nb::handle self, address, logger;
    bool forAddress, readStream;
    const char *label = "TMG-IP";

    Arrival arrival(nb::handle frame, nb::handle sender) const {
        FrameKind kind;
        {
            ByteView view(frame);
            kind = classify(view.bytes());
        }
        if (kind == FrameKind::event) return Arrival::event;
        if (kind == FrameKind::stream) return readStream ? Arrival::answer : Arrival::stream;
        if (!forAddress) return Arrival::answer;
        // The master's answer, unless it is the late answer to a request
        // of an exchange that gave up before (shared/owed_answers.hpp).
        if (vb::equal(sender, address)) return shared::owed_arrival(self, address, frame);
        return Arrival::foreign;
    }
    void event(nb::handle frame, nb::handle sender) const {
        vb::call_method(self, VB_STR("_processEventTmg"), frame, sender);
    }
    void stream(nb::handle frame, nb::handle sender) const {
        nb::object queue =
            vb::call_method(vb::getattr(self, VB_STR("_pdStreamBuffer")), VB_STR("get"), sender);
        if (!queue.is_none()) {
            vb::call_method(queue, VB_STR("put"), frame);
            return;
        }
        ByteView view(frame);
        if (view.size() > 4)
            vb::setitem(vb::getattr(self, VB_STR("_pdUnknownStreams")), sender,
                        nb::int_(view.bytes()[4]));
    }
    nb::object parking() const { return vb::getattr(self, VB_STR("_readBuffer")); }
    nb::object describe(nb::handle frame) const {
        ByteView view(frame);
        return str_of(hex_lower(view.bytes()));
    }
};

// Seconds left before the deadline of a close, disconnect or stop under way
// (link_deadline) or the bound of the exchange with `address` that sent a
// barrier (shared/owed_answers.hpp), whichever comes first; -1 where
// neither is set.
double deadline_left(nb::handle self, nb::handle address) {
    const double link = link_deadline_left(), owed = shared::owed_bound_left(self, address);
    if (link < 0) return owed;
    if (owed < 0) return link;
    return std::min(link, owed);
}

// How many waiting datagrams one request reads before it is sent.
constexpr int kDrainLimit = 64;

// Before a request to `address` goes out: what is already waiting on the
// socket is sorted as the receiver sorts it, without waiting; a frame of
// `address` itself (a late answer to an earlier request) is dropped, as is a
// datagram too short to be a frame.
void drain_waiting(nb::handle self, nb::handle sock, nb::handle address, nb::handle logger) {
    nb::object size = nb::int_(kDatagramSize);
    IpArrivals family{self, address, logger, true, false};
    for (int k = 0; k < kDrainLimit && common::readable_now(sock); ++k) {
        nb::object datagram = vb::call_method(sock, VB_STR("recvfrom"), size);
        nb::object data = vb::item(datagram, 0);
        nb::object sender = vb::item(vb::item(datagram, 1), 0);
        trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("TMG-IP %s: recv %s"), address, data);
        bool mine = true;
        if (vb::attempt_as<DatagramTooShort>([&] {
            mine = shared::is_answer(family, data, sender);
        })) {
            mine = true;
        }
        if (mine)
            log(logger, VB_STR("debug"), "TMG-IP %s: dropping late data from %s: %s", address,
                sender, data);
    }
}

VB_METHOD(TmgIpBaseDriver, _sendTMG, "self, address, bytesdata, stat, wait=0",
          (self, (common::Text<"address">) address, (RequestAs<"bytesdata">) bytesdata,
           (common::Stat) stat, (Pause) wait),
R"(Send the request bytesdata to the master at address (a text) and return its answer frame, holding the link lock for the whole exchange.)") {
    // Converted before the lock: under it the address is a key of the
    // parked frames and stat's truth is asked, neither running the caller's
    // code.
    const nb::handle addr = address, record = stat;
    return common::hold_link(
        vb::getattr(self, VB_STR("_threadLock")), common::Gate::call_for(self, addr),
        kLinkLockTimeout,
        [&] {
            return vb::percent(nb::str("TMG-IP %s: time-out waiting for the link lock"),
                               vb::items(addr));
        },
        [&] {
            return vb::call_method(self, VB_STR("_sendTMGnoLock"), addr, bytesdata, record,
                                   wait);
        });
}

VB_METHOD(TmgIpBaseDriver, _sendTMGnoLock, "self, address, bytesdata, stat, wait=0",
          (self, (common::Text<"address">) address, (RequestAs<"bytesdata">) bytesdata,
           (common::Stat) stat, (Pause) wait),
R"(Send the request bytesdata to the master at address and return its answer frame; the caller holds the link lock.

A frame parked for the master before is a late answer to an earlier request and is dropped first; so is, while this exchange waits, an answer that a request of an earlier exchange may have, which that exchange gave up waiting for (the sendings an exchange leaves unanswered stay owed by the master). Where such a request is owed, the master-information request goes first, as a barrier, and its answer is awaited (the answers before it dropped as late) within the exchange's bound; a barrier unanswered ends the exchange with the time-out, nothing of bytesdata sent (inside a close, disconnect or stop bytesdata still goes out once). Up to _sendRetries sendings; stat gets the duration ("sendReceiveDuration") and the number of sendings before the answer ("sendRepeats"). Then the streams nobody asked for are stopped.)") {
    nb::object logger = front_end_logger();
    const shared::SocketInHand inHand(self);
    nb::object sock = inHand.sock;
    // The exchange, as the exchange of the master's record of owed answers
    // while it runs: the stop of the streams after it waits for answers of
    // its own.
    nb::object frame = [&] {
        // The answers the master still owes to exchanges that gave up before.
        shared::OwedExchange owed(self, address, bytesdata.octets, may_answer, nb::handle(),
                                  &kLinkBarrier);
        nb::object parked = shared::pop_or_none(vb::getattr(self, VB_STR("_readBuffer")), address);
        if (!parked.is_none()) {
            owed.arrival(parked, Arrival::answer);
            log(logger, VB_STR("debug"), "TMG-IP %s: dropping late data from %s: %s", address,
                address, parked);
        }
        if (!sock.is_none()) drain_waiting(self, sock, address, logger);
        shared::RetryPolicy policy{at_least_one(vb::getattr(self, VB_STR("_sendRetries"))), 0.0,
                                   PyExc_TimeoutError};
        bool sent = false, barrierSent = false;
        // An answer owed that may be mistaken for this request's: the barrier
        // first, within the bound of the exchange's own sendings. Inside a
        // close, disconnect or stop the request goes out once at least, a
        // barrier unanswered or not (what it meets then is dropped as late as
        // long as a mistakable answer is owed), and again only while its bound
        // lasts (a barrier's bound too).
        return shared::owed_send_and_receive(
            owed, policy, shared::ExchangeStat(stat), PyExc_TimeoutError,
            shared::BarrierSteps{
                [&] {
                    return shared::udp_receive_bound(
                        self, sock, at_least_one(vb::getattr(self, VB_STR("_recvRetries"))));
                },
                [&](nb::handle barrier) {
                    if (barrierSent && deadline_left(self, address) == 0)
                        vb::fail(PyExc_TimeoutError, "timed out");
                    barrierSent = true;
                    vb::call_method(self, VB_STR("_sendTMGdata"), address, barrier, nb::int_(0));
                },
                [&] { vb::call_method(self, VB_STR("_recvTMG"), address, nb::none()); },
                link_deadline_left() >= 0},
            [&] {
                sent = true;
                vb::call_method(self, VB_STR("_sendTMGdata"), address, bytesdata, wait);
            },
            [&] { return vb::item(vb::call_method(self, VB_STR("_recvTMG"), address, stat), 0); },
            [&](const vb::Caught &) {
                ByteView view(bytesdata.octets);
                nb::object text = str_of(hex_lower(view.bytes()));
                log(logger, VB_STR("debug"), "TMG-IP: send timeout (%s): %s", address, text);
            },
            [&] { return !sent || deadline_left(self, address) != 0; });
    }();
    vb::call_method(self, VB_STR("_checkAndStopStreaming"), stat);
    return frame;
}

VB_METHOD(TmgIpBaseDriver, _sendTMGdata, "self, address, data, wait=0",
          (self, (common::Text<"address">) address, (RequestAs<"data">) data, (Pause) wait),
R"(Send one frame (bytes or hexadecimal text) to the master at address, then pause wait seconds; no answer is read.)") {
    trace(front_end_logger(), VB_STR("debugSendRecv"), 11, VB_STR("TMG-IP %s: send %s"),
          address, data);
    nb::object octets = data.octets;
    nb::object sock = shared::exchange_socket(self);
    if (sock.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("TMG-IP %s: UDP socket closed"), vb::items(address)));
    vb::call_method(sock, VB_STR("sendto"), octets,
                    vb::tuple_of({address, vb::getattr(self, VB_STR("_udpport"))}));
    if (wait.any()) common::pause(wait);
    return nb::none();
}

VB_METHOD(TmgIpBaseDriver, _recvTMG, "self, address, stat, readStream=False",
          (self, (common::TextOrNone<"address">) address, (common::Stat) stat,
           (common::Flag<"readStream">) readStream),
R"(The next frame for the master at address (None: of any master) and its sender: (frame, sender).

A frame parked for the master is handed over without reading the socket. Event frames are buffered, stream frames queued (or returned with readStream), frames of other masters parked; the receive then goes on, at most _recvRetries socket time-outs from its start. The time-out marks the master's connection error. On a socket that does not wait (time-out 0) the receive ends with BlockingIOError when nothing for it is waiting.)") {
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::float_(wall_clock()));
    const bool forAddress = vb::truthy(address);
    if (forAddress) {
        nb::object parked =
            shared::pop_or_none(vb::getattr(self, VB_STR("_readBuffer")), address);
        if (!parked.is_none()) return vb::tuple_of({parked, address});
    }
    nb::object sock = shared::exchange_socket(self);
    if (sock.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("TMG-IP %s: UDP socket closed"), vb::items(address)));
    nb::object perReadObj = vb::call_method(sock, VB_STR("gettimeout"));
    if (perReadObj.is_none()) {
        perReadObj = vb::getattr(self, VB_STR("_udpTimeout"));
        vb::call_method(sock, VB_STR("settimeout"), perReadObj);
    }
    const double perRead = float_value(perReadObj);
    const long long retries = at_least_one(vb::getattr(self, VB_STR("_recvRetries")));
    // One bound from the receive's start, within the bound of the exchange
    // with the master that sent a barrier first.
    const shared::ReceiveBound bound(retries, perRead, forAddress ? self : nb::handle(), address);
    const shared::WaitTimeout timeout(sock, perRead, shared::WaitTimeout::socket);
    const shared::ExchangeStat record(stat);
    nb::object connErr = vb::getattr(self, VB_STR("_hasConnErr"));
    nb::object logger = front_end_logger();
    nb::object size = nb::int_(kDatagramSize);
    IpArrivals family{self, address, logger, forAddress, readStream.value};

    auto timed_out = [&]() {
        if (forAddress) vb::setitem(connErr, address, nb::handle(Py_True));
    };

    // Time-out 0: the socket does not wait; its BlockingIOError ends the
    // receive, and no bound applies.
    const bool nonBlocking = perRead <= 0;
    int dispatched = 0;
    bool restarted = false;  // a frame was sorted away
    nb::object data;
    auto next = [&]() -> Arrived {
        if (restarted && nonBlocking && ++dispatched >= kDrainLimit)
            vb::fail(PyExc_BlockingIOError, "TMG-IP %S: no frame among %d waiting",
                     address.ptr(), kDrainLimit);
        long long attempt = 0;
        nb::object datagram;
        for (;;) {
            vb::Caught e = vb::attempt([&] {
                if (nonBlocking) {
                    datagram = vb::call_method(sock, VB_STR("recvfrom"), size);
                    return;
                }
                // A wait no longer than the receive's bound and the deadline
                // of a close, disconnect or stop under way.
                datagram = bound.wait(
                    timeout, [&] { return vb::call_method(sock, VB_STR("recvfrom"), size); },
                    link_deadline_left());
                if (!datagram.is_valid()) vb::fail(PyExc_TimeoutError, "timed out");
            });
            if (!e) break;
            if (!e.matches(PyExc_TimeoutError)) e.rethrow();
            ++attempt;
            if (attempt >= retries || bound.left(link_deadline_left()) == 0) {
                timed_out();
                e.rethrow();
            }
        }
        restarted = true;
        data = vb::item(datagram, 0);
        nb::object sender = vb::item(vb::item(datagram, 1), 0);
        record.received(bound.start(), attempt);
        if (forAddress) vb::setitem(connErr, address, nb::handle(Py_False));
        trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("TMG-IP %s: recv %s"), address, data);
        return {data, sender};
    };
    Arrived answer{};
    if (vb::attempt_as<DatagramTooShort>(
            [&] { answer = shared::receive_answer(family, next); }))
        vb::raise("DriverException", vb::add(nb::str("Invalid data received: "), vb::repr(data)));
    return vb::tuple_of({answer.frame, answer.sender});

}

VB_METHOD(TmgIpBaseDriver, _processTMG,
          "self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, "
          "iodd=None, retPort=None, noLock=False",
          (self, (common::Text<"address">) address, (RequestAs<"data">) data, (common::Stat) stat,
           (ConfCode) confCode, (Pause) wait, (common::Flag<"raiseErr">) raiseErr,
           (common::TextOrNone<"errStr">) errStr,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd,
           (vb::AsGiven<"accepted and not consulted: the port is always split off">) retPort,
           (common::Flag<"noLock">) noLock),
R"(Exchange the request data (bytes or hexadecimal text) with the master at address: the triple (payload from octet 5, code, port) of the confirmation.

confCode: the code expected (None: the request's own; an integer, a collection of them, or hexadecimal text). An answer with another code raises, when raiseErr, DriverException (errStr, or the master's error code, or the unexpected answer) or IOLinkException (an IO-Link error answer, its text from iodd); without raiseErr it gives (None, the answer from octet 3, None). The port is always split off (retPort is not consulted).)") {
    (void)retPort;
    return request_answer(
        data, confCode, noLock, raiseErr, errStr, iodd,
        [&](nb::handle request, PyObject *send) {
            return vb::call_method(self, send, address, request, stat, wait);
        },
        [&](nb::handle answer, nb::handle expected) {
            // The base driver's own check on the frame and codes as they
            // are (an override is called with them).
            return common::own_or_call(
                self, vb::global(VB_STR("TmgIpBaseDriver")), VB_STR("_processTMGmsg"),
                [&] { return check_frame(answer, expected, true); }, answer, expected,
                nb::handle(Py_True));
        },
        [&] { return nb::borrow(address); });
}

VB_STATIC(TmgIpBaseDriver, _processTMGmsg, "ret, confCode, retPort",
          ((common::OctetsAs<"ret">) ret, (ConfCode) confCode, (common::Flag<"retPort">) retPort),
R"(Check the received frame ret against the code confCode (an integer or a collection of them): (payload, code, port) for a match, the payload from octet 5 with retPort, else from octet 4 and port None; (None, the frame from octet 3, None) for another code.

DriverException "Invalid data format: ..." without the 02 marker, "Wrong data length: ..." for a frame shorter than its length field.)") {
    return check_frame(ret, confCode, retPort.value);
}

} // namespace VB_UNIT
} // namespace
