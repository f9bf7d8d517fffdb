// RestMasterDriver: the master driver of IO-Link masters with the IO-Link
// JSON REST API. Built so far: the builders of the resource addresses that
// the base driver's gateway identification uses. The master itself is not
// built yet: constructing it raises NotImplementedYet.
#include "rest/rest.hpp"

namespace {

using namespace korvane;

VB_CLASS(RestMasterDriver, "RestMasterDriver", "CommonMasterDriver",
         R"(REST API master communication driver.)");

VB_RAISES(RestMasterDriver, __init__, "self, *args, **kwargs", "NotImplementedYet",
          R"(Not built yet: raises NotImplementedYet.)");

// The API root: "/iolink/v1/" for None, else base with a leading and a
// trailing "/" added where missing.
nb::object base_adr(nb::handle base) {
    if (base.is_none()) return nb::str("/iolink/v1/");
    nb::object root = nb::borrow(base);
    nb::str slash("/");
    if (!vb::truthy(vb::call_method(root, VB_STR("startswith"), slash))) root = vb::add(slash, root);
    if (!vb::truthy(vb::call_method(root, VB_STR("endswith"), slash))) root = vb::add(root, slash);
    return root;
}

VB_STATIC(RestMasterDriver, _getBaseAdr, "base=None", (base),
R"(The API root: "/iolink/v1/", or base with a leading and a trailing "/".)") {
    return base_adr(base);
}

VB_STATIC(RestMasterDriver, _getGatewayAdr, "", (), R"(The gateway's address: the root + "gateway/".)") {
    return vb::add(base_adr(nb::none()), nb::str("gateway/"));
}

VB_STATIC(RestMasterDriver, _getMasterAdr, "masterNumber=1, base=None", (masterNumber, base),
R"(The address of master masterNumber: the root + "masters/" + masterNumber + "/".)") {
    return vb::add(vb::add(vb::add(base_adr(base), nb::str("masters/")), vb::str(masterNumber)),
                   nb::str("/"));
}

} // namespace
