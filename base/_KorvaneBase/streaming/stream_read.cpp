// IoddMasterDriver: the samples of a running process-data stream. The
// stream timer's tick takes the master's communication lock and reads what
// came in since the last tick: one fresh read of the port (timed sampling)
// or every sample the master buffered (master-side sampling). Each sample is
// time-stamped, decoded by the device object, written to the file and the
// table; the batch goes to the live plots and the call-back once per read.
#include "link_gate.hpp"
#include "streaming/stream.hpp"

#include <optional>

namespace {
namespace VB_UNIT {

using namespace korvanebase::streaming;

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

VB_METHOD(IoddMasterDriver, _pdStreamTimerCallback, "self", (self),
R"(One tick of the stream timer: read the new samples holding the master's link (its communication lock) for the whole tick, so that no other exchange runs on the link meanwhile.

The tick passes the gate of every exchange first: a master that is not connected (or whose base driver is closed) is not read, and the refusal counts as a failed read. A lock not obtained within half the timer period (at most 1 s) skips the tick, and so does an exchange that a stop of the stream cuts short (the stop holds the master's lock and waits for the tick: the tick's wait for that lock gives up once the stream's timer is cancelled, and the stop goes on at once); a failing read (its call-back's exception too, of whatever class: SystemExit and KeyboardInterrupt included) is counted (streamProcessDataGetNumErrors) and reported as a warning, and the timer goes on.)") {
    nb::object logger = front_logger();
    nb::object n;
    bool locked = true;
    if (vb::Caught e = vb::attempt([&] {
        const common::Gate gate(self);
        nb::object interval = vb::getattr(vb::getattr(self, VB_STR("_pdTimer")), VB_STR("interval"));
        double timeout = to_double(interval) / 2;
        if (timeout > 1.0) timeout = 1.0;
        // The link taken as every exchange takes it (the gate asked again
        // once it is held, the link given back however the tick ends); the
        // exchanges of the read, the call-back's and the decoder's among
        // them, find the link held by this thread.
        common::Take link = common::take_lock(vb::getattr(self, VB_STR("_commThreadLock")), self,
                                              false, [&] { return timeout; }, common::kGatedTake);
        if (!link) {
            locked = false;
            log(logger, VB_STR("warning"), "PD stream (%s): Failed to get lock",
                vb::getattr(self, VB_STR("address")));
            return;
        }
        n = link.run([&] { return vb::call_method(self, VB_STR("readStreamProcessData")); });
    })) {
        // A tick whose exchange gave up because a stop of the stream waits
        // for it (holding the master's lock) ends without a read, as a tick
        // that could not get the link: the stop goes on at once.
        if (common::ended_by_stop(self)) return nb::none();
        // Whatever its class: the read runs the user's call-back and the
        // front end's decoder, and their SystemExit or KeyboardInterrupt
        // must not end the stream's thread while the stream seems to run.
        vb::setattr(self, VB_STR("_pdErrors"),
                    vb::add(vb::getattr(self, VB_STR("_pdErrors")), nb::int_(1)));
        nb::object text = korvanebase::error_text(e);
        if (logger.is_valid() &&
            vb::compare(vb::getattr(logger, VB_STR("_logLevel")), nb::int_(9), Py_GE))
            log(logger, VB_STR("error"), "PD stream callback error: %s%s", e.value(), text);
        vb::call_method(vb::global(VB_STR("warnings")), VB_STR("warn"), text);
        return nb::none();
    }
    if (!locked) return nb::none();

    if (!logger.is_valid()) return nb::none();
    // A timed stream reads one sample a tick: its text is made once.
    nb::object processed;
    if (PyLong_CheckExact(n.ptr()) && PyLong_AsLong(n.ptr()) == 1)
        processed = nb::borrow(VB_CONST(PyUnicode_FromString(" (1 processed)")));
    else if (vb::compare(n, nb::int_(0), Py_GT))
        processed = vb::percent(VB_CONST(PyUnicode_FromString(" (%s processed)")), vb::items(n));
    else
        processed = nb::borrow(VB_STR(""));
    log(logger, VB_STR("debugPeriodic"),
        VB_CONST(PyUnicode_FromString("PD stream callback triggered: %s%s")).ptr(),
        vb::getattr(self, VB_STR("address")), processed);
    return nb::none();
}

void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// A row whose values are all atomic for the cycle collector (time stamps,
// numbers, texts, octets) can be part of no cycle: it is taken out of the
// collector's care, as CPython does with tuples and dictionaries of such
// values. A long stream's table then adds nothing to the collector's passes,
// whose full ones otherwise walk every row and stop every thread, the
// stream timers too.
void untrack_if_atomic(nb::handle row) {
    PyObject *list = row.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        PyObject *v = PyList_GET_ITEM(list, i);
        if (PyObject_IS_GC(v) && PyObject_GC_IsTracked(v)) return;
    }
    PyObject_GC_UnTrack(list);
}

