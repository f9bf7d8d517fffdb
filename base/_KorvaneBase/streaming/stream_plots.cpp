// The live plots of a process-data stream: the set-up of the plot
// specifications at the start (figures, axes, one line per specification,
// one queue per line), the conversion of a plot target into a figure, the
// tick formatters, the hand-over of each batch of samples to the queues, and
// the refresh that draws the newest snapshot of every line every 200 ms in
// the GUI's thread (a matplotlib animation, a Tk `after` call or a Qt timer).
//
// The stream timer's thread and the GUI's thread meet only at _plotMutex:
// the feeding holds it for one batch, the refresh for one update of the
// lines. A snapshot replaces a line's whole data, and at most one waits per
// line, so the refresh draws only the newest one. Each snapshot is made from
// the one before it: a batch whose read cannot wait for the lock as long as
// a refresh draws (the read holds the master's link) waits in _plotPending,
// and the next holder of the lock, a feeding or the refresh, feeds it before
// anything newer, so that no row of the table is left out of the lines.
//
// The refresh outlives the stream by one round: the stop's final read feeds
// the queues after the last regular refresh, so the refresh that finds the
// stream ended draws that snapshot and only then stops its timer and empties
// the queues. A stop made in the refresh's own thread runs that round at
// once (a plot saved right after the stop holds every sample of the table);
// a stop made elsewhere leaves it to the timer's next tick.
#include "streaming/stream.hpp"

#include <cmath>
#include <optional>

