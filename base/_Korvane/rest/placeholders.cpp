// The REST classes until their family is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(RestIp, "CommonDrv", R"(REST API IP driver.)");

} // namespace
