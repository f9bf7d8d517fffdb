// IoddMasterDriver.IpMasterCommands: the command set common to IP masters.
#include "korvanebase.hpp"

namespace {

VB_CLASS(IpMasterCommands, "IoddMasterDriver.IpMasterCommands", "Brandolt.MasterCommands",
         R"(Base IP master commands.)");

} // namespace
