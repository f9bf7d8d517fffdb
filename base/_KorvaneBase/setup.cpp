// The module's set-up around its classes: the interpreter modules and the
// outside packages the classes use, bound in the module namespace in a fixed
// order (the code finds them there by name, so a test can substitute one);
// the optional packages (BLE, plotting, serial ports) fall back to what their
// users test for; the platform flag; and, after the last class, the merge of
// the master-event tables.
#include "imports.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

using common::import_from;
using common::is_import_error;

VB_MODULE_STEP(import_platform) {
    nb::object sys = vb::import("sys");
    nb::object platform = vb::import("platform");
    m.attr("sys") = sys;
    m.attr("platform") = platform;
    // The Bluetooth stack of Windows needs COM in the multithreaded
    // apartment; the flag is read when a package first initialises COM, so
    // it is set before any outside package is imported.
    if (vb::equal(vb::call_method(platform, VB_STR("system")), nb::str("Windows")))
        vb::setattr(sys, VB_STR("coinit_flags"), nb::int_(0));
}

VB_MODULE_STEP(import_libraries) {
    m.attr("IntEnum") = import_from("enum", "IntEnum");
    m.attr("Enum") = import_from("enum", "Enum");
    m.attr("deque") = import_from("collections", "deque");
    m.attr("ElementTree") = import_from("xml.etree", "ElementTree");
    for (const char *name : {"math", "ctypes", "inspect", "types", "socket", "os", "json", "time",
                             "datetime", "threading", "ipaddress", "shutil", "tempfile", "csv",
                             "traceback", "warnings", "struct", "queue", "asyncio", "functools"})
        m.attr(name) = vb::import(name);
}

// The BLE client classes. Names bound before a failure stay bound; only the
// scanner, which the BLE base driver tests, falls back to None.
VB_MODULE_STEP(import_bleak) {
    if (vb::Caught e = vb::attempt([&] {
        m.attr("BleakScanner") = import_from("bleak", "BleakScanner");
        m.attr("BleakClient") = import_from("bleak", "BleakClient");
        m.attr("BleakError") = import_from("bleak.exc", "BleakError");
    })) {
        if (!is_import_error(e)) e.rethrow();
        m.attr("BleakScanner") = nb::none();
    }
}

// On its own: a BLE package without this class keeps the rest usable.
VB_MODULE_STEP(import_bleak_adapter_error) {
    if (vb::Caught e = vb::attempt([&] {
        m.attr("BleakBluetoothNotAvailableError") =
            import_from("bleak.exc", "BleakBluetoothNotAvailableError");
    })) {
        if (!is_import_error(e)) e.rethrow();
        m.attr("BleakBluetoothNotAvailableError") = nb::none();
    }
}

VB_MODULE_STEP(import_required) {
    for (const char *name : {"isodate", "psutil", "bitstring", "urllib3", "getmac"})
        m.attr(name) = vb::import(name);
    vb::import("icmplib.ping");
    m.attr("icmplib") = vb::import("icmplib");
}

// Plotting: absent, silently None; present but failing to load, None with
// one warning naming the error. Names bound before a failure stay bound.
VB_MODULE_STEP(import_matplotlib) {
    if (vb::Caught e = vb::attempt([&] {
        m.attr("matplotlib") = vb::import("matplotlib");
        m.attr("plt") = vb::import("matplotlib.pyplot");
        m.attr("FuncAnimation") = import_from("matplotlib.animation", "FuncAnimation");
        m.attr("Figure") = import_from("matplotlib.figure", "Figure");
        m.attr("FuncFormatter") = import_from("matplotlib.ticker", "FuncFormatter");
    })) {
        if (!is_import_error(e)) e.rethrow();
        m.attr("matplotlib") = nb::none();
        m.attr("plt") = nb::none();
        if (!e.matches(PyExc_ModuleNotFoundError)) {
            nb::object text = vb::add(nb::str("Failed to import matplotlib: "), vb::str(e.value()));
            vb::call_method(vb::global(VB_STR("warnings")), VB_STR("warn"), text);
        }
    }
}

// The serial-port package with its port enumeration; nothing when absent.
VB_MODULE_STEP(import_serial) {
    if (vb::Caught e = vb::attempt([&] {
        vb::import("serial.tools.list_ports");
        m.attr("serial") = vb::import("serial");
    })) {
        if (!is_import_error(e)) e.rethrow();
    }
}

VB_GLOBAL(Brandolt, vb::import("velmora.base.Brandolt"));

VB_GLOBAL(IS_DARWIN, vb::equal(vb::call_method(vb::global(VB_STR("platform")), VB_STR("system")),
                               nb::str("Darwin")));

// The IFM master-event table answers the TMG codes as well as its own.
VB_MODULE_STEP(merge_master_events) {
    nb::object tables =
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_masterEvents"));
    vb::call_method(vb::getitem(tables, nb::str("IFM")), VB_STR("update"),
                    vb::getitem(tables, nb::str("TMG")));
}

} // namespace VB_UNIT
} // namespace
