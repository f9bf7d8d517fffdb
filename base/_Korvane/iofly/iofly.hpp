// What the class files of the ioFly family share: the engine's faults as the
// library's errors, the master framework's enumerations.
#pragma once

#include "hex_text.hpp"
#include "iofly/engine/frame.hpp"
#include "korvane.hpp"

#include <cstdio>

namespace korvane::iofly {

// An enumeration of IoddMasterDriver (Mode, DioMode ...), looked up at each use.
inline nb::object master_enum(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("IoddMasterDriver")), name);
}

inline nb::object enum_member(PyObject *enumeration, PyObject *member) {
    return vb::getattr(master_enum(enumeration), member);
}

// The octets as two lower-case hexadecimal digits each, joined by '.'.
inline std::string hex_dotted(Bytes data) { return common::hex_octets(data, '.'); }

// A number as "0x" and lower-case digits without leading zeros.
inline std::string hex_text(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// InvalidDataException for a reply or event frame shorter than what is read
// from it.
[[noreturn]] inline void frame_too_short(const char *what, Bytes frame, std::size_t needed) {
    vb::raise("InvalidDataException",
              str_of(std::string(what) + " of " + std::to_string(frame.size()) +
                     " octets too short (" + std::to_string(needed) + " needed)" +
                     (frame.empty() ? "" : ": " + hex_dotted(frame))));
}

} // namespace korvane::iofly
