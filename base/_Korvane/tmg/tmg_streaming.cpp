// Master-side process-data streaming of TMG masters: the stream hooks of the
// streaming framework.
//
// After the start frame 09 00 02 1E (port, interval in master units, three
// zero octets) the master sends the port's input process data by itself,
// one unasked stream frame (02 20: port, process data, status octet) per
// sample, until the stop frame ends it (05 00 02 1E port over UDP, 05 00 02
// 1F port over USB). The stop is not waited for: its confirmation comes
// among the stream frames, and the parse of the stream's last read takes it
// as the end of the stream. A TMG-IP master samples every 50 ms to 2550 ms
// in steps of 10 ms, a TMG-USB master every 10 ms to 255 ms in steps of
// 1 ms; other sample times, or a master that does not start, leave the
// sampling to the framework's timer (timed sampling).
//
// The framework starts a stream holding the master's _threadLock. On a
// TMG-USB master that is the lock of its line, so the start frame is
// exchanged without taking it again; the TMG-IP masters of one base driver
// share its socket, whose lock (the base driver's _threadLock) the start
// exchange takes.
//
// The transports put arriving stream frames into the master's stream queue;
// the stream reads take them from there or, when it is empty, from the
// link.
#include "tmg/tmg_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");
VB_EXTEND(TmgIpMasterDriver, "TmgIpMasterDriver");

constexpr std::uint8_t kMaxInterval = 255;
constexpr std::uint8_t kPdRead = 0x0A;

bool is_tmg_ip(nb::handle self) {
    const int r = PyObject_IsInstance(self.ptr(), vb::global(VB_STR("TmgIpMasterDriver")).ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

nb::object times(nb::handle a, nb::handle b) {
    return vb::checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}

// A sample time in milliseconds as a plain number (an exact int, else a
// float): the set-up check judges it against the master's limits (a time of
// 0 or less is too low).
using SampleTime = common::RealMilliseconds<"sampleTimeMs">;

// The choice of sampling: None (the master's streaming when it can, else
// timed), or a truth value asked once (True: timed, False: the master's).
using SamplingChoice = common::FlagOrNone<"timedSampling">;

[[noreturn]] void stream_read_failed(ByteSpan frame) {
    vb::raise("DriverException", str_of("Failed reading stream data: " + hex_delim(frame, ' ')));
}

VB_METHOD(TmgMasterDriver, getStreamingSpec, "self", (self),
R"(The limits of master-side streaming: (scale, minDt, maxDt, minDtTimedMs), scale in ms per master unit, the intervals in master units, the shortest timed-sampling period in ms.

TMG-IP: (10, 5, 255, 10.0); TMG-USB: (1, 10, 255, 0.5); on Windows the timed minimum is 50.0.)") {
    const bool ip = is_tmg_ip(self);
    const long unit = ip ? 10 : 1;
    const long lowest = ip ? 50 : 10;
    const double timed = on_windows() ? 50.0 : (ip ? 10.0 : 0.5);
    return vb::tuple_of({nb::int_(unit), nb::int_(lowest / unit), nb::int_(kMaxInterval),
                         nb::float_(timed)});
}

VB_METHOD(TmgMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port, (SampleTime) sampleTimeMs,
           (SamplingChoice) timedSampling),
R"(Start master-side streaming of the port's process data every sampleTimeMs: (code, sample time in ms).

Code 0: the master streams; -1: timed sampling (the sample time lies outside what the master streams, or timedSampling is True, or the master did not start and timedSampling is None); above 0: the master's refusal (timedSampling False). The stream queue is emptied first. Errors of the set-up check pass on; nothing is sent then.)") {
    const common::Gate gate(self);
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object scale = vb::item(spec, 0), minDt = vb::item(spec, 1), maxDt = vb::item(spec, 2),
               minDtTimedMs = vb::item(spec, 3);
    nb::object setup = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs, scale,
                                       minDt, maxDt, minDtTimedMs, timedSampling);
    nb::object interval = vb::item(setup, 0), unit = vb::item(setup, 1);
    const bool timed = vb::truthy(vb::item(setup, 2));
    vb::call_method(self, VB_STR("clearStreamBuffer"));
    vb::setattr(self, VB_STR("_pdStreamEnd"), Py_False);
    if (timed) return vb::tuple_of({nb::int_(-1), times(interval, unit)});

    nb::object frame = frame_object(
        stream_start_request(vb::octet_value(port, "port"), vb::octet_value(interval, "interval")));
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
    nb::object noLock = nb::bool_(!is_tmg_ip(self));
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), frame, stat,
                                     vb::kw<"retPort">(nb::handle(Py_True)),
                                     vb::kw<"noLock">(noLock));
    nb::object payload = payload_of(self, ret, frame);
    std::optional<StreamStart> started;
    {
        ByteView view(payload);
        started = parse_stream_start(view.bytes());
    }
    if (!started) {
        // A confirmation without its result octet: the unexpected response.
        first_octet(self, ret, frame);
        vb::raise("DriverException", nb::str("Invalid stream start confirmation"));
    }
    if (started->result != 0 && timedSampling.is_none()) {
        nb::object fallback = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs, unit,
                                              minDt, maxDt, minDtTimedMs, nb::handle(Py_True));
        log(front_end_logger(), VB_STR("info"), "%s: PD streaming failed, switch to timed sampling",
            vb::getattr(self, VB_STR("address")));
        return vb::tuple_of({nb::int_(-1), times(vb::item(fallback, 0), vb::item(fallback, 1))});
    }
    if (started->interval) interval = nb::int_(*started->interval);
    return vb::tuple_of({nb::int_(started->result), times(interval, unit)});
}

