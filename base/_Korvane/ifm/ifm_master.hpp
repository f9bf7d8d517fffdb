// Shared by the files of IfmMasterDriver: the steps its operations repeat
// (the statistics record of a port, reads and writes of a port's data
// points through the master's own telegram methods, looked up on self).
#pragma once

#include "ifm/ifm.hpp"

#include <string>

namespace korvane::ifm {

// stat when given (a record: the Stat converter made None of a false one),
// else the statistics record of the port.
inline nb::object stat_or_port(nb::handle self, nb::handle stat, nb::handle port) {
    if (!stat.is_none()) return nb::borrow(stat);
    return vb::call_method(self, VB_STR("_getStat"), port);
}

inline nb::object port_stat(nb::handle self, nb::handle port) {
    return vb::call_method(self, VB_STR("_getStat"), port);
}

// IfmMasterDriver.<builder>(port): an address of the port.
inline nb::object master_adr(PyObject *builder, nb::handle port) {
    return vb::call_method(vb::global(VB_STR("IfmMasterDriver")), builder, port);
}

// base + name + "/getdata".
inline nb::object getdata_of(nb::handle base, const char *name) {
    return vb::add(base, nb::str((std::string(name) + "/getdata").c_str()));
}

// self._getTlgValue(adr, stat, noLock=noLock).
inline nb::object value_of(nb::handle self, nb::handle adr, nb::handle stat, nb::handle noLock) {
    return vb::call_method(self, VB_STR("_getTlgValue"), adr, stat, vb::kw<"noLock">(noLock));
}

// The same read with one failing reply code tolerated (None then), through
// the named tolerant method (_getTlgValueNotAvail, _getTlgValueNotExist).
inline nb::object value_or_none(nb::handle self, PyObject *method, nb::handle adr,
                                nb::handle stat, nb::handle noLock) {
    return vb::call_method(self, method, adr, stat, vb::kw<"noLock">(noLock));
}

// Octets as lower-case hexadecimal digits, two an octet, no separators.
inline std::string hex_text(ByteSpan octets) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(octets.size() * 2);
    for (std::uint8_t b : octets) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
inline std::string hex_text(nb::handle data) {
    ByteView view(data);
    return hex_text(view.bytes());
}

// int(v), as the host converts it.
inline nb::object int_of(nb::handle v) {
    return vb::call(reinterpret_cast<PyObject *>(&PyLong_Type), v);
}

// A member of an enumeration of IoddMasterDriver (Mode, DioMode, ...).
inline nb::object master_enum(PyObject *enumeration, PyObject *member) {
    return vb::class_attr(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), enumeration),
                          member);
}

// Whether a port mode is an activated one (OPERATE, PREOPERATE): its
// activated(); a plain mode code the driver does not know counts as not
// activated.
inline bool mode_activated(nb::handle mode) {
    if (!vb::hasattr(mode, VB_STR("activated"))) return false;
    return vb::truthy(vb::call_method(mode, VB_STR("activated")));
}

// The supervision of an idle link, as both carriers run it: when checking
// is not suspended (`suspended` is 0) and the link has been idle since
// `last` (time.time) for minEventcheckTime seconds, one read of the
// master's serial number (time-out 2.0 s); its value is not used, its
// errors pass on.
inline void check_idle_link(nb::handle self, nb::handle stat, nb::handle suspended,
                            nb::handle last) {
    if (!vb::equal(suspended, nb::int_(0))) return;
    nb::object now = vb::call_method(vb::global(VB_STR("time")), VB_STR("time"));
    nb::object idle = vb::checked(PyNumber_Subtract(now.ptr(), last.ptr()));
    if (vb::compare(idle, vb::getattr(self, VB_STR("minEventcheckTime")), Py_GE))
        vb::call_method(self, VB_STR("_getTlg"), nb::str("/deviceinfo/serialnumber/getdata"), stat,
                        vb::kw<"timeout">(nb::float_(2.0)));
}

} // namespace korvane::ifm
