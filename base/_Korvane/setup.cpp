// The module's names before its classes, in the order they are bound: the
// interpreter's facilities and the outside packages the vendor classes use
// (only the BLE package is optional), the shared names taken from
// _KorvaneBase, the simulated device driver from _Pellune, and
// getModuleVersions. The classes find them here by name when they run, so a
// test can substitute one. After the classes: the driver list and what goes
// with it.
#include "imports.hpp"
#include "korvane.hpp"

namespace {
namespace VB_UNIT {

using common::import_from;

VB_MODULE_STEP(import_libraries) {
    m.attr("urlencode") = import_from("urllib.parse", "urlencode");
    m.attr("OrderedDict") = import_from("collections", "OrderedDict");
    m.attr("IntEnum") = import_from("enum", "IntEnum");
    for (const char *name : {"textwrap", "struct", "re", "socket", "asyncio", "functools", "json",
                             "time", "datetime", "os", "io", "platform", "base64"})
        m.attr(name) = vb::import(name);
    // `import packaging.version` binds the top-level package.
    vb::import("packaging.version");
    m.attr("packaging") = vb::import("packaging");
    for (const char *name : {"pprint", "case_insensitive_dict", "yaml", "urllib3", "serial"})
        m.attr(name) = vb::import(name);
}

// The BLE package: None when it is missing or cannot load; any other error
// ends the set-up.
VB_MODULE_STEP(import_bleak) {
    if (vb::Caught e = vb::attempt([&] {
        m.attr("bleak") = vb::import("bleak");
    })) {
        if (!common::is_import_error(e)) e.rethrow();
        m.attr("bleak") = nb::none();
    }
}

// `from ._KorvaneBase import ...`: one import, then each name in this order.
VB_MODULE_STEP(import_korvanebase) {
    static const std::initializer_list<const char *> names = {
        "Brandolt", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
        "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver",
        "CommDriver", "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "IoddMasterDriver",
        "IpMasterDriver", "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial",
        "Korvane", "IoddMasterBridge", "hybrid_method", "BleBaseDriver", "BleMasterDriver"};
    nb::handle globals(PyModule_GetDict(m.ptr()));
    nb::object base = common::module_for("_KorvaneBase", names, globals, 1);
    m.attr("_KorvaneBase") = base;
    for (const char *name : names) m.attr(name) = common::name_from(base, nb::str(name).ptr());
}

// `from ._Pellune import Sim`.
VB_MODULE_STEP(import_pellune) {
    nb::handle globals(PyModule_GetDict(m.ptr()));
    nb::object pellune = common::module_for("_Pellune", {"Sim"}, globals, 1);
    m.attr("_Pellune") = pellune;
    m.attr("Sim") = common::name_from(pellune, VB_STR("Sim"));
}

VB_FUNCTION(getModuleVersions, "", (),
R"(Versions of the outside packages that only the vendor drivers use (yaml, then case_insensitive_dict), one line per package.)") {
    return vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("getModuleVersions")),
                    vb::tuple_of({vb::global(VB_STR("yaml")),
                                  vb::global(VB_STR("case_insensitive_dict"))}));
}

// The module's last names: the ordered driver list, the process's
// statistics over it (IoddBaseDriver.globalStat) and the TMG master events
// added to the Turck master-event table. Everything that can fail (a class
// missing, a driver name that raises, no TMG table) runs before anything is
// published, so a failed import leaves globalStat and the Turck table of the
// process as they were.
VB_MODULE_STEP(publish_driverlist) {
    static const std::initializer_list<const char *> order = {
        "Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp",
        "TurckIp", "RestIp", "Iq2Ip", "IoFlyIp", "IoFlyBle"};
    nb::list drivers;
    for (const char *name : order) drivers.append(m.attr(name));
    nb::object stat =
        vb::call(vb::getattr(m.attr("Brandolt"), VB_STR("Statistics")), drivers);

    nb::object turck = vb::getitem(
        vb::getattr(m.attr("TurckIpMasterDriver"), VB_STR("_masterEventsOwn")), nb::int_(0));
    nb::object tmg = vb::getitem(
        vb::getattr(m.attr("CommonMasterDriver"), VB_STR("_masterEvents")), nb::str("TMG"));
    nb::object merged = vb::checked(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), turck.ptr()));
    vb::call_method(merged, VB_STR("update"), tmg);

    m.attr("driverlist") = drivers;
    vb::setattr(m.attr("IoddBaseDriver"), VB_STR("globalStat"), stat);
    vb::call_method(turck, VB_STR("update"), merged);
}

} // namespace VB_UNIT
} // namespace
