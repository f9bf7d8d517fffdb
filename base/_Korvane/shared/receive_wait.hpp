// One wait of a receive, as every receive of a master link makes it (a
// datagram of a UDP socket, octets of a serial line or of a TCP master's
// connection): within the one bound of the receive, counted from its start
// whatever it meets and drops on the way, and within the bound of the
// exchange that sent a barrier first (shared/owed_answers.hpp), where one
// did; the source's own time-out shortened for the wait where less than it
// is left, and put back after; the signals pending heeded before the wait
// and after a wait that failed (common::heeded), so that a Ctrl-C ends the
// receive within one wait.
#pragma once

#include "shared/owed_answers.hpp"

#include <algorithm>
#include <cmath>

namespace korvane::shared {

// The time-out of what a receive waits on: its own wait (`seconds`,
// INFINITY where the source waits without one) and the way a wait shortens
// it, a socket's settimeout or a serial line's `timeout` attribute. A source
// that is None (a master's socket gone) is never shortened: its read fails
// as it does.
class WaitTimeout {
public:
    enum Kind : std::uint8_t { socket, line };

    WaitTimeout(nb::handle source, double seconds, Kind kind)
        : source_(nb::borrow(source)), seconds_(seconds), kind_(kind) {}
    // The source's time-out as it is now (None: it waits without one).
    WaitTimeout(nb::handle source, nb::handle value, Kind kind)
        : WaitTimeout(source, value.is_none() ? INFINITY : float_value(value), kind) {}

    double seconds() const { return seconds_; }

    // read() with the source's time-out `shorter`, the time-out it had put
    // back however the read ends.
    template <typename Read>
    nb::object shortened(double shorter, Read &&read) const {
        if (source_.is_none()) return read();
        nb::object own = get();
        set(nb::float_(shorter));
        nb::object got;
        vb::on_error([&] { got = read(); }, [&] { set(own); });
        set(own);
        return got;
    }

private:
    nb::object get() const {
        return kind_ == socket ? vb::call_method(source_, VB_STR("gettimeout"))
                               : vb::getattr(source_, VB_STR("timeout"));
    }
    void set(nb::handle value) const {
        if (kind_ == socket)
            vb::call_method(source_, VB_STR("settimeout"), value);
        else
            vb::setattr(source_, VB_STR("timeout"), value);
    }

    nb::object source_;
    double seconds_;
    Kind kind_;
};

// read(), a wait on the source of `timeout`, no longer than `left` seconds:
// the source's time-out shortened for it where less than it is left. An
// invalid object, without a wait, where nothing is left.
template <typename Read>
nb::object wait_within(const WaitTimeout &timeout, double left, Read &&read) {
    if (!(left > 0)) return nb::object();
    if (!(left < timeout.seconds())) return read();
    return timeout.shortened(left, read);
}

// The bound of one receive: `reads` waits of `perRead` seconds from its
// start, on the exchange clock, however many frames it meets on the way;
// and, for a receive on the link of `owner` (and `key`), no longer than the
// bound of the exchange in hand there that sent a barrier first.
class ReceiveBound {
public:
    ReceiveBound(long long reads, double perRead, nb::handle owner = nb::handle(),
                 nb::handle key = nb::handle())
        : start_(exchange_clock()), end_(start_ + static_cast<double>(reads) * perRead),
          owner_(owner), key_(key) {}

    double start() const { return start_; }

    // Seconds left of the bound, and of `also` where that is 0 or more (a
    // deadline of the caller's: a close under way); 0 once one has passed.
    double left(double also = -1) const {
        double left = end_ - exchange_clock();
        if (owner_.is_valid()) {
            const double owed = owed_bound_left(owner_, key_);
            if (owed >= 0) left = std::min(left, owed);
        }
        if (also >= 0) left = std::min(left, also);
        return left > 0 ? left : 0.0;
    }
    bool passed() const { return left() == 0; }

    // One wait of the receive, `read()` on the source of `timeout`: the
    // signals heeded (common::heeded), no longer than what is left of the
    // bound and of `also`. An invalid object, without a wait, once nothing is
    // left: the caller ends the receive as its time-out does.
    template <typename Read>
    nb::object wait(const WaitTimeout &timeout, Read &&read, double also = -1) const {
        return common::heeded([&] { return wait_within(timeout, left(also), read); });
    }

private:
    double start_, end_;
    nb::handle owner_, key_;
};

// The seconds one receive on the UDP socket `sock` of the base driver `self`
// (None: closed) waits at most: `reads` waits of the socket's time-out, the
// driver's _udpTimeout where the socket has none.
inline double udp_receive_bound(nb::handle self, nb::handle sock, long long reads) {
    nb::object perRead = sock.is_none() ? nb::none() : vb::call_method(sock, VB_STR("gettimeout"));
    if (perRead.is_none()) perRead = vb::getattr(self, VB_STR("_udpTimeout"));
    return static_cast<double>(reads) * float_value(perRead);
}

} // namespace korvane::shared
