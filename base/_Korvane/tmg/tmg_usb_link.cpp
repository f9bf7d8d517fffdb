// TmgUsbSerialMasterDriver: the link of a TMG master on a USB serial line.
// The master driver owns the line; one request and its confirmation run
// under its own _threadLock (callers that hold it already pass noLock).
//
// The line carries an unbroken byte stream: a frame is cut from it by its
// length field (octets 0-1, little-endian), so frames of any length the
// field states are cut whole (an ISDU answer of 255 data octets is a
// 261-octet frame). While the length is unknown a read takes everything
// that has arrived, afterwards exactly what the frame lacks; octets read
// past the end of a frame wait in `nextdata` for the next receive. Unasked
// frames come between the answers: event frames (02 04) go to the event
// buffers, stream frames (02 20) to the stream queue while a stream runs
// (dropped otherwise, or handed to a stream reader that asks for them).
//
// A receive ends with the serial package's SerialTimeoutException "timed
// out" after _recvRetries reads that brought nothing; unasked frames that
// keep arriving cannot hold it past _recvRetries read time-outs from its
// start. Octets whose length field states less than the field itself can
// never become a frame (a stuck stream otherwise), and so can octets whose
// length field states more than the longest frame (a stray octet before a
// frame): they are dropped up to the next plausible frame head (a length of
// 4 to kMaxAnswer and the marker). A frame cut short is dropped with its
// error.
//
// Before a request is written, what waits for the link (carried over in
// `nextdata` or held by the line) is taken without waiting: events and
// stream frames among it go where they belong, anything else (a late
// answer, an answer sent twice, a surplus) is dropped, so that it is never
// taken for the answer to this request (shared/frame_reader.hpp,
// `drop_waiting`). A TMG answer does not say which request it answers
// beyond its code and port, which an error answer and several operations
// do not keep to; so a late answer that comes once this request is written
// would pass for its answer: the request of an exchange that got no answer
// stays owed by the master (shared/owed_answers.hpp, `_owedAnswers`), and
// an answer it may have is dropped as late. Where such a request is owed
// (its answer may have been lost), the exchange first writes the
// master-information request as a barrier and receives until nothing
// mistakable is owed, within the exchange's one bound (_recvRetries read
// time-outs), before it writes its own request; a second answer to that
// barrier is dropped as late too. The record is the master's, kept by its
// device: a line closed and opened again there (a reconnect, a disconnect
// and connect) carries the answers the master still sends, which stay
// recognisable as late; any other frame is the answer, judged as the
// request's answer is judged.
//
// The exchange runs on the shared skeleton (shared/link_exchange.hpp): the
// lock, one sending (a serial master is not asked twice), the bound of a
// receive on the exchange clock, the sorting of what arrives (UsbArrivals
// below) and the statistics; frames are read by the shared frame reader
// (shared/frame_reader.hpp) with the serial line as its source and the TMG
// stream cutter.
#include "shared/link_exchange.hpp"
#include "shared/frame_reader.hpp"
#include "shared/owed_answers.hpp"
#include "tmg/engine/serial_stream.hpp"
#include "tmg/tmg_usb.hpp"
#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;
namespace usb = korvane::tmg::usb;

VB_EXTEND(TmgUsbSerialMasterDriver, "TmgUsbSerialMasterDriver");

// The longest wait for the master's lock: another thread's exchange (at
// most _recvRetries read time-outs) or a data-storage transfer holds it,
// never for this long.
constexpr double kLineLockTimeout = 60.0;
// The head of the 20-octet master-information answer.
constexpr std::uint8_t kInfoAnswerHead[] = {0x14, 0x00, 0x02, 0x67};

using shared::Arrival;
using shared::Arrived;
using shared::exchange_clock;