VB_METHOD(TmgMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, (common::OctetsOrNoneAs<"data">) data, (common::Flag<"finish">) finish),
R"(The process data of one streamed sample (a byte array; the status octet kept as the port's status), or None when the frame ends the stream.

data: a received stream frame; data None or empty: the next frame of the stream queue, or of the link when the queue is empty. finish (or a cancelled stream timer): the stream is being stopped, and a frame of another code than a stream frame is the stop's confirmation, which sets _pdStreamEnd. DriverException "Failed reading stream data: ..." for any other frame.)") {
    nb::object frame = nb::borrow(data);
    if (!vb::truthy(frame)) {
        // The master's stream queue; a TMG-IP master that has not started a
        // stream since it was connected has none, which is as good as an
        // empty one.
        nb::object queue;
        if (vb::Caught e = vb::attempt([&] {
            queue = vb::call_method(self, VB_STR("getStreamBuffer"));
        })) {
            if (!e.matches(PyExc_LookupError)) e.rethrow();
        }
        nb::object queued;
        if (queue.is_valid() && !queue.is_none()) queued = take_queued_frame(queue);
        if (queued.is_valid()) {
            frame = queued;
        } else {
            // Nothing queued: read the link.
            nb::object port = vb::getattr(self, VB_STR("_pdPort"));
            nb::object stat = vb::call_method(self, VB_STR("_getStat"),
                                              port.is_none() ? nb::object(nb::int_(-1)) : port);
            frame = vb::call_method(self, VB_STR("_recvTMG"), stat, nb::handle(Py_True));
        }
    }
    bool finishing = finish.value;
    if (!finishing) {
        nb::object timer = vb::getattr(self, VB_STR("_pdTimer"));
        finishing = !timer.is_none() && vb::truthy(vb::getattr(timer, VB_STR("cancelled")));
    }
    const bool ip = is_tmg_ip(self);
    bool ends;
    {
        ByteView view(frame);
        ends = finishing && ends_stream(view.bytes());
    }
    if (ends) {
        vb::call_method(self, VB_STR("_processTMGmsg"), frame,
                        nb::int_(ip ? kStreamControl : kStreamStopUsb), nb::handle(Py_True));
        vb::setattr(self, VB_STR("_pdStreamEnd"), Py_True);
        return nb::none();
    }
    nb::object ret =
        vb::call_method(self, VB_STR("_processTMGmsg"), frame, nb::int_(kStreamCode),
                        nb::handle(Py_True));
    nb::object payload = vb::item(ret, 0), port = vb::item(ret, 2);
    nb::object sample;
    {
        ByteView view(frame);
        if (payload.is_none() || port.is_none()) stream_read_failed(view.bytes());
        ByteView octets(payload);
        if (vb::attempt_as<StreamSampleShort>([&] {
            sample = bytes_of(stream_sample(octets.bytes(), !ip));
        })) {
            stream_read_failed(view.bytes());
        }
    }
    return vb::call_method(self, VB_STR("_processPdIn"), sample, port, nb::int_(kPdRead));
}

// ---------------------------------------------------------------------------
// TMG-IP.
// ---------------------------------------------------------------------------
VB_METHOD(TmgIpMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(Tell the master to stop streaming the streamed port (05 00 02 1E port); its confirmation is not waited for.)") {
    const common::Gate gate(self);
    vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_streamProcessDataStopCmd"),
                    vb::getattr(self, VB_STR("address")), vb::getattr(self, VB_STR("_pdPort")));
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, _hasData, "self", (self),
R"(The next streamed frame of the master as (number of octets, frame), (0, b"") when none is waiting: the oldest of the stream queue, else one that waits on the socket, read without waiting. The socket's time-out is restored whatever the read raises.)") {
    nb::object queued = take_queued_frame(vb::call_method(self, VB_STR("getStreamBuffer")));
    if (queued.is_valid()) return vb::tuple_of({nb::int_(vb::len(queued)), queued});
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), vb::getattr(self, VB_STR("_pdPort")));
    nb::object frame;
    vb::call_method(base, VB_STR("setUdpTimeout"), nb::float_(0.0));
    if (vb::Caught e = vb::attempt([&] {
        frame = vb::call_method(self, VB_STR("_recvTMG"), stat, nb::handle(Py_True));
    })) {
        vb::call_method(base, VB_STR("setUdpTimeout"));
        if (!e.matches(PyExc_BlockingIOError)) e.rethrow();

        return vb::tuple_of({nb::int_(0), bytes_of({})});
    }
    vb::call_method(base, VB_STR("setUdpTimeout"));
    return vb::tuple_of({nb::int_(vb::len(frame)), frame});
}

} // namespace VB_UNIT
} // namespace
