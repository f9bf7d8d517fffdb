// The stream start of a master that streams process data only by software
// timing (the framework's stream timer reads the master).
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// streamProcessDataStartCmd of such a master: the master's limits
// (getStreamingSpec) checked by the framework's _checkStreamSetup; (-1, the
// sample time in ms) when it chooses timed sampling, else NotSupportedError
// "<family>: only SW streaming available". Nothing is sent to the master.
inline nb::object software_stream_start(nb::handle self, nb::handle sampleTimeMs,
                                        nb::handle timedSampling, const char *family) {
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object checked = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs,
                                         vb::item(spec, 0), vb::item(spec, 1), vb::item(spec, 2),
                                         vb::item(spec, 3), timedSampling);
    if (!vb::truthy(vb::item(checked, 2)))
        vb::raise("NotSupportedError",
                  vb::add(nb::str(family), nb::str(": only SW streaming available")));
    return vb::tuple_of({nb::int_(-1), vb::checked(PyNumber_Multiply(vb::item(checked, 0).ptr(),
                                                                     vb::item(checked, 1).ptr()))});
}

} // namespace korvane::shared