// Whether `data` begins with the head of a master-information answer.
bool starts_with_info_answer(nb::handle data) {
    ByteView view(data);
    ByteSpan b = view.bytes();
    return b.size() >= sizeof kInfoAnswerHead &&
           std::equal(std::begin(kInfoAnswerHead), std::end(kInfoAnswerHead), b.begin());
}

// The sorting step of the serial line: event frames go to the event
// buffers, stream frames to the stream queue while a stream runs (dropped
// otherwise) unless the caller reads streams itself; any other frame is the
// answer, but not when a master-information answer follows it ("Receive
// failed", the answer behind it stays for the next receive).
struct UsbArrivals {
    nb::handle self, address, logger;
    bool readStream;
    const char *label = "TMG-USB";

    Arrival arrival(nb::handle frame, nb::handle) const {
        FrameKind kind;
        {
            ByteView view(frame);
            kind = classify(view.bytes());
        }
        if (kind == FrameKind::event) return Arrival::event;
        if (kind == FrameKind::stream) {
            if (readStream) return Arrival::answer;
            return vb::truthy(vb::getattr(self, VB_STR("_pdTimer"))) ? Arrival::stream
                                                                     : Arrival::drop;
        }
        // The answer, unless it is the late answer to a request of an
        // exchange that gave up before (shared/owed_answers.hpp); what ends
        // the wait for a barrier ends only that wait. A master-information
        // answer behind the answer fails the receive, unless the record
        // drops it as late in turn (the answer taken in place of an owed
        // poll's, the poll's own behind it).
        const Arrival owed = shared::owed_arrival(self, nb::none(), frame);
        if (owed != Arrival::answer || shared::owed_resyncing(self, nb::none())) return owed;
        nb::object rest = vb::getattr(self, VB_STR("nextdata"));
        if (starts_with_info_answer(rest)) {
            const shared::OwedExchange *x = shared::OwedExchange::of(self, nb::none());
            if (!x || !x->owes(rest))
                vb::raise("DriverException",
                          vb::add(nb::str("Receive failed: next = "), vb::repr(rest)));
        }
        return Arrival::answer;
    }
    void event(nb::handle frame, nb::handle) const {
        vb::call_method(self, VB_STR("_processEventTmg"), frame);
    }
    void stream(nb::handle frame, nb::handle) const {
        nb::object queue = vb::call_method(self, VB_STR("getStreamBuffer"));
        if (!queue.is_none()) vb::call_method(queue, VB_STR("put"), frame);
    }
    nb::object parking() const { return nb::dict(); }  // one master per line: nothing to park
    nb::object describe(nb::handle frame) const {
        ByteView view(frame);
        return str_of(hex_delim(view.bytes(), '.'));
    }
};

// The serial package's SerialTimeoutException("timed out").
[[noreturn]] void timed_out(nb::handle) {
    vb::raise_cls(vb::getattr(usb::serial_module(), VB_STR("SerialTimeoutException")),
                  nb::str("timed out"));
}

// The serial stream cutter of the TMG frames (engine/serial_stream) for the
// shared frame reader.
struct TmgCutter {
    std::size_t head = kFrameHead;
    shared::Cut cut(ByteSpan held) const {
        const StreamCut c = cut_stream(held);
        const auto kind = c.kind == CutKind::whole      ? shared::Cut::whole
                          : c.kind == CutKind::unusable ? shared::Cut::unusable
                                                        : shared::Cut::incomplete;
        return {kind, c.size};
    }
    std::size_t skip(ByteSpan held) const { return resync_skip(held); }
    std::size_t next_read(ByteSpan held, std::size_t waiting, bool resyncing) const {
        return korvane::tmg::next_read(held, waiting, resyncing);
    }
};

// ---------------------------------------------------------------------------
// Sending.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, _sendTMG, "self, bytesdata, stat, wait=0.0001",
          (self, (RequestAs<"bytesdata">) bytesdata, (common::Stat) stat, (Pause) wait),
R"(Send the request bytesdata and return the master's answer frame, holding the master's lock for the whole exchange.

