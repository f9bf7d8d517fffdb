// UsbSerialMasterDriver: the transport mixin of the master drivers whose
// master is attached by USB and seen as a serial port. It stands first in
// the bases of a vendor's USB master driver, before the vendor's
// communication class (on UsbCommDriver) and its master class, and owns the
// master's serial port (`handle`): opened at 115200 baud with RTS and DTR
// low, identified, counted and activated around the vendor's hooks, closed
// again by disconnect. It reads the event buffers and device flags of the
// event mixin, keeps the counter that suspends event polling, and holds the
// time-out and receive retries that the vendor's frame readers use.
//
// Hooks of the vendor's master class: getMasterInfo(noLock), _getNumPorts,
// _readPortModes, _activatePorts, _checkUpdateEvents, driverName. The base
// driver's discover tells the serial number and USB information of the
// master's own port.
#include "accessors.hpp"
#include "link_gate.hpp"
#include "master_registration.hpp"
#include "owed_record.hpp"
#include "serial_ble_transports/usb_serial.hpp"

namespace {
namespace VB_UNIT {

namespace usb = korvanebase::usb;

constexpr long kBaudRate = 115200;
// Identification attempts of a connect and the pause after each that failed.
constexpr int kIdentifyAttempts = 10;
constexpr double kIdentifyPause = 0.1;

nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

using common::registry;

nb::object address_text(nb::handle self) { return vb::str(vb::getattr(self, VB_STR("address"))); }

// "Master " + address + what.
[[noreturn]] void refuse(nb::handle self, const char *what) {
    vb::raise("DriverException",
              vb::add(vb::add(nb::str("Master "), address_text(self)), nb::str(what)));
}

// Close a serial port; an error of the close (a lost device's port may not
// close) is dropped, so that the error or result of the caller's operation is
// the one that reaches its caller.
void close_dropping_errors(nb::handle port) {
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(port, VB_STR("close"));
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
    }
}

// Close the port a failed connect opened, its error dropped.
void close_quietly(nb::handle self) {
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    vb::setattr(self, VB_STR("handle"), nb::none());
    if (vb::truthy(handle)) close_dropping_errors(handle);
}

VB_CLASS(UsbSerialMasterDriver, "UsbSerialMasterDriver", "", R"(USB master driver.)");

VB_METHOD(UsbSerialMasterDriver, __init__,
          "self, baseDrv, address, options=None, connect=False, defTimeout=2.3, defRecvRetries=3",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options,
           (vb::AsGiven<"accepted and not used: the vendor's constructor connects">) connect,
           (common::PositiveSeconds<"defTimeout">) defTimeout,
           (common::IntegerFrom<1, "defRecvRetries">) defRecvRetries),
R"(Set up the serial side of a USB master driver (no port open); the vendor's constructor connects when asked.

defTimeout: read time-out of the port in seconds (above 0); defRecvRetries: receive attempts of the frame readers (an integer, at least 1). The options "timeout" and "receiveRetries" change them. ValueError naming the argument for a value that is none.)") {
    (void)connect;
    nb::handle timeout = defTimeout, retries = defRecvRetries;
    vb::setattr(self, VB_STR("handle"), nb::none());
    vb::setattr(self, VB_STR("_commThreadLock"),
                vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("getThreadingLock")));
    vb::setattr(self, VB_STR("minEventcheckTime"), nb::float_(1.0));
    vb::setattr(self, VB_STR("_eventCheckDisabled"), nb::int_(0));
    // Guards the read and write of _eventCheckDisabled only; the master's
    // _threadLock may be held by the callers.
    vb::setattr(self, VB_STR("_eventCheckLock"),
                vb::call_method(vb::global(VB_STR("threading")), VB_STR("Lock")));
    vb::setattr(self, VB_STR("_lastEventCheckTime"), usb::now());
    vb::setattr(self, VB_STR("_hasConnErr"), Py_False);
    vb::setattr(self, VB_STR("_timeout"), timeout);
    vb::setattr(self, VB_STR("_recvRetries"), retries);
    vb::call_method(self, VB_STR("refreshOptions"), options);
    return nb::none();
}

