// UdpBaseDriver: the UDP carrier of the base drivers whose masters are found,
// and partly driven, over UDP. It owns one UDP socket per base driver and
// runs the discovery every such vendor uses: the vendor's request goes to
// the addresses asked for, or as a broadcast on each host interface, and
// every new answering master becomes a discovered-master record through the
// vendor's two decoding hooks (_processDiscoverRet, _processDiscoverData).
//
// The socket is a Python socket object (the socket module looked up at each
// use); every receive runs under the socket's time-out, with the GIL
// released by the socket module, and heeds the signals pending
// (common::heeded: a Ctrl-C ends a discovery or a drain within one wait).
// A discovery holds the base driver's link
// (its _threadLock, taken through the gate's hold) for all its attempts.
#include "base_close.hpp"
#include "link_gate.hpp"
#include "lock_within.hpp"
#include "korvanebase.hpp"

#include <vector>

namespace {
namespace VB_UNIT {

nb::object socket_module() { return vb::global(VB_STR("socket")); }

// The driver's UDP socket, read after the call's arguments were converted
// (their code may have closed the driver): for a closed driver the
// registry's refusal naming it, for one whose socket was never opened
// NotConnectedException.
nb::object udp_socket(nb::handle self) {
    nb::object sock = vb::getattr(self, VB_STR("_udp"));
    if (!sock.is_none()) return sock;
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    if (common::closing_begun(self)) common::refuse_unregistered(name);
    vb::raise("NotConnectedException",
              vb::percent(nb::str("%s: the UDP socket is not open"), vb::items(name)));
}

double now() {
    nb::object t = vb::call_method(vb::global(VB_STR("time")), VB_STR("time"));
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double monotonic() {
    nb::object t = vb::call_method(vb::global(VB_STR("time")), VB_STR("monotonic"));
    double v = PyFloat_AsDouble(t.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

double seconds_of(nb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

// The front end's logger, or an invalid handle while no front end is set
// (the line is skipped then).
using common::front_end_logger;
using common::log;
using common::with_lock;

void set_broadcast(nb::handle sock, bool on) {
    nb::object socket = socket_module();
    vb::call_method(sock, VB_STR("setsockopt"), vb::getattr(socket, VB_STR("SOL_SOCKET")),
                    vb::getattr(socket, VB_STR("SO_BROADCAST")), nb::int_(on ? 1 : 0));
}

// `values` unpacked into exactly `n` items, with the errors of Python's
// unpacking.
nb::list unpack(nb::handle values, Py_ssize_t n) {
    nb::list items = vb::list_of(values);
    Py_ssize_t got = vb::len(items);
    if (got > n) vb::fail(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (got < n)
        vb::fail(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, got);
    return items;
}

// Draining stops after this long even while datagrams keep coming, so that
// a peer that sends without pause cannot hold the caller for ever.
constexpr double kDrainLimit = 1.0;
// How long one read waits while draining.
constexpr double kDrainWait = 0.1;
// A datagram from a master already found ends the attempt when it comes
// this long after the last other datagram.
constexpr double kKnownSenderLimit = 2.0;
// Datagrams that the vendor rejects are passed over this often in an
// attempt before a rejected one may end it.
constexpr long kRejectedPassed = 5;

VB_CLASS(UdpBaseDriver, "UdpBaseDriver", "EthBaseDriver", R"(UDP base driver)");

VB_METHOD(UdpBaseDriver, __init__,
          "self, udpPort, driverPaths=None, options=None, portNumbering=0, timeout=2.3",
          (self, (vb::U16<"udpPort">) udpPort,
           (vb::AsGiven<"accepted and not used: the concrete class hands it to IoddBaseDriver">)
               driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"accepted and not used: the concrete class hands it to IoddBaseDriver">)
               portNumbering,
           (common::Seconds<"timeout">) timeout),
R"(No socket yet (initUdp opens it); udpPort: the vendor's discovery port (an integer 0 to 65535); timeout: the socket's working receive time-out in seconds (a number from 0, at most 1e9).

driverPaths, options and portNumbering are for the base driver's own
constructor, which the concrete class runs.)") {
    (void)driverPaths;
    (void)options;
    (void)portNumbering;
    vb::setattr(self, VB_STR("_udp"), nb::none());
    vb::setattr(self, VB_STR("_udpport"), udpPort);
    vb::setattr(self, VB_STR("_udpTimeout"), timeout);
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("__init__"), self);
    return nb::none();
}

VB_METHOD(UdpBaseDriver, initUdp, "self, bindPort", (self, (vb::U16<"bindPort">) bindPort),
R"(Open a UDP socket bound to bindPort (an integer 0 to 65535) on every local address (port reuse on where the system offers it), drop what is waiting on it, and use it from now on in place of any socket before. A closed driver opens none: DriverException "No driver registered for <driver>.".)") {
    // Converted before the lock is taken and anything is opened.
    nb::handle port = bindPort;
    // A closed driver sends nothing, whatever socket it would have: refused
    // before the lock, and under it, where a close that has begun is seen
    // (it takes the socket out under the lock).
    common::refuse_closed_base(self);
    common::hold_base_link(self, [&] {
        common::refuse_closed_base(self);
        nb::object socket = socket_module();
        nb::object sock = vb::call_method(socket, VB_STR("socket"),
                                          vb::getattr(socket, VB_STR("AF_INET")),
                                          vb::getattr(socket, VB_STR("SOCK_DGRAM")),
                                          vb::getattr(socket, VB_STR("IPPROTO_UDP")));
        vb::on_error([&] {
            nb::object reuse = vb::getattr_opt(socket, VB_STR("SO_REUSEPORT"));
            if (reuse.is_valid())
                vb::call_method(sock, VB_STR("setsockopt"),
                                vb::getattr(socket, VB_STR("SOL_SOCKET")), reuse, nb::int_(1));
            vb::call_method(sock, VB_STR("settimeout"), nb::float_(kDrainWait));
            vb::call_method(sock, VB_STR("bind"), vb::tuple_of({nb::str(""), port}));
        }, [&] {
            vb::call_method(sock, VB_STR("close"));
        });
        nb::object old = vb::getattr(self, VB_STR("_udp"));
        vb::setattr(self, VB_STR("_udp"), sock);
        if (!old.is_none() && !old.is(sock)) vb::call_method(old, VB_STR("close"));
        vb::call_method(self, VB_STR("_clearBuffer"));
        log(front_end_logger(), VB_STR("debug"), "%s: Using UDP socket %s",
            vb::call_method(self, VB_STR("driverName")),
            vb::call_method(sock, VB_STR("fileno")));
        return nb::none();
    });
    return nb::none();
}

VB_METHOD(UdpBaseDriver, setUdpTimeout, "self, secs=None",
          (self, (common::SecondsOrNone<"secs">) secs),
R"(Set the socket's receive time-out to secs (a number from 0, at most 1e9; 0 makes receives return at once), or back to the working time-out when None.)") {
    nb::object value = secs.is_none() ? vb::getattr(self, VB_STR("_udpTimeout"))
                                      : nb::borrow(secs);
    vb::call_method(udp_socket(self), VB_STR("settimeout"), value);
    return nb::none();
}

VB_METHOD(UdpBaseDriver, _clearBuffer, "self, logInfo=True",
          (self, (common::Flag<"logInfo">) logInfo),
R"(Drop every datagram waiting on the socket (a warning names how many and their senders when logInfo); the socket is left with the working time-out.

Draining ends when no datagram comes within 0.1 s, or after 1 s at most.)") {
    nb::object sock = udp_socket(self);
    nb::object timeout = vb::getattr(socket_module(), VB_STR("timeout"));
    vb::call_method(sock, VB_STR("settimeout"), nb::float_(kDrainWait));
    long n = 0;
    nb::list senders;
    vb::on_error([&] {
        double until = monotonic() + kDrainLimit;
        for (;;) {
            nb::object datagram;
            if (vb::Caught e = vb::attempt([&] {
                datagram = common::heeded(
                    [&] { return vb::call_method(sock, VB_STR("recvfrom"), nb::int_(1024)); });
            })) {
                if (e.matches(timeout)) break;
                e.rethrow();
            }
            ++n;
            nb::object sender = vb::item(vb::item(datagram, 1), 0);
            if (!vb::contains(senders, sender)) senders.append(sender);
            if (monotonic() > until) break;
        }
    }, [&] {
        vb::call_method(sock, VB_STR("settimeout"), vb::getattr(self, VB_STR("_udpTimeout")));
    });
    vb::call_method(sock, VB_STR("settimeout"), vb::getattr(self, VB_STR("_udpTimeout")));
    if (n && logInfo.value)
        log(front_end_logger(), VB_STR("warning"), "%s: clear buffer %s messages received from %s",
            vb::call_method(self, VB_STR("driverName")), nb::int_(n),
            vb::call_method(nb::str(", "), VB_STR("join"), senders));
    return nb::none();
}

VB_METHOD(UdpBaseDriver, close, "self", (self),
R"(Close the driver, its masters disconnected (their streams stopped) while the UDP socket still carries their commands, then the socket. When a master could not be disconnected (IoddBaseDriver.close) the socket stays open and the driver open.

An exchange on the socket in flight (a request of a master, a discovery) holds the driver's lock, _threadLock: the socket is closed once it has ended, so that it ends with its answer; an exchange that starts meanwhile finds no socket and is refused. The wait keeps what is left of the close's bound: IoddMasterDriver._disconnectLockTimeout seconds from the close's start, and the bound of each master it disconnected (its _disconnectLockTimeout) from that start too; past it DriverException "<driver>: time-out waiting for the link lock", and the socket stays open for a later close. A close made in a stream's call-back, whose tick holds that lock, does not wait for it.)") {
    const common::CloseBound bound = common::close_masters_first(self);
    // None also where the constructor never got as far as the socket.
    nb::object sock = vb::getattr(self, VB_STR("_udp"), Py_None);
    if (sock.is_none()) return nb::none();
    // Taken out first: from here on no exchange starts on the socket (a
    // closed driver sends nothing), while one in flight keeps it in hand
    // under the lock and is waited for.
    vb::setattr(self, VB_STR("_udp"), nb::none());
    nb::object lock = vb::getattr(self, VB_STR("_threadLock"));
    auto closing = [&] {
        // A socket that an initUdp under way put in place meanwhile goes
        // too (it looked at the driver before the close marked it closed).
        nb::object later = vb::getattr(self, VB_STR("_udp"));
        if (!later.is_none()) {
            vb::setattr(self, VB_STR("_udp"), nb::none());
            vb::on_error([&] { vb::call_method(later, VB_STR("close")); },
                         [&] { vb::call_method(sock, VB_STR("close")); });
            vb::call_method(later, VB_STR("close"));
        }
        vb::on_error([&] {
            log(front_end_logger(), VB_STR("debug"), "%s: Closing UDP socket %s",
                vb::call_method(self, VB_STR("driverName")),
                vb::call_method(sock, VB_STR("fileno")));
        }, [&] {
            vb::call_method(sock, VB_STR("close"));
        });
        vb::call_method(sock, VB_STR("close"));
        return nb::none();
    };
    // The driver's own exchange: no master's gate is asked. Whatever ends
    // the close before the socket's close begins (the link's time-out, an
    // interruption of the wait), the socket goes back in place: the
    // exchange that holds the link runs on with it, and a later close
    // closes it.
    bool closing_begun = false;
    nb::object result;
    vb::on_error([&] {
        result = common::hold_link(
            lock, nb::handle(), bound.left(), [&] { return common::base_link_refusal(self); },
            [&] {
                closing_begun = true;
                return closing();
            });
    }, [&] {
        if (!closing_begun && vb::getattr(self, VB_STR("_udp")).is_none())
            vb::setattr(self, VB_STR("_udp"), sock);
    });
    return result;
}

VB_METHOD(UdpBaseDriver, _udpDiscover, "self, udp, address=None, options=None, match=None",
          (self, (common::OctetsAs<"udp">) udp, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"accepted and not used">) match),
R"(Send the discovery request udp and return the masters that answer as discovered-master records.

address: None for a broadcast on every chosen host interface; one IP address
(text); or a list of IP addresses (asked directly) and interface records
(asked by broadcast). The request is sent "_discoverRetries" times to the
entries that have not answered. One address asked and answered gives the
record itself, not a list. options: "addrCheck" (default true: an address
that is not an IP address is not asked); handed to _processDiscoverData.
match: not used. TypeError for an address of another kind, before anything
is sent. A driver closed before or during the discovery refuses with
DriverException "No driver registered for <driver>.", also when its options'
own code closed it.)") {
    (void)match;
    nb::object drv = vb::call_method(self, VB_STR("driverName"));
    nb::list list = korvanebase::discovery_entries(self, address);
    // The options are asked before the socket is taken: their code may
    // close the driver, whose discovery is then refused (udp_socket).
    bool addrCheck = true;
    if (vb::truthy(options))
        addrCheck = vb::truthy(vb::call_method(options, VB_STR("get"), nb::str("addrCheck"),
                                               Py_True));
    nb::object logger = front_end_logger();
    // Asked before the link is waited for, and again once it is held: a
    // close that took the socket out meanwhile refuses the discovery.
    udp_socket(self);
    nb::object udpport = vb::getattr(self, VB_STR("_udpport"));
    nb::object http = vb::global(VB_STR("HttpBaseDriver"));
    nb::str broadcastKey("broadcast"), netmaskKey("netmask");

