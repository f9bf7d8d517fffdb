// IoFlyIpBaseDriver: the request path of the ioFly-IP link. Every ioFly
// master of the base driver answers on its one UDP socket, so a receive
// made for one master meets datagrams of other masters and datagrams nobody
// asked for. The sorting step (IoFlyArrivals) tells them apart, in this
// order:
//
// - an empty datagram is skipped;
// - an event frame (first octet 5 or 7) of any master is decoded and its
//   master event applied at once (it is not buffered);
// - a datagram of another master is parked for that master (the newest one
//   is kept); the next receive for that master takes it first, through the
//   same sorting;
// - for the stream request (command 48) the master's first datagram is the
//   answer, unchecked;
// - the datagram "0" (a discovery answer) is skipped;
// - a process-data sample (first octet 3) goes to the sample step: kept as
//   the master's last process data while no stream is set up, else
//   thinned to the stream's sample time and queued (or, for the stream
//   reader, the receive's result);
// - anything else is a reply: checked against the command (and for an ISDU
//   request its index and subindex); a reply for something else is dropped
//   with a debug line, an IO-Link error or a failed ISDU request ends the
//   exchange with its error. A reply says no more of its request than its
//   command (and ISDU object): a late reply to an earlier request of the
//   same command (a page read of another address) would pass for this one's,
//   so the sendings an exchange left unanswered stay owed by the master
//   (shared/owed_answers.hpp, by address in _owedAnswers), and a reply one
//   of them may have is dropped as late. A reply owed that may pass for
//   the exchange's own and never comes (lost) would cost every later
//   exchange like it its reply: where one is owed, the exchange first sends
//   the barrier (a master information request, iofly::kBarrier) and waits
//   for the link to come into step, within its own bound; a repeat of the
//   very request owed takes the reply either way.
//
// One exchange sends its frame up to _sendRetries times (retries, when
// given, for both counts), each followed by a receive of up to _recvRetries
// waits of the socket's time-out. Datagrams sorted away start a wait
// afresh, but never past that many time-outs from the receive's start. The
// exchange runs on the shared skeleton (shared/link_exchange.hpp).
#include "iofly/iofly_ip.hpp"
#include "shared/link_exchange.hpp"
#include "shared/owed_answers.hpp"
#include "shared/receive_wait.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

using shared::Arrival;
using shared::Arrived;

VB_EXTEND(IoFlyIpBaseDriver, "IoFlyIpBaseDriver");

constexpr std::size_t kSampleHead = 5;  // kind, 3 octets, length
constexpr long kSampleStepMs = 250;

nb::object iofly_class() { return vb::global(VB_STR("IoFlyMasterDriver")); }

nb::object hex_of(nb::handle frame) {
    ByteView view(frame);
    return str_of(common::hex_octets(view.bytes()));
}

// The sample step: a process-data sample of `sender`. The result ends the
// receive (only for the stream reader, readStream); an invalid object lets
// it go on.
nb::object sample_step(nb::handle self, nb::handle sender, nb::handle frame, bool readStream,
                       nb::handle logger) {
    nb::object pd;
    {
        ByteView view(frame);
        Bytes b = view.bytes();
        if (b.size() < kSampleHead) {
            log(logger, VB_STR("debug"), "ioFly-IP %s: dropping sample too short: 0x%s", sender,
                hex_of(frame));
            return {};
        }
        pd = bytes_of(b.subspan(kSampleHead, std::min<std::size_t>(b[4], b.size() - kSampleHead)));
    }
    nb::object discards = vb::getattr(self, VB_STR("_streamDiscard"));
    nb::object left = vb::call_method(discards, VB_STR("get"), sender);
    if (left.is_none()) {
        vb::setitem(vb::getattr(self, VB_STR("_pdIn")), sender, pd);
        return {};
    }
    if (vb::compare(left, nb::int_(0), Py_GT)) {
        vb::setitem(discards, sender, vb::checked(PyNumber_Subtract(left.ptr(), nb::int_(1).ptr())));
        log(logger, VB_STR("debugPeriodic"), "ioFly-IP %s: discard PD: %s", sender, pd);
        return readStream ? nb::object(nb::bytes("", 0)) : nb::object();
    }
    // A stream's sample time is a multiple of 250 ms: one sample in so many
    // is used, starting with this one.
    nb::object ms = vb::call_method(vb::getattr(self, VB_STR("_pdSampleTimeMs")), VB_STR("get"),
                                    sender, nb::int_(kSampleStepMs));
    const long long skip = static_cast<long long>(float_value(ms)) / kSampleStepMs - 1;
    vb::setitem(discards, sender, nb::int_(skip > 0 ? skip : 0));
    if (readStream) return pd;
    nb::object buffers = vb::getattr(self, VB_STR("_pdStreamBuffer"));
    nb::object queue = vb::call_method(buffers, VB_STR("get"), sender);
    if (queue.is_none()) {
        queue = vb::call(vb::getattr(vb::global(VB_STR("queue")), VB_STR("Queue")));
        vb::setitem(buffers, sender, queue);
    }
    vb::call_method(queue, VB_STR("put"), pd);
    return {};
}