// A serial port opened on `address`: made unopened at 115200 baud with the
// master's read time-out, RTS and DTR set low, then named and opened, so
// that the lines are low from the moment the port opens. Errors of the
// serial package pass unchanged.
nb::object new_port(nb::handle self, nb::handle address) {
    nb::dict kw;
    vb::dict_set(kw, "port", nb::none());
    vb::dict_set(kw, "baudrate", nb::int_(kBaudRate));
    vb::dict_set(kw, "timeout", vb::getattr(self, VB_STR("_timeout")));
    nb::object port = vb::call_kw(vb::getattr(usb::serial_module(), VB_STR("Serial")), kw);
    vb::setattr(port, VB_STR("rts"), Py_False);
    vb::setattr(port, VB_STR("dtr"), Py_False);
    vb::setattr(port, VB_STR("port"), address);
    vb::call_method(port, VB_STR("open"));
    return port;
}

// The serial port of the master, opened on its address. A serial error
// becomes CouldNotOpenMasterException; `handle` is set only once the port
// is open.
void open_port(nb::handle self) {
    nb::object port;
    if (vb::Caught e = vb::attempt([&] {
        port = new_port(self, vb::getattr(self, VB_STR("address")));
    })) {
        if (usb::is_serial_error(e, VB_STR("SerialException")))
            usb::raise_instead("CouldNotOpenMasterException", e);
        e.rethrow();
    }
    vb::setattr(self, VB_STR("handle"), port);
}

