// The REST classes until their family is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(RestCommDriver, "", R"(REST API communication driver.)");
KV_PLACEHOLDER(RestBaseDriver, "", R"(Rest API base driver.)");
KV_PLACEHOLDER(RestIpCommDriver, "RestCommDriver, IpCommDriver", R"(REST API IP comm driver.)");
KV_PLACEHOLDER(RestIpBaseDriver, "HttpBaseDriver, RestBaseDriver, RestIpCommDriver",
               R"(Rest API IP base driver.)");
KV_PLACEHOLDER(RestMasterDriver, "CommonMasterDriver", R"(REST API master communication driver.)");
KV_PLACEHOLDER(RestIpMasterDriver, "IpMasterDriver, RestMasterDriver", R"(REST API IP master.)");
KV_PLACEHOLDER(RestIp, "CommonDrv", R"(REST API IP driver.)");

} // namespace
