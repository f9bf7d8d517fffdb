// IoddBaseDriver: the plot back end of the process and the wait that keeps
// a GUI alive. One selection decides which GUI toolkit and which matplotlib
// canvas the live plots of every stream use; it is class state of
// IoddBaseDriver (_plotBackend, FigureCanvas, tk, QtCore), written in one
// step after every import has succeeded, so a failed selection leaves the
// previous one in place.
//
// The toolkits are imported only when a back end is selected: tkinter,
// PySide6 or PyQt6, each with the matplotlib canvas that draws into it.
#include "imports.hpp"
#include "korvanebase.hpp"
#include "numbers.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::truth;

VB_EXTEND(IoddBaseDriver, "IoddBaseDriver");

nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }
nb::object backend_enum() { return vb::global(VB_STR("PlotBackendEnum")); }
nb::object member(PyObject *name) { return vb::getattr(backend_enum(), name); }

bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// The text form of the exact type of obj, as str(type(obj)) gives it.
nb::str type_text(nb::handle obj) {
    return vb::str(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

bool pred(nb::handle backend, PyObject *name) {
    return vb::truthy(vb::call_method(backend, name));
}

using common::import_from;

// matplotlib.use(name, force=True); the module global is None when
// matplotlib could not be loaded at import.
void use_backend(nb::handle matplotlib, const char *name) {
    vb::call_method(matplotlib, VB_STR("use"), nb::str(name), vb::kw<"force">(true));
}

[[noreturn]] void refuse(nb::handle text) { vb::raise("QuenlixException", text); }

// ---------------------------------------------------------------------------
// Recognising frames and canvases.
// ---------------------------------------------------------------------------
bool has_marker(nb::handle btype, const char *marker) {
    return vb::contains(btype, nb::str(marker));
}

VB_STATIC(IoddBaseDriver, _isTkType, "btype", ((vb::AsGiven<"a type text: any value, looked into for the marker">) btype),
R"(Whether the type text btype names a Tk frame.)") {
    return truth(has_marker(btype, "'tkinter.Frame'"));
}

VB_STATIC(IoddBaseDriver, _isPySide6Type, "btype", ((vb::AsGiven<"a type text: any value, looked into for the marker">) btype),
R"(Whether the type text btype names a PySide6 frame.)") {
    return truth(has_marker(btype, "'PySide6.QtWidgets.QFrame'"));
}

VB_STATIC(IoddBaseDriver, _isQt6Type, "btype", ((vb::AsGiven<"a type text: any value, looked into for the marker">) btype),
R"(Whether the type text btype names a PyQt6 frame.)") {
    return truth(has_marker(btype, "'PyQt6.QtWidgets.QFrame'"));
}

VB_STATIC(IoddBaseDriver, _isQtType, "btype", ((vb::AsGiven<"a type text: any value, looked into for the marker">) btype),
R"(Whether the type text btype names a Qt frame (PySide6 or PyQt6).)") {
    nb::object cls = base_cls();
    nb::object r = vb::call_method(cls, VB_STR("_isPySide6Type"), btype);
    return vb::truthy(r) ? r : vb::call_method(cls, VB_STR("_isQt6Type"), btype);
}

VB_STATIC(IoddBaseDriver, isPlotFrame, "obj",
          ((vb::AsGiven<"any object: its exact type is looked at">) obj),
R"(Whether obj is a frame a plot can be embedded in: a Tk Frame or a Qt QFrame (the classes themselves, not subclasses).)") {
    nb::object cls = base_cls();
    nb::str btype = type_text(obj);
    nb::object r = vb::call_method(cls, VB_STR("_isTkType"), btype);
    return vb::truthy(r) ? r : vb::call_method(cls, VB_STR("_isQtType"), btype);
}

VB_STATIC(IoddBaseDriver, isPlotCanvas, "obj",
          ((vb::AsGiven<"any object: tested as an instance of the canvas class">) obj),
R"(Whether obj is a canvas of the selected back end; None before any selection.)") {
    nb::object canvas = vb::getattr(base_cls(), VB_STR("FigureCanvas"));
    if (canvas.is_none()) return canvas;
    int r = PyObject_IsInstance(obj.ptr(), canvas.ptr());
    if (r < 0) throw nb::python_error();
    return truth(r == 1);
}

VB_STATIC(IoddBaseDriver, getGui, "", (),
R"(The name of the first GUI toolkit the application has loaded: "PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter" or "wx"; None when it has loaded none. Loads nothing.)") {
    nb::object modules = vb::getattr(vb::global(VB_STR("sys")), VB_STR("modules"));
    for (const char *name : {"PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter", "wx"}) {
        nb::str key(name);
        if (vb::contains(modules, key)) return key;
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Selection.
// ---------------------------------------------------------------------------
// The member whose lower-cased name equals backend.lower(); a member given
// is itself. A value without lower (a number, None) names no back end.
nb::object backend_by_name(nb::handle backend) {
    int r = PyObject_IsInstance(backend.ptr(), backend_enum().ptr());
    if (r < 0) throw nb::python_error();
    if (r) return nb::borrow(backend);
    if (!is_text(backend) && !vb::hasattr(backend, VB_STR("lower")))
        refuse(vb::add(nb::str("Invalid plot backend: "), vb::str(backend)));
    nb::object name = vb::call_method(backend, VB_STR("lower"));
    nb::object found;
    vb::for_each(backend_enum(), [&](nb::handle m) {
        nb::object mname = vb::call_method(vb::getattr(m, VB_STR("name")), VB_STR("lower"));
        if (!vb::equal(mname, name)) return true;
        found = nb::borrow(m);
        return false;
    });
    if (!found.is_valid())
        refuse(vb::add(nb::str("Invalid plot backend: "), vb::str(backend)));
    return found;
}

// The member a frame given with init asks for.
nb::object backend_of_frame(nb::handle frame) {
    nb::object cls = base_cls();
    nb::str btype = type_text(frame);
    if (vb::truthy(vb::call_method(cls, VB_STR("_isTkType"), btype))) return member(VB_STR("TK"));
    if (vb::truthy(vb::call_method(cls, VB_STR("_isPySide6Type"), btype)))
        return member(VB_STR("PySide6"));
    if (vb::truthy(vb::call_method(cls, VB_STR("_isQt6Type"), btype)))
        return member(VB_STR("QT6"));
    refuse(vb::add(nb::str("Invalid plot frame: "), btype));
}

// What the toolkit attempts found: an attempt counts only when every one of
// its steps succeeded (its imports and the switch of matplotlib's back end).
// `reasons` has a line "<toolkit>: <error>" for each failed attempt.
struct Found {
    nb::object canvas, tk, qtcore;
    nb::object lastError;
    nb::object reasons = nb::str("");
};

// Runs one toolkit attempt: its import errors are remembered, any other
// error goes on. matplotlib refuses an interactive back end with an
// ImportError too (no display, or another toolkit's application running).
template <typename F>
void attempt(Found &found, const char *toolkit, F &&body) {
    if (vb::Caught e = vb::attempt([&] {
        body();
    })) {
        if (!e.matches(PyExc_ImportError)) e.rethrow();
        found.lastError = nb::borrow(e.value());
        found.reasons = vb::percent(nb::str("%s\n%s: %s"),
                                    vb::items(found.reasons, nb::str(toolkit), vb::str(e.value())));
    }
}

nb::object error_text(const Found &found) {
    return found.lastError.is_valid() ? nb::object(vb::str(found.lastError))
                                      : nb::object(nb::str(""));
}

VB_STATIC(IoddBaseDriver, setPlotBackend, "backend, init=False",
          ((vb::AsGiven<"a back-end name, a PlotBackendEnum member or a GUI frame, looked at "
                        "as the selection reads it">) backend,
           (common::Flag<"init">) init),
R"(Select the plot back end of the process.

backend: a back-end name ("auto", "Tk", "PySide6", "Qt6" in any letter case), a PlotBackendEnum member, or, with init, a Tk or Qt frame, which selects its toolkit. "auto" without init defers the choice to the first plot; with init the first toolkit that imports wins (Tk, then PySide6, then PyQt6).

Refused while live plots run with another back end. On any failure the previous selection stays. A backend that is none of these raises QuenlixException "Invalid plot backend: <backend>".)") {
    nb::object cls = base_cls();
    const bool initialise = init.value;
    nb::object bend;
    if (is_text(backend) || !initialise) {
        bend = backend_by_name(backend);
    } else {
        int r = PyObject_IsInstance(backend.ptr(), backend_enum().ptr());
        if (r < 0) throw nb::python_error();
        bend = r ? nb::borrow(backend) : backend_of_frame(backend);
    }
    if (!vb::equal(bend, vb::getattr(cls, VB_STR("_plotBackend"))) &&
        vb::compare(vb::call_method(cls, VB_STR("numStreamPlottingActive")), nb::int_(0), Py_GT))
        refuse(nb::str("Cannot change plot backend while plots are active"));

    bool isAuto = pred(bend, VB_STR("isAuto"));
    if (!initialise && isAuto) {
        vb::setattr(cls, VB_STR("_plotBackend"), bend);
        return nb::none();
    }
    // Every toolkit draws through matplotlib.
    nb::object matplotlib = vb::global(VB_STR("matplotlib"));
    if (matplotlib.is_none())
        refuse(nb::str("Please install `matplotlib` library to use the plot functionality"));

    Found found;
    if (isAuto || pred(bend, VB_STR("isTk"))) {
        attempt(found, "Tk", [&] {
            nb::object tk = vb::import("tkinter");
            nb::object canvas =
                import_from("matplotlib.backends.backend_tkagg", "FigureCanvasTkAgg");
            use_backend(matplotlib, "TkAgg");
            found.tk = tk;
            found.canvas = canvas;
            bend = member(VB_STR("TK"));
            isAuto = false;
        });
        if (!found.canvas.is_valid() && !isAuto)
            refuse(vb::percent(nb::str("Please install `Tk` library to use the plot backend %s:\n"
                                       "%s\n For Linux install python3-tk package or similar."),
                               vb::items(vb::str(bend), error_text(found))));
    }
    struct Qt {
        PyObject *is;
        const char *package, *label;
        PyObject *member;
    };
    for (const Qt &qt : {Qt{VB_STR("isPySide6"), "PySide6.QtCore", "PySide6", VB_STR("PySide6")},
                         Qt{VB_STR("isQt6"), "PyQt6.QtCore", "Qt6", VB_STR("QT6")}}) {
        if (!isAuto && !pred(bend, qt.is)) continue;
        attempt(found, qt.label, [&] {
            nb::object qtcore = vb::import(qt.package);
            nb::object canvas =
                import_from("matplotlib.backends.backend_qtagg", "FigureCanvasQTAgg");
            use_backend(matplotlib, "QtAgg");
            found.qtcore = qtcore;
            found.canvas = canvas;
            bend = member(qt.member);
            isAuto = false;
        });
        if (!found.canvas.is_valid() && !isAuto)
            refuse(vb::percent(nb::str("Please install `%s` library to use the plot backend %s:\n%s"),
                               vb::items(nb::str(qt.label), vb::str(bend), error_text(found))));
    }
    // The first line says what to install; the lines after it why each
    // toolkit present could not be used (on a machine without a display,
    // matplotlib refuses every interactive back end).
    if (pred(bend, VB_STR("isAuto")))
        refuse(vb::add(nb::str("No plot backend found: install tkinter, PySide6 or Qt6"),
                       found.reasons));

    auto or_none = [](const nb::object &o) { return o.is_valid() ? o : nb::none(); };
    vb::setattr(cls, VB_STR("_plotBackend"), bend);
    vb::setattr(cls, VB_STR("FigureCanvas"), found.canvas);
    vb::setattr(cls, VB_STR("tk"), or_none(found.tk));
    vb::setattr(cls, VB_STR("QtCore"), or_none(found.qtcore));
    return nb::none();
}

VB_STATIC(IoddBaseDriver, getPlotBackend, "", (), R"(The selected plot back end (PlotBackendEnum).)") {
    return vb::getattr(base_cls(), VB_STR("_plotBackend"));
}

// ---------------------------------------------------------------------------
// The wait.
// ---------------------------------------------------------------------------
void plain_sleep(nb::handle secs) { common::pause(secs); }

bool on_main_thread() {
    nb::object threading = vb::global(VB_STR("threading"));
    return vb::call_method(threading, VB_STR("current_thread"))
        .is(vb::call_method(threading, VB_STR("main_thread")));
}

nb::object milliseconds(nb::handle secs) {
    return vb::checked(PyNumber_Long(
        vb::checked(PyNumber_Multiply(secs.ptr(), nb::int_(1000).ptr())).ptr()));
}

// A nested Qt event loop for the time of the wait, in the thread of the Qt
// application; false (nothing done) anywhere else, or without application.
bool qt_wait(nb::handle cls, nb::handle secs) {
    nb::object QtCore = vb::getattr(cls, VB_STR("QtCore"));
    if (QtCore.is_none()) return false;
    nb::object app =
        vb::call_method(vb::getattr(QtCore, VB_STR("QCoreApplication")), VB_STR("instance"));
    if (app.is_none()) return false;
    nb::object current =
        vb::call_method(vb::getattr(QtCore, VB_STR("QThread")), VB_STR("currentThread"));
    if (!vb::equal(current, vb::call_method(app, VB_STR("thread")))) return false;
    nb::object loop = vb::call(vb::getattr(QtCore, VB_STR("QEventLoop")));
    vb::call_method(vb::getattr(QtCore, VB_STR("QTimer")), VB_STR("singleShot"),
                    milliseconds(secs), vb::getattr(loop, VB_STR("quit")));
    vb::call_method(loop, VB_STR("exec"));
    return true;
}

// Tk's events processed for the time of the wait: a wait on a variable of
// the default root that an `after` call sets, or matplotlib's pause when
// there is no root. Tk and the plot windows belong to the main thread.
bool tk_wait(nb::handle cls, nb::handle secs) {
    if (!on_main_thread()) return false;
    nb::object tk = vb::getattr(cls, VB_STR("tk"), nb::none());
    nb::object root =
        tk.is_none() ? nb::none() : vb::getattr(tk, VB_STR("_default_root"), nb::none());
    if (!vb::truthy(root)) {
        vb::call_method(vb::global(VB_STR("plt")), VB_STR("pause"), secs);
        return true;
    }
    nb::object var = vb::call_method(tk, VB_STR("IntVar"), vb::kw<"value">(nb::int_(0)));
    nb::object set_done = vb::call(vb::getattr(vb::global(VB_STR("functools")), VB_STR("partial")),
                                   vb::getattr(var, VB_STR("set")), nb::int_(1));
    vb::call_method(root, VB_STR("after"), milliseconds(secs), set_done);
    vb::call_method(root, VB_STR("wait_variable"), var);
    return true;
}

VB_STATIC(IoddBaseDriver, sleep, "secs", ((common::Seconds<"secs">) secs),
R"(Wait secs seconds.

While live plots are shown in a GUI, the wait keeps its event loop running when called in the GUI's thread: a nested Qt event loop, a Tk wait on a variable, or matplotlib's pause. Otherwise (no plots, no back end chosen, another thread) it is a plain sleep. TypeError for secs that is no number, ValueError for a negative or not finite one, or one above 1e9.)") {
    nb::object cls = base_cls();
    nb::object zero = nb::int_(0);
    const bool plotting =
        vb::compare(vb::getattr(cls, VB_STR("_numPlotApps")), zero, Py_GT) ||
        vb::compare(vb::getattr(cls, VB_STR("_numStreamPlottingActive")), zero, Py_GT);
    if (plotting) {
        nb::object backend = vb::getattr(cls, VB_STR("_plotBackend"));
        if (pred(backend, VB_STR("isQt")) ? qt_wait(cls, secs)
            : pred(backend, VB_STR("isTk")) ? tk_wait(cls, secs)
                                            : false)
            return nb::none();
    }
    plain_sleep(secs);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
