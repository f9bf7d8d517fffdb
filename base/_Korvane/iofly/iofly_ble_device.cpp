// IoFlyBle: the device driver of the IO-Link device on the one port of an
// ioFly master reached over Bluetooth LE. It runs on the shared steps of an
// IP device driver (shared/ip_device.hpp: construction, registration,
// statistics under the master's lock, the text form); its data operations
// are coroutines on the shared loop awaiting the master's, bridged by
// hybrid_method, and disconnecting the device also disconnects its master.
#include "iofly/iofly_ble.hpp"
#include "shared/ip_device.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;
using namespace korvane::iofly::ble;

// Puts an IO-Link device's operations onto its master's coroutines. A data operation first makes
// its checks on the device, then packs its arguments into a tuple with the port number first and
// hands them to the master's method through master_call, so a refused call asks nothing of the
// master. Connecting takes two phases, a page read started on the loop and a continuation that
// finishes the set-up from a state tuple. The step at the end of the class replaces each coroutine
// method with its hybrid_method wrapping.
VB_CLASS(IoFlyBle, "IoFlyBle", "CommonDrv", R"(ri-Zid Bluetooth LE driver.)");

using shared::master_of;
using shared::port_of;

// The caller's values are converted where they enter, on the caller's thread:
// the coroutines run on the shared loop's thread, where none of the caller's
// code may run (a close of the base driver there could not join the loop).
using DeviceObject = vb::AsGiven<"the front end's object of the device">;
using NotUsed = vb::AsGiven<"not used">;

KV_IP_DEVICE_INIT(IoFlyBle, R"(Constructor.)")
KV_IP_DEVICE_CONNECTED(IoFlyBle)

VB_METHOD(IoFlyBle, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options, (DeviceObject) iodd),
R"(Disconnect the device and then its master (unless it is no longer connected); the driver counts as disconnected also when the master's disconnect fails.

DriverException "Port <port> not available for <address>." ("Cannot access port for inactive <address>." without ports registered) before anything is done when this driver is not connected or the port is registered to another driver.)") {
    shared::ip_device_disconnect_with_master(self, options, iodd);
    // Disconnecting is done by the time this returns: there is no coroutine to await, which is why
    // disconnect is not among the names wrapped by hybrid_method below.
    return nb::none();
}

VB_METHOD(IoFlyBle, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options, (DeviceObject) iodd),
R"(Coroutine: connect the device: its Direct Parameter page 1 read through the master (raising the base driver's BLE time-out to 232 device cycle times when longer), its port registered; True.

MasterNotConnectedException while the master is not connected; DriverException "Master <address> has already active port <port>." for a port registered already. options is not used.)") {
    // Runs before the page read is started, so an exception here leaves the master unasked. The
    // value returned is needed again only in the last step.
    const double start = shared::ip_device_connect_begin(self);
    nb::object reading = call_on_loop("IoFlyBle.connect", master_of(self), VB_STR("readPage1"),
                                      vb::tuple_of({port_of(self), vb::getattr(self, VB_STR("iodd"))}));
    // The continuation runs after this function has returned, so it captures nothing: self, iodd
    // and start travel in the state tuple and are taken out by position, 0, 1 and 2. Changing the
    // tuple's order means changing those indexes too.
    return then("IoFlyBle.connect", reading,
                vb::tuple_of({self, iodd, nb::float_(start)}),
                [](nb::object page, nb::handle state) {
                    nb::object self = vb::item(state, 0);
                    // The page result must hold at least four items, passed on by position. This
                    // comes before ip_device_connect_end, so when it raises, the connect is not
                    // completed.
                    vb::call_method(self, VB_STR("_connectReadPage1"), vb::item(page, 0),
                                    vb::item(page, 1), vb::item(page, 2), vb::item(page, 3));
                    return shared::ip_device_connect_end(self, vb::item(state, 1),
                                                         float_value(vb::item(state, 2)));
                });
}