// The steps of a connect (see connect), as a connect in flight on the base
// driver: the registration as active master is refused once the driver is
// closed or while it closes (common::register_master), and the connect then
// ends as one that failed there, its port closed and nothing registered.
void connect_in_flight(nb::handle self, common::ActivationOptions<"options"> &options,
                       bool checkOnly, bool activate) {
    if (vb::truthy(vb::call_method(self, VB_STR("connected")))) refuse(self, " already connected.");
    // A wrong option of the port activation this connect makes (unless
    // check, with activatePorts) is refused here, before the port is opened.
    options.refuse_where_read(!checkOnly && activate);
    // The one dictionary every hook of this connect receives.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object start = usb::now();
    // What the master owes (its line on this device closed and opened
    // again, the answers it still sends come on the new one), settled once
    // the master has identified itself.
    const common::OwedBefore owed(self);
    open_port(self);

    if (vb::Caught e = vb::attempt([&] {
        vb::setattr(self, VB_STR("nextdata"), nb::bytes("", 0));
        nb::object info;
        for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
            info = vb::call_method(self, VB_STR("getUsbMasterInfo"), opts);
            vb::setattr(self, VB_STR("_masterInfo"), info);
            if (vb::truthy(info)) break;
            common::pause(kIdentifyPause);
        }
        if (!vb::truthy(info))
            vb::raise("DriverException", vb::add(nb::str("Failed to connect to "),
                                                 address_text(self)));
        owed.settle();
        if (!checkOnly) {
            if (!vb::truthy(vb::getattr(self, VB_STR("numPorts")))) {
                vb::call_method(self, VB_STR("_getNumPorts"), opts);
                vb::call_method(self, VB_STR("_readPortModes"));
            }
            if (activate)
                vb::call_method(self, VB_STR("_activatePorts"), nb::none(), opts);
        }
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        close_quietly(self);
        e.rethrow();
    }

    // A master still marked connected (its port was lost and reopened) is
    // registered already.
    bool wasConnected = vb::truthy(vb::getattr(self, VB_STR("_connected")));
    bool registered = false;
    if (vb::Caught e = vb::attempt([&] {
        if (!wasConnected) {
            common::register_master(self, VB_STR("addActiveMasterDriver"),
                                    vb::getattr(self, VB_STR("address")));
            registered = true;
        }
        if (!checkOnly) vb::call_method(self, VB_STR("_connectStat"), usb::seconds_since(start));
    })) {
        if (!e.matches(PyExc_Exception)) e.rethrow();
        // Not connected after all: the port is closed and the registration
        // this connect made is taken back.
        close_quietly(self);
        if (registered) {
            if (vb::Caught undo = vb::attempt([&] {
                vb::call_method(registry(), VB_STR("removeActiveMasterDriver"),
                                vb::getattr(self, VB_STR("address")));
            })) {
                if (!undo.matches(PyExc_Exception)) e.rethrow();
            }
        }
        e.rethrow();
    }
    vb::setattr(self, VB_STR("_connected"), Py_True);
    if (!checkOnly)
        common::with_own_lock(self, [&] { vb::call_method(self, VB_STR("_setupEventTimer")); });
}

VB_METHOD(UsbSerialMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Open the master's serial port and identify the master (10 attempts); then count its ports, read their modes and activate them, register the master as connected and start its event timer.

check: only open, identify and register the master (discovery); activatePorts: activate the ports. CouldNotOpenMasterException when the port does not open; DriverException "Failed to connect to <address>" when the master does not identify itself. A connect that fails leaves the port closed and the master unregistered. A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent. A close of the base driver in another thread waits for a connect under way (within its bound): the connect ends with that refusal, its port closed, when the close comes before the master is registered as connected, and is disconnected by the close otherwise.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    // In flight on the base driver from here: a close that comes meanwhile
    // waits for it, and its registration is refused.
    common::connecting(self, [&] {
        connect_in_flight(self, options, check.value, activatePorts.value);
    });
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, connected, "self", (self),
R"(Whether the master is connected and its serial port open.)") {
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return korvanebase::truth(false);
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    if (!vb::truthy(handle)) return korvanebase::truth(false);
    return korvanebase::truth(vb::truthy(vb::call_method(handle, VB_STR("isOpen"))));
}

// Close the master's port; a failing close is logged (when a front end is
// set) and not raised.
void close_port_logged(nb::handle self) {
    nb::object handle = vb::getattr(self, VB_STR("handle"));
    if (vb::truthy(handle)) {
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(handle, VB_STR("close"));
        })) {
            if (!e.matches(PyExc_Exception)) e.rethrow();
            if (nb::object logger = common::front_end_logger(); logger.is_valid())
                vb::call_method(logger, VB_STR("debug"), nb::str("%s: failed to disconnect: %s"),
                                vb::call_method(self, VB_STR("driverName")), e.value());
        }
    }
    vb::setattr(self, VB_STR("handle"), nb::none());
}

// Close the master's port at the end of a disconnect, holding the master's
// link, so that an exchange still under way on it (the tick of a stream
// whose thread the stop gave up waiting for) ends with its answer before the
// port goes: the link is waited for within what is left of the disconnect's
// bound, and the port is closed once it came or the bound has passed.
void close_logged(nb::handle self) {
    nb::object lock = vb::getattr(self, VB_STR("_commThreadLock"));
    if (lock.is_none()) return close_port_logged(self);
    common::Take link = common::take_lock(lock, self, false, [&] {
        return common::MasterLockBound::left_under_way(self).value_or(0.0);
    });
    if (link.took() != common::Took::taken) return close_port_logged(self);
    link.run([&] { close_port_logged(self); });
}

VB_METHOD(UsbSerialMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the master and close its serial port.

Refused while devices are connected to the master, unless force is true (they are disconnected first). removeDriverOrigin: the registry itself asks, and unregisters the master; check: the ports keep their modes.)") {
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))))
        refuse(self, " already disconnected.");
    nb::object framework = master_cls();
    vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                    vb::kw<"checkOnly">(Py_True));
    // The waits of the common steps and the port's close keep one bound.
    const common::MasterLockBound bound(self);
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check, nb::none());
    vb::setattr(self, VB_STR("_connected"), Py_False);
    // The devices leave before the port closes (they may still talk to the
    // master); the port closes however that ends.
    vb::on_error([&] {
        vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                        removeDriverOrigin);
    }, [&] {
        close_logged(self);
    });
    close_logged(self);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Reconnection after a USB loss.
