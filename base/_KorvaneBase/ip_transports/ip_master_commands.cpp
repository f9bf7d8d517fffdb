// IoddMasterDriver.IpMasterCommands: the command set common to IP masters;
// the vendors' IP command sets derive from it.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(IpMasterCommands, "IoddMasterDriver.IpMasterCommands", "Brandolt.MasterCommands",
         R"(Base IP master commands.)");

VB_METHOD(IpMasterCommands, discoveryBlink, "self", (self),
R"(Activate discovery blinking for the master.)") {
    const common::Gate gate(vb::getattr(self, VB_STR("_master")));
    nb::object master = vb::getattr(self, VB_STR("_master"));
    vb::call_method(vb::getattr(master, VB_STR("baseDrv")), VB_STR("discoveryBlink"),
                    vb::getattr(master, VB_STR("address")));
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
