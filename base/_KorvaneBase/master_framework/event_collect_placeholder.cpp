// Stands for the collection step of the event polling until the event
// collections are built: an event whose port collects raises
// NotImplementedYet, which the polling step logs as a warning.
#include "master_framework/events.hpp"

void korvanebase::events::collect_event(nb::handle, nb::handle, nb::handle, nb::handle,
                                        nb::handle) {
    vb::raise("NotImplementedYet");
}
