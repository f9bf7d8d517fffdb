// IoddMasterDriver: the start of a process-data stream. The set-up check the
// masters' start hooks share, the preparation of the stream table and file,
// and the start itself with its timer; the state queries of a stream.
//
// A master streams one port at a time. The start refuses a second stream
// before it touches anything of the running one, and a start that fails
// once the stream's set-up has begun takes back what it did: the file is
// closed, event checking is switched on again, a master-side stream that
// the hook started is stopped, the timer and the counters are undone.
#include "link_gate.hpp"
#include "numbers.hpp"
#include "ports.hpp"
#include "streaming/stream.hpp"

#include <cmath>

namespace korvanebase::streaming {

// The quotient a / b as a whole number, cut toward zero, but first snapped to a whole number that
// it misses only by floating-point error. 0.3 / 0.1 gives 2.9999999999999996 and becomes 3, where
// cutting alone would give 2; 0.25 / 0.1 stays 2.5 and becomes 2.
nb::object whole_quotient(nb::handle a, nb::handle b) {
    nb::object q = vb::checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
    double d = to_double(q);
    // The tolerance is 1e-12 of the rounded value, and 1e-12 flat for values below 1, so a
    // quotient near zero still has a margin. An infinite or NaN quotient skips the snap and is
    // refused by PyLong_FromDouble with OverflowError or ValueError.
    if (std::isfinite(d)) {
        double r = std::nearbyint(d);
        if (std::fabs(d - r) <= 1e-12 * std::fmax(1.0, std::fabs(r))) d = r;
    }
    return vb::checked(PyLong_FromDouble(std::trunc(d)));
}

} // namespace korvanebase::streaming

namespace {
namespace VB_UNIT {

using namespace korvanebase::streaming;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

// Set by the master-side stream hooks of a master once its stream has
// delivered its last sample; every master has it, false until then.
VB_ATTR(IoddMasterDriver, _pdStreamEnd, false);

nb::object zero() { return nb::int_(0); }

// One refusal for the checks in streamProcessDataStart, start_locked and _preparePdStream, so a
// second start reads the same wherever it is caught. It does not return, and callers need no
// return after it.
[[noreturn]] void refuse_running() {
    vb::raise("QuenlixException", nb::str("Process data streaming already running"));
}

// ---------------------------------------------------------------------------
// Set-up check of the master hooks.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _checkStreamSetup,
          "self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None",
          (self, (common::RealMilliseconds<"sampleTimeMs", common::Negative::refused>) sampleTimeMs,
           (vb::AsGiven<"the master's own streaming limit (getStreamingSpec)">) scale,
           (vb::AsGiven<"the master's own streaming limit (getStreamingSpec)">) minDt,
           (vb::AsGiven<"the master's own streaming limit (getStreamingSpec)">) maxDt,
           (vb::AsGiven<"the master's own streaming limit (getStreamingSpec)">) minDtTimedMs,
           (vb::AsGiven<"the start's choice of sampling, handed back as given when true">)
               timedSampling),
R"(Check a requested sample time against the master's streaming limits.

scale: milliseconds per master time unit; minDt, maxDt: the master-side interval limits in those units (maxDt < 0: no master-side streaming; minDt == maxDt: not implemented); minDtTimedMs: the shortest sample time of timed sampling. timedSampling None chooses: timed sampling when the sample time lies above the master's longest interval, or below its shortest and not below minDtTimedMs. Timed sampling counts in units of 0.1 ms from minDtTimedMs to 60000 ms.

Returns (dt, scale, timedSampling): the sample time in whole units, the unit and the sampling way. TypeError for a sample time that is no number, ValueError for a negative or not finite one or one above 1e12 ms.)") {
    nb::object timed;
    // The truth of a given choice is asked once.
    const bool chosen = !timedSampling.is_none() && vb::truthy(timedSampling);
    // With scale 1, minDt 5, maxDt 100 and minDtTimedMs 3, a request of 200 ms lies above the
    // longest interval and 4 ms fits between 3 and 5, so both are timed. 50 ms stays master-side,
    // and so does 2 ms, which the limit check below then refuses.
    if (timedSampling.is_none()) {
        nb::object maxMs = vb::checked(PyNumber_Multiply(maxDt.ptr(), scale.ptr()));
        // The test that maxMs is above zero keeps a negative maxDt from making this clause true
        // for each sample time. Such a master gets timed sampling by itself only through the
        // second clause; otherwise the check of hi below reports that it cannot stream.
        bool automatic = (vb::compare(sampleTimeMs, maxMs, Py_GT) &&
                          vb::compare(maxMs, zero(), Py_GT)) ||
                         (vb::compare(minDtTimedMs, sampleTimeMs, Py_LE) &&
                          vb::compare(sampleTimeMs,
                                      vb::checked(PyNumber_Multiply(minDt.ptr(), scale.ptr())),
                                      Py_LT));
        timed = nb::bool_(automatic);
    } else {
        // A true choice goes back as the very object given, a false one as plain False. Its truth
        // is already in chosen and is not asked again, since that could run the object's own code
        // a second time.
        timed = chosen ? nb::borrow(timedSampling) : nb::bool_(false);
    }
    nb::object unit = nb::borrow(scale), lo = nb::borrow(minDt), hi = nb::borrow(maxDt);
    // nb::bool_ holds one of Python's two bool singletons, so comparing pointers is enough for the
    // automatic choice.
    const bool isTimed = timedSampling.is_none() ? timed.ptr() == Py_True : chosen;
    // The limits change together with the unit, so that dt, lo and hi are counted alike: a
    // minDtTimedMs of 3 gives lo = 30, and 60000 ms gives hi = 600000. Changing the unit alone
    // would compare tenths of a millisecond with master units.
    if (isTimed) {
        unit = nb::float_(0.1);
        lo = vb::checked(PyNumber_TrueDivide(minDtTimedMs.ptr(), unit.ptr()));
        hi = vb::checked(PyNumber_TrueDivide(nb::int_(60000).ptr(), unit.ptr()));
    }
    // The limits are checked on the whole units, not on the requested time. With a unit of 1 ms a
    // request of 5.9 ms counts as 5 and passes a lower limit of 5; with the timed unit 25.07 ms
    // becomes 250 units, that is 25 ms.
    nb::object dt = whole_quotient(sampleTimeMs, unit);
    nb::object address = vb::str(vb::getattr(self, VB_STR("address")));
    // Timed sampling has replaced hi by a positive bound, so this refuses only master-side
    // sampling. It comes before the test for equal limits, so a master with both limits at -1 is
    // reported as not supporting streaming rather than as not implemented.
    if (vb::compare(hi, zero(), Py_LT))
        vb::raise("NotSupportedError",
                  vb::add(nb::str("Hardware streaming not available: "), address));
    if (vb::equal(lo, hi))
        vb::raise("DriverException",
                  vb::add(nb::str("Hardware streaming not implemented yet: "), address));
    nb::str hw(isTimed ? "False" : "True");
    // Turns the bound back into milliseconds for the message: a lower limit of 5 units at 2 ms per
    // unit reads as 10 ms. It raises each time it is called, so the comparisons below call it only
    // when a limit is broken.
    auto limit = [&](const char *head, nb::handle bound) {
        nb::object ms = vb::checked(PyNumber_Multiply(bound.ptr(), unit.ptr()));
        vb::raise("DriverException",
                  vb::percent(nb::str("%s%s ms, hw=%s): %s"),
                              vb::items(nb::str(head), vb::str(ms), hw, address)));
    };
    // Both limits are themselves allowed: dt equal to lo or to hi passes.
    if (vb::compare(dt, lo, Py_LT)) limit("Too low sample time (min. is ", lo);
    if (vb::compare(dt, hi, Py_GT)) limit("Too high sample time (max. is ", hi);
    // dt has a meaning only together with the unit returned beside it, which for timed sampling is
    // 0.1 and not the scale that was passed in. A caller gets the accepted sample time in
    // milliseconds as dt times unit, for example 250 times 0.1.
    return vb::tuple_of({dt, unit, timed});
}

