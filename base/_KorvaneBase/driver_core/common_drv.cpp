// CommonDrv: the common device driver, base of every vendor device driver.
#include "korvanebase.hpp"

namespace {

VB_CLASS(CommonDrv, "CommonDrv", "Korvane", R"(Common driver.)");

} // namespace