// ---------------------------------------------------------------------------
// The settling pause before the ISDU read that follows a port restoration.
constexpr double kSettlePause = 1.0;

// Sets the master's _reconnectRunning for the life of the object: the
// discovery a reconnect makes then knows not to open this master, whose
// lock the reconnect holds.
class ReconnectRunning {
public:
    explicit ReconnectRunning(nb::handle self) : self_(self) {
        vb::setattr(self_, VB_STR("_reconnectRunning"), Py_True);
    }
    ~ReconnectRunning() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        if (PyObject_SetAttr(self_.ptr(), VB_STR("_reconnectRunning"), Py_False) < 0)
            PyErr_WriteUnraisable(self_.ptr());
        PyErr_Restore(t, v, tb);
    }
    ReconnectRunning(const ReconnectRunning &) = delete;
    ReconnectRunning &operator=(const ReconnectRunning &) = delete;

private:
    nb::handle self_;
};

// `what` + product name + ", serial " + serial number, as DriverException.
[[noreturn]] void refuse_reconnect(const char *what, nb::handle product, nb::handle serialNumber) {
    vb::raise("DriverException", vb::percent(nb::str("%s%s, serial %s"),
                                             vb::items(nb::str(what), product, serialNumber)));
}

// Close, reopen and restore the ports of the master on the device its
// port is still named after (the line reopened carries what the master
// still sends, which stays owed); false when that device is not listed or
// one of these steps failed.
bool reopen_same_device(nb::handle self, nb::handle handle, nb::handle modes,
                        nb::handle dioModes) {
    nb::object listPorts =
        vb::getattr(vb::getattr(usb::serial_module(), VB_STR("tools")), VB_STR("list_ports"));
    nb::object name = vb::getattr(handle, VB_STR("name"));
    bool done = false;
    vb::for_each(vb::call_method(listPorts, VB_STR("comports")), [&](nb::handle record) {
        if (!vb::equal(vb::getattr(record, VB_STR("device")), name)) return true;
        if (vb::Caught e = vb::attempt([&] {
                vb::call_method(handle, VB_STR("close"));
                vb::call_method(handle, VB_STR("open"));
                vb::call_method(self, VB_STR("_reconfigurePorts"), modes, dioModes);
                done = true;
            })) {
            if (!e.matches(PyExc_Exception)) e.rethrow();
            return true;
        }
        return false;

    });
    return done;
}

// body() holding the master's lock and its serial line as an exchange
// holds them: the master's lock taken in turn before the line
// (common::with_master_lock), then the line through the one take
// (common::hold_link), each within the link's bound (DriverException
// "<driver> <address>: time-out waiting for the lock"), so that the port is
// swapped or its time-out set while no exchange, a stream tick's neither,
// runs on it. A thread that holds the line already (a stream's call-back)
// goes on as its holder. No master's gate is asked: the port is the
// transport's own.
template <typename F>
void holding_line(nb::handle self, F &&body) {
    auto refusal = [&] { return common::lock_timeout_text(self); };
    common::with_master_lock(self, VB_CONST(PyFloat_FromDouble(common::kLinkWaitLimit)), refusal,
                             [&] {
                                 return common::hold_link(
                                     vb::getattr(self, VB_STR("_commThreadLock")), nb::handle(),
                                     common::kLinkWaitLimit, refusal, [&] {
                                         body();
                                         return nb::object();
                                     });
                             });
}

