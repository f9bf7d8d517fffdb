// Shared by the class files of TurckIpMasterDriver: the objects it reads
// and writes, its statistics record and the framework's enumerations.
#pragma once

#include "own_step.hpp"
#include "turck/engine/port_config.hpp"
#include "turck/turck.hpp"

namespace korvane::turck {

inline nb::object object_bytes(const Object &o) { return bytes_of(ByteSpan(o.data(), o.size())); }

inline constexpr Object kRefreshObject{0x10, 0x00, 0x0F};
inline constexpr Object kIdentObject{0x0E, 0x00, 0x3C};

// The master's own statistics record (_getStat(-1)).
inline nb::object master_stat(nb::handle self) {
    return vb::call_method(self, VB_STR("_getStat"), nb::int_(-1));
}

// An enumeration of the master framework (IoddMasterDriver.<name>) and one
// of its members.
inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}
inline nb::object enum_member(PyObject *type, PyObject *member) {
    return vb::class_attr(master_enum(type), member);
}

// Whether `bound` (self.<name>, looked up on self) is the master framework's
// own operation, neither overridden by a class nor set on the instance: a
// step of it may then be taken in place of the call.
inline bool framework_own(nb::handle self, nb::handle bound, PyObject *name) {
    return PyMethod_Check(bound.ptr()) &&
           common::own_operation(self, bound, vb::global(VB_STR("IoddMasterDriver")), name);
}

// The octets of an object read, read through self._readGom(object, stat,
// port, noLock=noLock).
inline nb::object read_object_at(nb::handle self, const Object &o, nb::handle stat,
                                 nb::handle port, nb::handle noLock) {
    return vb::call_method(self, VB_STR("_readGom"), object_bytes(o), stat, port,
                           vb::kw<"noLock">(noLock));
}

} // namespace korvane::turck
