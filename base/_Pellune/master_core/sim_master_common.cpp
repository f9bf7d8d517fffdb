// SimMasterCommon: the driver-family identity shared by the simulated master
// core and the simulation master driver. The simulator's classes are named
// at run time, so a class may name one made after it.
#include "pellune.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(SimMasterCommon, "SimMasterCommon", "IoddMasterDriver", R"(Simulation master common)");

// The standard master ISDU error table: the very object of the framework's
// table, not a copy.
VB_CLASS_STEP(SimMasterCommon) {
    nb::object tables =
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_isduErrors"));
    cls.attr("isduErrorsDef", vb::getitem(tables, nb::str("STD")));
}

VB_STATIC_GLOBAL(SimMasterCommon, getBaseDriverType, "SimBaseDriver",
R"(The base driver class: SimBaseDriver.)");

VB_STATIC_GLOBAL(SimMasterCommon, getDriverType, "Sim",
R"(The device driver class of simulated devices: Sim.)");

VB_STATIC_FORWARD(SimMasterCommon, driverName, "SimBaseDriver",
R"(The driver name of the simulator: "Sim".)");

VB_STATIC(SimMasterCommon, multiDataCapabilities, "", (),
R"(The multi-data capabilities: reading and writing parameters, process data and digital I/O over several ports.)") {
    nb::object caps = vb::getattr(vb::global(VB_STR("IoddMasterDriver")),
                                  VB_STR("MultiDataCapabilities"));
    auto cap = [&](PyObject *name) { return vb::getattr(caps, name); };
    return vb::tuple_of({cap(VB_STR("READ")), cap(VB_STR("READ_PROCESSDATA")),
                         cap(VB_STR("READ_DIGITAL_INPUT")), cap(VB_STR("WRITE")),
                         cap(VB_STR("WRITE_PROCESSDATA")), cap(VB_STR("WRITE_DIGITAL_OUTPUT")),
                         cap(VB_STR("MULTI_PORT"))});
}

} // namespace VB_UNIT
} // namespace
