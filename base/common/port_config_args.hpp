// The settings given to a master's setPortConfig, checked and converted in
// one place for every family before anything is sent or stored: a setting
// of the wrong kind or outside its range is refused with an error naming
// it, instead of an attribute error deep inside (a text has no activated())
// or a length kept that no device can have.
//   pinCQ      None or an IoddMasterDriver.Mode (a member or its value)
//   pinDIO     None or an IoddMasterDriver.DioMode
//   dsCfg      None or an IoddMasterDriver.DataStorageCfg
//   iolVer     None, 0 (no revision asked: the master's default) or an
//              IoddMasterDriver.IolVersion
//   inspLevel  None or an IoddMasterDriver.InspectionLevel
//   inBytes, outBytes  None or a process-data length, 0 to 32 octets
//   vid        None or a vendor ID, 0 to 0xFFFF
//   did        None or a device ID, 0 to 0xFFFFFF
// A member given by its value becomes the member; the errors are
// ValueError "<setting> <value> is not a member of <enumeration>", TypeError
// "<setting> <value> is not an integer" and the package's overflow error
// "<setting> <value> does not fit its field (0 to <max>)".
#pragma once

#include "arguments.hpp"
#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// The longest process data of an IO-Link device, in octets.
inline constexpr long long kMaxPdOctets = 32;

struct PortConfigArgs {
    nb::object pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did;
};

namespace detail {
inline nb::object config_member(nb::handle value, PyObject *enumeration, const char *what) {
    if (value.is_none()) return nb::none();
    nb::object cls = vb::getattr(vb::global(VB_STR("IoddMasterDriver")), enumeration);
    return member_of(cls, value, what);
}

inline nb::object config_field(nb::handle value, long long max, const char *what) {
    if (value.is_none()) return nb::none();
    vb::field_value(value, max, what);
    return vb::checked(PyNumber_Index(value.ptr()));
}
} // namespace detail

// A vendor ID and a device ID given to check a device's identity (None:
// none given), checked as port_config_args checks them.
inline void device_id_args(nb::handle vid, nb::handle did) {
    detail::config_field(vid, 0xFFFF, "vid");
    detail::config_field(did, 0xFFFFFF, "did");
}

inline PortConfigArgs port_config_args(nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                                       nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer,
                                       nb::handle inspLevel, nb::handle vid, nb::handle did) {
    PortConfigArgs a;
    a.pinCQ = detail::config_member(pinCQ, VB_STR("Mode"), "pinCQ");
    a.pinDIO = detail::config_member(pinDIO, VB_STR("DioMode"), "pinDIO");
    a.inBytes = detail::config_field(inBytes, kMaxPdOctets, "inBytes");
    a.outBytes = detail::config_field(outBytes, kMaxPdOctets, "outBytes");
    a.dsCfg = detail::config_member(dsCfg, VB_STR("DataStorageCfg"), "dsCfg");
    a.iolVer = PyLong_CheckExact(iolVer.ptr()) && PyLong_AsLong(iolVer.ptr()) == 0
                   ? nb::borrow(iolVer)
                   : detail::config_member(iolVer, VB_STR("IolVersion"), "iolVer");
    a.inspLevel = detail::config_member(inspLevel, VB_STR("InspectionLevel"), "inspLevel");
    a.vid = detail::config_field(vid, 0xFFFF, "vid");
    a.did = detail::config_field(did, 0xFFFFFF, "did");
    return a;
}

} // namespace common
