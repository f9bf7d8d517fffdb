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
// A member given by its value becomes the member. A member of another
// enumeration (DioMode.OUTPUT given as pinCQ) is taken by its integer, as
// any other integer is: Mode(2), whatever enumeration it came from, so that
// every family stores and sends the same mode for it. The errors are
// ValueError "<setting> <value> is not a member of <enumeration>",
// TypeError "<setting> <value> is not an integer" and the package's
// overflow error "<setting> <value> does not fit its field (0 to <max>)".
//
// port_config_setting converts one setting by its name (the converter
// common::PortConfigSetting<"pinCQ"> of a declaration runs it);
// port_config_args converts all of them.
#pragma once

#include "arguments.hpp"
#include "vb/vb.hpp"

#include <cstring>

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
    PyObject *v = value.ptr();
    const int is = PyObject_IsInstance(v, cls.ptr());
    if (is < 0) throw nb::python_error();
    // An integer of another kind (another enumeration's member, a bool, an
    // int subclass) is looked up by its exact integer.
    if (!is && PyLong_Check(v) && !PyLong_CheckExact(v)) {
        nb::object exact = vb::checked(PyNumber_Index(v));
        nb::object found;
        vb::Caught e = vb::attempt([&] { found = vb::call(cls, exact); });
        if (!e) return found;
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) e.rethrow();
        nb::object name = vb::getattr(cls, VB_STR("__qualname__"));
        vb::fail(PyExc_ValueError, "%s %R is not a member of %U", what, v, name.ptr());
    }
    return member_of(cls, value, what);
}

inline nb::object config_field(nb::handle value, long long max, const char *what) {
    if (value.is_none()) return nb::none();
    vb::field_value(value, max, what);
    return vb::checked(PyNumber_Index(value.ptr()));
}

// One setting: its name, the enumeration of a member setting (null for a
// field), the field's largest value.
struct ConfigSetting {
    const char *name;
    const char *enumeration;
    long long max;
};
inline constexpr ConfigSetting kConfigSettings[] = {
    {"pinCQ", "Mode", 0},          {"pinDIO", "DioMode", 0},
    {"pinDio", "DioMode", 0},      {"dsCfg", "DataStorageCfg", 0},
    {"iolVer", "IolVersion", 0},   {"inspLevel", "InspectionLevel", 0},
    {"inBytes", nullptr, kMaxPdOctets}, {"outBytes", nullptr, kMaxPdOctets},
    {"vid", nullptr, 0xFFFF},      {"did", nullptr, 0xFFFFFF},
};

inline const ConfigSetting &config_setting(const char *name) {
    for (const ConfigSetting &s : kConfigSettings)
        if (std::strcmp(s.name, name) == 0) return s;
    vb::fail(PyExc_SystemError, "no port setting is named %s", name);
}
} // namespace detail

// The setting `name` ("pinCQ", "pinDIO", "dsCfg", "iolVer", "inspLevel",
// "inBytes", "outBytes", "vid", "did"; "pinDio" is pinDIO under the name
// the DIO codec gives it)
// converted: None, the member of its enumeration, or the exact integer of
// its field (iolVer 0 too).
inline nb::object port_config_setting(nb::handle value, const char *name) {
    const detail::ConfigSetting &s = detail::config_setting(name);
    if (!s.enumeration) return detail::config_field(value, s.max, name);
    if (std::strcmp(name, "iolVer") == 0 && PyLong_CheckExact(value.ptr()) &&
        PyLong_AsLong(value.ptr()) == 0)
        return nb::borrow(value);
    nb::object enumeration = nb::steal(vb::intern(s.enumeration));
    return detail::config_member(value, enumeration.ptr(), name);
}

// What a setting takes, as the converter describes it.
inline nb::object port_config_setting_text(const char *name) {
    const detail::ConfigSetting &s = detail::config_setting(name);
    if (!s.enumeration)
        return vb::text("field or None: %s, 0 to %lld", name, s.max);
    if (std::strcmp(name, "iolVer") == 0)
        return vb::text("member or None: %s, of IoddMasterDriver.%s, or 0 (the master's default)",
                        name, s.enumeration);
    return vb::text("member or None: %s, of IoddMasterDriver.%s", name, s.enumeration);
}

// A vendor ID and a device ID given to check a device's identity (None:
// none given), checked as port_config_args checks them.
inline void device_id_args(nb::handle vid, nb::handle did) {
    port_config_setting(vid, "vid");
    port_config_setting(did, "did");
}

inline PortConfigArgs port_config_args(nb::handle pinCQ, nb::handle pinDIO, nb::handle inBytes,
                                       nb::handle outBytes, nb::handle dsCfg, nb::handle iolVer,
                                       nb::handle inspLevel, nb::handle vid, nb::handle did) {
    PortConfigArgs a;
    a.pinCQ = port_config_setting(pinCQ, "pinCQ");
    a.pinDIO = port_config_setting(pinDIO, "pinDIO");
    a.inBytes = port_config_setting(inBytes, "inBytes");
    a.outBytes = port_config_setting(outBytes, "outBytes");
    a.dsCfg = port_config_setting(dsCfg, "dsCfg");
    a.iolVer = port_config_setting(iolVer, "iolVer");
    a.inspLevel = port_config_setting(inspLevel, "inspLevel");
    a.vid = port_config_setting(vid, "vid");
    a.did = port_config_setting(did, "did");
    return a;
}

} // namespace common