DriverException "TMG-USB <address>: time-out waiting for the lock" when the lock is not obtained within 60 s. A thread that holds the master's link already (a data-storage transfer, a stream tick) goes on without the master's lock, which is taken before the link.)") {
    const nb::handle record = stat;  // converted before the lock
    return common::with_master_lock(
        self, VB_CONST(PyFloat_FromDouble(kLineLockTimeout)),
        [&] {
            return vb::percent(nb::str("TMG-USB %s: time-out waiting for the lock"),
                               vb::items(address_of(self)));
        },
        [&] { return vb::call_method(self, VB_STR("_sendTMGnoLock"), bytesdata, record, wait); });
}

VB_METHOD(TmgUsbSerialMasterDriver, _sendTMGnoLock, "self, bytesdata, stat, wait=0",
          (self, (RequestAs<"bytesdata">) bytesdata, (common::Stat) stat, (Pause) wait),
R"(Send the request bytesdata and return the master's answer frame; the caller holds the master's lock. stat (when given) gets the duration of the exchange ("sendReceiveDuration") and the sendings before the answer ("sendRepeats", always 0). Errors of the write and the receive pass on; nothing is retried. A line that fails at any step (the check of what waits, the write, a read) marks the connection as faulty (hasConnectionError()) and raises the serial package's SerialException (the system's error as SerialException "<step> failed: ..."); a good write clears the mark.

What waits for the link before the request is written cannot answer it: event frames among it go to the event buffers and stream frames to the stream queue, anything else is dropped (one debug line). A request whose exchange got no answer stays owed by the master: an answer it may have, coming while a later exchange waits, is dropped as late. Where such a request is owed, the master-information request goes first, as a barrier, and its answer is awaited (the answers before it dropped as late) within the exchange's one bound; a barrier unanswered ends the exchange with SerialTimeoutException, nothing of bytesdata written.

The exchange passes the gate of the link: a master that is not connected sends nothing (MasterNotConnectedException), and the serial line (the master's _commThreadLock) is held for the whole exchange, so that no other exchange, a stream tick's included, runs on it meanwhile; it is waited for at most 60 s from the call's start (DriverException "TMG-USB <address>: time-out waiting for the link").)") {
    return common::on_master_link(
        self, kLineLockTimeout,
        [&] {
            return vb::percent(nb::str("TMG-USB %s: time-out waiting for the link"),
                               vb::items(address_of(self)));
        },
        [&] {
            // The answers the master still owes to exchanges that gave up.
            shared::OwedExchange owed(self, nb::none(), bytesdata.octets, may_answer,
                                      address_of(self), &kLinkBarrier);
            nb::object timeout =
                vb::getattr(usb::serial_module(), VB_STR("SerialTimeoutException"));
            // What waits for the link is dropped before each write (its
            // events and stream frames go their ways), then `octets` written.
            auto write = [&](nb::handle octets, nb::handle pause) {
                nb::object logger = front_end_logger();
                const shared::SerialLine link{self, logger, "TMG-USB", usb::line_of, timed_out};
                UsbArrivals family{self, address_of(self), logger, false};
                shared::drop_waiting(link, TmgCutter{}, &family);
                vb::call_method(self, VB_STR("_sendTMGdata"), octets, pause);
            };
            // An answer owed that may be mistaken for this request's: the
            // barrier first, within the bound of the exchange's receive.
            return shared::owed_send_and_receive(
                owed, shared::RetryPolicy{}, shared::ExchangeStat(stat), timeout,
                shared::BarrierSteps{
                    [&] { return shared::serial_bound(self, usb::line_of); },
                    [&](nb::handle barrier) { write(barrier, wait); },
                    [&] { vb::call_method(self, VB_STR("_recvTMG"), nb::none()); }},
                [&] { write(bytesdata, wait); },
                [&] { return vb::call_method(self, VB_STR("_recvTMG"), stat); },
                [](const vb::Caught &) {});
        });
}

VB_METHOD(TmgUsbSerialMasterDriver, _sendTMGdata, "self, data, wait=0.0001",
          (self, (RequestAs<"data">) data, (Pause) wait),
R"(Write one frame (bytes or hexadecimal text) to the master's serial line, then pause wait seconds; no answer is read.

A write that fails with the serial package's SerialException (or the system's error, raised as SerialException "write failed: ...") marks the connection as faulty (hasConnectionError()) and raises again; a good write clears the mark. DriverException "TMG-USB <address>: serial port closed" without an open line.)") {
    trace(front_end_logger(), VB_STR("debugSendRecv"), 11, VB_STR("TMG-USB %s: send %s"),
          address_of(self), data);
    shared::write_line(self, usb::line_of(self), data.octets);
    if (wait.any()) common::pause(wait);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Receiving.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, _recvTMG, "self, stat, readStream=False",
          (self, (common::Stat) stat, (common::Flag<"readStream">) readStream),
