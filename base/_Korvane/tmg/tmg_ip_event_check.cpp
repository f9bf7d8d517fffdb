// TmgIpMasterDriver: suspending and resuming the event polling of the base
// driver, which sends requests of its own on the shared socket. The counter
// belongs to the base driver, so suspending it for one master suspends it
// for every master of that base driver; polling runs only while it is 0.
#include "tmg/tmg.hpp"

namespace {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgIpMasterDriver, "TmgIpMasterDriver");

// Adds `step` to the base driver's counter, never going below 0; false when
// it was at 0 already. No Python code runs between the read and the store,
// so two threads cannot lose a change.
bool count_event_checking(nb::handle self, long long step) {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    const long long value = int_value(vb::getattr(base, VB_STR("_eventCheckDisabled")));
    long long next = value + step;
    const bool changed = next >= 0;
    if (!changed) next = 0;
    vb::setattr(base, VB_STR("_eventCheckDisabled"), nb::int_(next));
    return changed;
}

VB_METHOD(TmgIpMasterDriver, disableEventChecking, "self", (self),
R"(Suspend the base driver's event polling (for every master of the base driver); calls nest, each to be undone by one enableEventChecking().)") {
    count_event_checking(self, 1);
    return nb::none();
}

VB_METHOD(TmgIpMasterDriver, enableEventChecking, "self", (self),
R"(Undo one disableEventChecking(); polling resumes when none is left. A call without one to undo is logged as a warning and changes nothing.)") {
    if (count_event_checking(self, -1)) return nb::none();
    log(front_end_logger(), VB_STR("warning"),
        "%s %s: event checking enabled without being disabled",
        vb::call_method(self, VB_STR("driverName")), vb::getattr(self, VB_STR("address")));
    return nb::none();
}

} // namespace
