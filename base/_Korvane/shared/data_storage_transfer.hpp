// The steps of a data-storage transfer between the system and one port of a
// master, as every family takes them: the transfer holds the link's lock
// (taken within a time-out) from its request to its last chunk and keeps
// the master's event polling (which would send requests of its own on the
// same link) suspended; both are restored on every way out. The image is
// built by the family's codec before the lock is taken and read by it after
// the lock is released. The port is taken before the lock as well
// (common::port_key): its conversion runs the caller's code (__index__),
// which may want the lock itself (a disconnect of the master from the same
// thread) and would wait for it until the time-out.
#pragma once

#include "korvane.hpp"
#include "link_gate.hpp"
#include "ports.hpp"

namespace korvane::shared {

// The longest wait for the link lock, as an exchange waits for it.
inline constexpr double kTransferLockTimeout = 60.0;

// body() holding `lock`, the master's link lock, with the master's event
// polling suspended (self.disableEventChecking, self.enableEventChecking),
// once the master has passed the gate of the link (common::on_link: a
// master that is not connected is refused before anything is suspended or
// sent). When resuming fails after a failed body, the body's error is the
// one that passes on and the other is logged.
template <typename F>
nb::object with_events_suspended(nb::handle self, nb::handle lock, F &&body) {
    auto refusal = [&] {
        return vb::percent(nb::str("%s %s: time-out waiting for the link lock"),
                           vb::items(vb::call_method(self, VB_STR("driverName")),
                                     vb::getattr(self, VB_STR("address"))));
    };
    auto suspended = [&] {
        // Not suspended when this fails: nothing to resume.
        vb::call_method(self, VB_STR("disableEventChecking"));
        nb::object result;
        vb::on_error([&] {
            result = body();
        }, [&] {
            if (vb::Caught e = vb::attempt([&] {
                vb::call_method(self, VB_STR("enableEventChecking"));
            })) {
                log(front_end_logger(), VB_STR("warning"),
                    "%s %s: failed to enable event checking after a data-storage transfer: %s",
                    vb::call_method(self, VB_STR("driverName")),
                    vb::getattr(self, VB_STR("address")), nb::borrow(e.value()));
            }
        });
        vb::call_method(self, VB_STR("enableEventChecking"));
        return result;
    };
    return common::on_link(self, lock, kTransferLockTimeout, refusal, suspended);
}

// An upload: read(port) takes the image from `port` (converted first)
// holding `lock` with event polling suspended; decode(image) reads it into
// the data-storage record once the lock is released.
template <typename Read, typename Decode>
nb::object upload_data_storage(nb::handle self, nb::handle lock, nb::handle port, Read &&read,
                               Decode &&decode) {
    nb::object p = common::port_key(port, "port");
    nb::object image = with_events_suspended(self, lock, [&] { return read(p); });
    return decode(image);
}

// A download: encode() builds the image and the port is converted before
// the lock is taken; write(port, image) moves it to the port holding `lock`
// with event polling suspended.
template <typename Encode, typename Write>
void download_data_storage(nb::handle self, nb::handle lock, nb::handle port, Encode &&encode,
                           Write &&write) {
    nb::object image = encode();
    nb::object p = common::port_key(port, "port");
    with_events_suspended(self, lock, [&] { return write(p, image); });
}

} // namespace korvane::shared
