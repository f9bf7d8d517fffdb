// The _Korvane module: vendor drivers and the ordered driver list.
//
// The namespace is built in this order: the sibling modules, the interpreter
// modules, the shared classes taken from _KorvaneBase, the vendor classes
// (every base before the classes derived from it), the private face of the
// TMG frame engine, and the link-check class last.
#include "korvane.hpp"

NB_MODULE(_Korvane, m) {
    vb::set_this_module(m);
    vb::build_module(m, {
        "_KorvaneBase", "_Pellune", "Brandolt", "IntEnum", "socket", "time", "datetime", "json",
        "collections", "urllib", "urllib3", "import_serial",
        "IoddBaseDriver", "UdpBaseDriver", "EthBaseDriver", "HttpBaseDriver", "CommDriver",
        "IpCommDriver", "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver", "IoddMasterBridge",
        "Korvane", "CommonDrv", "SerialBaseDriver", "UsbCommDriver", "UsbSerialMasterDriver", "UsbSerial",
        "TmgMasterDriver", "TmgCommDriver", "TmgIpCommDriver", "TmgIpBaseDriver",
        "TmgIpMasterDriver", "BalluffMasterDriver", "TmgIp",
        "TmgUsbSerialBaseDriver", "TmgUsbCommDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial",
        "_tmgFrames",
        "_ModuleLink"});
}