VB_METHOD(UsbSerialMasterDriver, reconnect, "self, options=None",
          (self, (common::Options<"options">) options),
R"(Find the master again after a USB loss: reopen its port when its device is listed again, else find it by USB product ID and serial number under a new device path, open that and move the master's registry entries there; then set its ports back to the modes they had, and ask it again for the stream it sends by itself, if one runs (once the master's lock and line are free; a master that cannot stream again ends the stream, its failure counted as a failed read).

Moved whole or not at all: the move of the master's registry entries (CommonDriverManager.renameAddress, which sets the new address in `_port` and `_device._address` of each connected device object of the front end, and refuses with an AttributeError naming the member an object lacks before anything has moved) and the restoration of the ports on the new port are one step; where either fails, the master is put back at its old path with its port and registry entries, the new port is closed, and the error goes on.

Does nothing while the master's port is closed. The reconnect holds the master's lock and its serial line as an exchange holds them, each waited for at most 60 s (DriverException "<driver> <address>: time-out waiting for the lock"). DriverException "Failed to reconnect: <product>, serial <number>" when the master is found on its old device but could not be reopened there, "Master not found: <product>, serial <number>" when it is found nowhere. A master whose information (_masterInfo) lacks what it is found by ("Product Name", "Serial Number", "USB PID", and "Vendor ID" and "Device ID" or "USB VID") is refused before anything is touched, DriverException 'Failed to reconnect: <driver> <address>: its master information holds no "<entry>"'. options: not used.)") {
    (void)options;
    bool reconnected = false;
    holding_line(self, [&] {
        nb::object handle = vb::getattr(self, VB_STR("handle"));
        if (!vb::truthy(handle)) return;
        ReconnectRunning running(self);
        // What the master is found again by, from the information its
        // connect kept; refused by name where an entry is missing, before
        // anything is touched.
        nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
        if (!PyDict_Check(info.ptr())) info = nb::dict();
        auto needed = [&](const char *key) {
            PyObject *v = PyDict_GetItemString(info.ptr(), key);
            if (!v)
                vb::raise("DriverException",
                          vb::percent(nb::str("Failed to reconnect: %s %s: its master information "
                                              "holds no \"%s\""),
                                      vb::items(vb::call_method(self, VB_STR("driverName")),
                                                address_text(self), nb::str(key))));
            return nb::borrow(v);
        };
        bool own = vb::contains(info, VB_STR("Vendor ID")) || vb::contains(info, VB_STR("Device ID"));
        nb::object vendorId = needed(own ? "Vendor ID" : "USB VID");
        nb::object deviceId = needed(own ? "Device ID" : "USB PID");
        nb::object product = needed("Product Name");
        nb::object serialNumber = needed("Serial Number");
        nb::object usbPid = needed("USB PID");
        // Taken before the port is touched: reading a port's configuration
        // refreshes these caches.
        nb::object modes = vb::tuple_from(vb::getattr(self, VB_STR("_portModes")));
        nb::object dioModes = vb::tuple_from(vb::getattr(self, VB_STR("_dioModes")));

        // What the master owes before the reconnect, settled once it succeeded.
        const common::OwedBefore owed(self);
        if (reopen_same_device(self, handle, modes, dioModes)) {
            owed.settle();
            reconnected = true;
            return;
        }

        nb::dict match;
        vb::dict_set(match, "usbpid", usbPid);
        vb::dict_set(match, "serial", serialNumber);
        nb::object found =
            vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("discover"),
                            vb::kw<"match">(match), vb::kw<"noLock">(Py_True));
        nb::object address = vb::getattr(self, VB_STR("address"));
        nb::object newAddress;
        vb::for_each(found, [&](nb::handle record) {
            if (!vb::equal(vb::getattr(record, VB_STR("vendorId")), vendorId) ||
                !vb::equal(vb::getattr(record, VB_STR("deviceId")), deviceId) ||
                !vb::equal(vb::getattr(record, VB_STR("serial")), serialNumber))
                return true;
            nb::object at = vb::getattr(record, VB_STR("address"));
            // Found where its port could not be reopened.
            if (vb::equal(at, address)) refuse_reconnect("Failed to reconnect: ", product, serialNumber);
            newAddress = at; // a later record wins
            return true;
        });
        if (!newAddress.is_valid()) refuse_reconnect("Master not found: ", product, serialNumber);

        // Opened as connect opens a port: RTS and DTR low, the read time-out.
        nb::object port = new_port(self, newAddress);
        nb::object old = vb::getattr(self, VB_STR("handle"));
        // The master moves whole or not at all: where the registry's rename
        // (which refuses before it moves anything) or the restoration of the
        // ports on the new line fails, the master is put back at its old
        // path, port and registry entries, the new port closed, and the
        // error goes on.
        bool renamed = false;
        vb::on_error(
            [&] {
                vb::setattr(self, VB_STR("handle"), port);
                if (!vb::equal(address, newAddress)) {
                    vb::setattr(self, VB_STR("address"), newAddress);
                    vb::call_method(registry(), VB_STR("renameAddress"), address, newAddress);
                    renamed = true;
                }
                vb::call_method(self, VB_STR("_reconfigurePorts"), modes, dioModes);
            },
            [&] {
                vb::setattr(self, VB_STR("handle"), old);
                vb::setattr(self, VB_STR("address"), address);
                close_dropping_errors(port);
                if (renamed)
                    vb::call_method(registry(), VB_STR("renameAddress"), newAddress, address);
            });
        if (vb::truthy(old) && !old.is(port) && vb::truthy(vb::getattr(old, VB_STR("is_open"))))
            close_dropping_errors(old); // the lost device's port
        owed.settle();
        reconnected = true;
    });
    // The master found again streams again what it was asked to stream.
    if (reconnected) vb::call_method(self, VB_STR("_resumePdStream"));
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Take over the options "receiveRetries" and "timeout", after the next class's options. "receiveRetries" counts the receive attempts: int() of the value, raised to 1 when below it, so that -5, 0 and 1.5 each give 1 without a word; a value int() refuses (text that is no number, a list) raises a ValueError or TypeError naming the option. "timeout": seconds above 0, also set on the open port (holding the master's lock and its serial line as an exchange holds them, each waited for at most 60 s); ValueError naming the option for any other value.)") {
    if (!vb::truthy(options)) return nb::none();
    vb::call_method(vb::super(VB_THIS_CLASS(UsbSerialMasterDriver), self), VB_STR("refreshOptions"),
                    options);
    nb::object retries = vb::call_method(options, VB_STR("get"), nb::str("receiveRetries"));
    if (!retries.is_none())
        vb::setattr(self, VB_STR("_recvRetries"),
                    common::option_count(retries, "receiveRetries", 1));
    nb::object timeout = vb::call_method(options, VB_STR("get"), nb::str("timeout"));
    if (!timeout.is_none()) {
        vb::setattr(self, VB_STR("_timeout"), common::option_seconds(timeout, "timeout"));
        if (vb::truthy(vb::getattr(self, VB_STR("handle"))))
            holding_line(self, [&] {
                nb::object handle = vb::getattr(self, VB_STR("handle"));
                if (vb::truthy(handle))
                    vb::setattr(handle, VB_STR("timeout"), vb::getattr(self, VB_STR("_timeout")));
            });
    }
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, getUsbMasterInfo, "self, options=None, noLock=False",
          (self, (common::Options<"options">) options, (common::Flag<"noLock">) noLock),