// ---------------------------------------------------------------------------
// Stream table and file.
// ---------------------------------------------------------------------------
// Python's open(), looked up among the builtins at each call.
nb::object builtin_open() {
    // The dictionary lookup reports a missing name by an empty handle and not by an exception, so
    // the NameError that Python code would see is raised here. The handle is borrowed; the caller
    // gets a reference of its own.
    nb::handle fn = vb::dict_get(PyEval_GetBuiltins(), VB_STR("open"));
    if (!fn.is_valid()) vb::fail(PyExc_NameError, "name 'open' is not defined");
    return nb::borrow(fn);
}

// Refuses a plot specification whose x or y name no column of the stream
// gives: names holds the record item names of a record of two or more items.
void check_plot_names(nb::handle plot, nb::handle names) {
    nb::list ynames;
    ynames.append(nb::str("index"));
    ynames.append(nb::str("value"));
    vb::for_each(names, [&](nb::handle n) { ynames.append(n); });
    // The three time names are valid for x only. The y names are added to them, so an item name
    // can serve on either axis, while a y of "time" is refused.
    nb::list xnames;
    for (const char *n : {"time", "seconds", "minutes"}) xnames.append(nb::str(n));
    vb::for_each(ynames, [&](nb::handle n) { xnames.append(n); });
    nb::object is_list = brandolt_attr(VB_STR("is_list"));
    vb::for_each(plot, [&](nb::handle spec) {
        // The length is checked before the second and third entries are read. Entries after the
        // third are not looked at here, and neither is the target in first place.
        if (vb::len(spec) < 3)
            vb::fail(PyExc_ValueError,
                     "Plot specification needs a target, an x-data name and a y-data name: %R",
                     spec.ptr());
        nb::object x = vb::item(spec, 1), y = vb::item(spec, 2);
        // None and an x that is_list accepts pass without being looked up among the names; a
        // single name must be one of xnames.
        if (!x.is_none() && !vb::truthy(vb::call(is_list, x)) && !vb::contains(xnames, x))
            vb::fail(PyExc_ValueError,
                     vb::percent(nb::str("Invalid x-data name: '%s'"), vb::items(x)));
        if (!vb::contains(ynames, y))
            vb::fail(PyExc_ValueError,
                     vb::percent(nb::str("Invalid y-data name: '%s'"), vb::items(y)));
    });
}