namespace korvanebase::streaming {

namespace {
namespace VB_UNIT {

nb::object is_list_fn() { return brandolt_attr(VB_STR("is_list")); }
bool is_list(nb::handle o) { return vb::truthy(vb::call(is_list_fn(), o)); }

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object figure_class() { return vb::global(VB_STR("Figure")); }
nb::object axes_class() {
    return vb::getattr(vb::import("matplotlib.axes"), VB_STR("Axes"));
}
nb::object numpy() { return vb::import("numpy"); }

bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }
bool is_name(nb::handle o, const char *name) { return is_text(o) && vb::equal(o, nb::str(name)); }

nb::object slice_from(nb::handle seq, Py_ssize_t start) {
    nb::object s = vb::checked(PySlice_New(nb::int_(start).ptr(), nullptr, nullptr));
    return vb::checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}
nb::object slice_to(nb::handle seq, Py_ssize_t stop) {
    nb::object s = vb::checked(PySlice_New(nullptr, nb::int_(stop).ptr(), nullptr));
    return vb::checked(PyObject_GetItem(seq.ptr(), s.ptr()));
}

[[noreturn]] void refuse_spec(nb::handle spec) {
    vb::fail(PyExc_ValueError,
             "Plot specification needs a target, an x-data name and a y-data name: %R",
             spec.ptr());
}

// A plot target given alone, in place of a specification.
bool is_single_target(nb::handle plot) {
    nb::object cls = base_driver_class();
    if (vb::truthy(vb::call_method(cls, VB_STR("isPlotFrame"), plot))) return true;
    if (vb::truthy(vb::call_method(cls, VB_STR("isPlotCanvas"), plot))) return true;
    if (is_instance(plot, figure_class()) || is_instance(plot, axes_class())) return true;
    if (PyBool_Check(plot.ptr())) return false;
    return is_instance(plot, vb::getattr(vb::import("numbers"), VB_STR("Real")));
}

// The plot argument as a new list of specifications, each a new list of at
// least three elements; the caller's own lists are not changed.
nb::list normalise(nb::handle plot) {
    nb::object p = nb::borrow(plot);
    if (p.is(Py_True)) p = nb::str("value");
    if (is_text(p))
        p = vb::tuple_of({nb::none(), nb::str("index"), p});
    else if (is_single_target(p))
        p = vb::tuple_of({p, nb::str("index"), nb::str("value")});
    if (!is_list(p) || vb::len(p) == 0)
        vb::fail(PyExc_ValueError, "Invalid plot specification: %R", p.ptr());
    nb::list specs;
    if (!is_list(vb::item(p, 0))) {
        if (vb::truthy(vb::call(brandolt_attr(VB_STR("is_str_list")), p)))
            specs.append(vb::tuple_of({nb::none(), nb::str("index"), p}));
        else
            specs.append(p);
    } else {
        vb::for_each(p, [&](nb::handle spec) { specs.append(spec); });
    }
    nb::list out;
    vb::for_each(specs, [&](nb::handle spec) {
        if (!is_list(spec) || vb::len(spec) < 3) refuse_spec(spec);
        out.append(vb::list_of(spec));
    });
    return out;
}

// Element 4 of a specification: the most points a line shows; 0 for none.
Py_ssize_t point_limit(nb::handle spec) {
    if (vb::len(spec) < 4) return 0;
    nb::object m = vb::item(spec, 3);
    if (!vb::truthy(m)) return 0;
    Py_ssize_t v = PyLong_AsSsize_t(vb::checked(PyNumber_Long(m.ptr())).ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v > 0 ? v : 0;
}

// A title of more than 57 characters shortened to 57: its head, "..." and
// its last 20 characters, cut after the first blank (else "_") among them.
nb::object short_title(nb::handle name) {
    nb::str title = vb::str(name);
    const Py_ssize_t len = vb::len(title);
    if (len <= 57) return title;
    nb::object tail = slice_from(title, -20);
    Py_ssize_t k = 0;
    for (const char *sep : {" ", "_"}) {
        Py_ssize_t at = PyLong_AsSsize_t(vb::call_method(tail, VB_STR("find"), nb::str(sep)).ptr());
        if (at >= 0) {
            k = at;
            break;
        }
    }
    if (k > 0) tail = slice_from(tail, k + 1);
    nb::object head = slice_to(title, 54 - vb::len(tail));
    return vb::add(vb::add(head, nb::str("...")), tail);
}

// One axes per name of a record's single specification (the list y, or the
// fields of the device's record input data for "value").
nb::list split_record(nb::handle self, nb::list specs, nb::handle iodd, nb::handle maxPlotRows,
                      nb::handle figKwArgs) {
    if (vb::len(specs) != 1 || !vb::truthy(iodd)) return specs;
    nb::object spec = vb::item(specs, 0);
    nb::object y = vb::item(spec, 2);
    const bool yList = is_list(y);
    if (!yList && !is_name(y, "value")) return specs;
    nb::object info = vb::call_method(iodd, VB_STR("getProcessDataInfo"), nb::str(".in"));
    if (!vb::truthy(info) ||
        !vb::equal(vb::call_method(info, VB_STR("get"), nb::str("type")), nb::str("RecordT")))
        return specs;

    nb::object target = vb::call_method(self, VB_STR("_plotConv"), vb::item(spec, 0), figKwArgs);
    nb::list names;
    if (yList) {
        vb::for_each(y, [&](nb::handle n) { names.append(n); });
    } else {
        nb::object fields = vb::call_method(iodd, VB_STR("getProcessDataFields"), nb::none(),
                                            nb::str(".in"));
        vb::for_each(vb::call_method(fields, VB_STR("values")), [&](nb::handle field) {
            names.append(vb::getitem(field, VB_STR("name")));
        });
    }
    const Py_ssize_t n = vb::len(names);
    const bool targetIsAxes = is_instance(target, axes_class());
    const Py_ssize_t existing = targetIsAxes ? 0 : vb::len(vb::getattr(target, VB_STR("axes")));
    nb::object cols = nb::int_(1), rows = nb::int_(n);
    if (vb::truthy(maxPlotRows)) {
        nb::object ceil = vb::getattr(vb::global(VB_STR("math")), VB_STR("ceil"));
        nb::object count = nb::int_(n);
        cols = vb::call(ceil, vb::checked(PyNumber_TrueDivide(count.ptr(), maxPlotRows.ptr())));
        rows = vb::call(ceil, vb::checked(PyNumber_TrueDivide(count.ptr(), cols.ptr())));
    }
    nb::object rest = slice_from(spec, 3);
    nb::list out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object ax;
        if (targetIsAxes)
            ax = target;
        else if (existing > 0)
            ax = vb::item(vb::getattr(target, VB_STR("axes")), i);
        else
            ax = vb::call_method(target, VB_STR("add_subplot"), rows, cols, nb::int_(i + 1));
        nb::list entry;
        entry.append(ax);
        entry.append(vb::item(spec, 1));
        entry.append(vb::item(names, i));
        vb::for_each(rest, [&](nb::handle e) { entry.append(e); });
        out.append(entry);
    }
    return out;
}

// The figure of a target, converted (and so cleared) once per start:
// several specifications may draw into one figure. `converted` maps the
// targets met so far (except None, a new window each) to their figures.
nb::object convert_once(nb::handle self, nb::handle target, nb::handle figKwArgs,
                        nb::handle converted) {
    bool key = !target.is_none();
    if (key && PyObject_Hash(target.ptr()) == -1) {
        PyErr_Clear(); // unhashable: converted each time
        key = false;
    }
    if (key) {
        nb::handle fig = vb::dict_get(converted, target);
        if (fig.is_valid()) return nb::borrow(fig);
    }
    nb::object fig = vb::call_method(self, VB_STR("_plotConv"), target, figKwArgs);
    if (key) vb::setitem(converted, target, fig);
    return fig;
}

// Figure, axes and line of one specification; element 1 becomes the line.
void setup_line(nb::handle self, nb::handle spec, nb::handle figKwArgs, nb::handle converted) {
    nb::object target = vb::item(spec, 0);
    nb::object x = vb::item(spec, 1), y = vb::item(spec, 2);
    nb::object fig = convert_once(self, target, figKwArgs, converted);
    nb::object ax = fig;
    if (is_instance(fig, figure_class())) {
        // The axes is made in this figure: an embedded canvas's figure is
        // none of pyplot's.
        if (vb::len(vb::getattr(fig, VB_STR("axes"))) == 0)
            vb::call_method(fig, VB_STR("add_subplot"));
        ax = vb::item(vb::getattr(fig, VB_STR("axes")), 0);
        const Py_ssize_t m = point_limit(spec);
        if (x.is_none() && m > 0)
            vb::call_method(ax, VB_STR("set_xlim"), nb::int_(1), nb::int_(m));
    }
    if (!is_instance(ax, axes_class()))
        vb::fail(PyExc_ValueError, "Invalid plot target: %R", target.ptr());

    nb::object nan = nb::float_(NAN);
    nb::object lines = vb::call_method(ax, VB_STR("plot"), nb::make_tuple(nan),
                                       nb::make_tuple(nan), nb::str(".-"));
    nb::object line = vb::item(lines, 0);
    vb::setitem(spec, nb::int_(0), line);
    if (!vb::truthy(vb::call_method(ax, VB_STR("get_title"))) && !is_name(y, "value"))
        vb::call_method_kw(ax, VB_STR("set_title"),
                           VB_CONST(vb::kwnames({"fontsize", "fontweight"})), short_title(y),
                           nb::int_(10), nb::str("bold"));
    if (is_text(x)) {
        if (!vb::truthy(vb::call_method(ax, VB_STR("get_xlabel"))))
            vb::call_method(ax, VB_STR("set_xlabel"), x);
        PyObject *formatter = is_name(x, "time")      ? VB_STR("_timeFormat")
                              : is_name(x, "minutes") ? VB_STR("_minutesFormat")
                                                      : nullptr;
        if (formatter)
            vb::call_method(vb::getattr(ax, VB_STR("xaxis")), VB_STR("set_major_formatter"),
                            vb::call(vb::global(VB_STR("FuncFormatter")),
                                     vb::getattr(self, formatter)));
    }
    vb::setitem(vb::getattr(self, VB_STR("_plotQueues")), line,
                vb::call(vb::global(VB_STR("deque"))));
}

} // namespace VB_UNIT
} // namespace

