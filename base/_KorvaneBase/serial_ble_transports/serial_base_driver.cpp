// SerialBaseDriver: the base driver of the masters attached by USB that the
// host sees as serial ports. It lists the host's serial ports through
// pyserial, keeps the USB ports of the vendor's IDs, identifies each master
// through a master driver of the vendor's class and returns one record per
// master; it also names USB masters by their USB vendor and product ID.
//
// The vendor base driver supplies driverName(), getMasterDriverType() and a
// discover() that calls _getSerialMasters with its own USB IDs. A discovery
// leaves the master driver it made for a port registered under the port's
// device path, so a later discovery of that port asks the same driver, and
// the first getMaster of the port takes it (common/master_setup.hpp).
#include "accessors.hpp"
#include "master_setup.hpp"
#include "serial_ble_transports/usb_serial.hpp"

#include <string>

namespace {
namespace VB_UNIT {

namespace usb = korvanebase::usb;

nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }

using common::registry;

nb::object lower(nb::handle text) { return vb::call_method(text, VB_STR("lower")); }

// mapping.get(key), None when absent.
nb::object get(nb::handle mapping, const char *key) {
    return vb::call_method(mapping, VB_STR("get"), nb::str(key));
}

nb::handle zero() { return VB_CONST(PyLong_FromLong(0)); }

// Whether a master that failed with `e` could not be opened or identified,
// so that the failure becomes CouldNotOpenMasterException (with the same
// text), which a discovery skips: the serial package's time-out and every
// other DriverException.
bool could_not_open(const vb::Caught &e) {
    if (vb::matches(e, "CouldNotOpenMasterException")) return false; // as it is
    return vb::matches(e, "DriverException") ||
           usb::is_serial_error(e, VB_STR("SerialTimeoutException"));
}

VB_CLASS(SerialBaseDriver, "SerialBaseDriver", "IoddBaseDriver", R"(USB serial base driver.)");

VB_METHOD(SerialBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to IoddBaseDriver's constructor">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to IoddBaseDriver's constructor">) portNumbering),
R"(Set up the one base driver of its class; a second one while the first is active is refused.)") {
    // First, so that a refused object stays marked inactive.
    vb::setattr(self, VB_STR("_active"), Py_False);
    nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
    if (vb::truthy(vb::call_method(registry(), VB_STR("checkBaseDriverActive"), cls)))
        vb::raise("DriverException", vb::add(vb::call_method(self, VB_STR("driverName")),
                                             nb::str(" already active.")));
    vb::call_method(base_cls(), VB_STR("__init__"), self, driverPaths, options, portNumbering);
    vb::call_method(self, VB_STR("refreshOptions"), options);
    return nb::none();
}

VB_METHOD(SerialBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self,
           (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The master driver of the vendor's class for target (a serial device path or a discovered master): a new one, or the one a discovery of this driver left for that master and no getMaster took yet, set up with these options as a new one is (so connect true connects it).

A master driver handed out before is its caller's: a getMaster of its master is refused by the new driver's constructor (the master has a driver), and so is a getMaster of a master that another getMaster sets up meanwhile, before anything is opened. A refused getMaster leaves the registry as it was. CouldNotOpenMasterException, with the text of the cause, when the master cannot be opened: a DriverException or a serial time-out of the master driver's constructor (among them the refusal of a master that has a driver, is connected or belongs to another driver). A closed driver refuses with DriverException "No driver registered for <driver>." and opens no port.)") {
    // Refused here, not only by the master's constructor, so that the
    // refusal is not taken for a master that could not be opened.
    common::refuse_closed_base(self);
    nb::object cls = vb::call_method(self, VB_STR("getMasterDriverType"));
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
        // A discovery leaves its master driver registered under the port's
        // path, and its record carries it: the first getMaster of the master
        // takes that driver and gives it the caller's options and connect as
        // a new one would get them; one set-up of the master at a time
        // (common/master_setup.hpp).
        master = common::set_up_master(self, cls, target, options, connect);
    })) {
        if (could_not_open(e)) usb::raise_instead("CouldNotOpenMasterException", e);
        e.rethrow();
    }
    return master;
}

