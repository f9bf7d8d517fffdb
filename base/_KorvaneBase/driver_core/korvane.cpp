// Korvane: the abstract IO-Link device driver. Its event enumerations are in
// enums/event_enums.cpp; they are made before any operation of the class.
#include "korvanebase.hpp"

namespace {

VB_CLASS(Korvane, "Korvane", "", R"(Abstract IODD device class.)");

} // namespace
