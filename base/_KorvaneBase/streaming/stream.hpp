// What the files of process-data streaming share: the front end's logger,
// the clock, the master's locks, the process-wide stream counters, and the
// steps of a stream that belong to the live plots (stream_plots.cpp).
//
// The wall clock is time.time and sleeps are time.sleep, looked up at each
// call, so a test that substitutes them sets the time stamps and the waits.
#pragma once

#include "korvanebase.hpp"
#include "clock.hpp"
#include "stream_tick.hpp"
#include "unpack.hpp"

namespace korvanebase::streaming {

inline nb::object base_driver_class() { return vb::global(VB_STR("IoddBaseDriver")); }

inline nb::object brandolt_attr(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("Brandolt")), name);
}

// The front end's logger, or an invalid object while the front end has not
// installed itself (CommonDriverManager.iodd unset): streams run without
// log lines then.
inline nb::object front_logger() {
    nb::object iodd = common::front_end();
    if (!vb::truthy(iodd)) return nb::object();
    nb::object logger = vb::getattr(iodd, VB_STR("_logger"), nb::none());
    return logger.is_none() ? nb::object() : logger;
}

// logger.<level>(fmt, args...) when there is a logger.
using common::log;

// Seconds since the epoch (time.time(), common/clock.hpp).
using common::wall_time;

// The local date-time now, from time.time().
inline nb::object now() {
    nb::object datetime_cls =
        vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime"));
    return vb::call_method(datetime_cls, VB_STR("fromtimestamp"), wall_time());
}

inline double to_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

using common::with_lock;

using common::acquire_within;

// The one lock of the process under which the stream counters of
// IoddBaseDriver change: starts and stops of different masters run
// concurrently, and a counter read and written back by two of them at once
// would lose a change.
inline nb::handle counter_lock() {
    return VB_CONST(vb::call(vb::getattr(vb::import("threading"), VB_STR("Lock")))
                        .release()
                        .ptr());
}

// IoddBaseDriver.<name> += delta, under the counters' lock. The counter is
// read from the class at each change, so a rebound class attribute counts.
inline void add_to_counter(PyObject *name, long delta) {
    nb::object cls = base_driver_class();
    nb::object step = nb::int_(delta);
    with_lock(counter_lock(), [&] {
        vb::setattr(cls, name, vb::add(vb::getattr(cls, name), step));
    });
}


// ---------------------------------------------------------------------------
// A stream stopped from inside itself.
// ---------------------------------------------------------------------------
// The master whose read of samples (readStreamProcessData) runs its sample
// loop in this thread now, and the master whose stream this thread is
// stopping; null otherwise. Plain state of the thread, set and read without
// calling Python.
inline thread_local PyObject *reading_master = nullptr;
inline thread_local PyObject *stopping_master = nullptr;
// The master whose stream was stopped from inside the sample loop running
// in this thread: the stop left the samples still buffered to that loop.
inline thread_local PyObject *stopped_inside = nullptr;
// The list (of the stop under way in this thread) that takes the call-back
// call of its last read, as (call-back, arguments): the stop makes that call
// once it has ended the stream and let go of the master's locks, so that the
// call-back may disconnect the master or close its base driver (which wait
// for those locks) instead of waiting for its own thread. Null while no stop
// of this thread takes them.
inline thread_local PyObject *deferred_calls = nullptr;
// The master whose stop runs the deferred call-backs of its last read in
// this thread now: a stop of that stream from one of them returns its table
// at once (the stream has ended).
inline thread_local PyObject *ended_master = nullptr;

// Marks `master` in `slot` for a scope, and puts back what was there.
class ThreadMark {
public:
    ThreadMark(PyObject *&slot, nb::handle master) : slot_(slot), before_(slot) {
        slot = master.ptr();
    }
    ~ThreadMark() { slot_ = before_; }
    ThreadMark(const ThreadMark &) = delete;
    ThreadMark &operator=(const ThreadMark &) = delete;

private:
    PyObject *&slot_;
    PyObject *before_;
};

// Whether this thread runs the master's stream timer (its ticks).
using common::on_stream_thread;

// The whole number of times `b` goes into `a` (a / b truncated toward zero),
// where a quotient that misses a whole number only by the rounding of the
// division counts as that number: 0.3 / 0.1 is 2.9999999999999996 in binary
// floating point, and 0.3 ms at 0.1 ms per unit are 3 units.
nb::object whole_quotient(nb::handle a, nb::handle b);

// ---------------------------------------------------------------------------
// The steps of a stream that serve its live plots (stream_plots.cpp).
// ---------------------------------------------------------------------------
// In the start, before the master's lock is taken: the plot argument (a
// true one) as a new list of specifications, each a new list of at least
// three elements; ValueError for one that is none, QuenlixException without
// the plotting library. What the caller gave is
// read here only, so that its __len__, __iter__ and __getitem__ run without
// the lock.
nb::list plot_specs(nb::handle plot);

// In the start, with the master's lock held, after the test for the plotting
// library: turns the plot argument into the list of plot specifications
// (figures, axes, lines, one empty queue per line in _plotQueues) and
// returns it; the start stores it as _pdPlot.
nb::object setup_plots(nb::handle self, nb::handle plot, nb::handle iodd,
                       nb::handle maxPlotRows, nb::handle matlabFieldNaming,
                       nb::handle figKwArgs);

// In the start, last, when the stream plots: starts the refresh timer of the
// plots into _plotUpdateTimer, and notes its thread (this one) in
// _plotThread. The start has already raised
// IoddBaseDriver._numStreamPlottingActive and cleared _plotCbAct; a refresh
// in a Tk or Qt event loop raises _numPlotApps with add_to_counter.
void start_plot_refresh(nb::handle self);

// In a stop that ended a stream with live plots, after the master's lock is
// released: in the thread whose GUI runs the refresh, its last round now
// (the final read's samples drawn, the refresh stopped, the queues emptied);
// in any other thread nothing, the refresh's next tick does it there.
void finish_plot_refresh(nb::handle self);

// In a read of samples that took n > 0: hands the batch columns `cdata` of
// the read's samples (the table held rowCount rows before them) to the plot
// queues, holding _plotMutex, which it waits for at most 0.5 s (the read
// holds the master's link). A batch that cannot wait for the lock (a refresh
// draws meanwhile) waits in _plotPending, in its order, and the next feeding
// or refresh that holds the lock feeds it first: no row is left out of the
// lines.
void plot_batch(nb::handle self, nb::handle cdata, Py_ssize_t n, Py_ssize_t rowCount);

} // namespace korvanebase::streaming
