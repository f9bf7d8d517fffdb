// The _KorvaneBase module: driver enumerations, the driver and master
// framework, streaming and the IP, USB serial and BLE transports.
//
// The namespace is built in this order: the interpreter modules and outside
// packages (the optional ones with their fallbacks), Brandolt, the platform
// flag, hybrid_method, the classes (every base before the classes derived
// from it), and the merge of the master-event tables.
#include "korvanebase.hpp"

VELMORA_MODULE(_KorvaneBase, m) {
    vb::set_this_module(m);
    vb::build_module(m, {
        "import_platform", "import_libraries", "import_bleak", "import_bleak_adapter_error",
        "import_required", "import_matplotlib", "import_serial", "Brandolt", "IS_DARWIN",
        "hybrid_method",
        "SubAccMode", "MultiDataFunc", "DrvEnum", "DrvStrEnum", "PlotBackendEnum",
        "DbgThreadingLock", "IoddBaseDriver", "IoddMasterBridge", "IoddMasterDriver", "Korvane",
        "BaseMaster", "CommonMasterDriver", "CommonDrv", "TcpListenerBaseDriver",
        "EthBaseDriver", "HttpBaseDriver", "UdpBaseDriver", "BleBaseDriver", "BleMasterDriver",
        "CommDriver", "UsbCommDriver", "IpCommDriver", "IpMasterDriver", "TcpMasterDriver",
        "SerialBaseDriver", "UsbSerialMasterDriver", "UsbSerial",
        "merge_master_events",
        "_ModuleLink", "_decodePage1"});
}
