// IfmUsbSerialMasterDriver: the ifm IO-Link USB master. The USB serial
// master mixin owns the line (open, reconnect, the event-check switch), the
// ifm master driver speaks IoT-core telegrams, and this class carries them
// in the master's frame (engine/usb_frame): 01 01, the length in ten
// hexadecimal digits, the payload. One telegram and its answer run under
// the master's _threadLock (callers holding it pass noLock).
//
// An exchange drops what waits for the link first (the kit's
// `drop_waiting`: an answer that came after its receive had given up, an
// answer sent twice, octets past the end of one), writes the request frame
// and reads answer frames with the kit's serial frame reader and the ifm
// frame cutter: what the frame still lacks, a read at a time, giving up
// with the serial package's SerialTimeoutException "timed out" after
// _recvRetries reads that brought nothing. An answer that names another
// data point than the request's is dropped with a debug line and the next
// one read. Answers to two requests of one data point (two ISDU reads of a
// port) look alike, so a late answer that comes once the request is written
// would pass for its answer: the request of an exchange that got no answer
// stays owed by the master (shared/owed_answers.hpp, `_owedAnswers`), and
// an answer it may have is dropped as late. Where such a request is owed
// (its answer may have been lost), the exchange first writes a read of a
// device-information data point that no owed request names as a barrier
// and receives until nothing mistakable is owed, within the exchange's one
// bound, before it writes its own request. Answers that name no data point
// (a master's "plain" form) are counted: the master answers in order, so
// the last is the request's own once as many came as were asked, or once
// the line goes quiet after fewer (a read that brings nothing: the owed
// answers that did not come were lost). A head that does not begin
// 01 01 raises DriverException "Invalid header received: ..."; a frame cut
// short raises too. Octets read past an answer wait in `nextdata` until the
// next request drops them.
#include "accessors.hpp"
#include "ifm/engine/usb_frame.hpp"
#include "ifm/ifm_master.hpp"
#include "serial_port.hpp"
#include "shared/frame_reader.hpp"
#include "shared/master_contact.hpp"
#include "shared/owed_answers.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;
using common::address_of;
using common::registry;

VB_CLASS(IfmUsbCommDriver, "IfmUsbCommDriver", "UsbCommDriver, IfmCommDriver",
         R"(ifm USB comm driver.)");