R"(The next frame from the master's serial line that is not an unasked event or stream frame (a stream frame too when readStream is true).

Frames are cut by their length field; octets past a frame wait in nextdata for the next call, which starts from them. Event frames go to the event buffers, stream frames to the stream queue while a stream runs. stat (when given) gets the wait for each frame that had to be read ("receiveDuration") and its reads that brought nothing ("receiveRepeats").

Raises the serial package's SerialTimeoutException "timed out" when _recvRetries reads bring nothing; DriverException "TMG-USB <address>: not enough data received" with the octets got and wanted for a frame cut short (its octets are dropped), "Received data too short: ..." for a frame of fewer than 4 octets, and "Receive failed: next = ..." when a master-information answer follows the frame (it stays for the next call), unless it is the late answer of a request the master still owes. A line that fails marks the connection as faulty (hasConnectionError()) and raises the serial package's SerialException.)") {
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::float_(wall_clock()));
    nb::object logger = front_end_logger();
    const shared::SerialLine link{self, logger, "TMG-USB", usb::line_of, timed_out};
    shared::SerialFrames<TmgCutter> frames(
        link, TmgCutter{}, at_least_one(vb::getattr(self, VB_STR("_recvRetries"))),
        shared::ExchangeStat(stat));
    // A frame holds at least its length field, the marker and its code.
    auto next = [&]() -> Arrived { return {frames.next(4), nb::none()}; };
    UsbArrivals family{self, address_of(self), logger, readStream.value};
    return shared::receive_answer(family, next).frame;
}

VB_METHOD(TmgUsbSerialMasterDriver, _hasData, "self", (self),
R"(What waits for the stream reader: (octets, frame) for the oldest frame of the stream queue, else (octets waiting, None), the octets held in nextdata and on the line.

Called by the stream timer, whose thread does not hold the master's lock, a frame waiting on the line is read here holding the lock (taken without waiting: while an exchange holds it, that exchange queues the stream frames it meets, and the call reports nothing waiting).)") {
    nb::object queue = vb::call_method(self, VB_STR("getStreamBuffer"));
    if (!queue.is_none()) {
        nb::object queued = take_queued_frame(queue);
        if (queued.is_valid()) return vb::tuple_of({nb::int_(vb::len(queued)), queued});
    }
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    long long waiting = vb::len(vb::getattr(self, VB_STR("nextdata")));
    if (!handle.is_none()) waiting += shared::line_waiting(self, handle);
    if (waiting == 0) return vb::tuple_of({nb::int_(0), nb::none()});

    nb::object timer = vb::getattr(self, VB_STR("_pdTimer"));
    nb::object current = vb::call_method(vb::import("threading"), VB_STR("current_thread"));
    if (timer.is_none() || !current.is(timer))
        return vb::tuple_of({nb::int_(waiting), nb::none()});
    common::Take own = common::take_free(vb::getattr(self, VB_STR("_threadLock")), self, true);
    if (!own) return vb::tuple_of({nb::int_(0), nb::none()});
    nb::object frame = own.run([&] {
        nb::object stat =
            vb::call_method(self, VB_STR("_getStat"), vb::getattr(self, VB_STR("_pdPort")));
        return vb::call_method(self, VB_STR("_recvTMG"), stat, nb::handle(Py_True));
    });
    return vb::tuple_of({nb::int_(vb::len(frame)), frame});
}

