// CommonMasterDriver: the common base of the vendor master drivers.
#include "korvanebase.hpp"

namespace {

VB_CLASS(CommonMasterDriver, "CommonMasterDriver", "IoddMasterDriver",
         R"(Common master communication driver.)");
// Master-event tables by master family: event code -> text or (title,
// description). The module's set-up merges the TMG table into the IFM one.
VB_ATTR(CommonMasterDriver, _masterEvents, [] {
    nb::dict tables;
    tables["TMG"] = nb::dict();
    tables["IFM"] = nb::dict();
    return tables;
}());

} // namespace