VB_METHOD(IfmUsbCommDriver, __init__, "self", (self),
R"(The USB event mixin's state (event buffers, counters, the stream queue); the telegram layer keeps none.)") {
    vb::call_method(vb::global(VB_STR("UsbCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

VB_CLASS(IfmUsbSerialMasterDriver, "IfmUsbSerialMasterDriver",
         "UsbSerialMasterDriver, IfmMasterDriver, IfmUsbCommDriver", R"(ifm USB master driver.)");

// The longest wait for the master's lock: another thread's exchange (at most
// _recvRetries read time-outs) or a data-storage transfer holds it, never
// for this long.
constexpr double kLineLockTimeout = 60.0;

VB_METHOD(IfmUsbSerialMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the ifm USB master on the serial port address, found by the ifm USB base driver baseDrv; registered with the driver registry.

The master is always contacted: with connect true the connection stays open (ports counted and activated, event timer started), otherwise the port is opened, the master information read and the port closed again. A failure leaves no driver registered.)") {
    vb::setattr(self, VB_STR("nextdata"), nb::bytes("", 0));
    vb::call_method(vb::global(VB_STR("IfmUsbCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("IfmMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect, nb::int_(0));
    vb::setattr(self, VB_STR("_commAddr"), address_of(self));
    vb::call_method(vb::global(VB_STR("UsbSerialMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    shared::finish_master(self, options, connect, VB_STR("IfmMasterDriver"),
                          VB_STR("IfmMasterCommands"));
    return nb::none();
}

VB_METHOD(IfmUsbSerialMasterDriver, getMasterInfo, "self, noLock=False",
          (self, (common::Flag<"noLock">) noLock),
R"(The master information, read from the master's device-information data points (the tree read once); None while the master is not connected.)") {
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object tree = vb::call_method(self, VB_STR("_getTree"));
    return vb::call_method(vb::global(VB_STR("IfmCommDriver")), VB_STR("_getMasterInfo"),
                           address_of(self), tree, nb::none(), vb::getattr(self, VB_STR("_sendRcv")),
                           vb::call_method(self, VB_STR("_getStat"), nb::int_(-1)), noLock);
}

VB_METHOD(IfmUsbSerialMasterDriver, getStatusEventAvailable, "self, port=None",
          (self, (common::MasterPortOrNone) port),
R"(Whether events are waiting, read from the master (the USB master pushes none). A master that is not connected refuses (MasterNotConnectedException).)") {
    const common::Gate gate(self);
    return vb::call_method(self, VB_STR("_getStatusEventAvailableDirect"), port);
}

VB_METHOD(IfmUsbSerialMasterDriver, getLostDeviceInfo, "self, port",
          (self, (common::MasterPort) port),
R"(The port's lost-device information, False when there is none.)") {
    return vb::call_method(vb::getattr(self, VB_STR("_lostDevice")), VB_STR("get"), port, Py_False);
}

VB_RAISES(IfmUsbSerialMasterDriver, getStatusPdInvalid, "self, port", "NotSupportedError",
          R"(Not supported by this master: raises NotSupportedError.)");

VB_METHOD(IfmUsbSerialMasterDriver, _checkMasterComm, "self, stat", (self, stat),
R"(Supervision of an idle line: unless event checking is suspended, after minEventcheckTime seconds without an exchange, one read of the master's serial number (time-out 2.0 s); its value is not used and its errors pass on.)") {
    check_idle_link(self, stat, vb::getattr(self, VB_STR("_eventCheckDisabled")),
                    vb::getattr(self, VB_STR("_lastEventCheckTime")));
    return nb::none();
}

// ---------------------------------------------------------------------------
// The link.
// ---------------------------------------------------------------------------
nb::object line_of(nb::handle self) {
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    if (handle.is_none())
        vb::raise("DriverException", vb::percent(nb::str("ifm-USB %s: serial port closed"),
                                                 vb::items(address_of(self))));
    return handle;
}

[[noreturn]] void timed_out(nb::handle) {
    vb::raise_cls(vb::getattr(common::serial_module(), VB_STR("SerialTimeoutException")),
                  nb::str("timed out"));
}

// The ifm frame cutter for the kit's serial frame reader: a head of 12
// octets, then the payload it announces; a head that is not the master's
// raises at once.
struct IfmCutter {
    std::size_t head = usb::kHead;
    shared::Cut cut(ByteSpan held) const {
        const usb::HeadCut c = usb::cut_frame(held);
        switch (c.kind) {
        case usb::HeadCut::whole: return {shared::Cut::whole, c.size};
        case usb::HeadCut::incomplete: return {shared::Cut::incomplete, c.size};
        case usb::HeadCut::bad_start:
            vb::raise("DriverException",
                      str_of("Invalid header received: " + usb::dotted(held.first(usb::kHead))));
        case usb::HeadCut::bad_length:
            vb::fail(PyExc_ValueError, "invalid frame length field: %R",
                     bytes_of(held.subspan(2, usb::kHead - 2)).ptr());
        }
        return {shared::Cut::incomplete, c.size};
    }
    std::size_t skip(ByteSpan) const { return 0; }
    std::size_t next_read(ByteSpan held, std::size_t, bool) const {
        const usb::HeadCut c = usb::cut_frame(held);
        return c.size > held.size() ? c.size - held.size() : 1;
    }
};

// The ifm frames among the octets that wait before a request is written,
// for `drop_waiting`: octets that begin no frame are skipped to the next
// 01, not refused (they are dropped with the rest).
struct IfmWaitingCutter {
    std::size_t head = usb::kHead;
    shared::Cut cut(ByteSpan held) const {
        const usb::HeadCut c = usb::cut_frame(held);
        if (c.kind == usb::HeadCut::whole) return {shared::Cut::whole, c.size};
        if (c.kind == usb::HeadCut::incomplete) return {shared::Cut::incomplete, c.size};
        return {shared::Cut::unusable, held.size()};
    }
    std::size_t skip(ByteSpan held) const {
        std::size_t i = 1;
        while (i < held.size() && held[i] != 0x01) ++i;
        return i;
    }
};

// The answer document of a frame, as text.
std::string_view answer_text(ByteSpan frame) {
    const ByteSpan answer = frame.subspan(std::min(frame.size(), usb::kHead));
    return {reinterpret_cast<const char *>(answer.data()), answer.size()};
}

// Whether the answer frame `frame` may answer the request document
// `request` (its data point, where it names one).
bool may_answer(ByteSpan frame, ByteSpan request) {
    return answers_request(answer_text(frame),
                           {reinterpret_cast<const char *>(request.data()), request.size()});
}

// The barrier of the line (shared/owed_answers.hpp): a read of a data point
// of the master's device information, whose answer names it. A request
// document names the data point its answer names, so answers_request judges
// the answer of a request by the request itself.
constexpr std::string_view kBarrierPoints[] = {"/deviceinfo/serialnumber/getdata",
                                               "/deviceinfo/productcode/getdata"};

bool barrier_clash(ByteSpan request, ByteSpan owed) {
    return answers_request({reinterpret_cast<const char *>(request.data()), request.size()},
                           {reinterpret_cast<const char *>(owed.data()), owed.size()});
}

nb::object barrier_candidate(std::size_t i) {
    if (i >= std::size(kBarrierPoints)) return nb::none();
    std::string doc;
    open_request(doc, "-1", Chars::ascii(kBarrierPoints[i]));
    close_request(doc);
    return bytes_of({reinterpret_cast<const std::uint8_t *>(doc.data()), doc.size()});
}

constexpr shared::Barrier kBarrier{barrier_clash, barrier_candidate};

// The sorting step of a receive: an answer that names another data point
// than the request is dropped, and so is the late answer to a request of an
// exchange that gave up before (shared/owed_answers.hpp); the master sends
// nothing unasked.
struct IfmArrivals : shared::NothingUnasked {
    nb::handle self, address, logger;
    std::string_view request;
    const char *label = "ifm-USB";

    shared::Arrival arrival(nb::handle frame, nb::handle) const {
        bool ours;
        {
            ByteView view(frame);
            ours = answers_request(answer_text(view.bytes()), request);
        }
        return shared::owed_arrival(self, nb::none(), frame,
                                    ours ? shared::Arrival::answer : shared::Arrival::drop);
    }
    nb::object describe(nb::handle frame) const { return vb::repr(frame); }
};

VB_METHOD(IfmUsbSerialMasterDriver, _sendRcv,
          "self, address, data, stat, auth=None, noLock=False, timeout=0, wait=0.0001",
          (self, address, data, stat, auth, noLock, timeout, wait),
R"(Send the telegram data to the master and return the answer's payload (bytes): under the master's lock unless noLock. address, auth and timeout do not change the exchange (the line is this master's, the telegram holds its credentials, the read time-out is the line's).)") {
    (void)address, (void)auth, (void)timeout;
    return vb::call_method(self, vb::truthy(noLock) ? VB_STR("_sendRcvNoLock") : VB_STR("_sendRcvLock"),
                           address, data, stat, wait);
}

VB_METHOD(IfmUsbSerialMasterDriver, _sendRcvLock, "self, address, data, stat, wait=0.0001",
          (self, address, data, stat, wait),
R"(_sendRcvNoLock holding the master's lock, taken within 60 s (DriverException "ifm-USB <address>: time-out waiting for the lock" otherwise). A thread that holds the master's link already (a data-storage transfer, a stream tick) goes on without the master's lock, which is taken before the link.)") {
    nb::object record = common::stat_arg(stat);  // its truth asked before the lock
    return common::with_master_lock(
        self, VB_CONST(PyFloat_FromDouble(kLineLockTimeout)),
        [&] {
            return vb::percent(nb::str("ifm-USB %s: time-out waiting for the lock"),
                               vb::items(address_of(self)));
        },
        [&] { return vb::call_method(self, VB_STR("_sendRcvNoLock"), address, data, record, wait); });
}

nb::object exchange(nb::handle self, nb::handle data, nb::handle stat, nb::handle wait);

VB_METHOD(IfmUsbSerialMasterDriver, _sendRcvNoLock, "self, address, data, stat, wait=0.0001",
          (self, address, data, stat, wait),
R"(One exchange, the caller holding the master's lock: the telegram (ASCII) written in one frame, a pause of wait seconds, the whole answer frame read; its payload.

stat (when given) gets the duration of the exchange, and per answer the wait for it ("receiveDuration") and the reads that brought nothing ("receiveRepeats"). A line that fails at any step (the check of what waits, the write, a read) marks the connection as faulty and raises the serial package's SerialException (the system's error as SerialException "<step> failed: ..."); a good write clears the mark. SerialTimeoutException "timed out" when _recvRetries reads bring nothing or the answer is empty; DriverException "Invalid header received: ..." for a head that is not the master's, "ifm-USB <address>: not enough data received" with the octets got and wanted for a frame cut short. What waits for the link before the request is written is dropped (a debug line); an answer naming another data point than the request's is dropped and the next one read, and so is an answer that a request of an earlier exchange which got no answer may have (such a request stays owed by the master); where the answer names no data point, the answers are counted, the master answering in order, and the last one is taken once as many came as were asked, or once a read brings nothing (the owed answers that did not come were lost). The exchange passes the gate of the link: a master that is not connected sends nothing (MasterNotConnectedException), and the line (the master's _commThreadLock) is held for the whole exchange, waited for at most 60 s from the call's start (DriverException "ifm-USB <address>: time-out waiting for the link").)") {
    (void)address;
    // The gate of the link: a master that is not connected sends nothing,
    // and the line is held for the whole exchange (a stream tick's too).
    return common::on_master_link(
        self, kLineLockTimeout,
        [&] {
            return vb::percent(nb::str("ifm-USB %s: time-out waiting for the link"),
                               vb::items(address_of(self)));
        },
        [&] { return exchange(self, data, stat, wait); });
}

// One exchange of _sendRcvNoLock on the line the caller holds.
nb::object exchange(nb::handle self, nb::handle data, nb::handle stat, nb::handle wait) {
    vb::setattr(self, VB_STR("_lastEventCheckTime"),
                vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));
    nb::object logger = front_end_logger();
    nb::object addr = address_of(self);
    trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("ifm-USB %s: send %s"), addr, data);
    nb::object payload = vb::call_method(data, VB_STR("encode"), nb::str("ascii"));
    std::vector<std::uint8_t> frame;
    {
        ByteView view(payload);
        usb::write_frame(view.bytes(), frame);
    }
    const shared::SerialLine link{self, logger, "ifm-USB", line_of, timed_out};
    ByteView request(payload);
    IfmArrivals family{{}, self, addr, logger,
                       {reinterpret_cast<const char *>(request.bytes().data()),
                        request.bytes().size()}};
    // The answers the master still owes to exchanges that gave up.
    shared::OwedExchange owed(self, nb::none(), payload, may_answer, addr, &kBarrier);
    nb::object timeout = vb::getattr(common::serial_module(), VB_STR("SerialTimeoutException"));
    // What waits for the link cannot answer the request about to be written
    // (what it may answer of the owed requests is settled with it); then
    // the frame, and the pause.
    auto write = [&](ByteSpan octets) {
        shared::drop_waiting(link, IfmWaitingCutter{}, &family);
        shared::write_line(self, line_of(self), bytes_of(octets));
    };
    // An answer owed that may be mistaken for this request's: the barrier
    // first, within the bound of the exchange's receive.
    nb::object answer = shared::owed_send_and_receive(
        owed, shared::RetryPolicy{}, shared::ExchangeStat(stat), timeout,
        shared::BarrierSteps{
            [&] { return shared::serial_bound(self, line_of); },
            [&](nb::handle barrier) {
                trace(logger, VB_STR("debugSendRecv"), 11, VB_STR("ifm-USB %s: send %s"), addr,
                      barrier);
                std::vector<std::uint8_t> barrierFrame;
                {
                    ByteView view(barrier);
                    usb::write_frame(view.bytes(), barrierFrame);
                }
                write({barrierFrame.data(), barrierFrame.size()});
                shared::pause_after_write(wait);
            },
            [&] { shared::receive_on_line(link, IfmCutter{}, family, nb::none(), usb::kHead); }},
        [&] {
            write({frame.data(), frame.size()});
            shared::pause_after_write(wait);
        },
        [&] {
            // Statistics only of an answer had: a receive that timed out
            // records none.
            nb::object reply = shared::receive_on_line(link, IfmCutter{}, family, stat, usb::kHead);
            if (PyBytes_GET_SIZE(reply.ptr()) <= static_cast<Py_ssize_t>(usb::kHead))
                timed_out(self);
            return vb::checked(PySequence_GetSlice(reply.ptr(), usb::kHead, PY_SSIZE_T_MAX));
        },
        [](const vb::Caught &) {});
    return answer;
}

// The operations the USB master takes from its event and telegram mixins
// rather than the abstract ones its bases would give it: it has a stream
// queue of its own, and nothing to fetch for events.
VB_CLASS_STEP(IfmUsbSerialMasterDriver) {
    auto own = [](PyObject *cls, const char *name) {
        return vb::getitem(vb::getattr(vb::global(cls), VB_STR("__dict__")), nb::str(name));
    };
    cls.attr("getStreamBuffer", own(VB_STR("UsbCommDriver"), "getStreamBuffer"));
    cls.attr("clearStreamBuffer", own(VB_STR("UsbCommDriver"), "clearStreamBuffer"));
    cls.attr("_checkUpdateEvents", own(VB_STR("IfmCommDriver"), "_checkUpdateEvents"));
}

VB_STATIC_VALUE(IfmUsbSerialMasterDriver, getDefaultEventCheckPeriod, nb::float_(0.25),
                R"(The default event-check period of an ifm USB master in seconds: 0.25.)");

VB_STATIC_VALUE(IfmUsbSerialMasterDriver, getMinEventCheckPeriod, nb::float_(0.15),
                R"(The shortest event-check period of an ifm USB master in seconds: 0.15.)");

VB_STATIC_FORWARD(IfmUsbSerialMasterDriver, driverName, "IfmUsbSerialBaseDriver",
                  R"(Name of the driver type.)");

VB_STATIC_GLOBAL(IfmUsbSerialMasterDriver, getBaseDriverType, "IfmUsbSerialBaseDriver",
                 R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IfmUsbSerialMasterDriver, getDriverType, "IfmUsbSerial",
                 R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