// ---------------------------------------------------------------------------
// The exchange.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, _processTMGmsg, "self, ret, confCode, retPort=None",
          (self, (common::OctetsAs<"ret">) ret, (ConfCode) confCode,
           (common::Flag<"retPort">) retPort),
R"(Check a received frame against confCode (an integer or a collection of them): (payload, code, port) for a match, the payload from octet 5 with retPort (from octet 4 and port None without it; None counts as False); (None, the frame from octet 3, None) for another code.)") {
    (void)self;
    return checked_frame(ret, confCode, retPort.value);
}

VB_METHOD(TmgUsbSerialMasterDriver, _processTMG,
          "self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None, "
          "retPort=None, noLock=False",
          (self, (RequestAs<"data">) data, (common::Stat) stat, (ConfCode) confCode, (Pause) wait,
           (common::Flag<"raiseErr">) raiseErr, (common::TextOrNone<"errStr">) errStr,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd,
           (common::Flag<"retPort">) retPort, (common::Flag<"noLock">) noLock),
R"(Exchange the request data (bytes or hexadecimal text) with the master: the triple of the checked confirmation (see _processTMGmsg).

confCode: the code expected (None: the request's own; an integer, a collection of them, or hexadecimal text). An answer with another code raises, when raiseErr, DriverException (errStr, or the master's error code, or the unexpected answer) or IOLinkException (an IO-Link error answer, its text from iodd); without raiseErr it gives (None, the answer from octet 3, None). noLock: the caller holds the master's lock.)") {
    return request_answer(
        data, confCode, noLock, raiseErr, errStr, iodd,
        [&](nb::handle request, PyObject *send) {
            return vb::call_method(self, send, request, stat, wait);
        },
        [&](nb::handle answer, nb::handle expected) {
            // The master's own check on the frame and codes as they are
            // (an override is called with them).
            return common::own_or_call(
                self, vb::global(VB_STR("TmgUsbSerialMasterDriver")), VB_STR("_processTMGmsg"),
                [&] { return checked_frame(answer, expected, retPort.value); }, answer, expected,
                retPort);
        },
        [&] { return address_of(self); });
}

// ---------------------------------------------------------------------------
// The event poll.
// ---------------------------------------------------------------------------
VB_METHOD(TmgUsbSerialMasterDriver, _checkUpdateEvents, "self, address=None",
          (self, (vb::AsGiven<"accepted and not used: the master has its own line">) address),
R"(Poll the master for its events when nothing was received for minEventcheckTime seconds and event checking is not suspended: the master-information request, whose answer is dropped; the event frames the master sent before it go to the buffers. Nothing is sent while the line is closed. Takes the master's lock: not for a caller that holds it. address: not used.)") {
    (void)address;
    if (vb::getattr(self, VB_STR("handle")).is_none()) return nb::none();
    if (!vb::equal(vb::getattr(self, VB_STR("_eventCheckDisabled")), nb::int_(0)))
        return nb::none();
    const double idle =
        wall_clock() - float_value(vb::getattr(self, VB_STR("_lastEventCheckTime")));
    if (idle < float_value(vb::getattr(self, VB_STR("minEventcheckTime")))) return nb::none();
    // The master-information request 05 00 02 67 00.
    nb::object request = frame_object(build_frame(kMasterInfo, 0, {}));
    vb::call_method(self, VB_STR("_sendTMG"), request,
                    vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