// table.add_row(row), for a row list made by the read. A table whose class
// holds PrettyTable's own add_row is given the row as that method does it
// (the number of values checked against the field names, the row and its
// divider flag appended) without running its Python code for every sample;
// any other table (one whose class has no add_row among them), or one
// without field names, through its add_row.
void add_row(nb::handle table, nb::handle row) {
    const nb::handle plain = VB_ONCE(vb::getattr(
        vb::getattr(vb::import("prettytable"), VB_STR("PrettyTable")), VB_STR("add_row")));
    nb::object own = vb::getattr_opt(
        nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(table.ptr()))), VB_STR("add_row"));
    if (own.ptr() == plain.ptr()) {
        nb::object names = vb::getattr_opt(table, VB_STR("_field_names"));
        nb::object rows = vb::getattr_opt(table, VB_STR("_rows"));
        nb::object dividers = vb::getattr_opt(table, VB_STR("_dividers"));
        if (names.is_valid() && rows.is_valid() && dividers.is_valid() &&
            PyList_CheckExact(rows.ptr()) && PyList_CheckExact(dividers.ptr()) &&
            vb::len(names) == vb::len(row)) {
            untrack_if_atomic(row);
            append(rows, row);
            append(dividers, Py_False);
            return;
        }
    }
    vb::call_method(table, VB_STR("add_row"), row);
}

// The number of parameters a call-back declares (a bound method's object
// not counted); -1 when its signature cannot be read.
Py_ssize_t parameter_count(nb::handle callback) {
    Py_ssize_t count = -1;
    if (vb::Caught e = vb::attempt([&] {
            nb::object sig = vb::call_method(vb::global(VB_STR("inspect")),
                                             VB_STR("signature"), callback);
            count = vb::len(vb::getattr(sig, VB_STR("parameters")));
        })) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return -1;
        e.rethrow();
    }
    return count;

}