VB_METHOD(SerialBaseDriver, getMasterInfo, "self, address",
          (self, (common::Text<"address">) address),
R"(The master information of the master on the serial device address, or None. TypeError for an address that is no text, before any master is asked.)") {
    return vb::item(vb::call_method(self, VB_STR("_getMasterInfo"), address), 0);
}

VB_METHOD(SerialBaseDriver, _getMasterInfo, "self, address, options=None, noLock=False",
          (self, address, options, noLock),
R"((master information, master driver) of the master on the serial device address.

A master driver registered for the address is asked (a closed one is opened to read it and closed again, unless its own reconnect is running, when its last known information answers); (None, None) when it belongs to another base driver. Otherwise a new master driver is made for the address. A master that cannot be opened or identified raises CouldNotOpenMasterException.)") {
    nb::object reg = registry();
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) {
        nb::object drv = vb::call_method(self, VB_STR("getMaster"), address, options);
        // Left registered for the master's first getMaster.
        common::leave_idle(drv);
        return vb::tuple_of({vb::getattr(drv, VB_STR("_masterInfo")), drv});
    }
    nb::object drv = vb::call_method(reg, VB_STR("getMasterDriver"), address);
    if (!vb::getattr(drv, VB_STR("baseDrv")).is(self)) return vb::tuple_of({Py_None, Py_None});
    nb::object info;
    if (vb::truthy(vb::call_method(drv, VB_STR("connected")))) {
        info = vb::call_method(drv, VB_STR("getUsbMasterInfo"), options, noLock);
    } else if (vb::truthy(vb::getattr(drv, VB_STR("_reconnectRunning"), Py_False))) {
        // Its own reconnect is asking, holding the master's lock: opening it
        // here would wait for that lock. What it knew of itself answers.
        info = vb::getattr(drv, VB_STR("_masterInfo"));
    } else {
        // Opened for the question only, and left closed as it was found. A
        // master that does not open or answer is skipped by the discovery,
        // as a new one is.
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(drv, VB_STR("connect"), options, vb::kw<"check">(Py_True));
        })) {
            if (could_not_open(e)) usb::raise_instead("CouldNotOpenMasterException", e);
            e.rethrow();
        }
        info = vb::getattr(drv, VB_STR("_masterInfo"));
        vb::call_method(drv, VB_STR("disconnect"));
    }
    return vb::tuple_of({info, drv});
}

// One port of the enumeration that passed the filters.
struct Found {
    nb::object device, name, vid, pid, serialNumber, manufacturer, description, product;
};

// The master bridge record of a port with its master information (None or
// empty: the USB descriptors stand in) and the master driver that read it.
nb::object make_bridge(nb::handle self, const Found &p, nb::handle usbInfo, nb::handle info,
                       nb::handle drv) {
    bool known = vb::truthy(info);
    nb::object vendorId = p.vid, deviceId = p.pid;
    if (known && vb::contains(info, VB_STR("Vendor ID"))) {
        vendorId = vb::getitem(info, VB_STR("Vendor ID"));
        deviceId = get(info, "Device ID");
    }
    // A key the vendor did not report reads as None.
    nb::object vendor = known ? get(info, "Vendor Name") : p.manufacturer;
    nb::object productName = known ? get(info, "Product Name") : p.description;
    nb::object productCode = known ? get(info, "Product Code") : p.product;
    nb::object fwVersion = known ? get(info, "Firmware Version") : nb::none();
    return vb::call_method(self, VB_STR("_genMasterBridge"), p.device, nb::none(), vendorId,
                           deviceId, p.name, vendor, productName, productCode, fwVersion,
                           p.serialNumber, usbInfo, drv);
}