nb::list plot_specs(nb::handle plot) {
    using namespace VB_UNIT; // this file's helpers
    if (vb::global(VB_STR("plt")).is_none())
        vb::raise("QuenlixException",
                  nb::str("Please install `matplotlib` library to use the plot functionality"));
    return normalise(plot);
}

nb::object setup_plots(nb::handle self, nb::handle plot, nb::handle iodd, nb::handle maxPlotRows,
                       nb::handle matlabFieldNaming, nb::handle figKwArgs) {
    using namespace VB_UNIT; // this file's helpers
    nb::list specs = normalise(plot);

    nb::object cls = base_driver_class();
    if (vb::truthy(vb::call_method(vb::getattr(cls, VB_STR("_plotBackend")), VB_STR("isAuto")))) {
        nb::object frame = vb::getattr(vb::global(VB_STR("PlotBackendEnum")), VB_STR("AUTO"));
        vb::for_each(specs, [&](nb::handle spec) {
            nb::object target = vb::item(spec, 0);
            if (!vb::truthy(vb::call_method(cls, VB_STR("isPlotFrame"), target))) return true;
            frame = target;
            return false;
        });
        vb::call_method(cls, VB_STR("setPlotBackend"), frame, true);
    }

    specs = split_record(self, specs, iodd, maxPlotRows, figKwArgs);
    nb::dict converted;
    vb::for_each(specs, [&](nb::handle spec) { setup_line(self, spec, figKwArgs, converted); });

    if (vb::truthy(matlabFieldNaming)) {
        nb::object convert = brandolt_attr(VB_STR("_convertMatlabFieldName"));
        vb::for_each(specs, [&](nb::handle spec) {
            nb::object y = vb::item(spec, 2);
            // A name that is no text is refused by the name check after this.
            if (is_text(y)) vb::setitem(spec, nb::int_(2), vb::call(convert, y));
        });
    }
    return specs;
}

