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

// body() holding the master's link, its _commThreadLock (the base driver's
// link its masters share), for a sequence of exchanges that must not be cut
// by another's (an ISDU request and the polls of its answer, an output
// read-merge-write): through the gate's hold (common::on_master_link), so
// that a stream's call-back, whose tick holds the link, goes on as its
// holder, the wait keeps the link's bound from the call's start, and a
// master disconnected while the sequence waited sends nothing.
template <typename F>
nb::object on_comm_link(nb::handle self, F &&body) {
    return common::on_master_link(
        self, common::kLinkWaitLimit, [&] { return common::lock_timeout_text(self); },
        std::forward<F>(body));
}

} // namespace korvane::turck
