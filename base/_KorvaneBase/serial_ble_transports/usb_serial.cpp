// UsbSerial: the device driver of the IO-Link devices on the ports of a USB
// serial master. Everything it does goes through its master driver, which
// owns the serial line; the vendors' USB device drivers derive from it. The
// base driver, the master driver and the communication mixin of the USB
// serial transport have files of their own.
#include "accessors.hpp"
#include "serial_ble_transports/usb_serial.hpp"

#include "driver_core/device.hpp"

namespace {
namespace VB_UNIT {

namespace usb = korvanebase::usb;
using korvanebase::device::master_of;
using korvanebase::device::require_connected;

// What connect does to the port mode unless the options say otherwise.
constexpr const char *kActivatePorts = "on";
// Used only when the options hold no "portMode"; like a given name, it is turned into a mode
// object by Mode.fromStr in connect.
constexpr const char *kPortMode = "operate";
// The pause after a port mode change, before the device is read.
constexpr double kModeSettle = 0.1;

using common::registry;

// A plain attribute read, used where a closed master is still acceptable: connected, disconnect,
// _updateTimeout and __repr__ work without checking the connection first.
nb::object master(nb::handle self) { return vb::getattr(self, VB_STR("master")); }

using common::port_of;

// Whether the master's serial port object is there (it is None while the
// master is closed).
bool has_handle(nb::handle m) { return !vb::getattr(m, VB_STR("handle")).is_none(); }

nb::object undef_if_none(nb::handle obj) {
    return vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("undefIfNone")), obj);
}

// Two things decide whether a device counts as connected: its own _connected flag, set at the end
// of connect and cleared by disconnect, and the master's handle, which can vanish in between.
// Methods choose deliberately between the flag and connected(), so keep the two apart when
// changing them.
VB_CLASS(UsbSerial, "UsbSerial", "CommonDrv", R"(USB IO-Link driver.)");

VB_METHOD(UsbSerial, __init__, "self, master, port, iodd",
          (self, (vb::AsGiven<"the master driver of the device, checked to be one">) master,
           (common::PortNumber) port,
           (vb::AsGiven<"the front end's object of the device">) iodd),
R"(Device driver for the device on port of the USB master driver master; iodd is the front end's object of the device. TypeError for a master that is no master driver or a port that is no integer, IndexError for a port the master does not have.)") {
    // A master driver, and a port it has once it knows its ports.
    common::device_driver_args(master, port);
    // Runs only after the argument check has passed, so a refused master or port never reaches the
    // base constructor.
    vb::call_method(vb::global(VB_STR("Korvane")), VB_STR("__init__"), self, master, port, iodd);
    return nb::none();
}

VB_METHOD(UsbSerial, connected, "self", (self),
R"(Whether the device is connected and its master's serial port is there.)") {
    // The flag comes first, so a device that is not connected is answered without looking at its
    // master.
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return korvanebase::truth(false);
    return korvanebase::truth(has_handle(master(self)));
}