void start_plot_refresh(nb::handle self) {
    nb::object cls = base_driver_class();
    nb::object refresh = vb::getattr(self, VB_STR("_updatePlots"));
    // The last round of an earlier stream's refresh that has not come yet
    // (that stream was stopped in another thread) gives way to this one.
    vb::call_method(self, VB_STR("_stopPlotUpdateTimer"));
    // The timers below fire in this thread (the GUI's).
    vb::setattr(self, VB_STR("_plotThread"),
                vb::call_method(vb::global(VB_STR("threading")), VB_STR("current_thread")));
    if (!vb::truthy(vb::getattr(self, VB_STR("_plotCanvas")))) {
        nb::object line = vb::item(vb::item(vb::getattr(self, VB_STR("_pdPlot")), 0), 0);
        nb::dict kw;
        kw["interval"] = nb::int_(200);
        kw["cache_frame_data"] = nb::bool_(false);
        nb::object timer = vb::call_kw(vb::global(VB_STR("FuncAnimation")), kw,
                                       vb::getattr(line, VB_STR("figure")), refresh);
        vb::setattr(self, VB_STR("_plotUpdateTimer"), timer);
        return;
    }
    nb::object backend = vb::getattr(cls, VB_STR("_plotBackend"));
    if (vb::truthy(vb::call_method(backend, VB_STR("isTk")))) {
        nb::object root = vb::getattr(self, VB_STR("_plotRoot"));
        nb::list timer;
        timer.append(root);
        timer.append(vb::call_method(root, VB_STR("after"), nb::int_(200), refresh));
        vb::setattr(self, VB_STR("_plotUpdateTimer"), timer);
    } else if (vb::truthy(vb::call_method(backend, VB_STR("isQt")))) {
        nb::object timer = vb::call(vb::getattr(vb::getattr(cls, VB_STR("QtCore")), VB_STR("QTimer")));
        vb::call_method(timer, VB_STR("setInterval"), nb::int_(200));
        // Handed over wrapped: PySide6 takes a bound method's function for
        // a Python function and reads its code object, which a method made
        // in C++ has not (the connect crashes the process).
        nb::object slot =
            vb::call(vb::getattr(vb::global(VB_STR("functools")), VB_STR("partial")), refresh);
        vb::call_method(vb::getattr(timer, VB_STR("timeout")), VB_STR("connect"), slot);
        vb::call_method(timer, VB_STR("start"));
        vb::setattr(self, VB_STR("_plotUpdateTimer"), timer);
    } else {
        return;
    }
    add_to_counter(VB_STR("_numPlotApps"), 1);
}

void finish_plot_refresh(nb::handle self) {
    if (!vb::truthy(vb::getattr(self, VB_STR("_pdPlot")))) return;
    nb::object current =
        vb::call_method(vb::global(VB_STR("threading")), VB_STR("current_thread"));
    if (!current.is(vb::getattr(self, VB_STR("_plotThread")))) return;
    vb::call_method(self, VB_STR("_updatePlots"));
}

