// The close of a base driver that owns the transport its masters use (a
// UDP socket, an HTTP pool, the shared BLE event loop, push listeners).
#pragma once

#include "vb/vb.hpp"

#include <exception>

namespace common {

namespace nb = nanobind;

// The first step of such a close: the framework's close
// (IoddBaseDriver.close), which takes the driver's masters out of the
// registry and disconnects them (their streams stopped, the masters told
// so) while the transport still carries their commands. The driver's own
// steps follow, closing the transport; the failure of this step is handed
// back to be raised after them (`rethrow_after`).
inline std::exception_ptr close_masters_first(nb::handle self) {
    return vb::attempt_any([&] {
        vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("close"), self);
    });
}

inline void rethrow_after(const std::exception_ptr &failure) {
    if (failure) std::rethrow_exception(failure);
}

} // namespace common
