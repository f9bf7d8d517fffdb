// TmgMasterDriver: a TMG master reports the events of the DIO pin (pin 2)
// of port p under the extra port numPorts + p, as it numbers the pin's
// process data; _processDioEvent turns such an event back into its port and
// flags it.
#include "korvane.hpp"

namespace {

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

VB_METHOD(TmgMasterDriver, _processDioEvent, "self, port, event", (self, port, event),
R"(The buffered event (port, event) as (port, event, dioEvent): an event reported under the extra port numPorts + p of the DIO pin of port p comes back as port p with dioEvent True. No event: (None, event, False).)") {
    if (port.is_none()) return vb::tuple_of({nb::none(), nb::borrow(event), nb::bool_(false)});
    nb::object n = vb::getattr(self, VB_STR("numPorts"));
    if (!vb::compare(port, n, Py_LT))
        return vb::tuple_of({vb::checked(PyNumber_Subtract(port.ptr(), n.ptr())),
                             nb::borrow(event), nb::bool_(true)});
    return vb::tuple_of({nb::borrow(port), nb::borrow(event), nb::bool_(false)});
}

} // namespace