namespace {
namespace VB_UNIT {

// The batch values of a column name as plot numbers: date-times as seconds
// since the epoch ("time"), or since the stream's start ("seconds",
// "minutes"); any other name is the batch column of that name.
nb::object column_values(nb::handle self, nb::handle cdata, nb::handle name) {
    const bool absolute = is_name(name, "time");
    if (!absolute && !is_name(name, "seconds") && !is_name(name, "minutes"))
        return vb::getitem(cdata, name);
    nb::object origin;
    if (!absolute)
        origin = vb::call_method(vb::getattr(self, VB_STR("_pdInitialTime")), VB_STR("timestamp"));
    nb::list out;
    vb::for_each(vb::getitem(cdata, VB_STR("time")), [&](nb::handle t) {
        nb::object s = vb::call_method(t, VB_STR("timestamp"));
        out.append(absolute ? s : vb::checked(PyNumber_Subtract(s.ptr(), origin.ptr())));
    });
    return out;
}

// Texts as positions in the line's category list, which grows by every
// text not seen before; a line's values are categories from the first text
// on.
nb::object as_categories(nb::handle self, nb::handle line, nb::handle values) {
    nb::object catsMap = vb::getattr(self, VB_STR("_plotCategories"));
    nb::handle found = vb::dict_get(catsMap, line);
    nb::object cats = found.is_valid() ? nb::borrow(found) : nb::none();
    const bool texts = vb::len(values) > 0 && is_text(vb::item(values, 0));
    if (!texts && !vb::truthy(cats)) return nb::borrow(values);
    if (!vb::truthy(cats)) {
        cats = nb::list();
        vb::setitem(catsMap, line, cats);
    }
    nb::dict position;
    Py_ssize_t i = 0;
    vb::for_each(cats, [&](nb::handle c) {
        if (!vb::contains(position, c)) vb::setitem(position, c, nb::int_(i));
        ++i;
    });
    nb::list out;
    vb::for_each(values, [&](nb::handle v) {
        if (!vb::contains(position, v)) {
            vb::setitem(position, v, nb::int_(vb::len(cats)));
            vb::call_method(cats, VB_STR("append"), v);
        }
        out.append(vb::getitem(position, v));
    });
    return out;
}

// One batch handed to the plot queues, with _plotMutex held: the batch
// columns `cdata` of n samples, the table holding rowCount rows before them.
void feed_plots(nb::handle self, nb::handle cdata, Py_ssize_t n, Py_ssize_t rowCount) {
    nb::object np = numpy();
    const Py_ssize_t total = rowCount + n;
    const bool avail = vb::truthy(vb::getattr(self, VB_STR("_plotDataAvail")));
    nb::object queues = vb::getattr(self, VB_STR("_plotQueues"));
    nb::object asarray = vb::getattr(np, VB_STR("asarray"));
    nb::object concatenate = vb::getattr(np, VB_STR("concatenate"));
    nb::object floatType = vb::getattr(np, VB_STR("float64"));
    auto numeric = [&](nb::handle values) {
        return vb::call_method_kw(np, VB_STR("asarray"), VB_CONST(vb::kwnames({"dtype"})), values,
                                  floatType);
    };
    auto join = [&](nb::handle a, nb::handle b) {
        return vb::call(concatenate, vb::tuple_of({vb::call(asarray, a), b}));
    };

    vb::for_each(vb::getattr(self, VB_STR("_pdPlot")), [&](nb::handle spec) {
        nb::object line = vb::item(spec, 0);
        nb::object x = vb::item(spec, 1), y = vb::item(spec, 2);
        const Py_ssize_t m = point_limit(spec);
        // No queue: the refresh has had its last round (a read after a stop
        // from its decoder, in another thread than the GUI's, came too late).
        nb::handle found = vb::dict_get(queues, line);
        if (!found.is_valid()) return;
        nb::object queue = nb::borrow(found);
        nb::object parts[2];
        if (avail && vb::len(queue) > 0) {
            auto [px, py] = common::unpack<2>(vb::item(queue, 0));
            parts[0] = px;
            parts[1] = py;
            vb::call_method(queue, VB_STR("clear"));
        } else if (m == 0 || rowCount > 0) {
            parts[0] = vb::call_method(line, VB_STR("get_xdata"));
            parts[1] = vb::call_method(line, VB_STR("get_ydata"));
        } else {
            parts[0] = numeric(nb::list());
            parts[1] = numeric(nb::list());
        }
        const Py_ssize_t count = m == 0 ? total : std::min(m, total);
        for (int k = 0; k < 2; ++k) {
            nb::handle name = k == 0 ? x : y;
            if (k == 0 && is_list(x)) {
                parts[0] = slice_to(x, count);
                continue;
            }
            if (name.is_none()) {
                parts[k] = vb::call_method(np, VB_STR("arange"), nb::int_(1), nb::int_(count + 1));
                continue;
            }
            nb::object values = column_values(self, cdata, name);
            if (k == 1) values = as_categories(self, line, values);
            nb::object arr = numeric(values);
            if (m == 0 || total <= m)
                parts[k] = rowCount == 0 ? arr : join(parts[k], arr);
            else if (n >= m)
                parts[k] = slice_from(arr, -m);
            else
                parts[k] = join(slice_from(vb::call(asarray, parts[k]), -(m - n)), arr);
        }
        vb::call_method(queue, VB_STR("append"), vb::tuple_of({parts[0], parts[1]}));
    });
}

Py_ssize_t as_count(nb::handle n) {
    const Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The batches waiting in _plotPending fed in the order they came, with
// _plotMutex held. Each is taken off before it is fed: one whose feeding
// fails is not fed again, and those after it wait for the next holder.
void feed_pending(nb::handle self) {
    nb::object pending = vb::getattr(self, VB_STR("_plotPending"));
    while (vb::len(pending) > 0) {
        auto [cdata, n, rowCount] = common::unpack<3>(vb::call_method(pending, VB_STR("popleft")));
        feed_plots(self, cdata, as_count(n), as_count(rowCount));
        vb::setattr(self, VB_STR("_plotDataAvail"), Py_True);
    }
}

} // namespace VB_UNIT
} // namespace

void plot_batch(nb::handle self, nb::handle cdata, Py_ssize_t n, Py_ssize_t rowCount) {
    using namespace VB_UNIT; // this file's helpers
    // Put in line first (a deque's append needs no lock): whoever holds the
    // lock next feeds it, this read or a refresh that holds the lock now.
    vb::call_method(vb::getattr(self, VB_STR("_plotPending")), VB_STR("append"),
                    vb::tuple_of({cdata, nb::int_(n), nb::int_(rowCount)}));
    nb::object mutex = vb::getattr(self, VB_STR("_plotMutex"));
    if (!acquire_within(mutex, 0.5)) {
        log(front_logger(), VB_STR("debugSendRecv"), "Stream plot failed to get lock: %s",
            vb::getattr(self, VB_STR("address")));
        return;
    }
    vb::on_error([&] { feed_pending(self); },
                 [&] { vb::call_method(mutex, VB_STR("release")); });
    vb::call_method(mutex, VB_STR("release"));
}

} // namespace korvanebase::streaming

