// The Turck classes until their family is built (one line a class).
#include "korvane.hpp"

namespace {

KV_PLACEHOLDER(TurckIp, "CommonDrv", R"(Turck IP driver.)");

} // namespace
