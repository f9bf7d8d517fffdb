// The _Korvane module: vendor drivers and the ordered driver list.
//
// The namespace is built in this order: the interpreter's facilities and
// the outside packages, the names taken from _KorvaneBase and _Pellune,
// getModuleVersions, the vendor classes (every base before the classes
// derived from it; the families not built yet stand as placeholders), the
// private faces of the TMG, ifm and Turck engines, the link-check class, and
// last the driver list with the process's statistics over it.
// The set-up runs once per process (common::SetupOnce).
#include "korvane.hpp"
#include "setup_once.hpp"

VELMORA_MODULE(_Korvane, m) {
    static PyObject *owner = nullptr;
    common::SetupOnce once(owner, m, "_Korvane");
    if (once.done_before()) return;
    vb::set_this_module(m);
    vb::build_module(m, {
        "import_libraries", "import_bleak", "import_korvanebase", "import_pellune",
        "getModuleVersions",
        "TmgMasterDriver", "TmgCommDriver", "TmgIpCommDriver", "TmgIpBaseDriver",
        "TmgIpMasterDriver", "BalluffMasterDriver", "TmgIp",
        "RestCommDriver", "RestBaseDriver", "RestIpCommDriver", "RestIpBaseDriver",
        "RestMasterDriver", "RestIpMasterDriver", "RestIp",
        "IfmCommDriver", "IfmBaseDriver", "IfmIpCommDriver", "IfmIpBaseDriver", "IfmMasterDriver",
        "IfmIpMasterDriver", "IfmIp",
        "TmgUsbSerialBaseDriver", "TmgUsbCommDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial",
        "IfmUsbSerialBaseDriver", "IfmUsbCommDriver", "IfmUsbSerialMasterDriver", "IfmUsbSerial",
        "TurckIpBaseDriver", "TurckIpMasterDriver", "TurckIp",
        "Iq2CommDriver", "Iq2BaseDriver", "Iq2IpCommDriver", "Iq2IpBaseDriver", "Iq2MasterDriver",
        "Iq2IpMasterDriver", "Iq2Ip", "Iq2UsbSerialBaseDriver", "Iq2UsbCommDriver",
        "Iq2UsbSerialMasterDriver", "Iq2UsbSerial",
        "IoFlyBaseDriver", "IoFlyIpCommDriver", "IoFlyIpBaseDriver", "IoFlyMasterDriver",
        "IoFlyIpMasterDriver", "IoFlyIp", "IoFlyBleBaseDriver", "IoFlyBleMasterDriver", "IoFlyBle",
        "_tmgFrames", "_ifmTelegrams", "_ifmPushes", "_ifmUsbFrames", "_turckFrames",
        "_turckPortBlocks", "_turckOutputs", "_turckHistory", "_ioFlyFrames", "_iq2Telegrams",
        "_ModuleLink", "publish_driverlist"});
    once.keep();
}