namespace {
namespace VB_UNIT {

using namespace korvanebase::streaming;
using namespace korvanebase::streaming::VB_UNIT; // the helpers above

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

bool is_canvas(nb::handle cls, nb::handle obj) {
    return vb::truthy(vb::call_method(cls, VB_STR("isPlotCanvas"), obj));
}

// A new figure for an embedded canvas: dpi 100 unless the caller's figure
// arguments name one.
nb::object embedded_figure(nb::handle figKwArgs) {
    nb::dict kw;
    kw["dpi"] = nb::int_(100);
    vb::call_method(kw, VB_STR("update"), figKwArgs);
    return vb::call_kw(vb::global(VB_STR("Figure")), kw);
}

[[noreturn]] void refuse_frame(const char *kind, nb::handle backend) {
    vb::raise("DriverException",
              vb::percent(nb::str("Cannot plot on %s frame. Backend is '%s'"),
                          vb::items(nb::str(kind), vb::str(backend))));
}

VB_METHOD(IoddMasterDriver, _plotConv, "self, pl, figKwArgs",
          (self, (vb::AsGiven<"the plot target of a specification: None, a figure number, a "
                              "frame, a canvas, a figure or an axes, told apart here">) pl,
           (vb::AsGiven<"the figure arguments, a dictionary of the start's own">) figKwArgs),
R"(The figure of a plot target, cleared: a new pyplot figure (pl None), the pyplot figure of that number, the figure of a canvas, or of a new or reused canvas embedded in a Tk or Qt frame; any other target (an axes) is returned as it is.

figKwArgs: the arguments of a new figure; "layout" is set to "constrained" in it when absent. The canvases embedded in frames are kept per frame in _plotCanvas.)") {
    if (!vb::contains(figKwArgs, nb::str("layout")))
        vb::setitem(figKwArgs, nb::str("layout"), nb::str("constrained"));
    nb::object cls = base_driver_class();
    nb::object plt = vb::global(VB_STR("plt"));
    nb::object canvases = vb::getattr(self, VB_STR("_plotCanvas"));
    nb::object target = nb::borrow(pl);
    nb::object frame;
    if (target.is_none()) {
        target = vb::call_kw(vb::getattr(plt, VB_STR("figure")), figKwArgs);
        vb::call_method(target, VB_STR("show"));
    } else if (!PyBool_Check(target.ptr()) &&
               is_instance(target, vb::getattr(vb::import("numbers"), VB_STR("Real")))) {
        // The arguments make a new figure; pyplot ignores them, with a
        // warning, for one that exists.
        nb::object figure = vb::getattr(plt, VB_STR("figure"));
        target = vb::truthy(vb::call_method(plt, VB_STR("fignum_exists"), target))
                     ? vb::call(figure, target)
                     : vb::call_kw(figure, figKwArgs, target);
        vb::call_method(target, VB_STR("show"));
    } else if (vb::truthy(vb::call_method(cls, VB_STR("isPlotFrame"), target))) {
        frame = target;
        nb::object backend = vb::getattr(cls, VB_STR("_plotBackend"));
        nb::str btype = vb::str(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(frame.ptr()))));
        nb::object canvasClass = vb::getattr(cls, VB_STR("FigureCanvas"));
        if (vb::truthy(vb::call_method(cls, VB_STR("_isTkType"), btype))) {
            if (!vb::truthy(vb::call_method(backend, VB_STR("isTk")))) refuse_frame("Tk", backend);
            nb::handle known = vb::dict_get(canvases, frame);
            if (known.is_valid()) {
                target = nb::borrow(known);
            } else {
                // The frame is the plot's: widgets in it give way to the canvas.
                vb::for_each(vb::call_method(frame, VB_STR("winfo_children")),
                             [&](nb::handle child) { vb::call_method(child, VB_STR("destroy")); });
                nb::dict kw;
                kw["master"] = frame;
                target = vb::call_kw(canvasClass, kw, embedded_figure(figKwArgs));
            }
        } else if (vb::truthy(vb::call_method(cls, VB_STR("_isQtType"), btype))) {
            if (!vb::truthy(vb::call_method(backend, VB_STR("isQt")))) refuse_frame("Qt", backend);
            // A child of the frame is reused only when it is a canvas of the
            // back end (the first child may be the frame's layout).
            nb::object reuse;
            vb::for_each(vb::call_method(frame, VB_STR("children")), [&](nb::handle child) {
                if (!is_canvas(cls, child)) return true;
                reuse = nb::borrow(child);
                return false;
            });
            if (reuse.is_valid()) {
                target = reuse;
            } else {
                target = vb::call(canvasClass, embedded_figure(figKwArgs));
                vb::call_method(target, VB_STR("setParent"), frame);
            }
        }
    }
    nb::object fig = target;
    const bool canvas = is_canvas(cls, target);
    if (canvas) {
        fig = vb::getattr(target, VB_STR("figure"));
        if (vb::truthy(vb::call_method(vb::getattr(cls, VB_STR("_plotBackend")), VB_STR("isTk")))) {
            nb::object widget = vb::call_method(target, VB_STR("get_tk_widget"));
            frame = vb::getattr(widget, VB_STR("master"));
            if (vb::contains(canvases, frame)) vb::delitem(canvases, frame);
            vb::setattr(self, VB_STR("_plotRoot"), vb::call_method(widget, VB_STR("winfo_toplevel")));
        }
    }
    if (frame.is_valid() && canvas && !vb::contains(canvases, frame))
        vb::setitem(canvases, frame, target);
    if (is_instance(fig, vb::global(VB_STR("Figure")))) vb::call_method(fig, VB_STR("clf"));
    return fig;
}