VB_METHOD(UsbSerial, connect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, kept as the connected one">) iodd),
R"(Connect the device: set its port to the mode of the option "portMode" (default "operate") when "activatePorts" is "on" (the default), read its page 1 and register its port.

A connected device is disconnected first. MasterNotConnectedException while the master's serial port is closed. Returns connected().)") {
    // Replaces None by an empty dictionary, because the lookups below call get on it.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // This asks connected(), not the flag: a device still flagged while the handle is gone skips
    // the disconnect and ends at the MasterNotConnectedException below, its flag and registration
    // untouched.
    if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
        vb::call_method(self, VB_STR("disconnect"), opts);
    nb::object m = master_of(self);
    // Without the master's port every step below would fail on it.
    if (!has_handle(m)) vb::raise("MasterNotConnectedException");
    nb::object port = port_of(self);
    // Taken after any disconnect of the earlier connection, so the recorded duration leaves that
    // out but includes the mode change, its pause and the page 1 read.
    nb::object start = usb::now();

    nb::object activate =
        common::option_text(opts, "activatePorts", nb::str(kActivatePorts), "\"on\" or \"off\"");
    if (vb::equal(activate, nb::str(kActivatePorts))) {
        nb::object name =
            vb::call_method(opts, VB_STR("get"), nb::str("portMode"), nb::str(kPortMode));
        nb::object wanted = vb::call_method(
            vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode")), VB_STR("fromStr"),
            name);
        // Both sides are mode objects, hence the fromStr above. A port already in the wanted mode,
        // say "operate" on a second connect, is not configured again and costs no 0.1 s pause.
        if (!vb::equal(vb::call_method(m, VB_STR("getPortMode"), port), wanted)) {
            vb::call_method(m, VB_STR("setPortConfig"), port, wanted);
            common::pause(kModeSettle);
        }
    }
    // Comes before the registration: when the device does not answer and this raises, the port has
    // not been registered and _connected is not set. A port mode changed above stays changed.
    vb::call_method(self, VB_STR("_connectReadPage1"));
    // The registry entry is keyed by the master's address and the port; disconnect must release it
    // with the same pair.
    vb::call_method(registry(), VB_STR("addPort"), vb::getattr(m, VB_STR("address")), port, self);
    vb::setattr(self, VB_STR("_connectediodd"), iodd);
    // The master's lock covers the update because the same stat object is handed to the master by
    // read and write.
    common::with_own_lock(m, [&] {
        nb::object stat = vb::getattr(self, VB_STR("stat"));
        vb::call_method(vb::getattr(stat, VB_STR("drvConnectDuration")), VB_STR("add"),
                        usb::seconds_since(start));
    });
    // Set last, so connected() does not report true for a newly connecting device until every step
    // above has succeeded.
    vb::setattr(self, VB_STR("_connected"), Py_True);
    // Asked afresh instead of returning true, since the master's handle may have gone during the
    // steps above.
    return vb::call_method(self, VB_STR("connected"));
}

VB_METHOD(UsbSerial, disconnect, "self, options=None, iodd=None",
          (self, (common::Options<"options">) options,
           (vb::AsGiven<"the front end's object of the device, handed to the master's disconnect "
                        "steps">) iodd),
R"(Disconnect the device: the master's disconnect steps for its port (the mode of "disconnectPortMode"), then the port's registration is released.

A device whose master has lost its serial port is released without talking to the master.)") {
    // Tests the flag, not connected(): with the handle gone connected() is already false, and the
    // registration would then never be released. A repeated disconnect ends here without effect.
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return nb::none();
    nb::object m = master(self);
    nb::object port = port_of(self);
    // The port's registration does not depend on the serial line: it is
    // released also when the line is gone, or the port would stay taken.
    if (has_handle(m))
        vb::call_method(m, VB_STR("_disconnectDefault"), port, options, nb::handle(Py_False), iodd);
    // The address is read now, not remembered from connect: a reconnect of the master may have
    // moved it to a new path and renamed its registry entries with it.
    vb::call_method(registry(), VB_STR("removePort"), vb::getattr(m, VB_STR("address")), port,
                    vb::kw<"force">(nb::none()));
    vb::setattr(self, VB_STR("_connectediodd"), Py_None);
    // Reached only if the steps above did not raise. After an error in them the device still
    // counts as connected, so disconnect can be called again.
    vb::setattr(self, VB_STR("_connected"), Py_False);
    return nb::none();
}

