// BaseMaster: the null master, a master driver without a base driver.
#include "korvanebase.hpp"

namespace {

VB_CLASS(BaseMaster, "BaseMaster", "IoddMasterDriver", R"(Base master driver.)");

} // namespace
