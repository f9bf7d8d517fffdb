// The port configuration record a master driver's getPortConfig answers,
// and the signature of setPortConfig.
#pragma once

#include "korvane.hpp"

// The signature of a master driver's setPortConfig and its parameter names.
#define KV_SET_PORT_CONFIG_SIG                                                 \
    "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "           \
    "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "                         \
    "iolVer=IoddMasterDriver.IolVersion.IOL_11, "                              \
    "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, "      \
    "lastPort=True, noLock=False, check=True"
#define KV_SET_PORT_CONFIG_PARAMS                                              \
    (self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, \
     lastPort, noLock, check)

namespace korvane::shared {

// The values of the record, in its order.
struct PortConfig {
    nb::handle modeCQ, modeDIO, iolRev, ds, inspLevel, vid, did, inBytes, outBytes, status;
};

// {"modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did",
// "inBytes", "outBytes", "status"}, a new dictionary.
inline nb::dict port_config_record(const PortConfig &c) {
    nb::dict r;
    vb::dict_set(r, "modeCQ", c.modeCQ);
    vb::dict_set(r, "modeDIO", c.modeDIO);
    vb::dict_set(r, "iolRev", c.iolRev);
    vb::dict_set(r, "DS", c.ds);
    vb::dict_set(r, "inspLevel", c.inspLevel);
    vb::dict_set(r, "vid", c.vid);
    vb::dict_set(r, "did", c.did);
    vb::dict_set(r, "inBytes", c.inBytes);
    vb::dict_set(r, "outBytes", c.outBytes);
    vb::dict_set(r, "status", c.status);
    return r;
}

} // namespace korvane::shared