// The sorting step of the shared socket for a receive of the master at
// `address` (of any master when it is empty); `result` is what ends the
// receive. The request is as the receive's converters made it: `stop` the
// command whose reply ends it (-1: any), `isdu` None or (index, subindex,
// None) of exact ints, `iodd` the front end's device object apart.
struct IoFlyArrivals {
    nb::handle self, address, logger, stopRet, isdu, iodd;
    long stop;
    bool forAddress, readStream;
    nb::object result;
    const char *label = "ioFly-IP";

    Arrival arrival(nb::handle frame, nb::handle sender) {
        std::uint8_t first;
        bool noContent;
        {
            ByteView view(frame);
            if (view.size() == 0) return Arrival::drop;
            first = view.bytes()[0];
            noContent = view.size() == 1 && first == kNoContent;
        }
        if (first == kShortEvent || first == kFullEvent) return Arrival::event;
        if (forAddress && !vb::equal(sender, address)) return Arrival::foreign;
        if (stop == kStreamRequestCmd) {
            result = nb::borrow(frame);
            return Arrival::answer;
        }
        if (noContent) return Arrival::drop;
        if (first == kSampleKind) {
            if (!readStream) return Arrival::stream;
            result = sample_step(self, sender, frame, true, logger);
            return result.is_valid() ? Arrival::answer : Arrival::drop;
        }
        // The stream reader waits for samples only: a reply is no answer
        // to it (and no stream request is waiting for one).
        if (readStream) return Arrival::drop;
        if (!forAddress) return reply(frame);
        return shared::owed_arrival(self, address, frame, reply(frame));
    }

    // A reply for something else (another command, another ISDU object, a
    // frame too short to read) is dropped; the caller's errors end the
    // exchange.
    // The class's own checks run on the request as converted (one rebound
    // on the class is called with the same values).
    Arrival reply(nb::handle frame) {
        nb::object cls = iofly_class();
        if (vb::Caught e = vb::attempt([&] {
            if (stop >= 0)
                common::own_static_or_call(
                    cls, VB_STR("_checkCmdRet"),
                    [&] {
                        ByteView view(frame);
                        check_command_reply(view.bytes(), static_cast<std::uint8_t>(stop));
                        return nb::none();
                    },
                    frame, stopRet);
            if (isdu.is_none()) {
                result = nb::borrow(frame);
                return;
            }
            nb::handle index = PyTuple_GET_ITEM(isdu.ptr(), 0);
            nb::handle subIdx = PyTuple_GET_ITEM(isdu.ptr(), 1);
            result = common::own_static_or_call(
                cls, VB_STR("_processIsduRet"),
                [&] {
                    ByteView view(frame);
                    return isdu_reply(view.bytes(),
                                      static_cast<std::uint16_t>(PyLong_AsLong(index.ptr())),
                                      static_cast<std::uint8_t>(PyLong_AsLong(subIdx.ptr())),
                                      iodd);
                },
                frame, index, subIdx, iodd);
        })) {
            if (!vb::matches(e, "InvalidDataException")) e.rethrow();
            log(logger, VB_STR("debug"), "ioFly-IP %s: %s", address, vb::str(e.value()));
            return Arrival::drop;
        }
        return Arrival::answer;
    }

