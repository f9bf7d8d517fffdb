// IoddBaseDriver: the abstract base driver and the state every driver of the
// process shares, held in class attributes and always read and written
// through the class.
#include "korvanebase.hpp"

namespace {

VB_CLASS(IoddBaseDriver, "IoddBaseDriver", "", R"(Abstract IODD base driver.)");
// The one driver registry of the process, made when the class is.
VB_ATTR(IoddBaseDriver, commonDrivers,
        vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("CommonDriverManager"))));
// The global statistics, set by the vendor module's set-up.
VB_ATTR(IoddBaseDriver, globalStat, nb::none());
VB_ATTR(IoddBaseDriver, _basemaster, nb::none());
// Master-address registry: driver name -> list of master addresses.
VB_ATTR(IoddBaseDriver, _masterIps, nb::dict());
// The shared coroutine event loop, its thread and its use count.
VB_ATTR(IoddBaseDriver, _loop, nb::none());
VB_ATTR(IoddBaseDriver, _thread, nb::none());
VB_ATTR(IoddBaseDriver, _loop_uses, 0);
VB_ATTR(IoddBaseDriver, dbgLocks, false);
// Plot back end (AUTO: the first toolkit found when plots start) and the
// counters of plot applications, streams and live plots.
VB_ATTR(IoddBaseDriver, _plotBackend,
        vb::getattr(vb::global(VB_STR("PlotBackendEnum")), VB_STR("AUTO")));
VB_ATTR(IoddBaseDriver, _numPlotApps, 0);
VB_ATTR(IoddBaseDriver, _numStreamingActive, 0);
VB_ATTR(IoddBaseDriver, _numStreamPlottingActive, 0);
VB_ATTR(IoddBaseDriver, FigureCanvas, nb::none());
VB_ATTR(IoddBaseDriver, QtCore, nb::none());

} // namespace
