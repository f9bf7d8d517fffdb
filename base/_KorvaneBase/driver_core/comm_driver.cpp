// CommDriver: the master-event buffering and decoding mixin.
#include "korvanebase.hpp"

namespace {

VB_CLASS(CommDriver, "CommDriver", "", R"(Generic communication driver.)");

} // namespace