R"(The master information read from the master, completed with the USB facts of its port: "Serial Number", "USB VID", "USB PID", "USB Manufacturer", and a product name and code from the USB master table when the master reports no product code.

None while the port is closed or when the master does not identify itself. options: "serial" and "special" (the port's USB information) as the discovery puts them there; without them the base driver's discovery of the master's own port tells them. noLock: the caller holds the master's lock.)") {
    if (!vb::truthy(vb::getattr(self, VB_STR("handle")))) return nb::none();
    nb::object info = vb::call_method(self, VB_STR("getMasterInfo"), noLock);
    // No answer and an empty answer alike: the master did not identify itself.
    if (!vb::truthy(info)) return nb::none();
    nb::object opts = vb::truthy(options) ? nb::borrow(options) : nb::object(nb::dict());
    nb::object serialNumber = vb::call_method(opts, VB_STR("get"), nb::str("serial"));
    nb::object special = vb::call_method(opts, VB_STR("get"), nb::str("special"));
    // A discovery always puts "serial" there, None for a port without a
    // serial number: that is known too, and asking the discovery again from
    // inside a discovery would wait for the lock it holds.
    if (!vb::contains(opts, VB_STR("serial")) || !vb::truthy(special)) {
        nb::object found = vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("discover"),
                                           vb::getattr(self, VB_STR("address")), opts, nb::none(),
                                           info);
        // Anything but the one record of this port tells nothing.
        int one = PyObject_IsInstance(found.ptr(), vb::global(VB_STR("IoddMasterBridge")).ptr());
        if (one < 0) throw nb::python_error();
        if (one) {
            serialNumber = vb::getattr(found, VB_STR("serial"));
            special = vb::getattr(found, VB_STR("special"));
        }
    }
    // A serial number the master reported itself stays when its port has none.
    if (!serialNumber.is_none() || !vb::contains(info, VB_STR("Serial Number")))
        vb::setitem(info, VB_STR("Serial Number"), serialNumber);
    if (vb::truthy(special)) {
        vb::call_method(info, VB_STR("update"), special);
        if (!vb::truthy(vb::call_method(info, VB_STR("get"), nb::str("Product Code")))) {
            nb::object pair = vb::call_method(
                vb::global(VB_STR("SerialBaseDriver")), VB_STR("_usbToNameCode"),
                vb::call_method(special, VB_STR("get"), nb::str("USB VID")),
                vb::call_method(special, VB_STR("get"), nb::str("USB PID")));
            vb::setitem(info, VB_STR("Product Name"), vb::item(pair, 0));
            vb::setitem(info, VB_STR("Product Code"), vb::item(pair, 1));
        }
    }
    return info;
}