VB_METHOD(IoddMasterDriver, _preparePdStream,
          "self, filename, iodd, format, append=False, plot=None",
          (self, (vb::AsGiven<"the start's file name (a text or bytes path) or None">) filename,
           (vb::AsGiven<"the front end's object of the device, asked for its columns">) iodd,
           (common::Text<"format">) format, (common::Flag<"append">) append,
           (vb::AsGiven<"the start's plot specifications, checked against the columns">) plot),
R"doc(Prepare where the samples of a new stream go: the stream table, headed "time" and one "name (type)" column per value of the device's process data in ("PD (bytes)" without iodd), and, for a filename, the tab-separated stream file with its header row (none when appending).

The plot specifications are checked against the columns; a running stream is refused.)doc") {
    if (!vb::getattr(self, VB_STR("_pdTimer")).is_none()) refuse_running();
    // Two forms of the same names: columns gets the table headings, itemNames the bare names that
    // a plot specification uses. An item "Temp" of type "IntegerT" becomes the heading "Temp
    // (IntegerT)" but is plotted as "Temp".
    nb::list columns, itemNames;
    columns.append(nb::str("time"));
    nb::handle columnFmt = VB_CONST(PyUnicode_FromString("%s (%s)"));
    if (vb::truthy(iodd)) {
        nb::object selection = vb::call_method(iodd, VB_STR("getProcessDataSelection"));
        nb::object definition =
            vb::call_method(iodd, VB_STR("_getProcessDataInfoEx"), selection, nb::str("in"));
        // Refused before _pdTable is replaced and before a file is opened, so the table of the
        // last stream can still be read after this failure.
        if (!vb::truthy(definition))
            vb::raise("QuenlixException", nb::str("No process data in definition available"));
        nb::object type = vb::getitem(definition, VB_STR("type"));
        // A record gives one column per item, in the order of the record's items; another type
        // gives a single column from the definition's own name and type. The read writes the
        // values of a decoded dictionary one after the other, so their order has to match these
        // columns.
        if (vb::equal(type, nb::str("RecordT"))) {
            nb::object record = vb::getitem(definition, VB_STR("record"));
            vb::for_each(vb::call_method(record, VB_STR("items")), [&](nb::handle entry) {
                nb::object name = vb::item(entry, 0);
                nb::object itemType = vb::getitem(vb::item(entry, 1), VB_STR("type"));
                columns.append(vb::percent(columnFmt, vb::items(name, itemType)));
                itemNames.append(name);
            });
        } else {
            columns.append(vb::percent(
                columnFmt, vb::items(vb::getitem(definition, VB_STR("name")), type)));
        }
    } else {
        columns.append(nb::str("PD (bytes)"));
    }
    // columns includes the time column, so more than 2 means at least two record items. A record
    // with a single item has the columns time and that item, and is plotted as "value" or "index",
    // not by the item's name.
    if (vb::truthy(plot))
        check_plot_names(plot, vb::len(columns) > 2 ? nb::object(itemNames)
                                                    : nb::object(nb::list()));

    // The table is made before the file is opened, because the file's header row is taken from the
    // table's field_names.
    nb::object table = vb::call(brandolt_attr(VB_STR("ProcessDataStreamTable")), columns);
    vb::setattr(self, VB_STR("_pdTable"), table);

    if (vb::truthy(filename)) {
        const bool appending = append.value;
        // The csv writer ends its rows with its own line ending, and newline "" keeps the text
        // layer from translating it; on Windows each row would otherwise end in an extra carriage
        // return. The encoding is fixed, so the file does not depend on the system's locale.
        nb::dict openArgs;
        openArgs["encoding"] = nb::str("utf-8");
        openArgs["newline"] = nb::str("");
        nb::object file =
            vb::call_kw(builtin_open(), openArgs, filename, nb::str(appending ? "a" : "w"));
        nb::object writer;
        if (vb::Caught e = vb::attempt([&] {
            nb::dict writerArgs;
            writerArgs["dialect"] = nb::str("excel-tab");
            writer = vb::call_kw(vb::getattr(vb::global(VB_STR("csv")), VB_STR("writer")),
                                 writerArgs, file);
            // Only the append flag decides, not the state of the file: mode "a" creates a missing
            // file, and that new file gets no header row either.
            if (!appending)
                vb::call_method(writer, VB_STR("writerow"),
                                vb::getattr(table, VB_STR("field_names")));
        })) {
            // The file is not handed out: close it here, whatever the close says.
            if (vb::attempt([&] {
                vb::call_method(file, VB_STR("close"));
            })) {
            }
            e.rethrow();
        }
        // Stored only once the writer exists and the header is written, so _pdFile and _pdWriter
        // are set as a pair. The read tests _pdFile alone and then uses _pdWriter without a test
        // of its own.
        vb::setattr(self, VB_STR("_pdFile"), file);
        vb::setattr(self, VB_STR("_pdWriter"), writer);
    }
    vb::setattr(self, VB_STR("_pdTimeFormat"), format);
    return nb::none();
}