    void event(nb::handle frame, nb::handle sender) {
        vb::call_method(self, VB_STR("_processEvent"), nb::int_(0), frame, sender,
                        vb::getattr(iofly_class(), VB_STR("_parseIoFlyRawEvent")),
                        vb::getattr(self, VB_STR("_processMasterEventsState")),
                        vb::kw<"store">(nb::handle(Py_False)));
    }
    void stream(nb::handle frame, nb::handle sender) {
        sample_step(self, sender, frame, false, logger);
    }
    nb::object parking() const { return vb::getattr(self, VB_STR("_readBuffer")); }
    nb::object describe(nb::handle frame) const { return hex_of(frame); }
};

VB_METHOD(IoFlyIpBaseDriver, _readCmdStr, "self, address, cmd, stat, noLock=False",
          (self, address, cmd, stat, noLock),
R"(Send command cmd (no payload) to the master at address and return its reply data as UTF-8 text.)") {
    nb::object data = vb::call_method(self, VB_STR("_writeCmd"), address, cmd, stat,
                                      vb::kw<"noLock">(noLock));
    ByteView view(data);
    return vb::checked(PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(view.bytes().data()),
                                            static_cast<Py_ssize_t>(view.size()), "strict"));
}

VB_METHOD(IoFlyIpBaseDriver, _writeCmd, "self, address, cmd, stat, value=b'', noLock=False",
          (self, address, cmd, stat, value, noLock),
R"(Send command cmd with the payload value to the master at address and return the reply's data; DriverException when the reply's status is not 0.)") {
    nb::object reply = vb::call_method(self, VB_STR("_writeCmdEx"), address, cmd, stat, value,
                                       vb::kw<"noLock">(noLock));
    return vb::call_method(iofly_class(), VB_STR("_processCmdRet"), reply, cmd);
}

VB_METHOD(IoFlyIpBaseDriver, _writeCmdEx,
          "self, address, cmd, stat, value=b'', noLock=False, rwIsdu=None, retries=None",
          (self, address, cmd, stat, value, noLock, rwIsdu, retries),
R"(Build the frame of command cmd with the payload value and exchange it with the master at address (noLock: the caller holds the link lock): the whole reply, or for an ISDU request (rwIsdu: index, subIdx, device object) the ISDU data.)") {
    nb::object frame = vb::call_method(iofly_class(), VB_STR("_genCmd"), cmd, value);
    return vb::call_method(self, vb::truthy(noLock) ? VB_STR("_sendRcvNoLock") : VB_STR("_sendRcv"),
                           address, frame, stat, cmd, rwIsdu, retries);
}

// The parameters of an exchange that only the ioFly link takes, converted
// where they enter, before the link's lock: under it the address is a key of
// the link's tables, stat's truth, the frame's octets, the command and the
// tries are read, none of them running the caller's code there.

// The command whose reply ends the exchange: None (any), or an octet.
struct StopCommand : vb::Converted {
    StopCommand(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : nb::object(vb::Octet<"command">(h).held)) {}
    static nb::object describe() {
        return vb::text("octet or None: stopRet, the command whose reply ends the exchange");
    }
};

// The ISDU request an exchange checks its reply against: None, or (index,
// subIdx, iodd) taken as (index, subindex, None) of exact ints, with the
// front end's device object apart (`iodd`), which gives an IO-Link error its
// text only after the lock is released (its code may read from the master
// itself).
struct IsduRequest : vb::Converted {
    nb::object iodd = nb::none();
    IsduRequest(nb::handle h) {
        held = made(h, iodd);
        m_ptr = held.ptr();
    }
    static nb::object made(nb::handle rwIsdu, nb::object &iodd) {
        if (rwIsdu.is_none()) return nb::none();
        vb::HeldItems items(rwIsdu, "rwIsdu is not (index, subIdx, iodd)");
        if (items.size() != 3)
            vb::fail(PyExc_ValueError, "rwIsdu %R is not (index, subIdx, iodd)", rwIsdu.ptr());
        common::Index index(items[0]);
        common::Subindex subIdx(items[1]);
        iodd = nb::borrow(items[2]);
        return vb::tuple_of({index, subIdx, nb::none()});
    }
    static nb::object describe() {
        return vb::text("ISDU request or None: rwIsdu, (index, subindex, the front end's object "
                        "of the device)");
    }
};

