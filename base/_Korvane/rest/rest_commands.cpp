// The command sets of REST masters, nested in RestMasterDriver: the generic
// set (RestMasterCommands), the Balluff set with its login and the SICK set
// with its extras. A REST IP master chooses one by its MAC address.
#include "rest/rest.hpp"

namespace {

using namespace korvane;
using namespace korvane::rest;

VB_CLASS(RestMasterCommands, "RestMasterDriver.RestMasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(REST API master commands)");

VB_ATTR(RestMasterCommands, _annots,
        vb::tuple_of({nb::str("allOf"), nb::str("oneOf"), nb::str("anyOf")}));

VB_CLASS(BalluffRestMasterCommands, "RestMasterDriver.BalluffRestMasterCommands",
         "RestMasterCommands", R"(Balluff specific REST API master commands)");

VB_CLASS(SickRestMasterCommands, "RestMasterDriver.SickRestMasterCommands", "RestMasterCommands",
         R"(Sick specific REST API master commands)");

nb::object port_owners() {
    nb::dict m;
    vb::dict_set(m, nb::int_(0), nb::str("Fieldbus"));
    vb::dict_set(m, nb::int_(1), nb::str("REST"));
    vb::dict_set(m, nb::int_(2), nb::str("Logic Editor"));
    return m;
}

VB_ATTR(SickRestMasterCommands, _portOwners, port_owners());

} // namespace