VB_METHOD(UsbSerialMasterDriver, clearStatus, "self, port",
          (self, (common::TableKey<"port">) port),
R"(Clear the lost-device and wrong-device flags of port (a port without a flag gets none).)") {
    for (PyObject *name : {VB_STR("_lostDevice"), VB_STR("_wrongDevice")}) {
        nb::object flags = vb::getattr(self, name);
        if (vb::truthy(vb::call_method(flags, VB_STR("get"), port)))
            vb::setitem(flags, port, Py_False);
    }
    return nb::none();
}

// Add `step` to the event-check counter, never going below 0; false when
// the counter was at 0 already and stays there.
bool count_event_checking(nb::handle self, long step) {
    bool changed = true;
    usb::with_lock(vb::getattr(self, VB_STR("_eventCheckLock")), [&] {
        long value = korvanebase::int_value(vb::getattr(self, VB_STR("_eventCheckDisabled")));
        long next = value + step;
        if (next < 0) {
            next = 0;
            changed = false;
        }
        vb::setattr(self, VB_STR("_eventCheckDisabled"), nb::int_(next));
    });
    return changed;
}

VB_METHOD(UsbSerialMasterDriver, disableEventChecking, "self", (self),
R"(Suspend event polling; calls nest, each to be undone by one enableEventChecking().)") {
    count_event_checking(self, 1);
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, enableEventChecking, "self", (self),
R"(Undo one disableEventChecking(); polling resumes when none is left. A call without one to undo is logged as a warning and changes nothing.)") {
    if (count_event_checking(self, -1)) return nb::none();
    if (nb::object logger = common::front_end_logger(); logger.is_valid())
        vb::call_method(logger, VB_STR("warning"),
                        nb::str("%s %s: event checking enabled without being disabled"),
                        vb::call_method(self, VB_STR("driverName")),
                        vb::getattr(self, VB_STR("address")));
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, hasConnectionError, "self", (self),
R"(Whether a serial exchange with the master has failed.)") {
    return vb::getattr(self, VB_STR("_hasConnErr"));
}