// The tries of an exchange: None (the link's own), or a number as int()
// converts it, 1 for any below it.
struct Tries : vb::Converted {
    Tries(nb::handle h)
        : vb::Converted(h.is_none() ? nb::object(nb::none())
                                    : common::option_count(h, "retries", 1)) {}
    static nb::object describe() {
        return vb::text("tries or None: retries, a number as int() converts it (at least 1)");
    }
};

// The steps of the exchange, on values as the converters below made them:
// `address` an exact str (empty or None for any master where a receive
// takes it), `udp` exact bytes, `stat` a record or None, `stopRet` None or
// an exact int, `isdu` None or (index, subindex, None) of exact ints with the
// front end's device object `iodd` apart, `retries` None or an exact int. A
// step hands the next one what it was handed: the step itself runs where
// the operation is the base driver's own, an override is called with the
// same values (common::own_or_call), so each argument is converted once,
// where the call entered.
nb::object base_class() { return vb::global(VB_STR("IoFlyIpBaseDriver")); }

// rwIsdu as an override of a step is handed it: the request with the
// device object in its place again.
nb::object isdu_with(nb::handle isdu, nb::handle iodd) {
    if (isdu.is_none() || iodd.is_none()) return nb::borrow(isdu);
    return vb::tuple_of({vb::item(isdu, 0), vb::item(isdu, 1), iodd});
}

nb::object send_step(nb::handle self, nb::handle address, nb::handle udp) {
    trace(front_end_logger(), VB_STR("debugSendRecv"), 11, VB_STR("ioFly-IP %s: send %s"), address,
          udp);
    nb::object sock = shared::exchange_socket(self);
    if (sock.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("ioFly-IP %s: UDP socket closed"), vb::items(address)));
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(sock, VB_STR("sendto"), udp,
                        vb::tuple_of({address, vb::getattr(self, VB_STR("_udpport"))}));
    })) {
        if (e.matches(PyExc_OSError) && vb::truthy(address))
            vb::setitem(vb::getattr(self, VB_STR("_hasConnErr")), address, nb::handle(Py_True));
        e.rethrow();
    }
    return nb::none();
}

nb::object send_frame(nb::handle self, nb::handle address, nb::handle udp) {
    return common::own_or_call(self, base_class(), VB_STR("_send"),
                               [&] { return send_step(self, address, udp); }, address, udp);
}

nb::object receive_step(nb::handle self, nb::handle address, nb::handle stat, nb::handle stopRet,
                        nb::handle isdu, nb::handle iodd, bool readStream, nb::handle retries) {
    const bool forAddress = vb::truthy(address);
    nb::object logger = front_end_logger();
    const long stop = stopRet.is_none() ? -1 : PyLong_AsLong(stopRet.ptr());
    IoFlyArrivals family{self,       address,    logger,     stopRet,      isdu, iodd,
                         stop,       forAddress, readStream, nb::object()};
    nb::object connErr = vb::getattr(self, VB_STR("_hasConnErr"));

    // The datagram parked for the master, taken first.
    if (forAddress) {
        nb::object parked =
            shared::pop_or_none(vb::getattr(self, VB_STR("_readBuffer")), address);
        if (!parked.is_none() && shared::is_answer(family, parked, address)) return family.result;
    }

    nb::object sock = shared::exchange_socket(self);
    if (sock.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("ioFly-IP %s: UDP socket closed"), vb::items(address)));
    nb::object perReadObj = vb::call_method(sock, VB_STR("gettimeout"));
    if (perReadObj.is_none()) {
        perReadObj = vb::getattr(self, VB_STR("_udpTimeout"));
        vb::call_method(sock, VB_STR("settimeout"), perReadObj);
    }
    const double perRead = float_value(perReadObj);
    const long long waits =
        retries.is_none()
            ? int_value(common::option_count(vb::getattr(self, VB_STR("_recvRetries")),
                                             "retries", 1))
            : int_value(retries);
    // One bound from the receive's start, within the exchange's where it
    // sent a barrier first (the barrier and its own sendings keep one).
    const shared::ReceiveBound bound(waits, perRead, forAddress ? self : nb::handle(), address);
    const shared::WaitTimeout timeout(sock, perRead, shared::WaitTimeout::socket);
    const shared::ExchangeStat record(stat);
    nb::object size = nb::int_(1024);
    long long timedOut = 0;

    // The next datagram: a wait of the receive (ReceiveBound::wait), the
    // socket's time-out shortened to what is left of the bound.
    auto next = [&]() -> Arrived {
        for (;;) {
            nb::object datagram;
            if (vb::Caught e = vb::attempt([&] {
                datagram = bound.wait(timeout, [&] {
                    return vb::call_method(sock, VB_STR("recvfrom"), size);
                });
                if (!datagram.is_valid()) vb::fail(PyExc_TimeoutError, "timed out");
            })) {
                if (!e.matches(PyExc_TimeoutError)) e.rethrow();
                if (++timedOut < waits && !bound.passed()) continue;
                if (forAddress && retries.is_none())
                    vb::setitem(connErr, address, nb::handle(Py_True));
                e.rethrow();
            }
            nb::object data = vb::item(datagram, 0);
            nb::object sender = vb::item(vb::item(datagram, 1), 0);
            trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("ioFly-IP %s: recv %s"), sender,
                  data);
            return {data, sender};
        }
    };
    shared::receive_answer(family, next);
    record.received(bound.start(), timedOut);
    if (forAddress) vb::setitem(connErr, address, nb::handle(Py_False));
    return family.result;
}