VB_METHOD(UsbSerial, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
          (self, (common::Index) index, (common::Subindex) subIdx,
           (vb::AsGiven<"accepted and not used">) simAccessRightsCheck,
           (vb::AsGiven<"accepted and not used">) data),
R"(ISDU read of (index, subIdx): the master's answer, the bytes read; a request the device refuses raises IOLinkException with its IO-Link error code. NotConnectedException when not connected.)") {
    // Checked before the master is asked for anything, so an unconnected device causes no exchange
    // on the line.
    require_connected(self);
    // The device adds its own stat and iodd objects to the request, as the master serves several
    // ports and is told here whose they are.
    return vb::call_method(master_of(self), VB_STR("read"), port_of(self), index, subIdx,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

VB_METHOD(UsbSerial, write,
          "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
          (self, (common::Index) index, (common::Subindex) subIdx, (common::Octets) data,
           (vb::AsGiven<"accepted and not used">) simAccessRightsCheck,
           (vb::AsGiven<"accepted and not used">) simWriteValueCheck),
R"(ISDU write of data to (index, subIdx): the master's answer, 0 when written; a request the device refuses raises IOLinkException with its IO-Link error code. NotConnectedException when not connected.)") {
    require_connected(self);
    // Takes the same path as read, with the data added after the subindex.
    return vb::call_method(master_of(self), VB_STR("write"), port_of(self), index, subIdx, data,
                           vb::getattr(self, VB_STR("stat")), vb::getattr(self, VB_STR("iodd")));
}

VB_METHOD(UsbSerial, _updateTimeout, "self, minTimeout",
          (self, (common::Seconds<"minTimeout">) minTimeout),
R"(Raise the master's serial read time-out to minTimeout seconds when it is shorter; a device never lowers it.)") {
    nb::object m = master(self);
    // Strictly greater: with a master time-out of 2.3 s, a minTimeout of 5 raises it to 5, while
    // 2.3 or 1 changes nothing.
    if (vb::compare(minTimeout, vb::getattr(m, VB_STR("_timeout")), Py_GT)) {
        nb::dict timeout;
        vb::dict_set(timeout, "timeout", minTimeout);
        // Goes through refreshOptions instead of setting _timeout, because the USB serial master
        // also applies the value to its open port there, holding its lock and line. With "timeout"
        // as the only key, its receive retries keep their value.
        vb::call_method(m, VB_STR("refreshOptions"), timeout);
    }
    return nb::none();
}

VB_METHOD(UsbSerial, __repr__, "self", (self),
R"(The device as JSON text. While the master's lock is held, the master is not asked for its master and device information.)") {
    nb::object m = master(self);
    // Sampled once, so that the master information and the device information below are either
    // both asked for or both left out.
    bool busy = vb::truthy(vb::call_method(vb::getattr(m, VB_STR("_threadLock")), VB_STR("locked")));
    nb::dict body;
    // An invalid device gives just {"IoddDriver": "invalid"}; neither its port nor its master's
    // information is read.
    if (!vb::truthy(vb::call_method(self, VB_STR("isValid")))) {
        vb::dict_set(body, "IoddDriver", nb::str("invalid"));
        return vb::json_dumps(body);
    }
    nb::object port = port_of(self);
    nb::object masterInfo = nb::none();
    if (!busy) {
        if (vb::Caught e = vb::attempt([&] {
            masterInfo = vb::call_method(m, VB_STR("getMasterInfo"));
        })) {
            // Ordinary errors are turned into text below; anything outside Exception, such as
            // KeyboardInterrupt, goes on to the caller.
            if (!e.matches(PyExc_Exception)) e.rethrow();
            // The error text takes the place of the information, so a master that fails to answer
            // this query still yields a record.
            masterInfo = vb::str(e.value());
        }
    }
    nb::dict record;
    vb::dict_set(record, "address", undef_if_none(vb::getattr(m, VB_STR("address"))));
    vb::dict_set(record, "port", port);
    vb::dict_set(record, "driverInfo", undef_if_none(vb::call_method(m, VB_STR("getDriverInfo"))));
    vb::dict_set(record, "masterInfo", undef_if_none(masterInfo));
    // Read from the master's table of port modes, not requested from the master, so it can be
    // shown while the lock is held.
    vb::dict_set(record, "mode", vb::str(vb::getitem(vb::getattr(m, VB_STR("_portModes")), port)));
    vb::dict_set(record, "connected", vb::call_method(self, VB_STR("connected")));
    nb::object deviceInfo =
        busy ? nb::none() : vb::call_method(m, VB_STR("getDeviceInfo"), port);
    vb::dict_set(record, "deviceInfo", undef_if_none(deviceInfo));
    vb::dict_set(body, "IoddDriver", record);
    return vb::json_dumps(body);
}

} // namespace VB_UNIT
} // namespace
