// What the files of the ioFly UDP transport share: the link's name and
// constants, the lock of the one socket taken within a time-out, the base
// driver of a master.
#pragma once

#include "accessors.hpp"
#include "iofly/iofly.hpp"
#include "link_gate.hpp"
#include "own_step.hpp"

namespace korvane::iofly {

using common::address_of;
using common::registry;

inline constexpr long kUdpPort = 5010;          // the masters' port and the local one
inline constexpr double kInitialTimeout = 2.1;  // seconds, until the option "timeout"
inline constexpr std::uint8_t kStreamRequestCmd = 48;
inline constexpr std::uint8_t kSampleKind = 3;
inline constexpr std::uint8_t kNoContent = 0x30;  // the datagram "0"

inline nb::object base_driver(nb::handle master) { return vb::getattr(master, VB_STR("baseDrv")); }

// `body` holding the base driver's link (its _threadLock, the socket's)
// through the gate's hold (common::hold_link: a thread that holds it already
// goes on, the gate of the master whose call this is asked again once it is
// taken), waited for within a time-out longer than any exchange can hold it
// (every try and wait at the working time-out); DriverException instead of
// a hang when it is not obtained.
template <typename F>
nb::object with_link_lock(nb::handle base, nb::handle address, F &&body) {
    const double perRead = float_value(vb::getattr(base, VB_STR("_udpTimeout")));
    const double tries = float_value(vb::getattr(base, VB_STR("_sendRetries")));
    const double waits = float_value(vb::getattr(base, VB_STR("_recvRetries")));
    const double bound = tries * waits * (perRead > 0 ? perRead : 0) + 10.0;
    return common::hold_link(
        vb::getattr(base, VB_STR("_threadLock")), common::Gate::call_for(base, address), bound,
        [&] {
            return vb::percent(nb::str("ioFly-IP %s: time-out waiting for the link lock"),
                               vb::items(address));
        },
        std::forward<F>(body));
}

// IoFlyIpBaseDriver._rcv of `base` on values as its converters make them
// (iofly_ip_link.cpp): `address` an exact str, or None or empty for any
// master; `stat` a record or None; `stopRet` None or the exact int of a
// command; `isdu` None or (index, subindex, None) of exact ints, with the
// front end's device object `iodd` apart; `retries` None or an exact int.
// The base driver's own step runs, an override is called with the values
// (rwIsdu with the device object in its place).
nb::object receive(nb::handle base, nb::handle address, nb::handle stat, nb::handle stopRet,
                   nb::handle isdu, nb::handle iodd, bool readStream, nb::handle retries);

} // namespace korvane::iofly