nb::object send_receive_step(nb::handle self, nb::handle address, nb::handle udp,
                             nb::handle stat, nb::handle stopRet, nb::handle isdu,
                             nb::handle iodd, nb::handle retries) {
    vb::setitem(vb::getattr(self, VB_STR("lastConnTime")), address, nb::float_(wall_clock()));
    const shared::SocketInHand inHand(self);
    const bool given = !retries.is_none();
    const long long tries =
        given ? int_value(retries)
              : int_value(common::option_count(vb::getattr(self, VB_STR("_sendRetries")),
                                               "retries", 1));
    shared::RetryPolicy policy{tries, 0.0, PyExc_TimeoutError};
    // The replies the master still owes to exchanges that gave up before.
    shared::OwedExchange owed(self, address, udp, iofly::may_answer, nb::handle(),
                              &iofly::kBarrier);
    nb::object barrierCmd;  // the command of the barrier sent, whose reply ends its wait
    // A reply owed that may be taken for this request's (a page read of
    // another address): the barrier first, within the bound of the
    // exchange's own sendings and waits; past the bound a barrier kept,
    // nothing more goes out.
    return shared::owed_send_and_receive(
        owed, policy, shared::ExchangeStat(stat), PyExc_TimeoutError,
        shared::BarrierSteps{
            [&] {
                const long long waits =
                    given ? tries
                          : int_value(common::option_count(
                                vb::getattr(self, VB_STR("_recvRetries")), "retries", 1));
                return shared::udp_receive_bound(self, shared::exchange_socket(self), waits);
            },
            [&](nb::handle barrier) {
                {
                    ByteView view(barrier);
                    barrierCmd = nb::int_(view.bytes()[0]);
                }
                send_frame(self, address, barrier);
            },
            [&] {
                iofly::receive(self, address, nb::none(), barrierCmd, nb::none(), nb::none(),
                               false, retries);
            }},
        [&] { send_frame(self, address, udp); },
        [&] { return iofly::receive(self, address, stat, stopRet, isdu, iodd, false, retries); },
        [&](const vb::Caught &) {
            if (!given || tries > 1)
                log(front_end_logger(), VB_STR("debug"), "ioFly-IP: send timeout (%s): %s",
                    address, hex_of(udp));
        },
        [&] { return owed.bound_left() != 0; });
}

VB_METHOD(IoFlyIpBaseDriver, _sendRcv, "self, address, udp, stat, stopRet, rwIsdu, retries",
          (self, (common::Text<"address">) address, (common::OctetsAs<"udp">) udp,
           (common::Stat) stat, (StopCommand) stopRet, (IsduRequest) rwIsdu, (Tries) retries),
R"(One exchange (_sendRcvNoLock) holding the link lock throughout. The arguments are taken before the lock; an IO-Link error of an ISDU reply gets its text from the device object of rwIsdu after the lock is released.)") {
    nb::object result;
    if (vb::Caught e = vb::attempt([&] {
        result = with_link_lock(self, address, [&] {
            return common::own_or_call(
                self, base_class(), VB_STR("_sendRcvNoLock"),
                [&] {
                    return send_receive_step(self, address, udp, stat, stopRet, rwIsdu,
                                             nb::none(), retries);
                },
                address, udp, stat, stopRet, rwIsdu, retries);
        });
    })) {
        if (rwIsdu.iodd.is_none() || !vb::matches(e, "IOLinkException")) e.rethrow();
        nb::object code = vb::getattr(nb::handle(e.value()), VB_STR("code"));
        vb::raise("IOLinkException", code, rwIsdu.iodd);
    }
    return result;
}