VB_METHOD(SerialBaseDriver, _getSerialMasters,
          "self, usbvid, usbpid, address=None, options=None, match=None, info=None, noLock=False",
          (self, (vb::AsGiven<"the vendor's own USB vendor IDs">) usbvid,
           (vb::AsGiven<"the vendor's own USB product ID">) usbpid,
           (common::TextOrNone<"address">) address, (common::Options<"options">) options,
           (common::Options<"match">) match,
           (vb::AsGiven<"master information the caller already has, kept in the record">) info,
           (common::Flag<"noLock">) noLock),
R"(Discover the USB masters among the host's serial ports: a list of master records, or the one record found for address. A closed driver refuses with DriverException "No driver registered for <driver>." and opens no port.

usbvid: USB vendor IDs (0 accepts any vendor, -v excludes vendor v); usbpid: a USB product ID (0: any). address: the serial device path to look for (an IP address finds nothing unless options say "addrCheck" False). match: "serial" (USB serial number) and "usbpid" (product ID when usbpid is 0). info: master information already known for address, used instead of opening the master. Each master is opened with its own copy of options, completed with its port's "serial" and "special" (USB information); the caller's options are not changed. TypeError for an address that is no text.)") {
    nb::object start = usb::now();

    nb::object serialFilter = nb::borrow(zero());
    nb::object pidFilter = nb::borrow(usbpid);
    if (vb::truthy(match)) {
        if (vb::contains(match, VB_STR("serial"))) serialFilter = vb::getitem(match, VB_STR("serial"));
        if (vb::equal(pidFilter, zero()))
            pidFilter = vb::call_method(match, VB_STR("get"), nb::str("usbpid"), zero());
    }

    bool addrCheck = true;
    if (vb::truthy(options))
        addrCheck = vb::truthy(
            vb::call_method(options, VB_STR("get"), nb::str("addrCheck"), nb::handle(Py_True)));
    // A closed driver opens no port: its discovery ends with the registry's
    // refusal of a closed driver before a master is asked, also when the
    // code of its own arguments above closed it.
    common::refuse_closed_base(self);
    bool byAddress = vb::truthy(address);
    if (addrCheck && byAddress &&
        vb::truthy(vb::call_method(self, VB_STR("isIpAddress"), address)))
        return nb::list();
    nb::object wanted = byAddress ? lower(address) : nb::object();
    bool useInfo = byAddress && vb::truthy(info);

    nb::list result;
    usb::with_lock(vb::getattr(self, VB_STR("_threadLock")), [&] {
        nb::object listPorts = vb::getattr(
            vb::getattr(usb::serial_module(), VB_STR("tools")), VB_STR("list_ports"));
        nb::object ports = vb::call_method(listPorts, VB_STR("comports"));
        vb::for_each(ports, [&](nb::handle port) {
            Found p;
            p.vid = vb::getattr(port, VB_STR("vid"));
            p.pid = vb::getattr(port, VB_STR("pid"));
            if (p.vid.is_none() || p.pid.is_none()) return; // not a USB device
            nb::object excluded = vb::checked(PyNumber_Negative(p.vid.ptr()));
            if ((!vb::contains(usbvid, zero()) && !vb::contains(usbvid, p.vid)) ||
                vb::contains(usbvid, excluded))
                return;
            if (!vb::equal(pidFilter, zero()) && !vb::equal(pidFilter, p.pid)) return;
            p.serialNumber = vb::getattr(port, VB_STR("serial_number"));
            if (!vb::equal(serialFilter, zero()) && !vb::equal(serialFilter, p.serialNumber))
                return;
            p.device = vb::getattr(port, VB_STR("device"));
            if (byAddress && !vb::equal(lower(p.device), wanted)) return;

            // A port that names no manufacturer has an empty one.
            nb::object manufacturer = vb::getattr(port, VB_STR("manufacturer"));
            p.manufacturer = manufacturer.is_none()
                                 ? nb::object(nb::str(""))
                                 : vb::call_method(manufacturer, VB_STR("strip"));
            nb::dict usbInfo;
            vb::dict_set(usbInfo, "USB VID", p.vid);
            vb::dict_set(usbInfo, "USB PID", p.pid);
            vb::dict_set(usbInfo, "USB Manufacturer", p.manufacturer);

            nb::object masterInfo = nb::none(), masterDrv = nb::none();
            if (useInfo) {
                masterInfo = nb::borrow(info);
            } else {
                // The master driver of this port gets the port's serial
                // number and USB information in options of its own.
                nb::dict extra;
                vb::dict_set(extra, "serial", p.serialNumber);
                vb::dict_set(extra, "special", usbInfo);
                nb::object portOptions =
                    vb::call_kw(vb::getattr(base_cls(), VB_STR("optionsCopy")), extra, options);
                nb::object pair;
                if (vb::Caught e = vb::attempt([&] {
                    pair = vb::call_method(self, VB_STR("_getMasterInfo"), p.device, portOptions,
                                           noLock);
                })) {
                    // A master that cannot be opened is skipped; the refusal
                    // of a driver closed meanwhile (perhaps by the caller's
                    // own address) ends the discovery.
                    if (vb::matches(e, "CouldNotOpenMasterException") &&
                        !common::closing_begun(self))
                        return;
                    e.rethrow();
                }
                masterInfo = vb::item(pair, 0);
                masterDrv = vb::item(pair, 1);
                if (masterInfo.is_none()) return;
            }

            p.name = vb::getattr(port, VB_STR("name"));
            p.description = vb::getattr(port, VB_STR("description"));
            p.product = vb::getattr(port, VB_STR("product"));
            result.append(make_bridge(self, p, usbInfo, masterInfo, masterDrv));
            // Seconds since the discovery started, not since this port.
            nb::object stat = vb::call_method(self, VB_STR("_getStat"), p.device);
            vb::call_method(vb::getattr(stat, VB_STR("discoveryAllDuration")), VB_STR("add"),
                            usb::seconds_since(start));
        });
        // Closed meanwhile: the refusal of a closed driver, not an answer
        // that reads as the masters there are.
        common::refuse_closed_base(self);
    });
    if (byAddress && vb::len(result) == 1) return vb::item(result, 0);
    return result;
}