VB_METHOD(IoddMasterDriver, getPlotCanvas, "self", (self),
R"(A new list of the canvases embedded in plot frames, for the application to place in its layout.)") {
    return vb::list_of(vb::call_method(vb::getattr(self, VB_STR("_plotCanvas")), VB_STR("values")));
}

VB_STATIC(IoddMasterDriver, _timeFormat, "x, pos",
          ((common::RealNumber<"x">) x, (vb::AsGiven<"the tick's position, not used">) pos),
R"(Tick label of seconds since the epoch x: the local time of day, "%H:%M:%S".)") {
    nb::object datetime_cls = vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime"));
    nb::object t = vb::call_method(datetime_cls, VB_STR("fromtimestamp"), x);
    return vb::call_method(t, VB_STR("strftime"), nb::str("%H:%M:%S"));
}

VB_STATIC(IoddMasterDriver, _minutesFormat, "x, pos",
          ((common::RealNumber<"x">) x, (vb::AsGiven<"the tick's position, not used">) pos),
R"(Tick label of x seconds as minutes:seconds, each at least two digits; minutes are not wrapped into hours.)") {
    const double secs = to_double(x);
    const double minutes = std::floor(secs / 60);
    const double rest = std::trunc(secs - 60 * minutes);
    nb::object m = vb::checked(PyLong_FromDouble(minutes));
    nb::object s = vb::checked(PyLong_FromDouble(rest));
    return vb::percent(nb::str("%02d:%02d"), vb::items(m, s));
}

// The canvases to redraw: those of the figures of the lines, each once.
nb::list line_canvases(nb::handle queues) {
    nb::list canvases;
    vb::for_each(queues, [&](nb::handle line) {
        nb::object canvas = vb::getattr(vb::getattr(line, VB_STR("figure")), VB_STR("canvas"));
        bool seen = false;
        vb::for_each(canvases, [&](nb::handle c) {
            seen = c.is(canvas);
            return !seen;
        });
        if (!seen) canvases.append(canvas);
    });
    return canvases;
}