VB_METHOD(IoFlyIpBaseDriver, _sendRcvNoLock, "self, address, udp, stat, stopRet, rwIsdu, retries",
          (self, (common::Text<"address">) address, (common::OctetsAs<"udp">) udp,
           (common::Stat) stat, (StopCommand) stopRet, (IsduRequest) rwIsdu, (Tries) retries),
R"(One exchange with the master at address; the caller holds the link lock. The frame udp is sent up to _sendRetries times (retries: that many, and that many waits per receive), each followed by a receive; the result of the receive that ended it. A reply that a request of an earlier exchange may have, which that exchange gave up waiting for (the sendings an exchange leaves unanswered stay owed by the master), is dropped as late. Where such a request is owed whose reply may pass for this one's (a page read of another address), a master information request goes first as a barrier and its reply is awaited (the replies before it dropped as late), all within the exchange's bound; a barrier unanswered ends the exchange with the time-out, nothing of udp sent.

stat gets the exchange's duration ("sendReceiveDuration") and the sendings before the answer ("sendRepeats"). The socket's time-out after the last try passes on.)") {
    return send_receive_step(self, address, udp, stat, stopRet, rwIsdu, rwIsdu.iodd, retries);
}

VB_METHOD(IoFlyIpBaseDriver, _send, "self, address, udp",
          (self, (common::Text<"address">) address, (common::OctetsAs<"udp">) udp),
R"(Send the frame udp to the master at address; a socket error marks the master's connection as failed and passes on.)") {
    return send_step(self, address, udp);
}

VB_METHOD(IoFlyIpBaseDriver, _rcv,
          "self, address, stat, stopRet, rwIsdu=None, readStream=False, retries=None",
          (self, (common::TextOrNone<"address">) address, (common::Stat) stat,
           (StopCommand) stopRet, (IsduRequest) rwIsdu,
           (common::Flag<"readStream">) readStream, (Tries) retries),
R"(Receive until what ends a receive for the master at address (empty: any master) arrives and return it: the checked reply to command stopRet (for an ISDU request, rwIsdu, its data), for the stream request (48) the master's first datagram, and with readStream a sample's process data or, for a sample the stream skips, empty bytes.

A datagram parked for the master goes first, through the same sorting. Up to _recvRetries waits of the socket's time-out (retries: that many); datagrams sorted away start a wait afresh, never past that many time-outs from the start. The last time-out passes on and, with the default waits, marks the master's connection as failed; stat gets the receive's duration ("receiveDuration") and the waits that timed out ("receiveRepeats").)") {
    return receive_step(self, address, stat, stopRet, rwIsdu, rwIsdu.iodd, readStream.value,
                        retries);
}

VB_METHOD(IoFlyIpBaseDriver, _processMasterEventsState, "self, mode, code, instance, address, port",
          (self, mode, code, instance, address, port),
R"(Apply an ioFly master event of the master at address to its lost-device and wrong-device state.)") {
    vb::call_method(iofly_class(), VB_STR("_processMasterIoFlyEventsState"), mode, code, instance,
                    address, port, vb::getitem(vb::getattr(self, VB_STR("_wrongDevice")), address),
                    vb::getitem(vb::getattr(self, VB_STR("_lostDevice")), address));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace

nb::object korvane::iofly::receive(nb::handle base, nb::handle address, nb::handle stat,
                                   nb::handle stopRet, nb::handle isdu, nb::handle iodd,
                                   bool readStream, nb::handle retries) {
    using namespace VB_UNIT;
    return common::own_or_call(
        base, base_class(), VB_STR("_rcv"),
        [&] {
            return receive_step(base, address, stat, stopRet, isdu, iodd, readStream, retries);
        },
        address, stat, stopRet, isdu_with(isdu, iodd), nb::handle(readStream ? Py_True : Py_False),
        retries);
}
