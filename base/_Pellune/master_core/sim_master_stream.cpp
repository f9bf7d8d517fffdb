// SimMasterCore: process-data streaming on the master's side, the core's
// part of the streaming framework's hooks. A start runs a sampling timer of
// the core ("SimPdStream ('<address>', <port>)"): each tick reads the
// process data in of the streamed port and puts it into a queue, from which
// the framework collects the samples one at a time; a stop puts the end
// marker None behind them. The queue stays after the stop until it is
// drained, and the next start makes a new one.
//
// A tick whose read fails puts the read's exception into the queue in the
// sample's place, from which the master driver counts the failed samples
// of its stream; the timer reports the failure (through the front end's
// logger when there was one at the start) and goes on, so that a passing
// fault costs one sample, not the stream. A core that is no longer valid
// (its master removed) ends its stream at the next tick.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimMasterCore, "SimMasterCore");

nb::object get(nb::handle self, PyObject *name) { return vb::getattr(self, name); }

// Ends a running stream: the end marker behind the samples, the timer
// cancelled (a tick already running completes), the stream state cleared,
// then the timer's thread waited for, at most kLockTimeout seconds (a tick
// held up longer by a device's source is left to end by itself: the thread
// is a daemon), unless the stream is ended from that thread itself. A stop
// that returns so leaves no thread of its stream behind.
void end_stream(nb::handle self) {
    nb::object timer = get(self, VB_STR("_pdStreamTimer"));
    if (timer.is_none()) return;
    nb::object queue = get(self, VB_STR("_pdStreamData"));
    if (!queue.is_none()) vb::call_method(queue, VB_STR("put"), nb::none());
    vb::call_method(timer, VB_STR("cancel"));
    pellune::set_together(self, {{VB_STR("_pdStreamTimer"), Py_None}, {VB_STR("_pdPort"), Py_None}});
    nb::object current = vb::call_method(vb::import("threading"), VB_STR("current_thread"));
    if (current.is(timer)) return;
    vb::call_method(timer, VB_STR("join"), VB_CONST(PyFloat_FromDouble(pellune::kLockTimeout)));
}

VB_METHOD(SimMasterCore, getStreamingSpec, "self", (self),
R"(The limits of streaming on the master's side: (scale, minDt, maxDt, minDtTimedMs) = (1, 10, 2550, 0.5): sample times of 10 to 2550 ms in steps of 1 ms; timed sampling from 0.5 ms.)") {
    return vb::tuple_of({nb::int_(1), nb::int_(10), nb::int_(2550), nb::float_(0.5)});
}

VB_METHOD(SimMasterCore, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port, (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (pellune::TimedSampling) timedSampling),
R"(Start sampling the process data in of port every sampleTimeMs milliseconds on the master's side.

Returns (code, sample time in ms): (0, t) started, (-1, t) the sample time is one for timed sampling (nothing started), (1, 0) a sample time not above 0, (2, 0) a stream runs already. The framework's check of the sample time raises for one that cannot be served. Refused first: a port the master does not have (IndexError) or one that is no integer, a sample time that is no number (TypeError), NaN or an infinity (ValueError).)") {
    vb::call_method(self, VB_STR("checkValid"));
    nb::object zero = nb::int_(0);
    if (!vb::compare(sampleTimeMs, zero, Py_GT)) return vb::tuple_of({nb::int_(1), zero});
    if (!get(self, VB_STR("_pdStreamTimer")).is_none()) return vb::tuple_of({nb::int_(2), zero});
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object setup = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs,
                                       vb::item(spec, 0), vb::item(spec, 1), vb::item(spec, 2),
                                       vb::item(spec, 3), timedSampling);
    nb::object dt = vb::item(setup, 0);
    nb::object effective = vb::checked(PyNumber_Multiply(dt.ptr(), vb::item(setup, 1).ptr()));
    if (vb::truthy(vb::item(setup, 2))) return vb::tuple_of({nb::int_(-1), effective});

    nb::object queue = vb::call(vb::global(VB_STR("Queue")));
    nb::object name = vb::percent(nb::str("SimPdStream ('%s', %s)"),
                                  vb::items(get(self, VB_STR("address")), port));
    nb::object interval = vb::checked(PyNumber_TrueDivide(dt.ptr(), nb::int_(1000).ptr()));
    nb::object logger = pellune::front_end_logger();
    nb::object timer = vb::call(
        vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("RepeatTimer")), name, interval,
        get(self, VB_STR("_pdGenStreamTimerCallback")),
        logger.is_valid() ? nb::handle(logger) : nb::handle(Py_None));
    // A sampler left running must not keep the interpreter from ending.
    vb::setattr(timer, VB_STR("daemon"), Py_True);
    pellune::set_together(self, {{VB_STR("_pdPort"), port},
                                 {VB_STR("_pdStreamData"), queue},
                                 {VB_STR("_pdStreamTimer"), timer}});
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(timer, VB_STR("start"));
    })) {
        pellune::set_together(self,
                              {{VB_STR("_pdStreamTimer"), Py_None}, {VB_STR("_pdPort"), Py_None}});
        e.rethrow();
    }
    return vb::tuple_of({zero, effective});
}

VB_METHOD(SimMasterCore, parseStreamProcessDataCmd, "self, data, finish",
          (self, (vb::AsGiven<"not used by a simulated master">) data,
           (common::Flag<"finish">) finish),
R"(The next item of the sample queue without waiting: a sample (the process data in as read), the exception of a sample whose read failed, or the end marker None after a stop. None when finish is true and the queue is empty, or before the first start; queue.Empty when finish is false and the queue is empty. data is not used.)") {
    nb::object queue = get(self, VB_STR("_pdStreamData"));
    if (queue.is_none()) return nb::none();
    if (finish.value && vb::truthy(vb::call_method(queue, VB_STR("empty"))))
        return nb::none();
    return vb::call_method(queue, VB_STR("get_nowait"));
}

VB_METHOD(SimMasterCore, streamProcessDataStopCmd, "self", (self),
R"(Stop the sampling: the end marker None goes into the queue behind the samples, which stay to be collected. Nothing without a running stream.)") {
    vb::call_method(self, VB_STR("checkValid"));
    end_stream(self);
    return nb::none();
}

VB_METHOD(SimMasterCore, _pdGenStreamTimerCallback, "self", (self),
R"(One tick of the sampling timer: the process data in of the streamed port into the queue; a read that fails puts its exception there instead and raises it again, for the timer to report.)") {
    if (!vb::truthy(vb::call_method(self, VB_STR("isValid")))) {
        end_stream(self);
        return nb::none();
    }
    // Taken together before the read: a stop meanwhile leaves them None.
    nb::object port = get(self, VB_STR("_pdPort"));
    nb::object queue = get(self, VB_STR("_pdStreamData"));
    if (port.is_none() || queue.is_none()) return nb::none();
    nb::object sample;
    if (vb::Caught e = vb::attempt([&] {
        sample = vb::call_method(self, VB_STR("readProcessData"), port, nb::none());
    })) {
        // Whatever its class: the device's source is the user's code.
        vb::call_method(queue, VB_STR("put"), e.value());
        e.rethrow();
    }
    vb::call_method(queue, VB_STR("put"), sample);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
