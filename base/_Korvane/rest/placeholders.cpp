// The REST classes until their family is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(RestIp, "CommonDrv", R"(REST API IP driver.)");
VB_STATIC_VALUE(RestIp, driverName, nb::str("REST-IP"), R"(Name of the driver type.)");

} // namespace