// A coroutine awaiting the master's operation `name` with `args` (the port
// first), started on the loop; its result as it is.
nb::object master_call(const char *qualname, nb::handle self, PyObject *name, nb::handle args) {
    // The arguments are positional: their order in each caller's tuple has to match the parameters
    // of the master's method of that name.
    return call_on_loop(qualname, master_of(self), name, args);
}

nb::object device_stat(nb::handle self) { return vb::getattr(self, VB_STR("stat")); }

VB_METHOD(IoFlyBle, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (common::Subindex) subIdx, (NotUsed) simAccessRightsCheck,
           (NotUsed) data),
R"(Coroutine: read (index, subIdx) of the device: the octets read. NotConnectedException when not connected. simAccessRightsCheck and data are not used.)") {
    shared::require_device_connected(self);
    // The two unused arguments stop here; the master gets port, index, subindex, the device's
    // statistics and its iodd, in that order.
    return master_call("IoFlyBle.read", self, VB_STR("read"),
                       vb::tuple_of({port_of(self), index, subIdx,
                                     device_stat(self), vb::getattr(self, VB_STR("iodd"))}));
}

VB_METHOD(IoFlyBle, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (common::Subindex) subIdx, (common::Octets) data,
           (NotUsed) simAccessRightsCheck, (NotUsed) simWriteValueCheck),
R"(Coroutine: ISDU write of data to (index, subIdx): the master's result. NotConnectedException when not connected. simAccessRightsCheck and simWriteValueCheck are not used.)") {
    shared::require_device_connected(self);
    // Same order as for read, except that data comes in between the subindex and the statistics.
    return master_call("IoFlyBle.write", self, VB_STR("write"),
                       vb::tuple_of({port_of(self), index, subIdx, data, device_stat(self),
                                     vb::getattr(self, VB_STR("iodd"))}));
}

// DriverException `text` when the device lacks the process data it names
// (in IO-Link mode only, unless `always`).
void require_process_data(nb::handle self, bool in, bool out, bool always, const char *text) {
    // Checked first, so a device that is not connected gets NotConnectedException and not a
    // message about its process data.
    shared::require_device_connected(self);
    auto none = [&](PyObject *name) {
        // Written as "not greater than 0", so a length of 0 counts as no data, and so would a
        // negative one.
        return !vb::compare(vb::getattr(self, name), nb::int_(0), Py_GT);
    };
    // With always set, hasIolink is not called at all.
    const bool iolink = always || vb::compare(vb::call_method(self, VB_STR("hasIolink")),
                                              nb::int_(0), Py_GT);
    // Only the directions asked for are looked at. With an input length of 2 and an output length
    // of 0, readProcessData passes while transferProcessData raises. If hasIolink gives 0 and
    // always is false, neither length is read and the call goes on to the master.
    if (iolink && ((in && none(VB_STR("pdInByteLength"))) ||
                   (out && none(VB_STR("pdOutByteLength")))))
        vb::raise("DriverException", nb::str(text));
}

VB_METHOD(IoFlyBle, readProcessData, "self", (self),
R"(Coroutine: the process data in. NotConnectedException when not connected; DriverException "Process data in is not available." for a device in IO-Link mode without input data.)") {
    require_process_data(self, true, false, false, "Process data in is not available.");
    return master_call("IoFlyBle.readProcessData", self, VB_STR("readProcessData"),
                       vb::tuple_of({port_of(self), device_stat(self)}));
}

VB_METHOD(IoFlyBle, writeProcessData, "self, pdOut", (self, (common::OctetsAs<"pdOut">) pdOut),
R"(Coroutine: write the process data out. NotConnectedException when not connected; DriverException "Process data out is not available." for a device in IO-Link mode without output data.)") {
    require_process_data(self, false, true, false, "Process data out is not available.");
    return master_call("IoFlyBle.writeProcessData", self, VB_STR("writeProcessData"),
                       vb::tuple_of({port_of(self), pdOut, device_stat(self)}));
}

