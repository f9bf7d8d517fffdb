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
#include "own_step.hpp"
#include "vb/vb.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace common {

namespace nb = nanobind;

// The longest process data of an IO-Link device, in octets.
inline constexpr long long kMaxPdOctets = 32;

struct PortConfigArgs {
    nb::object pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did;
};

namespace detail {
// An enumeration of the master framework (IoddMasterDriver.<name>), read at
// each use (a rebound one is the one taken).
inline nb::object config_enumeration(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

inline nb::object config_member(nb::handle value, PyObject *enumeration, const char *what) {
    if (value.is_none()) return nb::none();
    nb::object cls = config_enumeration(enumeration);
    PyObject *v = value.ptr();
    const int is = PyObject_IsInstance(v, cls.ptr());
    if (is < 0) throw nb::python_error();
    if (is) return nb::borrow(value);
    // An integer of another kind (another enumeration's member, a bool, an
    // int subclass) is looked up by its exact integer.
    if (PyLong_Check(v) && !PyLong_CheckExact(v)) {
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

// A field's value: the exact int of the caller's integer, its __index__
// asked once, and that answer checked and kept (a value whose __index__
// answers something else the next time stores what was checked).
inline nb::object config_field(nb::handle value, long long max, const char *what) {
    if (value.is_none()) return nb::none();
    nb::object n = vb::detail::exact_int(value, what);
    (void)vb::field_value(n, max, what);
    return n;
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
inline constexpr std::size_t kConfigSettingCount = std::size(kConfigSettings);

constexpr bool same_name(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr std::size_t config_position(const char *name) {
    for (std::size_t i = 0; i < kConfigSettingCount; ++i)
        if (same_name(kConfigSettings[i].name, name)) return i;
    return kConfigSettingCount;
}

inline const ConfigSetting &config_setting(const char *name) {
    const std::size_t i = config_position(name);
    if (i == kConfigSettingCount) vb::fail(PyExc_SystemError, "no port setting is named %s", name);
    return kConfigSettings[i];
}

// The interned name of the enumeration of the setting at position i, made
// once per process.
inline PyObject *config_enumeration_name(std::size_t i) {
    static PyObject *names[kConfigSettingCount] = {};
    return vb::once(names[i], [&] {
               return nb::object(vb::checked(PyUnicode_InternFromString(
                   kConfigSettings[i].enumeration)));
           }).ptr();
}

// `what` names the value in the errors where the parameter has a name of
// its own (_parseDsMode's iolVerIn); the setting's name otherwise.
inline nb::object config_value(nb::handle value, std::size_t i, const char *what = nullptr) {
    const ConfigSetting &s = kConfigSettings[i];
    if (!what) what = s.name;
    if (!s.enumeration) return config_field(value, s.max, what);
    if (same_name(s.name, "iolVer") && PyLong_CheckExact(value.ptr()) &&
        PyLong_AsLong(value.ptr()) == 0)
        return nb::borrow(value);
    return config_member(value, config_enumeration_name(i), what);
}
} // namespace detail

// The setting `name` ("pinCQ", "pinDIO", "dsCfg", "iolVer", "inspLevel",
// "inBytes", "outBytes", "vid", "did"; "pinDio" is pinDIO under the name
// the DIO codec gives it)
// converted: None, the member of its enumeration, or the exact integer of
// its field (iolVer 0 too).
inline nb::object port_config_setting(nb::handle value, const char *name) {
    const std::size_t i = detail::config_position(name);
    if (i == detail::kConfigSettingCount)
        vb::fail(PyExc_SystemError, "no port setting is named %s", name);
    return detail::config_value(value, i);
}

// The same for a setting named where it compiles (the converter
// common::PortConfigSetting<"pinCQ">): its place in the table found then.
template <std::size_t I>
nb::object port_config_setting_at(nb::handle value, const char *what = nullptr) {
    static_assert(I < detail::kConfigSettingCount, "no port setting of that name");
    return detail::config_value(value, I, what);
}

// What a setting takes, as the converter describes it (`what`: the
// parameter's name where it is not the setting's).
inline nb::object port_config_setting_text(const char *name, const char *what = nullptr) {
    const detail::ConfigSetting &s = detail::config_setting(name);
    if (!what) what = name;
    if (!s.enumeration)
        return vb::text("field or None: %s, 0 to %lld", what, s.max);
    if (std::strcmp(name, "iolVer") == 0)
        return vb::text("member or None: %s, of IoddMasterDriver.%s, or 0 (the master's default)",
                        what, s.enumeration);
    return vb::text("member or None: %s, of IoddMasterDriver.%s", what, s.enumeration);
}

// The steps of the master framework's checkValidationCfg and
// _setCachedInspLevel on values already converted (an InspectionLevel
// member or None, exact ints or None): run by the framework's operations
// themselves and, in place of a call, by the masters that hand them the
// settings they converted (common::own_or_call).
//
// An inspection level other than NO_CHECK without a vendor ID and a device
// ID is refused (ValueError).
inline void check_validation_cfg(nb::handle inspLevel, nb::handle vid, nb::handle did) {
    nb::object no_check =
        vb::class_attr(detail::config_enumeration(VB_STR("InspectionLevel")), VB_STR("NO_CHECK"));
    if (vb::compare(inspLevel, no_check, Py_NE) && (!vb::truthy(vid) || !vb::truthy(did)))
        vb::fail(PyExc_ValueError,
                 "No vendor and device ID specified along with \"compatible\" inspection level");
}

// _inspLevels[port] = () for NO_CHECK, else (vid, did); nothing when a
// value is None.
inline void set_cached_insp_level(nb::handle self, nb::handle port, nb::handle inspLevel,
                                  nb::handle vid, nb::handle did) {
    if (inspLevel.is_none() || vid.is_none() || did.is_none()) return;
    nb::object no_check =
        vb::class_attr(detail::config_enumeration(VB_STR("InspectionLevel")), VB_STR("NO_CHECK"));
    nb::object identity =
        vb::equal(inspLevel, no_check) ? nb::object(nb::tuple()) : vb::tuple_of({vid, did});
    vb::setitem(vb::getattr(self, VB_STR("_inspLevels")), port, identity);
}

// The same steps as a master's own operations, taken in place unless
// overridden (then called with the values).
inline void validate_cfg(nb::handle self, nb::handle inspLevel, nb::handle vid, nb::handle did) {
    own_or_call(self, vb::global(VB_STR("IoddMasterDriver")), VB_STR("checkValidationCfg"),
                [&] {
                    check_validation_cfg(inspLevel, vid, did);
                    return nb::none();
                },
                inspLevel, vid, did);
}

inline void cache_insp_level(nb::handle self, nb::handle port, nb::handle inspLevel,
                             nb::handle vid, nb::handle did) {
    own_or_call(self, vb::global(VB_STR("IoddMasterDriver")), VB_STR("_setCachedInspLevel"),
                [&] {
                    set_cached_insp_level(self, port, inspLevel, vid, did);
                    return nb::none();
                },
                port, inspLevel, vid, did);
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
