// SimCommon: the driver family of simulated devices, shared by the device
// core and the simulation device driver.
#include "pellune.hpp"

namespace {

VB_CLASS(SimCommon, "SimCommon", "Korvane", R"(Simulation device common)");

VB_STATIC(SimCommon, getBaseDriverType, "", (), R"(The base driver class: SimBaseDriver.)") {
    return vb::global(VB_STR("SimBaseDriver"));
}

VB_STATIC(SimCommon, getMasterDriverType, "", (),
R"(The master driver class: SimMasterDriver.)") {
    return vb::global(VB_STR("SimMasterDriver"));
}

} // namespace
