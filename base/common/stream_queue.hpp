// The queue of stream frames a stream reader takes from: a frame taken
// without waiting.
#pragma once

#include "vb/vb.hpp"

namespace common {

namespace nb = nanobind;

// The oldest frame of a stream queue (a queue.Queue), taken without
// waiting; an invalid object when the queue holds none (also when it was
// emptied meanwhile).
inline nb::object take_queued_frame(nb::handle queue) {
    if (vb::truthy(vb::call_method(queue, VB_STR("empty")))) return nb::object();
    nb::object frame;
    vb::Caught e = vb::attempt([&] { frame = vb::call_method(queue, VB_STR("get_nowait")); });
    if (!e) return frame;
    if (!e.matches(vb::getattr(vb::import("queue"), VB_STR("Empty")))) e.rethrow();

    return nb::object();
}

} // namespace common