// The parameter count of the stream's call-back, read once per call-back
// (inspect.signature costs more than a whole sample): `_pdCallbackParams`
// keeps (call-back, count).
Py_ssize_t callback_parameters(nb::handle self, nb::handle callback) {
    nb::object kept = vb::getattr_opt(self, VB_STR("_pdCallbackParams"));
    if (kept.is_valid() && PyTuple_CheckExact(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
        PyTuple_GET_ITEM(kept.ptr(), 0) == callback.ptr())
        return PyLong_AsSsize_t(PyTuple_GET_ITEM(kept.ptr(), 1));
    const Py_ssize_t n = parameter_count(callback);
    vb::setattr(self, VB_STR("_pdCallbackParams"), vb::tuple_of({callback, nb::int_(n)}));
    return n;
}

VB_METHOD(IoddMasterDriver, readStreamProcessData, "self, finish=False",
          (self, (common::Flag<"finish">) finish),
R"(Read the samples that came in since the last read into the file and the table; hand them to the live plots and the call-back. Returns the number of samples stored.

Timed sampling reads the port once; master-side sampling takes every sample the master buffered, time-stamped one sample time apart from the end of the last read. finish: the master has been told to stop; take what it still delivers (in the stream timer's own thread, where the call-back stopped its stream, without calling the call-back again; in a stop of another thread, the stop calls it once the stream has ended). Without a stream nothing is read: 0, and the master is asked nothing.)") {
    // finish's truth was asked where it entered, before the stream's state
    // is read: its code may stop the stream (a disconnect of the master).
    const bool finishing = finish.value;
    // Without a stream there is nothing to read: no master is asked (its
    // stream buffer may not exist, and a closed driver sends nothing), and
    // nothing changes.
    if (vb::getattr(self, VB_STR("_pdTimer")).is_none()) return nb::int_(0);
    nb::object logger = front_logger();
    nb::object table = vb::getattr(self, VB_STR("_pdTable"));
    const bool plotting = vb::truthy(vb::getattr(self, VB_STR("_pdPlot")));
    nb::object callback = vb::getattr(self, VB_STR("_pdCallback"));
    const bool calling = !callback.is_none();

    // The batch columns of this read, for the plots and the call-back; made
    // only when one of them is served.
    const bool collecting = plotting || calling;
    bool isDict = false;
    nb::object cdata, indexes, times, values, maps;
    if (collecting) {
        isDict = vb::truthy(vb::getattr(table, VB_STR("isDict")));
        nb::dict columns;
        indexes = nb::list();
        times = nb::list();
        columns["index"] = indexes;
        columns["time"] = times;
        if (isDict) {
            maps = nb::list();
            vb::for_each(vb::getattr(table, VB_STR("names")),
                         [&](nb::handle name) { vb::dict_set(columns, name, nb::list()); });
        } else {
            values = nb::list();
            columns["value"] = values;
        }
        cdata = std::move(columns);
    }

    // The rows before this read, which number the batch's samples.
    const Py_ssize_t rowCount = collecting ? vb::len(table) : 0;
    Py_ssize_t n = 0;
    nb::object t = vb::getattr(self, VB_STR("_pdStartTime"));
    nb::object delta = vb::getattr(self, VB_STR("_pdDelta"));
    nb::object maxNum = vb::getattr(self, VB_STR("_pdMaxNum"));
    const bool limited = vb::truthy(maxNum);
    const bool timed = vb::truthy(vb::getattr(self, VB_STR("_pdTimedReading")));
    nb::object port = vb::getattr(self, VB_STR("_pdPort"));
    nb::object iodd = vb::getattr(self, VB_STR("_pdIodd"));
    const bool decoding = vb::truthy(iodd);
    nb::object namedValues;
    if (decoding) namedValues = vb::getattr(self, VB_STR("_pdStreamReadNamedValues"));
    nb::object file = vb::getattr(self, VB_STR("_pdFile"));
    nb::object writer, timeFormat, toHexDelim, blank;
    if (!file.is_none()) {
        writer = vb::getattr(self, VB_STR("_pdWriter"));
        timeFormat = vb::getattr(self, VB_STR("_pdTimeFormat"));
        if (!decoding) {
            toHexDelim = brandolt_attr(VB_STR("toHexDelim"));
            blank = nb::str(" ");
        }
    }
    nb::object address;
    // The local date-time now, by the clock of this read.
    nb::object fromTimestamp = vb::getattr(
        vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime")), VB_STR("fromtimestamp"));
    auto local_now = [&] { return vb::call(fromTimestamp, wall_time()); };

    // Marked as this thread's read of the master while the loop runs: a stop
    // from the decoder leaves the rest of the samples to it.
    std::optional<ThreadMark> reading(std::in_place, reading_master, self);
    stopped_inside = nullptr;
    nb::object timer = vb::getattr(self, VB_STR("_pdTimer"));
    // The end of the loop, however it ends (a decoder that stopped the
    // stream and then raised too): the stream was stopped from the decoder
    // meanwhile, and the stop left the file to this read.
    auto end_loop = [&] {
        reading.reset();
        stopped_inside = nullptr;
        if (!file.is_none() && !vb::getattr(self, VB_STR("_pdFile")).is(file))
            vb::call_method(file, VB_STR("close"));
    };
    vb::on_error([&] {
        for (;;) {
            // The stream ended while this read ran: a stop from inside the
            // loop (the decoder) left the samples still buffered to it, unless
            // the master went with it (a disconnect); a stop from another
            // thread has ended the stream for this read too.
            if (!finishing && !timer.is_none() &&
                vb::getattr(self, VB_STR("_pdTimer")).is_none() &&
                (stopped_inside != self.ptr() ||
                 !vb::truthy(vb::call_method(self, VB_STR("connected")))))
                break;
            nb::object pd;
            if (timed) {
                t = local_now();
                pd = vb::call_method_kw(self, VB_STR("readProcessData"),
                                        VB_CONST(vb::kwnames({"noLock"})), port,
                                        vb::call_method(self, VB_STR("_getStat"), port), true);
            } else {
                auto [available, data] =
                    common::unpack<2>(vb::call_method(self, VB_STR("_hasData")));
                if (!vb::truthy(available) &&
                    !(finishing && !vb::truthy(vb::getattr(self, VB_STR("_pdStreamEnd")))))
                    break;
                pd = vb::call_method(self, VB_STR("parseStreamProcessDataCmd"), data, finish);
                if (logger.is_valid()) {
                    if (!address.is_valid()) address = vb::getattr(self, VB_STR("address"));
                    log(logger, VB_STR("debugSendRecv"),
                        VB_CONST(PyUnicode_FromString("read stream PD for %s: %s")).ptr(),
                        address, pd);
                }
                if (pd.is_none()) break;
            }
            // Past the row limit samples are read (the master's buffer drained)
            // and dropped.
            if (!limited || vb::compare(nb::int_(vb::len(table)), maxNum, Py_LT)) {
                nb::object data =
                    decoding ? vb::call_method_kw(iodd, VB_STR("_parseProcessDataIn"),
                                                  VB_CONST(vb::kwnames({"readNamedValues"})), pd,
                                                  namedValues)
                             : pd;
                const bool isMap = decoding && PyDict_Check(data.ptr());
                nb::object mapValues;
                if (isMap) mapValues = vb::call_method(data, VB_STR("values"));
                if (!file.is_none()) {
                    nb::list fields;
                    fields.append(vb::call_method(t, VB_STR("strftime"), timeFormat));
                    if (isMap)
                        vb::for_each(mapValues, [&](nb::handle v) { fields.append(v); });
                    else
                        fields.append(decoding ? data : vb::call(toHexDelim, pd, blank));
                    vb::call_method(writer, VB_STR("writerow"), fields);
                }
                nb::list row;
                row.append(t);
                if (isMap)
                    vb::for_each(mapValues, [&](nb::handle v) { row.append(v); });
                else
                    row.append(data);
                add_row(table, row);

                // Timed sampling stamps each sample by the clock; the next
                // master-side sample comes one sample time on.
                nb::object stamp = t;
                if (!timed) t = vb::add(t, delta);
                ++n;
                if (collecting) {
                    append(indexes, nb::int_(rowCount + n));
                    append(times, stamp);
                    if (!isDict) {
                        nb::object value = data;
                        if (PyByteArray_Check(value.ptr()))
                            value = vb::call_method(
                                nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                                VB_STR("from_bytes"), value, nb::str("big"));
                        append(values, value);
                    } else {
                        append(maps, data);
                        vb::for_each(vb::call_method(data, VB_STR("items")),
                                     [&](nb::handle entry) {
                                         vb::call_method(vb::getitem(cdata, vb::item(entry, 0)),
                                                         VB_STR("append"), vb::item(entry, 1));
                                     });
                    }
                }
            }
            if (timed) break;
        }
    }, end_loop);
    const bool stoppedInside = stopped_inside == self.ptr();
    end_loop();
    vb::setattr(self, VB_STR("_pdStartTime"), local_now());

    if (plotting && n > 0) plot_batch(self, cdata, n, rowCount);
    // And the plots' last round, which comes after this read's samples.
    if (plotting && stoppedInside) finish_plot_refresh(self);
    // The last read of a stop made from the call-back itself (in the stream
    // timer's thread) does not call it again inside itself. The last read of
    // a stop made in another thread hands the call to that stop, which makes
    // it once the stream has ended and the master's locks are free.
    if (calling && n > 0 && !(finishing && on_stream_thread(self))) {
        nb::object args = callback_parameters(self, callback) == 3
                              ? vb::tuple_of({isDict ? maps : values, indexes, times})
                              : vb::tuple_of({cdata});
        if (finishing && deferred_calls && stopping_master == self.ptr()) {
            append(deferred_calls, vb::tuple_of({callback, args}));
        } else {
            vb::call_object(callback, args);
        }
    }
    return nb::int_(n);
}

} // namespace VB_UNIT
} // namespace
