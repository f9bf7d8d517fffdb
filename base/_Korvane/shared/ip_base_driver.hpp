// Steps the vendor base drivers on the HTTP and UDP transports share: the
// refusal of a second driver, the end of a construction (UDP, HTTP), close,
// and the UDP options.
#pragma once

#include "accessors.hpp"
#include "base_close.hpp"
#include "korvane.hpp"
#include "master_setup.hpp"
#include "options.hpp"

namespace korvane::ip_base {

using common::registry;

// DriverException "<driver name> already active." while a base driver of
// this one's class is registered.
inline void refuse_second(nb::handle self) {
    nb::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    if (vb::truthy(vb::call_method(registry(), VB_STR("checkBaseDriverActive"), cls)))
        vb::raise("DriverException",
                  vb::add(vb::str(vb::call_method(self, VB_STR("driverName"))),
                          nb::str(" already active.")));
}

// The last steps of a UDP base driver's constructor: its UDP socket opened
// on local port `port` (initUdp, which refuses only a driver that a close
// marked closed, not one being built), then the driver marked open, then
// `steps`; when one fails the driver is inactive again and its socket
// closed.
template <typename F>
void open_udp_and_finish(nb::handle self, long port, F &&steps) {
    vb::on_error([&] {
        vb::call_method(self, VB_STR("initUdp"), nb::int_(port));
        vb::setattr(self, VB_STR("_active"), Py_True);
        steps();
    }, [&] {
        vb::setattr(self, VB_STR("_active"), Py_False);
        nb::object sock = vb::getattr(self, VB_STR("_udp"));
        vb::setattr(self, VB_STR("_udp"), nb::none());
        if (!sock.is_none()) vb::call_method(sock, VB_STR("close"));
    });
}

// The last steps of an HTTP base driver's constructor: its options, the
// HTTP pool of _maxConnections connections, the registration; when one
// fails the driver is inactive again.
inline void start_http_driver(nb::handle self, nb::handle opts) {
    vb::on_error([&] {
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        vb::call_method(self, VB_STR("initHttp"),
                        vb::kw<"maxsize">(vb::getattr(self, VB_STR("_maxConnections"))));
        vb::call_method(common::registry(), VB_STR("addBaseDriver"), self);
    }, [&] {
        vb::setattr(self, VB_STR("_active"), Py_False);
    });
}

// Close the masters while both sides are open (when that fails, nothing is
// closed), then the UDP side, then the HTTP side (also when the UDP side's
// close fails). The sides' own closes find the masters gone, and keep the
// bound of this close.
inline void close_udp_then_http(nb::handle self) {
    const common::CloseBound bound = common::close_masters_first(self);
    vb::on_error([&] {
        vb::call_method(vb::global(VB_STR("UdpBaseDriver")), VB_STR("close"), self);
    }, [&] {
        vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("close"), self);
    });
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("close"), self);
}

// The options the two transports share, read from `opts` under the keys
// given: the UDP receive time-out (at once on an open socket, under the
// driver's lock), "httpTimeout" (each seconds above 0) and "discoverRetries"
// (an integer, at least 1). A value of no use is refused (ValueError naming
// the option) before it is stored.
inline void apply_udp_options(nb::handle self, nb::handle opts, const char *timeoutKey) {
    nb::str timeout(timeoutKey), http("httpTimeout"), retries("discoverRetries");
    if (vb::contains(opts, timeout)) {
        vb::setattr(self, VB_STR("_udpTimeout"),
                    common::option_seconds(vb::getitem(opts, timeout), timeoutKey));
        common::hold_base_link(self, [&] {
            nb::object sock = vb::getattr(self, VB_STR("_udp"));
            if (!sock.is_none())
                vb::call_method(sock, VB_STR("settimeout"),
                                vb::getattr(self, VB_STR("_udpTimeout")));
            return nb::none();
        });
    }
    if (vb::contains(opts, http))
        vb::setattr(self, VB_STR("_httpTimeout"),
                    common::option_seconds(vb::getitem(opts, http), "httpTimeout"));
    if (vb::contains(opts, retries))
        vb::setattr(self, VB_STR("_discoverRetries"),
                    common::option_count(vb::getitem(opts, retries), "discoverRetries", 1));
}

// The master information of the master at `address` for a base driver's
// getMasterInfo: a master driver registered for the address answers from
// what it holds (a second driver for it would be refused); otherwise
// self.getMaster(address) makes one, which contacts the master and is left
// for the master's first getMaster (common::master_to_ask). The address is
// recorded among the driver's known master addresses. TypeError for an
// address that is no text, before any master is asked.
inline nb::object registered_master_info(nb::handle self, nb::handle address) {
    common::require_text(address, "address");
    nb::object master = common::master_to_ask(self, address);
    vb::call_method(self, VB_STR("_registerMasterIp"), address);
    return vb::getattr(master, VB_STR("_masterInfo"));
}

} // namespace korvane::ip_base