// Hands out the table itself, not a copy: a running stream goes on adding rows to it. The next
// start puts a new table in its place, so a caller that keeps this one keeps the samples of its
// stream.
VB_METHOD(IoddMasterDriver, getStreamTable, "self", (self),
R"(The stream table (ProcessDataStreamTable) of the running or the last stream.)") {
    return vb::getattr(self, VB_STR("_pdTable"));
}

// ---------------------------------------------------------------------------
// State queries.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, isStreamingActive, "self, port=None",
          (self, (common::PortKey) port),
R"(Whether the master streams process data; with a port, whether that port is the streamed one, the port compared as given (-1 is not the last port, a list of ports is none of them). A port of another kind than an integer, a text, a float, None or a tuple or list of them is refused with TypeError.)") {
    // _pdTimer is the mark of a running stream, and it has to be asked before _pdPort: an undone
    // start clears the timer but leaves the port it had set, which alone would look like a
    // streamed port.
    if (vb::getattr(self, VB_STR("_pdTimer")).is_none()) return nb::bool_(false);
    if (port.is_none()) return nb::bool_(true);
    return nb::bool_(vb::equal(port, vb::getattr(self, VB_STR("_pdPort"))));
}

// The count goes back to zero in start_locked, before the stream's set-up, so a start that fails
// later has cleared it too. Failing ticks of the timer and a failed resume after a reconnect add
// to it.
VB_METHOD(IoddMasterDriver, streamProcessDataGetNumErrors, "self", (self),
R"(The number of failed sample reads of the running or the last stream.)") {
    return vb::getattr(self, VB_STR("_pdErrors"));
}

// ---------------------------------------------------------------------------
// Start.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _checkStreamPort, "self, port", (self, (common::MasterPort) port),
R"(Refuse a port that cannot be streamed, before anything of a stream is set up: TypeError for a port that is no integer, IndexError for one the master does not have or a negative one (a stream names its port as given). A master that knows which of its ports carry no device refuses those too.)") {
    // The refusals happen in the MasterPort converter before this body runs, so nothing is left to
    // do here. The start calls the check through the object, which lets a master's class put a
    // stricter one in its place.
    return nb::none();
}

// A plain function or a bound method: the call-back given in filename's place.
bool is_function(nb::handle obj) {
    // Only Python functions and bound methods count. Another callable, such as a functools.partial
    // or an object with __call__, is not recognised here; given as filename it is taken for a plot
    // target, so it has to be passed as callback.
    nb::object types = vb::global(VB_STR("types"));
    nb::object kinds = vb::tuple_of({vb::getattr(types, VB_STR("FunctionType")),
                                     vb::getattr(types, VB_STR("MethodType"))});
    int r = PyObject_IsInstance(obj.ptr(), kinds.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A file name: text, bytes or a path object.
bool is_file_name(nb::handle obj) {
    // __fspath__ is looked up on the type and not on the object, as os.fspath does, so an
    // attribute set on one instance does not make it a path.
    if (PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr())) return true;
    return vb::hasattr(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))),
                       VB_STR("__fspath__"));
}

// What a start has done so far, taken back in reverse when a later step
// fails. Each step of the undo runs even when an earlier one fails; their
// failures are logged, and the start's own failure is the one raised.
struct StartUndo {
    // Borrowed: the undo lives only inside start_locked, whose caller holds the master.
    nb::handle self;
    // Each flag is set once its step has succeeded, so run() takes back only what was done. A
    // refusal code from the start hook, for example, raises while masterSide is still false, and
    // the master is not asked to stop a stream it never began.
    bool eventsOff = false, masterSide = false, counted = false, plotCounted = false;
    // A reference of its own, which keeps the timer usable in the undo after _pdTimer has been
    // cleared. It stays empty until the start has made a timer.
    nb::object timer;

    // Runs one action of the undo and logs a failure of class Exception, so that the next step
    // gets its turn. KeyboardInterrupt and SystemExit are not held back here and end the undo.
    template <typename F>
    void step(const nb::object &logger, F &&f) {
        if (vb::Caught e = vb::attempt([&] {
            f();
        })) {
            if (!e.matches(PyExc_Exception)) e.rethrow();
            log(logger, VB_STR("warning"), "Failed to undo the stream start: %s", e.value());
        }
    }

