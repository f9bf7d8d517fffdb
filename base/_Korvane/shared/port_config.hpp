// The port configuration record a master driver's getPortConfig answers.
#pragma once

#include "korvane.hpp"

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