VB_METHOD(UsbSerialMasterDriver, _reconfigurePorts, "self, modes, dioModes", (self, modes, dioModes),
R"(Set the ports back to the pin 4 and DIO modes given per port, where they differ; then one settling request on the last port: an ISDU read of index 0 after 1 s when its mode runs IO-Link, else a process-data read.

A port whose pin 4 mode is None (never learnt: a master connected without port activation whose modes are read on demand) is left as the master has it. The caller holds the master's lock. A master without ports makes no request.)") {
    long n = korvanebase::int_value(vb::getattr(self, VB_STR("numPorts")));
    for (long i = 0; i < n; ++i) {
        nb::object port = nb::int_(i);
        nb::object mode = vb::getitem(modes, port);
        // Nothing known to set back.
        if (mode.is_none()) continue;
        nb::object cfg = vb::call_method(self, VB_STR("getPortConfig"), port,
                                         vb::kw<"noLock">(Py_True));
        nb::object dio = vb::getitem(dioModes, port);
        if (!vb::equal(vb::getitem(cfg, nb::str("modeCQ")), mode) ||
            !vb::equal(vb::getitem(cfg, nb::str("modeDIO")), dio))
            vb::call_method(self, VB_STR("setPortConfig"), port, mode, dio,
                            vb::kw<"lastPort">(Py_False),
                            vb::kw<"noLock">(Py_True));
    }
    if (n <= 0) return nb::none();
    nb::object last = nb::int_(n - 1);
    nb::object lastMode = vb::getitem(modes, last);
    if (!lastMode.is_none() && vb::truthy(vb::call_method(lastMode, VB_STR("activated")))) {
        common::pause(kSettlePause);
        vb::call_method(self, VB_STR("read"), last, nb::int_(0),
                        vb::kw<"noLock">(Py_True));
    } else {
        vb::call_method(self, VB_STR("readProcessData"), last, nb::none(),
                        vb::kw<"noLock">(Py_True));
    }
    return nb::none();
}

VB_METHOD(UsbSerialMasterDriver, _getWrongDeviceInfo, "self, port",
          (self, (common::TableKey<"port">) port),
R"(True while a wrong-device event of port stands, False once it is gone or cleared, None before any.)") {
    return vb::call_method(vb::getattr(self, VB_STR("_wrongDevice")), VB_STR("get"), port);
}

VB_METHOD(UsbSerialMasterDriver, _readEventBuffer, "self, port=None",
          (self, (common::PortKey) port),
R"(The oldest buffered event of port (None: of the port that comes first in the arrival order): (port, event tuple), or (None, None) when there is none.

The master's buffers are brought up to date first (_checkUpdateEvents).)") {
    vb::call_method(self, VB_STR("_checkUpdateEvents"));
    // Looked up under the master's lock: converted to a key before anything.
    nb::handle given = port;
    nb::object result = vb::tuple_of({Py_None, Py_None});
    common::with_own_lock(self, [&] {
        // No order before the first stored event: nothing to read.
        if (vb::getattr(self, VB_STR("eventOrder")).is_none()) return;
        nb::object key;
        if (vb::Caught e = vb::attempt([&] {
            key = vb::call_method(self, VB_STR("_removeEventOrder"), given);
        })) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_IndexError)) return;
            e.rethrow();
        }
        nb::object queue = vb::call_method(vb::getattr(self, VB_STR("events")), VB_STR("get"), key);
        if (!vb::truthy(queue)) return;
        result = vb::tuple_of({key, vb::call_method(queue, VB_STR("popleft"))});
    });
    return result;
}

} // namespace VB_UNIT
} // namespace