// Steps of _updatePlots holding _plotMutex: the newest snapshot of each line
// drawn, then one redraw request per figure.
void update_lines(nb::handle self) {
    // First the batches that could not wait for the lock while a refresh
    // drew: the line shows every row the table holds.
    feed_pending(self);
    if (!vb::truthy(vb::getattr(self, VB_STR("_plotDataAvail")))) return;
    nb::object queues = vb::getattr(self, VB_STR("_plotQueues"));
    nb::object categories = vb::getattr(self, VB_STR("_plotCategories"));
    vb::for_each(vb::call_method(queues, VB_STR("items")), [&](nb::handle entry) {
        nb::object line = vb::item(entry, 0), queue = vb::item(entry, 1);
        if (vb::len(queue) == 0) return;
        auto [x, y] = common::unpack<2>(vb::call_method(queue, VB_STR("pop")));
        vb::call_method(line, VB_STR("set_data"), x, y);
        nb::object ax = vb::getattr(line, VB_STR("axes"));
        // Held: the axes' calls below run Python, which may change the map.
        nb::object cats = nb::borrow(vb::dict_get(categories, line));
        if (cats.is_valid() && vb::truthy(cats)) {
            nb::object ticks = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type)),
                                        nb::int_(vb::len(cats)));
            vb::call_method(ax, VB_STR("set_yticks"), ticks);
            vb::call_method(ax, VB_STR("set_yticklabels"), cats);
        }
        vb::call_method(ax, VB_STR("relim"));
        vb::call_method(ax, VB_STR("autoscale_view"));
    });
    if (vb::Caught e = vb::attempt([&] {
        if (vb::truthy(queues)) {
            nb::list canvases = line_canvases(queues);
            vb::for_each(canvases, [&](nb::handle c) { vb::call_method(c, VB_STR("draw_idle")); });
            if (!vb::truthy(vb::global(VB_STR("IS_DARWIN"))))
                vb::call_method(vb::item(canvases, vb::len(canvases) - 1), VB_STR("flush_events"));
        }
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        log(front_logger(), VB_STR("warning"), "Failed to update plot drawing: %s", e.value());
    }
}

template <typename F>
void keep_first(vb::Caught &first, F &&f) {
    vb::Caught e = vb::attempt(std::forward<F>(f));
    if (e && !first) first = std::move(e);
}

bool stream_ended(nb::handle self) { return vb::getattr(self, VB_STR("_pdTimer")).is_none(); }

VB_METHOD(IoddMasterDriver, _updatePlots, "self, *args",
          (self, (vb::AsGiven<"what the GUI's timer passes (a frame number): not used">) args),
R"(One refresh of the live plots, in the GUI's thread: each line shows its newest snapshot, its axes rescaled, and the figures are redrawn. The batches that a read of samples could not hand over while a refresh drew are fed first, so that the lines show every row read. The arguments (an animation's frame number) are ignored.

A refresh called while one runs (from the GUI events it processes) returns at once. The refresh that finds the stream ended draws what the stop read last, then stops its timer and empties the queues; a Tk refresh arms its next call while the stream runs.)") {
    if (vb::truthy(vb::getattr(self, VB_STR("_plotCbAct")))) return nb::none();
    vb::setattr(self, VB_STR("_plotCbAct"), Py_True);
    vb::Caught error;
    const bool endedBefore = stream_ended(self);
    auto update = [&] {
        with_lock(vb::getattr(self, VB_STR("_plotMutex")), [&] { update_lines(self); });
    };
    keep_first(error, update);
    keep_first(error, [&] {
        nb::object timer = vb::getattr(self, VB_STR("_plotUpdateTimer"));
        if (stream_ended(self)) {
            // Ended while this refresh drew (a stop from a GUI event it
            // processed): the stop's final read may have come after it.
            if (!endedBefore) update();
            vb::call_method(self, VB_STR("_stopPlotUpdateTimer"));
            with_lock(vb::getattr(self, VB_STR("_plotMutex")), [&] {
                vb::call_method(vb::getattr(self, VB_STR("_plotQueues")), VB_STR("clear"));
                vb::call_method(vb::getattr(self, VB_STR("_plotPending")), VB_STR("clear"));
            });
        } else if (PyList_Check(timer.ptr()))
            vb::setitem(timer, nb::int_(1),
                        vb::call_method(vb::item(timer, 0), VB_STR("after"), nb::int_(200),
                                        vb::getattr(self, VB_STR("_updatePlots"))));
    });
    vb::setattr(self, VB_STR("_plotCbAct"), Py_False);
    if (error) error.rethrow();
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _stopPlotUpdateTimer, "self", (self),
R"(Stop the refresh of the live plots: pause the animation, stop the Qt timer or cancel the pending Tk call. Nothing without a refresh.)") {
    nb::object timer = vb::getattr(self, VB_STR("_plotUpdateTimer"));
    if (timer.is_none()) return nb::none();
    // Taken first: a timer whose stop fails (a Tk root already destroyed)
    // cannot be stopped by a later call either.
    vb::setattr(self, VB_STR("_plotUpdateTimer"), nb::none());
    if (PyList_Check(timer.ptr())) {
        vb::call_method(vb::item(timer, 0), VB_STR("after_cancel"), vb::item(timer, 1));
        return nb::none();
    }
    nb::object QtCore = vb::getattr(base_driver_class(), VB_STR("QtCore"));
    if (!QtCore.is_none() && is_instance(timer, vb::getattr(QtCore, VB_STR("QTimer")))) {
        vb::call_method(timer, VB_STR("stop"));
        return nb::none();
    }
    vb::call_method(timer, VB_STR("pause"));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
