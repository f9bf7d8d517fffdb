// SimBaseDriver: the base driver of the simulator, driver name "Sim". The
// class holds the process-wide serial counter of the simulated masters,
// which every new master core advances.
#include "pellune.hpp"

namespace {

VB_CLASS(SimBaseDriver, "SimBaseDriver", "IoddBaseDriver", R"(IODD simulation base driver.)");
VB_ATTR(SimBaseDriver, _masterSerial, 0);

VB_STATIC(SimBaseDriver, driverName, "", (), R"(The driver name: "Sim".)") {
    return nb::str("Sim");
}

} // namespace
