// DbgThreadingLock: the tracing lock handed out instead of a plain one while
// IoddBaseDriver.dbgLocks is set.
#include "korvanebase.hpp"

namespace {

VB_CLASS(DbgThreadingLock, "DbgThreadingLock", "", R"(Debug threading lock)");
// Shared by every debug lock of the process: the log file (opened on the
// first line) and the number of lines written.
VB_ATTR(DbgThreadingLock, _logFile, nb::none());
VB_ATTR(DbgThreadingLock, _cnt, 0);

} // namespace
