// UsbCommDriver: the event and stream-buffer mixin of the master drivers
// whose link belongs to one master (the USB serial masters, the BLE master).
// Its state sits on the master driver object and is keyed by port: decoded
// master events per port with one arrival order for the master, the
// decoder's event counters, the wrong-device and lost-device flags per port
// and one process-data stream queue. Reading the events and the flags is the
// USB serial master mixin's work.
#include "serial_ble_transports/usb_serial.hpp"

namespace {
namespace VB_UNIT {

namespace usb = korvanebase::usb;

VB_CLASS(UsbCommDriver, "UsbCommDriver", "CommDriver", R"(Generic USB communication driver.)");

VB_METHOD(UsbCommDriver, __init__, "self", (self),
R"(Empty event buffers and device flags; no stream queue until the first clearStreamBuffer().)") {
    vb::call_method(vb::global(VB_STR("CommDriver")), VB_STR("__init__"), self);
    vb::setattr(self, VB_STR("_pdStreamBuffer"), nb::none());
    return nb::none();
}

VB_METHOD(UsbCommDriver, clearStreamBuffer, "self", (self),
R"(Create the process-data stream queue, or empty it (it stays the same queue object).)") {
    nb::object buffer = vb::getattr(self, VB_STR("_pdStreamBuffer"));
    if (buffer.is_none()) {
        vb::setattr(self, VB_STR("_pdStreamBuffer"),
                    vb::call_method(vb::global(VB_STR("queue")), VB_STR("Queue")));
        return nb::none();
    }
    // Under the queue's own lock, so that no producer or consumer is in the
    // middle of a put or get.
    usb::with_lock(vb::getattr(buffer, VB_STR("mutex")), [&] {
        vb::call_method(vb::getattr(buffer, VB_STR("queue")), VB_STR("clear"));
    });
    return nb::none();
}

VB_METHOD(UsbCommDriver, getStreamBuffer, "self", (self),
R"(The process-data stream queue, None before the first clearStreamBuffer().)") {
    return vb::getattr(self, VB_STR("_pdStreamBuffer"));
}

VB_METHOD(UsbCommDriver, _processEvent,
          "self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True",
          (self, port, ret, address, parseRawEvent, processMasterEvents, store),
R"(Decode the raw event ret with parseRawEvent, update the device flags from a master event (TMG numbering unless processMasterEvents is given) and, when store is true, buffer it under the port the decoder names; return the event tuple.)") {
    bool keep = vb::truthy(store);
    if (keep && vb::getattr(self, VB_STR("eventOrder")).is_none())
        vb::setattr(self, VB_STR("eventOrder"), vb::call(vb::global(VB_STR("deque"))));
    nb::object state = nb::borrow(processMasterEvents);
    if (!vb::truthy(state)) state = vb::getattr(self, VB_STR("_processUsbMasterTmgEventsState"));
    return vb::call_method(self, VB_STR("_processEventEx"), port, ret, address,
                           vb::getattr(self, VB_STR("events")),
                           vb::getattr(self, VB_STR("eventOrder")),
                           vb::getattr(self, VB_STR("eventCounters")),
                           vb::getattr(self, VB_STR("_eventBufferSize")), parseRawEvent, state,
                           store);
}

// The master framework's state function `name` applied to this master's
// flags.
nb::object apply_state(PyObject *name, nb::handle self, nb::handle mode, nb::handle code,
                       nb::handle instance, nb::handle address, nb::handle port) {
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), name, mode, code, instance, address,
                    port, vb::getattr(self, VB_STR("_wrongDevice")),
                    vb::getattr(self, VB_STR("_lostDevice")));
    return nb::none();
}

VB_METHOD(UsbCommDriver, _processUsbMasterTmgEventsState,
          "self, mode, code, instance, address, port", (self, mode, code, instance, address, port),
R"(Update the wrong-device and lost-device flags of port from a master event in the TMG numbering.)") {
    return apply_state(VB_STR("_processMasterTmgEventsState"), self, mode, code, instance, address,
                       port);
}

VB_METHOD(UsbCommDriver, _processUsbMasterStdEventsState,
          "self, mode, code, instance, address, port", (self, mode, code, instance, address, port),
R"(Update the wrong-device and lost-device flags of port from a master event in the IO-Link standard numbering.)") {
    return apply_state(VB_STR("_processMasterStdEventsState"), self, mode, code, instance, address,
                       port);
}

bool has_events(nb::handle events, nb::handle port) {
    nb::object queue = vb::call_method(events, VB_STR("get"), port);
    return vb::truthy(queue);
}

VB_METHOD(UsbCommDriver, _getStatusEventAvailableFromBuffer, "self, port=None",
          (self, (common::PortKey) port),
R"(Whether events of port are buffered; for None a list with that flag for every port.

The master's buffers are brought up to date first (_checkUpdateEvents); nothing is removed.)") {
    vb::call_method(self, VB_STR("_checkUpdateEvents"));
    // Looked up under the master's lock: converted to a key before anything.
    nb::handle key = port;
    nb::object result;
    common::with_own_lock(self, [&] {
        nb::object events = vb::getattr(self, VB_STR("events"));
        if (!key.is_none()) {
            result = korvanebase::truth(has_events(events, key));
            return;
        }
        Py_ssize_t n = PyNumber_AsSsize_t(vb::getattr(self, VB_STR("numPorts")).ptr(),
                                          PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) throw nb::python_error();
        nb::list flags;
        for (Py_ssize_t p = 0; p < n; ++p)
            flags.append(korvanebase::truth(has_events(events, nb::int_(p))));
        result = flags;
    });
    return result;
}

} // namespace VB_UNIT
} // namespace
