// IfmMasterDriver: the process-data streaming hooks. An ifm master streams
// by pushes (timers or smob) only over IP; the IP master replaces the start,
// parse and stop hooks with its push-based ones and keeps the limits given
// here. These hooks are the USB master's: its start always ends in timed
// sampling (or the framework's refusal).
#include "ifm/ifm_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

// A period no practical sample time reaches: no master-side streaming.
constexpr long kNever = 2147483647;

// Whether the base driver allows pushes of a kind (_timersEnabled: the
// tuple of timer indexes it may use; _smobEnabled): a true value.
bool allowed(nb::handle base, PyObject *name) {
    nb::object v = vb::getattr_opt(base, name);
    return v.is_valid() && vb::truthy(v);
}

VB_METHOD(IfmMasterDriver, getStreamingSpec, "self", (self),
R"(The limits of process-data streaming: (scale, minDt, maxDt, minDtTimedMs), scale in ms per unit, the master-side periods in units, the shortest timed-sampling period in ms.

IP master: minDt 50 with timer pushes, 500 with smob pushes only, else none (2147483647); timed from 10 ms. USB master: no master-side streaming, timed from 1 ms. On Windows timed sampling starts at 50 ms.)") {
    const bool windows = on_windows();
    long minDt = kNever, timedMs;
    int ip = PyObject_IsInstance(self.ptr(), vb::global(VB_STR("IfmIpMasterDriver")).ptr());
    if (ip < 0) throw nb::python_error();
    if (ip) {
        timedMs = windows ? 50 : 10;
        nb::object base = vb::getattr(self, VB_STR("baseDrv"));
        if (allowed(base, VB_STR("_timersEnabled"))) minDt = 50;
        else if (allowed(base, VB_STR("_smobEnabled"))) minDt = 500;
    } else {
        timedMs = windows ? 50 : 1;
    }
    return vb::tuple_of({nb::int_(1), nb::int_(minDt), nb::int_(kNever), nb::int_(timedMs)});
}

VB_METHOD(IfmMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Start streaming the port's process data every sampleTimeMs: (-1, sample time in ms), timed sampling. The framework's check of the limits raises for a sample time it refuses; asking for master-side streaming raises NotImplementedYet.)") {
    const common::Gate gate(self);
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object setup =
        vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs, vb::item(spec, 0),
                        vb::item(spec, 1), vb::item(spec, 2), vb::item(spec, 3), timedSampling);
    if (!vb::truthy(vb::item(setup, 2)))
        vb::raise("NotImplementedYet", nb::str("ifm USB: HW streaming not implemented"));
    return vb::tuple_of({nb::int_(-1), vb::checked(PyNumber_Multiply(vb::item(setup, 0).ptr(),
                                                                     vb::item(setup, 1).ptr()))});
}

VB_RAISES(IfmMasterDriver, parseStreamProcessDataCmd, "self, data, finish", "NotImplementedYet",
R"(No master-side streaming here: raises NotImplementedYet.)");

VB_RAISES(IfmMasterDriver, streamProcessDataStopCmd, "self", "NotImplementedYet",
R"(No master-side streaming here: raises NotImplementedYet.)");

} // namespace VB_UNIT
} // namespace
