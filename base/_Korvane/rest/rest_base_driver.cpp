// RestBaseDriver: the base-driver mixin of the REST family. It holds nothing;
// the REST IP base driver runs its constructor by name.
#include "rest/rest.hpp"

namespace {
namespace VB_UNIT {

VB_CLASS(RestBaseDriver, "RestBaseDriver", "", R"(Rest API base driver.)");

VB_METHOD(RestBaseDriver, __init__, "self", (self), R"(Nothing to set up.)") {
    (void)self;
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
