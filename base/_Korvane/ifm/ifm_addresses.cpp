// The data-point addresses of IfmMasterDriver: the names it builds on (its
// class constants, ifm_master_driver.cpp, read at each call so that a
// rebound constant counts), the
// addresses of a port, its device, events and data storage, of the timers
// and the IoT setup, the port number read back from a pushed address; and
// the master's data-point tree, through its base driver's cache.
//
// Ports are counted from 0 here and from 1 by the master: port 0 is
// "/iolinkmaster/port[1]/". Timers keep the master's own number.
#include "ifm/ifm.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_EXTEND(IfmMasterDriver, "IfmMasterDriver");

nb::object constant(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IfmMasterDriver")), name);
}
nb::object join(nb::handle a, nb::handle b) { return vb::add(a, b); }
nb::object join(nb::handle a, const char *b) { return vb::add(a, nb::str(b)); }

// The 1 is added to the Python number before it becomes text, so port 3 gives "port[4]/" behind
// STR_IOLINK_MASTER. The result ends in "/", and callers append the next name without a separator.
nb::object port_adr(nb::handle port) {
    nb::object number = vb::str(vb::add(port, nb::int_(1)));
    return join(join(join(constant(VB_STR("STR_IOLINK_MASTER")), "port["), number), "]/");
}
// Nothing is put between the device part and what callers append ("pdin", the event name), so a
// separator has to come from STR_IOLINK_DEVICE itself.
nb::object dev_adr(nb::handle port) {
    return join(port_adr(port), constant(VB_STR("STR_IOLINK_DEVICE")));
}
// Unlike port_adr, nothing is added to the number: idx 1 gives "/timer[1]/".
nb::object timer_adr(nb::handle idx) { return join(join(nb::str("/timer["), vb::str(idx)), "]/"); }
nb::object iot_setup_adr() {
    return join(join(nb::str("/"), constant(VB_STR("STR_IOT_SETUP"))), "/");
}

VB_METHOD(IfmMasterDriver, _getTree, "self, auth=None, cid=-1", (self, auth, cid),
R"(The data-point tree of this master, from its base driver's cache; the first read notes which timers (0, 1, 2) offer an interval.)") {
    nb::object base = vb::getattr(self, VB_STR("baseDrv"));
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
    // The base driver keeps trees by address, so a repeated call for the same master is answered
    // from there. If the first read raises, the timer list below stays untouched.
    nb::object tree = vb::call_method(base, VB_STR("_getTree"), vb::getattr(self, VB_STR("address")),
                                      vb::getattr(self, VB_STR("_sendRcv")), stat, auth, cid);
    nb::object timers = vb::getattr(self, VB_STR("_timerWithIntervals"));
    // An empty list stands for "not looked up yet". Once it holds a number the look-up is skipped,
    // which also keeps numbers from being entered twice; a master without timer intervals is
    // looked up again at each call.
    if (!vb::truthy(timers)) {
        nb::object comm = vb::global(VB_STR("IfmCommDriver"));
        for (int i = 0; i < 3; ++i) {
            nb::object adr = join(timer_adr(nb::int_(i)), "interval");
            // Appends to the very list the master holds, so no attribute has to be set afterwards.
            if (vb::truthy(vb::call_method(comm, VB_STR("_hasService"), tree, adr)))
                vb::call_method(timers, VB_STR("append"), nb::int_(i));
        }
    }
    return tree;
}

VB_STATIC(IfmMasterDriver, _getIolEventAdr, "port", (port),
R"(Address of the IO-Link event data point of the device at a port.)") {
    return join(dev_adr(port), constant(VB_STR("STR_IOLINK_EVENT")));
}

// The port event hangs directly below the port, whereas _getIolEventAdr goes through the device
// part of the address.
VB_STATIC(IfmMasterDriver, _getPortEventAdr, "port", (port),
R"(Address of the port event data point of a port.)") {
    return join(port_adr(port), "portevent");
}

VB_STATIC(IfmMasterDriver, _getTimerIntervalAdr, "idx", (idx), R"(Address of a timer's interval.)") {
    return join(timer_adr(idx), "interval");
}

VB_STATIC(IfmMasterDriver, _getTimerCounterAdr, "idx", (idx), R"(Address of a timer's counter.)") {
    return join(timer_adr(idx), constant(VB_STR("STR_COUNTER")));
}

VB_STATIC(IfmMasterDriver, _getTimerAdr, "idx", (idx),
R"(Address of a timer ("/timer[<idx>]/"; the number is the master's own).)") {
    return timer_adr(idx);
}

VB_STATIC(IfmMasterDriver, _getSmobAdr, "", (), R"(Address of the smob settings.)") {
    return join(iot_setup_adr(), "smob");
}

VB_STATIC(IfmMasterDriver, _getIotSetupAdr, "", (), R"(Address of the IoT setup.)") {
    return iot_setup_adr();
}

// The ports may be any iterable; [0, 2] gives the "pdin" addresses below port[1] and port[3], and
// no ports give an empty tuple.
VB_STATIC(IfmMasterDriver, _getPdInAdrs, "ports", (ports),
R"(The addresses of the process data in of the ports, in their order (a tuple).)") {
    nb::object list = vb::checked(PyList_New(0));
    vb::for_each(ports, [&](nb::handle port) {
        vb::checked(PyList_Append(list.ptr(), join(dev_adr(port), "pdin").ptr()));
    });
    return vb::tuple_from(list);
}

VB_STATIC(IfmMasterDriver, _getDevAdr, "port", (port),
R"(Address of the device data points of a port.)") {
    return dev_adr(port);
}

VB_STATIC(IfmMasterDriver, _getDsAdr, "port", (port),
R"(Address of the data-storage data points of a port.)") {
    return join(port_adr(port), "datastorage/");
}

VB_STATIC(IfmMasterDriver, _getPortAdr, "port", (port),
R"(Address of a port's data points (port 0 is "/iolinkmaster/port[1]/").)") {
    return port_adr(port);
}

VB_STATIC(IfmMasterDriver, _parseAdrPort, "key, prefixlen", (key, prefixlen),
R"(The port number (from 0) in a port address: the text from prefixlen up to the first "]", read as the master's number.)") {
    // prefixlen has to cover everything up to and including the "[". For
    // "/iolinkmaster/port[3]/portevent" that is 19: the rest is "3]/portevent", the part before
    // the "]" is "3", and the result is 2, which port_adr turns back into port[3].
    nb::object slice = vb::checked(PySlice_New(prefixlen.ptr(), Py_None, Py_None));
    nb::object rest = vb::getitem(key, slice);
    // Without a "]" the split returns the whole rest, and int() below raises ValueError unless
    // that text is a number.
    nb::object number = vb::item(vb::call_method(rest, VB_STR("split"), nb::str("]"), nb::int_(1)), 0);
    return vb::checked(PyNumber_Subtract(
        vb::call(reinterpret_cast<PyObject *>(&PyLong_Type), number).ptr(), nb::int_(1).ptr()));
}

} // namespace VB_UNIT
} // namespace
