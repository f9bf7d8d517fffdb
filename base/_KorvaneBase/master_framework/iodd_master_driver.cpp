// IoddMasterDriver: the abstract master driver. Its body holds the class
// constants first, then the nested command set and enumerations in a fixed
// order (declared in ip_transports/ and enums/).
#include "korvanebase.hpp"

namespace {

VB_CLASS(IoddMasterDriver, "IoddMasterDriver", "", R"(Abstract master driver class.)");
// IO-Link vendor ID -> vendor name, loaded on first use.
VB_ATTR(IoddMasterDriver, _vendors, nb::dict());
// The command set of masters without commands of their own.
VB_ATTR(IoddMasterDriver, _emptyCommands,
        vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("MasterCommands"))));
VB_NESTED(IoddMasterDriver, IpMasterCommands);
VB_NESTED(IoddMasterDriver, MultiDataCapabilities);
VB_NESTED(IoddMasterDriver, MultiDataWriteMode);
VB_NESTED(IoddMasterDriver, BaudRate);
VB_NESTED(IoddMasterDriver, Mode);
VB_NESTED(IoddMasterDriver, DioMode);
VB_NESTED(IoddMasterDriver, DataStorageCfg);
VB_NESTED(IoddMasterDriver, DataStorageCmd);
VB_NESTED(IoddMasterDriver, IolVersion);
VB_NESTED(IoddMasterDriver, InspectionLevel);

} // namespace
