// The text form of a master driver (JSON), as every family shows it, and
// the family's ISDU error table.
#pragma once

#include "korvane.hpp"

namespace korvane::shared {

// Brandolt.undefIfNone(obj): "undefined" for None, for the text forms.
inline nb::object undef_if_none(nb::handle obj) {
    return vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("undefIfNone")), obj);
}

// Whether the lock of `driver` (its _threadLock) is held: nothing may be
// asked of the master then.
inline bool lock_held(nb::handle driver) {
    return vb::truthy(
        vb::call_method(vb::getattr(driver, VB_STR("_threadLock")), VB_STR("locked")));
}

// The text form of a driver, as JSON: {key: record}, or {key: "invalid"}
// for a driver that is not valid (self.isValid()), record() not asked then.
template <typename Record>
nb::object driver_text(nb::handle self, const char *key, Record &&record) {
    nb::dict body;
    if (!vb::truthy(vb::call_method(self, VB_STR("isValid"))))
        vb::dict_set(body, key, nb::str("invalid"));
    else
        vb::dict_set(body, key, record());
    return vb::json_dumps(body);
}

// The port modes of a master as texts (its _portModes), for "portInfo".
inline nb::object port_mode_texts(nb::handle self) {
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    if (!vb::truthy(modes)) return modes;
    nb::list texts;
    vb::for_each(modes, [&](nb::handle mode) { texts.append(vb::str(mode)); });
    return texts;
}

// The master information for the text form: what was read before, read
// only when missing and while the master's lock is free.
inline nb::object cached_master_info(nb::handle self, bool locked) {
    if (!locked && !vb::truthy(vb::getattr(self, VB_STR("_masterInfo"))))
        vb::call_method(self, VB_STR("getMasterInfo"));
    return vb::getattr(self, VB_STR("_masterInfo"));
}

// The text form of a master driver, as JSON: {"IoddMasterDriver":
// "invalid"} for a driver that is not valid, else the record of "address"
// (address()), "driverInfo", "masterInfo" (what masterInfo(locked) gives,
// told whether the master's lock is held: nothing may be asked of the master
// then), "portInfo" (portInfo(); by default the port modes as texts) and
// "connected" (connected()), missing values as "undefined".
template <typename Info, typename Address, typename Connected, typename PortInfo>
nb::object master_text(nb::handle self, Info &&masterInfo, Address &&address,
                       Connected &&connected, PortInfo &&portInfoOf) {
    return driver_text(self, "IoddMasterDriver", [&] {
        nb::object info = masterInfo(lock_held(self));
        nb::object portInfo = portInfoOf();
        nb::dict record;
        vb::dict_set(record, "address", address());
        vb::dict_set(record, "driverInfo",
                     undef_if_none(vb::call_method(self, VB_STR("getDriverInfo"))));
        vb::dict_set(record, "masterInfo", undef_if_none(info));
        vb::dict_set(record, "portInfo", undef_if_none(portInfo));
        vb::dict_set(record, "connected", connected());
        return record;
    });
}

template <typename Info, typename Address, typename Connected>
nb::object master_text(nb::handle self, Info &&masterInfo, Address &&address,
                       Connected &&connected) {
    return master_text(self, std::forward<Info>(masterInfo), std::forward<Address>(address),
                       std::forward<Connected>(connected), [&] { return port_mode_texts(self); });
}

// The text form of a master with the information it holds (cached_master_info),
// its address and connected(), the port modes as "portInfo".
inline nb::object master_text(nb::handle self) {
    return master_text(
        self, [&](bool locked) { return cached_master_info(self, locked); },
        [&] { return vb::getattr(self, VB_STR("address")); },
        [&] { return vb::call_method(self, VB_STR("connected")); });
}

// The text form of a master driver that reads its master information
// first when it has none, but only while connected and while no other
// operation holds its lock; "portInfo" as portInfo() gives it.
template <typename PortInfo>
nb::object master_text_reading_info(nb::handle self, PortInfo &&portInfo) {
    nb::object connected;
    return master_text(
        self,
        [&](bool locked) {
            connected = vb::call_method(self, VB_STR("connected"));
            if (vb::truthy(connected) && !locked &&
                !vb::truthy(vb::getattr(self, VB_STR("_masterInfo"))))
                vb::call_method(self, VB_STR("getMasterInfo"));
            return vb::getattr(self, VB_STR("_masterInfo"));
        },
        [&] { return vb::getattr(self, VB_STR("address")); }, [&] { return connected; },
        std::forward<PortInfo>(portInfo));
}

inline nb::object master_text_reading_info(nb::handle self) {
    return master_text_reading_info(self, [&] { return port_mode_texts(self); });
}

// A master family's ISDU error table: a new dictionary holding the groups of
// CommonMasterDriver._isduErrors named, in their order (a later group's
// entry replaces an earlier one's).
inline nb::object isdu_error_table(std::initializer_list<const char *> groups) {
    nb::object tables =
        vb::getattr(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_isduErrors"));
    nb::dict table;
    for (const char *group : groups)
        vb::call_method(table, VB_STR("update"), vb::getitem(tables, nb::str(group)));
    return table;
}

} // namespace korvane::shared
