// IoddMasterBridge: the record of one discovered master.
#include "korvanebase.hpp"

namespace {

VB_CLASS(IoddMasterBridge, "IoddMasterBridge", "", R"(IODD master bridge class.)");

} // namespace