VB_STATIC(SerialBaseDriver, exist, "searchPaths=None",
          ((vb::AsGiven<"accepted and not used">) searchPaths),
R"(The serial transport is usable without probing: (True, False, None, None). searchPaths is accepted and not used.)") {
    return vb::tuple_of({Py_True, Py_False, Py_None, Py_None});
}

// The name that stands for a USB master not in the table.
nb::object unknown(const char *vendor = nullptr) {
    std::string text = "Unknown";
    if (vendor) (text += " ") += vendor;
    text += " USB master";
    return nb::str(text.c_str());
}

bool in_range(nb::handle v, long lo, long hi) {
    return vb::compare(v, nb::int_(lo), Py_GE) && vb::compare(v, nb::int_(hi), Py_LT);
}

bool equals(nb::handle v, long n) { return vb::equal(v, nb::int_(n)); }

VB_STATIC(SerialBaseDriver, _usbToNameCode, "vid, pid", (vid, pid),
R"((product name, product code) of the USB master with USB vendor ID vid and product ID pid.

The code is "vid 0x....., pid 0x...." unless the table knows the product's own code.)") {
    nb::object name;
    if (equals(vid, 0x2843)) {
        if (in_range(pid, 0x0100, 0x0300) || equals(pid, 0x0507) || equals(pid, 0x0607) ||
            equals(pid, 0x0707))
            name = nb::str("TMG IO-Link USB Master 2.0");
        else
            name = unknown("TMG");
    } else if (equals(vid, 0x2630)) {
        if (equals(pid, 0x1060))
            return vb::tuple_of({nb::str("ifm IO-Link USB Master"), nb::str("AL1060")});
        name = unknown("ifm");
    } else {
        name = unknown();
    }
    nb::object code = vb::percent(nb::str("vid 0x%04X, pid 0x%04X"), vb::items(vid, pid));
    return vb::tuple_of({name, code});
}

} // namespace VB_UNIT
} // namespace