VB_METHOD(IoFlyBle, transferProcessData, "self, pdOut", (self, (common::OctetsAs<"pdOut">) pdOut),
R"(Coroutine: the process data in, then pdOut written. NotConnectedException when not connected; DriverException "Process data in/out is not available." for a device without input or output data.)") {
    // The one caller that sets always: both lengths must be above 0 whatever hasIolink says, and
    // one message covers either being absent.
    require_process_data(self, true, true, true, "Process data in/out is not available.");
    return master_call("IoFlyBle.transferProcessData", self, VB_STR("transferProcessData"),
                       vb::tuple_of({port_of(self), pdOut, device_stat(self)}));
}

VB_METHOD(IoFlyBle, setWriteProcessDataValid, "self, pdValid",
          (self, (common::Flag<"pdValid">) pdValid),
R"(Coroutine: mark the process data out valid or invalid: the master's result. NotConnectedException when not connected.)") {
    shared::require_device_connected(self);
    // Neither process data lengths nor statistics are involved here; only the port and the flag go
    // to the master.
    return master_call("IoFlyBle.setWriteProcessDataValid", self, VB_STR("setWriteProcessDataValid"),
                       vb::tuple_of({port_of(self), pdValid}));
}

// Unlike the other operations, this makes no connection check and does not go through master_call.
// The master's method is called in the coroutine's first step, so its exception reaches whoever
// awaits, and a value it returned would be passed on without being awaited.
VB_METHOD(IoFlyBle, readEvent, "self", (self),
R"(Coroutine: the master's readEvent of the port, which an ioFly master does not offer (NotImplementedYet).)") {
    // An owning reference, kept as the coroutine's state so that the driver outlives this call
    // until the step has run.
    nb::object self_ = nb::borrow(self);
    return vb::make_coroutine(
        "IoFlyBle.readEvent",
        [](vb::Resume &r) {
            nb::object self = r.state;
            return vb::Step::done(
                vb::call_method(master_of(self), VB_STR("readEvent"), port_of(self)));
        },
        self_);
}

VB_METHOD(IoFlyBle, _updateTimeout, "self, minTimeout", (self, minTimeout),
R"(Raise the base driver's BLE reply time-out to minTimeout seconds when it is shorter; a device never lowers it, and the base driver's other settings stay as they are.)") {
    // The time-out belongs to the base driver, so a raise for one device holds for every master
    // using it. An exchange works out its deadline when it is called, so one already under way
    // keeps its old bound.
    nb::object base = vb::getattr(master_of(self), VB_STR("baseDrv"));
    // With a current time-out of 2.0, a minTimeout of 3.5 is stored, while 1.0 or 2.0 changes
    // nothing.
    if (vb::compare(minTimeout, vb::getattr(base, VB_STR("_bleTimeout")), Py_GT))
        vb::setattr(base, VB_STR("_bleTimeout"), minTimeout);
    return nb::none();
}

VB_METHOD(IoFlyBle, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    return shared::ip_device_text(self);
}

VB_STATIC_GLOBAL(IoFlyBle, getBaseDriverType, "IoFlyBleBaseDriver", R"(Class of the base driver.)");

VB_STATIC_GLOBAL(IoFlyBle, getMasterDriverType, "IoFlyBleMasterDriver",
R"(Class of the master driver.)");

// The data operations serve synchronous callers too.
VB_CLASS_STEP(IoFlyBle) {
    nb::object hybrid = vb::global(VB_STR("hybrid_method"));
    // Each entry is read, wrapped and put back under the same name. A new coroutine operation has
    // to be added to this list, or synchronous callers would be handed a bare coroutine.
    for (const char *name : {"connect", "read", "write", "readProcessData", "writeProcessData",
                             "transferProcessData", "setWriteProcessDataValid", "readEvent"})
        cls.attr(name, vb::call(hybrid, cls.entry(name)));
}

} // namespace VB_UNIT
} // namespace
