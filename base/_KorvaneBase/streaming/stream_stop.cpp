// IoddMasterDriver: the end of a process-data stream. The stop may first
// wait until the table holds a number of samples or covers a duration, then
// shuts the stream down under the master's lock: timer, master-side stream,
// the last buffered samples, the file, the counters, event checking; live
// plots get their last refresh after the lock is released.
//
// Every wait is bounded: the first sample must come within a few sample
// periods, all of them within twice the expected time plus 2 s; otherwise
// the stream is shut down and "No stream data found" raised.
#include "base_close.hpp"
#include "disconnect_bound.hpp"
#include "link_gate.hpp"
#include "numbers.hpp"
#include "streaming/stream.hpp"

#include <algorithm>
#include <optional>

namespace {
namespace VB_UNIT {

using namespace korvanebase::streaming;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

[[noreturn]] void refuse_not_started() {
    vb::raise("QuenlixException",
              nb::str("Process data streaming not started. Please start first."));
}

[[noreturn]] void refuse_no_data() {
    vb::raise("QuenlixException", nb::str("No stream data found"));
}

double monotonic() {
    return to_double(vb::call_method(vb::global(VB_STR("time")), VB_STR("monotonic")));
}

// The base driver's wait, which keeps the event loop of live plots running;
// a plain time.sleep where the base driver has none. The signals pending are
// heeded first.
void wait(double seconds) {
    common::heed_signals();
    nb::object sleeper = vb::getattr_opt(base_driver_class(), VB_STR("sleep"));
    if (!sleeper.is_valid()) sleeper = vb::getattr(vb::global(VB_STR("time")), VB_STR("sleep"));
    vb::call(sleeper, nb::float_(seconds));
}

VB_METHOD(IoddMasterDriver, _streamProcessDataStopTime,
          "self, port=None, maxNumber=0, maxDurationSecs=0",
          (self, (common::MasterPortOrNone) port, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(The stop target (count, seconds): the number of samples the table shall hold when the stream stops and the time the stream needs from its start to take them; (0, 0) when nothing is to be waited for.

maxNumber: a sample count; maxDurationSecs: a duration (at least one sample); the smaller count of both wins, a value of 0 or less sets no limit. The arguments are checked first: TypeError for a port that is no integer or a limit that is no number, IndexError for a port the master does not have, ValueError for a limit that is not finite or a duration of more than 1e9 s. Then refused when no stream runs, or when port names another port than the streamed one.)") {
    nb::object number = nb::borrow(maxNumber);
    if (vb::getattr(self, VB_STR("_pdTimer")).is_none()) refuse_not_started();
    if (!port.is_none() && !vb::equal(port, vb::getattr(self, VB_STR("_pdPort"))))
        refuse_not_started();
    nb::object sampleTime = vb::getattr(self, VB_STR("_pdSampleTimeMs"));
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::object count = zero;
    if (vb::compare(maxDurationSecs, zero, Py_GT)) {
        nb::object ms = vb::checked(PyNumber_Multiply(maxDurationSecs.ptr(), nb::int_(1000).ptr()));
        count = whole_quotient(ms, sampleTime);
        if (vb::compare(count, one, Py_LT)) count = one;
    }
    if (vb::compare(number, zero, Py_GT)) {
        if (!vb::compare(count, zero, Py_GT) || !vb::compare(count, number, Py_LT))
            count = number;
    }
    nb::object rows = nb::int_(vb::len(vb::getattr(self, VB_STR("_pdTable"))));
    if (!vb::compare(count, zero, Py_GT) || vb::compare(rows, count, Py_GE))
        return vb::tuple_of({zero, zero});
    nb::object ms = vb::checked(PyNumber_Multiply(count.ptr(), sampleTime.ptr()));
    return vb::tuple_of({count, vb::checked(PyNumber_TrueDivide(ms.ptr(), nb::int_(1000).ptr()))});
}

VB_METHOD(IoddMasterDriver, streamProcessDataEstimatedTime,
          "self, port=None, maxNumber=0, maxDurationSecs=0",
          (self, (common::MasterPortOrNone) port, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(The seconds a stream needs from its start to take maxNumber samples or cover maxDurationSecs; 0 when it has them already or no limit is given. The arguments are checked as streamProcessDataStop checks them, before it is asked whether a stream runs.)") {
    return vb::item(vb::call_method(self, VB_STR("_streamProcessDataStopTime"), port, maxNumber,
                                    maxDurationSecs),
                    1);
}

// The wait of a stop for `target` rows, without the master's lock, so that
// the stream goes on filling the table.
void wait_for_rows(nb::handle self, nb::handle target, nb::handle seconds) {
    if (!vb::truthy(target)) return;
    nb::object table = vb::getattr(self, VB_STR("_pdTable"));
    const double d = to_double(vb::getattr(self, VB_STR("_pdSampleTimeMs"))) / 500;
    const double poll = std::min(d, 0.2);
    const double firstLimit = std::max(d * 3, 0.45);
    const double t0 = monotonic();
    const double deadline = t0 + 2 * to_double(seconds) + 2;
    while (vb::len(table) == 0) {
        wait(poll);
        if (monotonic() - t0 >= firstLimit) break;
    }
    if (vb::len(table) == 0) refuse_no_data();
    while (vb::compare(nb::int_(vb::len(table)), target, Py_LT)) {
        // Stopped meanwhile by another caller: the shut-down tells.
        if (vb::getattr(self, VB_STR("_pdTimer")).is_none()) return;
        if (monotonic() >= deadline) refuse_no_data();
        wait(poll);
    }
}

// Runs `f`, keeping its Python error in `first` unless an earlier one is
// kept already. Whatever its class: a SystemExit or KeyboardInterrupt out of
// the last read's call-back ends the stream too before it is raised.
template <typename F>
void keep_first(vb::Caught &first, F &&f) {
    vb::Caught e = vb::attempt(std::forward<F>(f));
    if (e && !first) first = std::move(e);
}

VB_METHOD(IoddMasterDriver, streamProcessDataStop,
          "self, port=None, maxNumber=0, maxDurationSecs=0",
          (self, (common::MasterPortOrNone) port, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(Stop the stream, after waiting until its table holds maxNumber samples or covers maxDurationSecs (both 0: at once), and return its table.

The wait ends with "No stream data found" when no sample comes within three sample periods (at least 0.45 s) or not all within twice the expected time plus 2 s; the stream is stopped then too. Refused when no stream runs, or when port names another port than the streamed one; a port or a limit of the wrong kind is refused first (TypeError, IndexError, ValueError naming it). A stop that finds the stream ended by another stop while it waited returns the table. Live plots get one last refresh that draws the samples of the stop's final read: in the stop itself when it is made in the thread that started the stream (the GUI's), so that a figure saved right after it shows every row of the table; at the refresh's next tick in the GUI's thread otherwise.

The stop waits for the master's lock at most _disconnectLockTimeout seconds (inside a disconnect: what is left of the disconnect's bound); past it DriverException "<driver> <address>: time-out waiting for the lock", and the stream runs on. A KeyboardInterrupt (Ctrl-C) or SystemExit before the lock is held ends the stop with the stream's timer cancelled without the lock (the stream counts as running until a later stop ends it); one in the steps of the shut-down is raised once the stream has ended. The wait for the stream timer's thread and the last read of a master-side stream's wait for a tick still running keep what is left of that bound (a close's, inside a close of the base driver).

The call-back gets the samples of the last read once the stream has ended and the master's locks are free, so that it may disconnect the master or close its base driver; inside a close of the base driver, once that close has ended (a close from the call-back then finds nothing left to do, and the call-back's error is an error line of the front end's logger). A stop of the stream from that call-back returns the table at once.

The stream's call-back and decoder may stop it themselves: the stop then reads what the master still buffers without waiting for the tick that runs them, into the table and the file, and the call-back is not called again with those samples (it is running); a stop from the decoder leaves them to the running read, which takes them once the decoder has returned. A stop from the call-back while another thread's stop ends the stream returns the table at once (that stop reads the last samples once the call-back has returned). An error of the last read (of the decoder or the call-back, whatever its class) is raised once the stream has ended.)") {
    // Called back from this thread's own stop (the call-back of its last
    // read): that stop ends the stream, or has ended it.
    if (stopping_master == self.ptr() ||
        ((ended_master == self.ptr() || common::making_call_after_close(self)) &&
         vb::getattr(self, VB_STR("_pdTimer")).is_none()))
        return vb::getattr(self, VB_STR("_pdTable"));
    // A Ctrl-C before the stop holds the master's lock (in its first step,
    // or in the wait for the lock) ends the stop with the stream's timer
    // cancelled without the lock, so that it does not keep the program from
    // ending; the stream counts as running until a later stop ends it. Met
    // in the wait for the rows, it ends the stream as any error there does.
    nb::object target;
    common::stop_timers_if_cut_short(self, common::Timers::stream, [&] {
        target = vb::call_method(self, VB_STR("_streamProcessDataStopTime"), port, maxNumber,
                                 maxDurationSecs);
    });
    nb::object count = vb::item(target, 0);
    vb::setattr(self, VB_STR("_pdMaxNum"), count);

    vb::Caught waitError, stopError;
    keep_first(waitError, [&] { wait_for_rows(self, count, vb::item(target, 1)); });

    const common::MasterLockBound bound(self);
    nb::object lock = vb::getattr(self, VB_STR("_threadLock"));
    // A stop made inside the stream (its call-back, whose tick holds the
    // communication lock) does not wait for a stop of another thread that
    // holds the master's lock and waits for that tick: as soon as that stop
    // has cancelled the stream's timer it is left the ending, and it reads
    // the last samples once the tick is over. The two stops take the locks
    // in opposite orders; this way neither waits for the other.
    std::optional<common::Take> held;
    bool inside = false;
    common::stop_timers_if_cut_short(self, common::Timers::stream, [&] {
        inside = on_stream_thread(self);
        held.emplace(common::take_master_lock(self, lock, bound.left(),
                                              inside ? &common::timer_cancelled : nullptr));
    });
    if (inside && held->took() == common::Took::stopped)
        return vb::getattr(self, VB_STR("_pdTable"));
    if (held->took() != common::Took::taken) bound.refuse();
    bool ended = false;
    // The call-back calls of the last read, made below once the locks are
    // free.
    nb::list deferred;
    held->run([&] {
        // Another stop has finished the stream while this one waited: the
        // stream asked to end has ended.
        if (vb::getattr(self, VB_STR("_pdTimer")).is_none()) return nb::object();
        ended = true;
        ThreadMark stopping(stopping_master, self);
        ThreadMark calls(deferred_calls, deferred);
        keep_first(stopError, [&] { vb::call_method(self, VB_STR("_stopPdStreamTimer")); });
        keep_first(stopError, [&] { vb::call_method(self, VB_STR("_pdStreamStopped")); });
        keep_first(stopError, [&] { vb::call_method(self, VB_STR("enableEventChecking")); });
        return nb::object();
    });
    // The plots draw what the final read took (drawing runs the GUI's
    // Python code: not under the master's lock). A stop from the decoder
    // leaves that to the read it interrupted, which takes the last samples.
    if (ended && stopped_inside != self.ptr())
        keep_first(stopError, [&] { finish_plot_refresh(self); });
    // The call-back gets the last read's samples now, with the stream ended
    // and the master's locks free: it may disconnect the master or close
    // its base driver (a stop of the stream from it returns the table).
    // Inside a close of the base driver in this thread, the close makes the
    // call once it has ended: a close from the call-back then finds nothing
    // left, instead of closing the driver under the close's feet.
    if (vb::len(deferred) > 0) {
        nb::object base;
        keep_first(stopError, [&] {
            base = vb::getattr_opt(self, VB_STR("baseDrv"));
            if (base.is_valid() && (base.is_none() || !common::close_under_way_here(base)))
                base = nb::object();
        });
        ThreadMark endedHere(ended_master, self);
        for (nb::handle call : vb::list_of(deferred))
            keep_first(stopError, [&] {
                if (base.is_valid())
                    common::after_close(base, vb::item(call, 0), vb::item(call, 1), self);
                else
                    vb::call_object(vb::item(call, 0), vb::item(call, 1));
            });
    }
    if (stopError) stopError.rethrow();
    if (waitError) waitError.rethrow();
    return vb::getattr(self, VB_STR("_pdTable"));
}

// The longest wait for the ended timer's thread of a stop that keeps no
// bound (the stop, the disconnect and the close each keep theirs).
constexpr double kThreadWait = 1.0;
// The slices of that wait: the thread is looked at this often.
constexpr double kThreadWaitSlice = 0.1;

// Waits for the ended timer's thread (never called from that thread: a
// call-back that stops its own stream does not wait for itself) within what
// is left of the bound of the stop, disconnect or close under way, so that
// a tick whose call-back does not return holds the close no longer than its
// bound. A thread still running afterwards ends after its tick: the timer
// is cancelled.
void wait_for_thread(nb::handle self, nb::handle timer) {
    const std::optional<double> left = common::MasterLockBound::left_under_way(self);
    const double until = monotonic() + (left ? *left : kThreadWait);
    for (;;) {
        if (!vb::truthy(vb::call_method(timer, VB_STR("is_alive")))) return;
        const double rest = until - monotonic();
        if (rest <= 0) return;
        vb::call_method(timer, VB_STR("join"), nb::float_(std::min(rest, kThreadWaitSlice)));
    }
}

// The end of a master-side stream on the master's side: the stop command
// and the last read of what the master still sends, up to the stop's
// confirmation, as one exchange on the link, holding the communication lock
// as the ticks do (so that it cannot meet a tick still running): an
// exchange of another caller that got the link between the two would take
// the confirmation, which only this read may take, for a frame of nobody's.
// Made inside a tick (`own`: a stop from the stream's call-back or
// decoder), the tick holds that lock already; a stop from the decoder
// (`inLoop`) leaves the reading to the sample loop it interrupted. The link
// is waited for behind the exchanges before it within what is left of the
// stop's bound (at its end, one attempt that does not wait). Each step runs
// whatever the one before raised; the first failure is kept in `error`.
void end_master_side(nb::handle self, bool own, bool inLoop, vb::Caught &error) {
    auto stop_and_read = [&] {
        keep_first(error, [&] { vb::call_method(self, VB_STR("streamProcessDataStopCmd")); });
        if (!inLoop)
            keep_first(error, [&] { vb::call_method(self, VB_STR("readStreamProcessData"), true); });
        return nb::none();
    };
    if (own) {
        stop_and_read();
        return;
    }
    const common::MasterLockBound bound(self);
    keep_first(error, [&] {
        common::hold_link(
            vb::getattr(self, VB_STR("_commThreadLock")), self, bound.left(),
            [&] {
                return vb::percent(nb::str("PD stream (%s): Failed to get lock"),
                                   vb::items(vb::getattr(self, VB_STR("address"))));
            },
            stop_and_read);
    });
}

// Drops the timer and the device object and closes the file; a read whose
// sample loop runs in this thread (the stop came from its decoder) still
// writes to the file and closes it when its loop ends.
void release_stream(nb::handle self, bool closeFile) {
    vb::setattr(self, VB_STR("_pdTimer"), nb::none());
    vb::setattr(self, VB_STR("_pdIodd"), nb::none());
    nb::object file = vb::getattr(self, VB_STR("_pdFile"));
    if (file.is_none()) return;
    vb::setattr(self, VB_STR("_pdFile"), nb::none());
    vb::setattr(self, VB_STR("_pdWriter"), nb::none());
    if (closeFile) vb::call_method(file, VB_STR("close"));
}

// A timed stream whose timer fell behind by more than it makes up lost the
// samples of the slots it skipped: the stop says how many. (A master-side
// stream loses nothing by a late drain: the master keeps the samples.)
void report_missed(const nb::object &logger, nb::handle self, nb::handle timer) {
    nb::object missed = vb::getattr(timer, VB_STR("_missedSlots"), nb::int_(0));
    if (!vb::compare(missed, nb::int_(0), Py_GT)) return;
    log(logger, VB_STR("warning"),
        "PD stream (%s): %s sample slots missed (the stream timer was held up)",
        vb::getattr(self, VB_STR("address")), missed);
}

VB_METHOD(IoddMasterDriver, _stopPdStreamTimer, "self", (self),
R"(Stop the stream timer, with the master's lock held by the caller: cancel it, tell a sampling master to stop and collect what it still buffered, close the file.)") {
    vb::call_method(self, VB_STR("_checkLock"));
    nb::object timer = vb::getattr(self, VB_STR("_pdTimer"));
    const bool timed = vb::truthy(vb::getattr(self, VB_STR("_pdTimedReading")));
    if (timer.is_none()) {
        if (!timed) vb::call_method(self, VB_STR("streamProcessDataStopCmd"));
        return nb::none();
    }
    // Each step runs even when one before it failed: the stream ends in any
    // case, and the first failure is raised afterwards.
    nb::object logger = front_logger();
    vb::Caught error;
    // Stopped from inside one of the stream's ticks, and from inside its
    // sample loop (the decoder): that loop reads on to the end of what the
    // master delivers.
    bool own = false;
    keep_first(error, [&] { own = on_stream_thread(self); });
    const bool inLoop = own && reading_master == self.ptr();
    if (inLoop) stopped_inside = self.ptr();
    keep_first(error, [&] { log(logger, VB_STR("debug"), "Stopping PD stream timer..."); });
    keep_first(error, [&] { vb::call_method(timer, VB_STR("cancel")); });
    if (!own) keep_first(error, [&] { wait_for_thread(self, timer); });
    // A master whose stream has ended on its side already (one that forgot
    // it and could not be asked again: _resumePdStream) is told nothing.
    bool masterSide = !timed;
    if (masterSide)
        keep_first(error, [&] { masterSide = !vb::truthy(vb::getattr(self, VB_STR("_pdStreamEnd"))); });
    if (masterSide) end_master_side(self, own, inLoop, error);
    keep_first(error, [&] { release_stream(self, !inLoop); });
    if (timed) keep_first(error, [&] { report_missed(logger, self, timer); });
    if (error) error.rethrow();
    log(logger, VB_STR("info"), "Stopped PD stream timer: %s (read %s values)",
        vb::getattr(self, VB_STR("address")),
        nb::int_(vb::len(vb::getattr(self, VB_STR("_pdTable")))));
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _pdStreamStopped, "self", (self),
R"(The bookkeeping of an ended stream: the process-wide stream counters go down. The plot refresh is left running for its last round, which draws what the stop read last and then stops it.)") {
    add_to_counter(VB_STR("_numStreamingActive"), -1);
    if (vb::truthy(vb::getattr(self, VB_STR("_pdPlot"))))
        add_to_counter(VB_STR("_numStreamPlottingActive"), -1);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