    void run() {
        nb::object logger;
        // A failure to get the logger must not keep the undo from running, so it is dropped and
        // the logger stays empty.
        if (vb::attempt([&] {
            logger = front_logger();
        })) {
        }
        // plotCounted is set before start_plot_refresh is called, so a failure inside that call
        // can leave the plot timer made or not made. That is why _plotUpdateTimer is asked before
        // it is stopped, while the counter is lowered in a step of its own either way.
        if (plotCounted) {
            step(logger, [&] {
                if (!vb::getattr(self, VB_STR("_plotUpdateTimer")).is_none())
                    vb::call_method(self, VB_STR("_stopPlotUpdateTimer"));
            });
            step(logger, [&] { add_to_counter(VB_STR("_numStreamPlottingActive"), -1); });
        }
        if (counted) step(logger, [&] { add_to_counter(VB_STR("_numStreamingActive"), -1); });
        if (timer.is_valid()) {
            // A thread cannot join itself, and joining one that was never started raises as well;
            // the test against the current thread and is_alive cover the two cases. The join is
            // limited to 1 s because the start still holds the master's lock, which a tick may be
            // waiting for.
            step(logger, [&] {
                vb::call_method(timer, VB_STR("cancel"));
                nb::object current =
                    vb::call_method(vb::global(VB_STR("threading")), VB_STR("current_thread"));
                if (!current.is(timer) &&
                    vb::truthy(vb::call_method(timer, VB_STR("is_alive"))))
                    vb::call_method(timer, VB_STR("join"), nb::float_(1.0));
            });
            // A step of its own, so the timer is forgotten even when cancelling or joining it
            // failed. A timer left in _pdTimer would make each later start be refused as already
            // running.
            step(logger, [&] { vb::setattr(self, VB_STR("_pdTimer"), nb::none()); });
        }
        if (masterSide)
            step(logger, [&] { vb::call_method(self, VB_STR("streamProcessDataStopCmd")); });
        // Needs no flag, because _preparePdStream has run before the undo exists. It comes after
        // the timer has been cancelled and joined, so that a tick does not write to a closed file,
        // and it clears the attributes first, so a failing close leaves no reference to the file
        // behind.
        step(logger, [&] {
            nb::object file = vb::getattr(self, VB_STR("_pdFile"));
            vb::setattr(self, VB_STR("_pdFile"), nb::none());
            vb::setattr(self, VB_STR("_pdWriter"), nb::none());
            vb::setattr(self, VB_STR("_pdIodd"), nb::none());
            if (!file.is_none()) vb::call_method(file, VB_STR("close"));
        });
        // Event checking was switched off first, so it comes back last, when the timer and the
        // master-side stream have been dealt with.
        if (eventsOff)
            step(logger, [&] { vb::call_method(self, VB_STR("enableEventChecking")); });
    }
};