    nb::list masters, addrs;
    const Py_ssize_t n = vb::len(list);
    std::vector<bool> check(n, true);
    auto is_text = [&](Py_ssize_t i) { return PyUnicode_Check(vb::item(list, i).ptr()) != 0; };
    bool wasBrdcastIP = false;

    // Whether the answer of the host at `addr` belongs to entry i: the
    // address itself, or a host on the interface's network.
    auto answers_entry = [&](Py_ssize_t i, nb::handle addr) {
        nb::object entry = vb::item(list, i);
        if (PyUnicode_Check(entry.ptr())) return vb::equal(addr, entry);
        nb::object cmpIp = vb::call_method(http, VB_STR("_getBroadcastIP"), addr,
                                           vb::getitem(entry, netmaskKey));
        return vb::equal(cmpIp, vb::getitem(entry, broadcastKey));
    };

    return common::hold_base_link(self, [&]() -> nb::object {
        nb::object sock = udp_socket(self);
        const double start = now();
        const long retries =
            korvanebase::int_value(vb::getattr(self, VB_STR("_discoverRetries")));
        for (long retry = 0; retry < retries; ++retry) {
            bool sent = false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (!check[i]) continue;
                nb::object iaddr = vb::item(list, i);
                if (PyUnicode_Check(iaddr.ptr())) {
                    if (addrCheck &&
                        !vb::truthy(vb::call_method(self, VB_STR("isIpAddress"), iaddr)))
                        continue;
                    log(logger, VB_STR("debug"), "%s %s: send discovery request", drv, iaddr);
                    if (vb::Caught e = vb::attempt([&] {
                        vb::call_method(sock, VB_STR("sendto"), udp,
                                        vb::tuple_of({iaddr, udpport}));
                        sent = true;
                    })) {
                        if (!e.matches(PyExc_Exception)) e.rethrow();
                        log(logger, VB_STR("debug"), "%s %s: send discovery failed: %s", drv,
                            iaddr, vb::str(e.value()));
                        check[i] = false;
                    }
                } else {
                    wasBrdcastIP = true;
                    nb::object brdcastIP = vb::getitem(iaddr, broadcastKey);
                    log(logger, VB_STR("debug"), "%s %s: send discovery broadcast", drv,
                        brdcastIP);
                    set_broadcast(sock, true);
                    if (vb::Caught e = vb::attempt([&] {
                        vb::call_method(sock, VB_STR("sendto"), udp,
                                        vb::tuple_of({brdcastIP, udpport}));
                    })) {
                        if (!e.matches(PyExc_OSError)) e.rethrow();
                        nb::object error = nb::borrow(e.value());
                        set_broadcast(sock, false);
                        nb::object args = vb::getattr(error, VB_STR("args"));
                        nb::object text = vb::len(args) > 1 ? vb::item(args, 1)
                                                            : nb::object(vb::str(error));
                        log(logger, VB_STR("debug"),
                            "%s %s: send discovery broadcast failed: %s (Error %s)", drv,
                            brdcastIP, text, vb::str(error));
                        continue;
                    }
                    set_broadcast(sock, false);
                    sent = true;
                }
            }
            if (!sent) continue;

            long rejected = 0;
            const double workTimeout = seconds_of(vb::getattr(self, VB_STR("_udpTimeout")));
            // The time of the pass's start or of its last new master: when
            // datagrams keep coming but no new master answers for longer
            // than the working time-out, the attempt ends.
            double progress = now();
            for (;;) {
                nb::object data = nb::none(), addr = nb::none();
                double arrival = 0.0;
                if (vb::Caught e = vb::attempt([&] {
                    double t0 = now();
                    for (;;) {
                        nb::object datagram = common::heeded([&] {
                            return vb::call_method(sock, VB_STR("recvfrom"), nb::int_(1024));
                        });
                        data = vb::item(datagram, 0);
                        addr = vb::item(vb::item(datagram, 1), 0);
                        double t = now();
                        if (vb::contains(addrs, addr)) {
                            if (t - t0 > kKnownSenderLimit) {
                                data = nb::none();
                                break;
                            }
                            if (t - progress > workTimeout) {
                                data = nb::none();
                                break;
                            }
                            continue;
                        }
                        t0 = arrival = t;
                        nb::list ret =
                            unpack(vb::call_method(self, VB_STR("_processDiscoverRet"), data, addr),
                                   2);
                        data = vb::item(ret, 0);
                        bool found = vb::truthy(vb::item(ret, 1));
                        if (data.is_none() && ++rejected < kRejectedPassed) {
                            if (t - progress > workTimeout) break;
                            continue;
                        }
                        if (found) break;
                        if (t - progress > workTimeout) {
                            data = nb::none();
                            break;
                        }
                    }
                })) {
                    // Whatever ends the receiving (the socket's time-out
                    // among it) ends this attempt.
                    if (!e.matches(PyExc_Exception)) e.rethrow();
                    break;
                }
                if (data.is_none() || !vb::truthy(data)) break;

                nb::object dret =
                    vb::call_method(self, VB_STR("_processDiscoverData"), data, addr, options);
                if (!vb::truthy(dret)) continue;
                nb::list rec = unpack(dret, 9);
                nb::object mac = vb::item(rec, 0), fwVer = vb::item(rec, 1),
                           vid = vb::item(rec, 2), did = vb::item(rec, 3),
                           devName = vb::item(rec, 4), vendor = vb::item(rec, 5),
                           prod = vb::item(rec, 6), code = vb::item(rec, 7),
                           serialNo = vb::item(rec, 8);
                if (!vb::truthy(serialNo)) serialNo = nb::str("unknown");
                nb::object dev = vb::call_method(self, VB_STR("_genMasterBridge"), addr, mac, vid,
                                                 did, devName, vendor, prod, code, fwVer,
                                                 serialNo);
                nb::object pcode = vb::truthy(code)
                                       ? nb::object(vb::add(vb::add(nb::str(" ("), vb::str(code)),
                                                            nb::str(")")))
                                       : nb::object(nb::str(""));
                log(logger, VB_STR("debug"), "%s discover: %s, %s %s%s, fw %s, serial %s", drv,
                    addr, vendor, prod, pcode, fwVer, serialNo);
                masters.append(dev);
                addrs.append(addr);
                progress = now();

                // The entry the answer belongs to: a pending one first (it is
                // marked answered), else any entry, for the statistics.
                Py_ssize_t pending = -1, matched = -1;
                for (Py_ssize_t i = 0; i < n && pending < 0; ++i)
                    if (check[i] && answers_entry(i, addr)) pending = i;
                matched = pending;
                for (Py_ssize_t i = 0; i < n && matched < 0; ++i)
                    if (!check[i] && answers_entry(i, addr)) matched = i;

                // Found this long after the discovery began, in this attempt.
                nb::object dt = nb::float_(arrival - start);
                nb::object stat = vb::call_method(self, VB_STR("_getStat"), addr);
                bool byAddress = matched >= 0 && is_text(matched);
                vb::call_method(vb::getattr(stat, byAddress ? VB_STR("discoveryAddrDuration")
                                                            : VB_STR("discoveryAllDuration")),
                                VB_STR("add"), dt);
                vb::call_method(vb::getattr(stat, byAddress ? VB_STR("discoveryAddrRepeats")
                                                            : VB_STR("discoveryAllRepeats")),
                                VB_STR("add"), nb::int_(retry));
                if (pending >= 0) check[pending] = false;
                if (n == 1 && is_text(0) && !check[0]) break;
            }
        }
        vb::call_method(self, VB_STR("_checkAndStopStreaming"), nb::none());
        // Closed meanwhile (by a vendor hook's code, or another thread): the
        // refusal of a closed driver, not an answer that reads as the masters
        // there are.
        common::refuse_closed_base(self);
        if (n == 1 && vb::len(masters) == 1 && !wasBrdcastIP) return vb::item(masters, 0);
        return masters;
    });
}

VB_ABSTRACT(UdpBaseDriver, _processDiscoverRet, "self, data, addr",
R"(Vendor hook: (data, found) for one datagram from addr; data None rejects it, found true hands data to _processDiscoverData.)");
VB_ABSTRACT(UdpBaseDriver, _processDiscoverData, "self, data, addr, options=None",
R"(Vendor hook: the nine values of a discovery answer (mac, fwVer, vid, did, devName, vendor, prod, code, serialNo), or None to ignore it.)");

} // namespace VB_UNIT
} // namespace