// The steps of the start run with the master's lock held.
void start_locked(nb::handle self, nb::handle port, nb::handle file, nb::handle sampleTimeMs,
                  nb::handle timedSampling, nb::handle iodd, nb::handle format,
                  nb::handle append, nb::object plot, nb::handle callback,
                  nb::handle matlabFieldNaming, nb::handle readNamedValues,
                  nb::handle maxPlotRows, nb::handle figKwArgs) {
    auto set = [&](PyObject *name, nb::handle value) { vb::setattr(self, name, value); };
    if (!vb::getattr(self, VB_STR("_pdTimer")).is_none()) refuse_running();

    set(VB_STR("_plotDataAvail"), Py_False);
    // The three containers are emptied in place, so code that already holds one of them sees it
    // empty too. This comes before setup_plots, which may prepare them for the new stream.
    vb::call_method(vb::getattr(self, VB_STR("_plotQueues")), VB_STR("clear"));
    vb::call_method(vb::getattr(self, VB_STR("_plotPending")), VB_STR("clear"));
    vb::call_method(vb::getattr(self, VB_STR("_plotCategories")), VB_STR("clear"));
    set(VB_STR("_pdErrors"), zero());
    if (vb::truthy(plot)) {
        // plt is None where matplotlib could not be loaded. It is asked only when a plot is
        // wanted, so streams to a table, a file or a call-back do not need the library.
        if (vb::global(VB_STR("plt")).is_none())
            vb::raise("QuenlixException",
                      nb::str("Please install `matplotlib` library to use the plot "
                              "functionality"));
        // The specifications that come back replace the given ones: the check of the plot names
        // and _pdPlot both use the result of setup_plots.
        plot = setup_plots(self, plot, iodd, maxPlotRows, matlabFieldNaming, figKwArgs);
    }

    // Runs before the undo exists and closes its own file when it fails. An unknown plot name or a
    // file that cannot be opened therefore ends the start before event checking is switched off or
    // the master is asked for a stream.
    vb::call_method(self, VB_STR("_preparePdStream"), file, iodd, format, append, plot);

    StartUndo undo{self};
    if (vb::Caught e = vb::attempt([&] {
        set(VB_STR("_pdPlot"), plot);
        set(VB_STR("_pdCallback"), callback);
        set(VB_STR("_pdStreamEnd"), Py_False);
        vb::call_method(self, VB_STR("disableEventChecking"));
        undo.eventsOff = true;

        // Taken before the master is asked, so the time it needs to answer does not shift the
        // first stamp. Both attributes begin with the same value; _pdStartTime is then moved on,
        // below and by each read, while _pdInitialTime keeps the beginning.
        nb::object startTime = now();
        set(VB_STR("_pdInitialTime"), startTime);
        set(VB_STR("_pdStartTime"), startTime);
        // The sign of the code tells three cases apart: above 0 the master refused, 0 means that
        // it samples by itself, and below 0 the stream timer has to read the port. The second
        // value is the sample time that really applies.
        auto [code, sampleTime] = common::unpack<2>(vb::call_method(
            self, VB_STR("streamProcessDataStartCmd"), port, sampleTimeMs, timedSampling));
        if (vb::compare(code, zero(), Py_GT))
            vb::raise("DriverException",
                      vb::add(nb::str("Failed to start process data stream: code 0x"),
                              vb::checked(PyObject_Format(code.ptr(), VB_STR("X")))));
        const bool timed = vb::compare(code, zero(), Py_LT);
        undo.masterSide = !timed;

        nb::object logger = front_logger();
        // Compared by value, so 100 and 100.0 give no warning. From here on the master's answer is
        // used and not the request: the time step and the timer period are both derived from it.
        if (!vb::equal(sampleTime, sampleTimeMs))
            log(logger, VB_STR("warning"),
                "Stream process data sample time set to %s ms (requested: %s ms)", sampleTime,
                sampleTimeMs);
        set(VB_STR("_pdSampleTimeMs"), sampleTime);
        nb::dict deltaArgs;
        deltaArgs["milliseconds"] = sampleTime;
        // The step between two master-side samples. With a start at 12:00:00.000 and 100 ms, the
        // first sample is stamped 12:00:00.100 and the next one 12:00:00.200. Timed sampling
        // stamps by the clock and does not use the step.
        nb::object delta = vb::call_kw(
            vb::getattr(vb::global(VB_STR("datetime")), VB_STR("timedelta")), deltaArgs);
        set(VB_STR("_pdDelta"), delta);
        set(VB_STR("_pdStartTime"), vb::add(vb::getattr(self, VB_STR("_pdStartTime")), delta));

        // Asked once more because the start hook has run in between and may have run other code.
        // undo.timer is still empty here, so the undo does not cancel a timer that this start did
        // not make.
        if (!vb::getattr(self, VB_STR("_pdTimer")).is_none())
            vb::raise("DriverException", nb::str("Stream timer already running"));
        set(VB_STR("_pdTimedReading"), nb::bool_(timed));
        nb::object seconds =
            vb::checked(PyNumber_TrueDivide(sampleTime.ptr(), nb::int_(1000).ptr()));
        nb::object period;
        if (timed) {
            period = seconds;
        } else {
            // The timer drains the master's buffer twice per sample time, at
            // most every 0.2 s, unless the master names its own period.
            period = vb::call_method(self, VB_STR("getStreamPdInterval"));
            // None or 0 from the master selects the default. A sample time of 1000 ms gives half =
            // 0.5 s, which is used; 100 ms gives 0.05 s, which is raised to 0.2 s, so a tick then
            // finds about two samples. Timed sampling above uses the full sample time, one read
            // per tick.
            if (!vb::truthy(period)) {
                nb::object half =
                    vb::checked(PyNumber_TrueDivide(seconds.ptr(), nb::int_(2).ptr()));
                period = vb::compare(half, nb::float_(0.2), Py_GT) ? half
                                                                   : nb::object(nb::float_(0.2));
            }
        }
        set(VB_STR("_pdMaxNum"), zero());
        set(VB_STR("_pdIodd"), iodd);
        set(VB_STR("_pdPort"), port);
        nb::object address = vb::getattr(self, VB_STR("address"));
        log(logger, VB_STR("info"), "Starting PD stream timer: %s (period %ss, sampleTime %sms, hw=%s)",
            address, period, sampleTime, nb::str(timed ? "False" : "True"));
        set(VB_STR("_pdStreamReadNamedValues"), readNamedValues);

        nb::object name = vb::percent(
            nb::str("StreamTimer (%s: '%s', %s)"),
            vb::items(vb::call_method(self, VB_STR("driverName")), address, port));
        nb::object timer = vb::call(brandolt_attr(VB_STR("RepeatTimer")), name, period,
                                    vb::getattr(self, VB_STR("_pdStreamTimerCallback")),
                                    logger.is_valid() ? nb::handle(logger) : nb::none());
        set(VB_STR("_pdTimer"), timer);
        // Recorded before the thread is started, so that a start of the thread that fails also has
        // its timer taken out of _pdTimer.
        undo.timer = timer;
        // The first tick can come as soon as this runs, in another thread, so the port, the
        // decoder, the time step and the other attributes that readStreamProcessData uses have to
        // be set above this line.
        vb::call_method(timer, VB_STR("start"));

        // add_to_counter is given no master: the count is shared and not this master's own. One
        // addition left standing would count a stream that does not run, so the flag for the undo
        // follows directly.
        add_to_counter(VB_STR("_numStreamingActive"), 1);
        undo.counted = true;
        if (vb::truthy(plot)) {
            add_to_counter(VB_STR("_numStreamPlottingActive"), 1);
            // Set before the plot refresh is started, so that a failure in that call still lowers
            // the counter.
            undo.plotCounted = true;
            set(VB_STR("_plotCbAct"), Py_False);
            start_plot_refresh(self);
        }
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        undo.run();
        e.rethrow();
    }
}

VB_METHOD(IoddMasterDriver, streamProcessDataStart,
          "self, port, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, "
          "format='', append=False, plot=None, callback=None, matlabFieldNaming=False, "
          "readNamedValues=None, maxPlotRows=None, **plotFigKwArgs",
          (self, (common::PortNumber) port,
           (vb::AsGiven<"a file name (a text or a path), the call-back (a function) or the plot "
                        "target: told apart once, before the master's lock">) filename,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling,
           (vb::AsGiven<"the front end's object of the device, which decodes the samples">) iodd,
           (common::Text<"format">) format, (common::Flag<"append">) append,
           (vb::AsGiven<"the plot argument: read once into the stream's own plot "
                        "specifications, before the master's lock">) plot,
           (common::CallbackIfTrue<"callback">) callback,
           (common::Flag<"matlabFieldNaming">) matlabFieldNaming,
           (vb::AsGiven<"a value only handed to the device object's decoder">) readNamedValues,
           (common::CountOrNone<"maxPlotRows">) maxPlotRows,
           (vb::AsGiven<"the figure arguments of a live plot, a dictionary of the call's own">)
               plotFigKwArgs),
R"(Start streaming the process data of port into the stream table and, as asked, a file, a call-back and live plots.

filename: the tab-separated stream file (text or path); a function given here is the call-back, any other object the plot target. sampleTimeMs: the requested sample time (> 0); the master may answer another one. timedSampling: None lets the master choose, True samples by the stream timer, False asks the master to sample. iodd: the device object that decodes the samples. format: strftime pattern of the file's time field. append: append to the file without a header row. callback: called once per timer period with the new samples: with (values, indexes, times) when it takes three parameters, else with the dictionary of the columns; it runs on the stream timer's thread, and an exception it raises, of whatever class (SystemExit and KeyboardInterrupt included), is counted as a failed read (streamProcessDataGetNumErrors) and reported as a warning, and the stream goes on. readNamedValues: handed to the decoder. plot, matlabFieldNaming, maxPlotRows and further keyword arguments: live plots.

A master streams one port at a time: a second start is refused while a stream runs. A master that is not connected starts nothing: MasterNotConnectedException (DriverException "No driver registered for <driver>." for a connected master whose base driver is closed), after the arguments were converted and before anything is asked of the master or the device. Every argument is converted (the truth of timedSampling, append, plot, callback and matlabFieldNaming asked, a path turned into its text, the plot argument read) before the master's lock is taken; the lock is waited for in turn with the master's exchanges, at most 60 s from the call's start (DriverException "<driver> <address>: time-out waiting for the lock"). Refused before anything is done: a port the master does not have or a negative one (IndexError; a master that knows its ports without a device refuses those with DriverException), a port, callback, format or sample time of the wrong kind and a number as filename (TypeError), a sample time that is not a finite number above 0 or is above 1e12 ms (ValueError), a maxPlotRows that is no count (TypeError, ValueError), further keyword arguments (which only a live plot's figure reads) without a plot asked for (TypeError naming them).)") {
    // Every argument is a value of the start's own from here on (the
    // converters made them; filename and plot are told apart and read
    // below), before the master's lock: under it the start reads, compares
    // and stores no object of the caller's that could run the caller's code
    // (which may want the lock: a disconnect).
    vb::call_method(self, VB_STR("_checkStreamPort"), port);
    nb::object cb = nb::borrow(callback);
    // A number is no file name; a figure number goes to plot.
    if (PyLong_Check(filename.ptr()) || PyFloat_Check(filename.ptr()))
        vb::fail(PyExc_TypeError,
                 "filename %R is not a file name (a text or path; a figure number is given "
                 "as plot)",
                 filename.ptr());
    // A sample time of zero, if the master took it over, would give the timer a period of 0 s
    // under timed sampling and give the master-side samples of a read one and the same time stamp.
    if (vb::compare(sampleTimeMs, zero(), Py_LE))
        vb::fail(PyExc_ValueError, "Sample time should be > 0");
    // The truth of the plot argument, and of a plot target given as
    // filename, is asked once.
    nb::object file = nb::borrow(filename);
    const bool plotGiven = vb::truthy(plot);
    nb::object pl = plotGiven ? nb::borrow(plot) : nb::object(nb::none());
    // The order decides what filename means: a function becomes the call-back, then a text, bytes
    // or path object stays the file, and what is left is the plot target. A role filled here and
    // by its own argument as well is refused rather than one of them being dropped.
    if (is_function(file)) {
        if (!cb.is_none())
            vb::fail(PyExc_ValueError, "Callback is specified twice. Use only one of both options!");
        cb = file;
        file = nb::none();
    } else if (!file.is_none() && !is_file_name(file)) {
        if (plotGiven)
            vb::fail(PyExc_ValueError, "Plot is specified twice. Use only one of both options!");
        // An object that counts as false, such as an empty list, asks for no plot, just as it
        // would when given as plot.
        pl = vb::truthy(file) ? file : nb::object(nb::none());
        file = nb::none();
    }
    // A path is handed on as its text; no file name (None, empty) as None.
    if (!file.is_none()) {
        file = vb::checked(PyOS_FSPath(file.ptr()));
        // Makes an exact str or bytes object out of a subclass, so that opening the file later,
        // with the master's lock held, runs no method of the caller's class.
        file = vb::checked(PyUnicode_Check(file.ptr()) ? PyUnicode_FromObject(file.ptr())
                                                       : PyBytes_FromObject(file.ptr()));
        if (vb::len(file) == 0) file = nb::none();
    }
    if (!pl.is_none()) pl = plot_specs(pl);
    // The further keyword arguments go to the plot's figure: without a
    // plot nothing reads them, and a misspelt argument (sampleTime,
    // callbak) would be dropped in silence.
    if (pl.is_none() && vb::truthy(plotFigKwArgs)) {
        // The list made from a dictionary holds its keys, so the message names the arguments and
        // leaves out their values.
        nb::object names = vb::checked(PySequence_List(plotFigKwArgs.ptr()));
        vb::fail(PyExc_TypeError,
                 "streamProcessDataStart() got keyword arguments that only a live plot reads, "
                 "and no plot is asked for: %R",
                 names.ptr());
    }
    // A maxPlotRows of 0 is handed on as None, the same as one that was not given.
    nb::object rows = vb::truthy(maxPlotRows) ? nb::borrow(maxPlotRows) : nb::object(nb::none());
    // The gate of every operation that reaches the link: a master that is
    // not connected, or whose base driver is closed, starts nothing (no
    // timer, no master-side stream).
    const common::Gate gate(self);
    // Refused before anything is asked of the master or the device; asked
    // again with the lock held, where no other start can come between.
    if (!vb::getattr(self, VB_STR("_pdTimer")).is_none()) refuse_running();
    vb::call_method(self, VB_STR("_checkRefreshConnection"));
    // _preparePdStream builds the columns from the device's selection, so a device that has none
    // yet is asked to make one here, before the lock is taken.
    if (vb::truthy(iodd) &&
        !vb::truthy(vb::call_method(iodd, VB_STR("getProcessDataSelection"))))
        vb::call_method(iodd, VB_STR("selectProcessData"));
    // The master's lock, which the exchanges of the USB, IQ2 and TCP masters
    // hold whole: waited for in turn with them, within the link's bound; the
    // gate asked again once it is held (a master disconnected, or whose base
    // driver was closed, while the start waited starts nothing).
    common::with_own_lock(self, [&] {
        common::ask_gate_again(self);
        start_locked(self, port, file, sampleTimeMs, timedSampling, iodd, format, append, pl, cb,
                     matlabFieldNaming, readNamedValues, rows, plotFigKwArgs);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Resume after a reconnect.
// ---------------------------------------------------------------------------
// Whether a stream runs whose samples the master sends by itself.
bool master_side_running(nb::handle self) {
    // _pdTimedReading has a meaning only while a timer is set, since an undone start leaves its
    // last value behind. The timer is therefore asked first.
    return !vb::getattr(self, VB_STR("_pdTimer")).is_none() &&
           !vb::truthy(vb::getattr(self, VB_STR("_pdTimedReading")));
}

VB_METHOD(IoddMasterDriver, _resumePdStream, "self", (self),
R"(Ask the master again for the stream it sends by itself, once a reconnect has found it again: a master that was switched off has forgotten its stream. A timed stream (the stream timer reads the port) and a master without a stream are asked nothing.

The start hook is asked for the streamed port at the stream's sample time, master-side, holding the master's lock as a start holds it. Where the master cannot stream again (the hook raises, or answers another code than 0) the stream ends: the failure counts as a failed read (streamProcessDataGetNumErrors) and is logged as a warning, and the stream is stopped without asking the master anything more (its table and file keep what came; isStreamingActive() is False). A KeyboardInterrupt or SystemExit goes on, the stream left as it was.)") {
    // A quick answer without waiting for the lock, for the common case of nothing to resume. It
    // can be out of date by the time the lock is held, hence the same question again inside.
    if (!master_side_running(self)) return nb::none();
    // Declared outside the locked part, so the failure is kept until the lock is given back and
    // the stream is stopped without it. A time-out while waiting for the lock is not caught here
    // and goes to the caller.
    vb::Caught failed;
    common::with_own_lock(self, [&] {
        // Stopped meanwhile: nothing to resume.
        if (!master_side_running(self)) return;
        failed = vb::attempt([&] {
            // Only the code is read from the answer. The stream goes on with the sample time and
            // time step it was started with.
            nb::object code = vb::item(
                vb::call_method(self, VB_STR("streamProcessDataStartCmd"),
                                vb::getattr(self, VB_STR("_pdPort")),
                                vb::getattr(self, VB_STR("_pdSampleTimeMs")), nb::handle(Py_False)),
                0);
            // Other than at the start, a negative code is a failure here too: the running stream
            // was set up for samples that the master sends, and its timer would not switch to
            // reading the port.
            if (!vb::equal(code, zero()))
                vb::raise("DriverException",
                          vb::add(nb::str("Failed to start process data stream: code 0x"),
                                  vb::checked(PyObject_Format(code.ptr(), VB_STR("X")))));
        });
    });
    // Empty both when the master took the stream up again and when the stream had been stopped
    // before the lock was obtained.
    if (!failed) return nb::none();
    if (!failed.matches(PyExc_Exception)) failed.rethrow();
    vb::setattr(self, VB_STR("_pdErrors"), vb::add(vb::getattr(self, VB_STR("_pdErrors")), nb::int_(1)));
    log(front_logger(), VB_STR("warning"), "PD stream (%s): not resumed after the reconnect, stopped: %s",
        vb::getattr(self, VB_STR("address")), failed.value());
    // The master streams no more: its side of the stream has ended.
    vb::setattr(self, VB_STR("_pdStreamEnd"), Py_True);
    // A last read made with finish keeps asking for data while _pdStreamEnd is false, even when
    // nothing is available. With the flag set before this call, such a read ends as soon as the
    // buffer is empty instead of waiting for a master that has forgotten the stream.
    vb::call_method(self, VB_STR("streamProcessDataStop"));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
