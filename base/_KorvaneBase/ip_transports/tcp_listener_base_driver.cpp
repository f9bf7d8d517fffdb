// TcpListenerBaseDriver: the host side of masters that push notifications.
// The concrete driver tells a master a local address and TCP port; this
// mixin opens one listening socket per such address (netAddr), hands it to
// the concrete driver's listener function and runs that in a thread of its
// own. Several masters, ports and kinds of notification share one socket:
// each subscription is an entry in the caller's portList, the first one
// opens the socket, the last one stops the thread by connecting to it and
// sending the stop byte ";".
//
// The mixin keeps no state: the caller passes its containers (threads,
// subscribers, subscribed ports per master), one set per kind of listener.
// Starts and stops for one netAddr run one at a time in the caller's thread.
// A subscription that did not get its listener running is taken back, so a
// failed start never keeps a later listener alive.
//
// Sockets, threads and sleeps are looked up on their modules (socket,
// threading, time.sleep) at each use, so a substitute bound there takes
// effect.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

// Attempts to bind the listening socket and to reach it for the stop, with
// this pause (seconds) between them.
constexpr int kAttempts = 5;
constexpr double kRetryPause = 1.0;
// The stop byte is sent up to kAttempts times, each followed by this long a
// wait for the thread's end (seconds); the stop connection itself gives up
// on a silent peer after the same time.
constexpr double kStopWait = 1.0;

nb::object tcp_socket() {
    nb::object socket = vb::global(VB_STR("socket"));
    return vb::call_method(socket, VB_STR("socket"), vb::getattr(socket, VB_STR("AF_INET")),
                           vb::getattr(socket, VB_STR("SOCK_STREAM")));
}

void close_socket(nb::handle sock) { vb::call_method(sock, VB_STR("close")); }

// The texts of the values, joined.
nb::object text_of(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) pieces.append(vb::str(p));
    return vb::call_method(nb::str(""), VB_STR("join"), pieces);
}

// "<name><what><address> port <port>: <host>:<tcp port>"
nb::object subscription_text(nb::handle name, const char *what, nb::handle address,
                             nb::handle port, nb::handle netAddr) {
    return text_of({name, nb::str(what), address, nb::str(" port "), port, nb::str(": "),
                    vb::item(netAddr, 0), nb::str(":"), vb::item(netAddr, 1)});
}

// mapping.get(key), None when absent.
nb::object entry_of(nb::handle mapping, nb::handle key) {
    return vb::call_method(mapping, VB_STR("get"), key);
}

VB_CLASS(TcpListenerBaseDriver, "TcpListenerBaseDriver", "IoddBaseDriver",
         R"(TCP listener base driver)");

VB_METHOD(TcpListenerBaseDriver, __init__,
          "self, driverPaths=None, options=None, portNumbering=0, timeout=5.0",
          (self, (vb::AsGiven<"accepted and not used">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"accepted and not used">) portNumbering,
           (common::Seconds<"timeout">) timeout),
R"(Accept the base-driver arguments (timeout: seconds, checked here; driverPaths and portNumbering are not used); the concrete driver runs the constructors of its other bases itself.)") {
    (void)driverPaths;
    (void)options;
    (void)portNumbering;
    (void)timeout;
    return nb::none();
}

VB_METHOD(TcpListenerBaseDriver, _startListener,
          "self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts, "
          "listener, dtMs=None, dtMsAdr=None, listenerDtMs=None, shared=False",
          (self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts,
           listener, dtMs, dtMsAdr, listenerDtMs, shared),
R"(Subscribe portAdr (port of the master at address) to the name listener at netAddr (host, TCP port).

The first subscription binds a TCP socket (SO_REUSEADDR, up to 5 attempts 1 s
apart) and starts a daemon thread running listener(netAddr, sock), which owns
the socket from then on, listens, and ends at a connection sending ";".
threadList (netAddr -> thread) and portList (netAddr -> subscribers) are the
caller's; subscribedPorts (address -> ports), when given, gets port;
listenerDtMs, when given, gets dtMs under dtMsAdr. A socket that cannot be
bound is logged as an error and the subscription is taken back.
DriverException when portAdr is already subscribed to a running listener,
unless shared (a socket shared by several kinds of listener).)") {
    bool hasThread = vb::contains(threadList, netAddr);
    nb::object addrPorts = entry_of(portList, netAddr);
    if (hasThread && !vb::truthy(shared) && !addrPorts.is_none() &&
        vb::contains(addrPorts, portAdr))
        vb::raise("DriverException", subscription_text(name, " listener already active for ",
                                                       address, port, netAddr));
    bool newList = addrPorts.is_none();
    if (newList) {
        nb::list subscribers;
        subscribers.append(portAdr);
        vb::setitem(portList, netAddr, subscribers);
    } else {
        vb::call_method(addrPorts, VB_STR("append"), portAdr);
    }
    // Takes back the subscription just made, when no listener runs for it.
    bool subscribed = true;
    auto unsubscribe = [&] {
        if (!subscribed) return;
        subscribed = false;
        if (newList)
            vb::delitem(portList, netAddr);
        else
            vb::call_method(addrPorts, VB_STR("remove"), portAdr);
    };

    if (!hasThread) {
        nb::object sock;
        bool handed = false; // the listener thread owns the socket
        bool gaveUp = false; // the socket could not be bound
        vb::on_error([&] {
            nb::object logger = common::front_end_logger_required(self);
            nb::object drvName = vb::call_method(self, VB_STR("driverName"));
            vb::call_method(logger, VB_STR("debug"), nb::str("%s starting %s listener at %s:%s"),
                            drvName, name, vb::item(netAddr, 0), vb::item(netAddr, 1));
            nb::object socket = vb::global(VB_STR("socket"));
            sock = tcp_socket();
            vb::call_method(sock, VB_STR("setsockopt"), vb::getattr(socket, VB_STR("SOL_SOCKET")),
                            vb::getattr(socket, VB_STR("SO_REUSEADDR")), nb::int_(1));
            nb::object bindError;
            for (int repeat = kAttempts;;) {
                vb::Caught error =
                    vb::attempt([&] { vb::call_method(sock, VB_STR("bind"), netAddr); });
                if (!error) break;
                if (!error.matches(PyExc_OSError)) error.rethrow();
                if (--repeat > 0) {
                    common::pause(kRetryPause);
                    continue;
                }
                bindError = nb::borrow(error.value());
                break;
            }
            if (bindError.is_valid()) {
                close_socket(sock);
                unsubscribe();
                vb::call_method(logger, VB_STR("error"),
                                nb::str("%s failed to start %s listener at %s:%s: %s"), drvName,
                                name, vb::item(netAddr, 0), vb::item(netAddr, 1),
                                vb::str(bindError));
                gaveUp = true;
                return;
            }
            // Listening before the thread starts: a stop issued at once then
            // finds the listener reachable instead of refused (the listener
            // body may listen again with its own backlog).
            vb::call_method(sock, VB_STR("listen"));
            vb::call_method(logger, VB_STR("debug"), nb::str("%s: Using TCP socket %s"), drvName,
                            vb::call_method(sock, VB_STR("fileno")));
            nb::dict kw;
            vb::dict_set(kw, "target", listener);
            vb::dict_set(kw, "args", vb::tuple_of({netAddr, sock}));
            // A daemon thread: a listener left running (a master's
            // disconnect or its driver's close cut short by Ctrl-C, a driver
            // never closed) does not keep the program from ending.
            vb::dict_set(kw, "daemon", Py_True);
            nb::object thread =
                vb::call_kw(vb::getattr(vb::global(VB_STR("threading")), VB_STR("Thread")), kw);
            vb::call_method(thread, VB_STR("start"));
            handed = true;
            vb::setitem(threadList, netAddr, thread);
        }, [&] {
            if (sock.is_valid() && !handed) close_socket(sock);
            if (!handed) unsubscribe();
        });
        if (gaveUp) return nb::none();
    }


    if (!listenerDtMs.is_none()) vb::setitem(listenerDtMs, dtMsAdr, dtMs);
    if (!subscribedPorts.is_none()) {
        if (!vb::contains(subscribedPorts, address)) {
            nb::list one;
            one.append(port);
            vb::setitem(subscribedPorts, address, one);
        } else {
            vb::call_method(vb::getitem(subscribedPorts, address), VB_STR("append"), port);
        }
    }
    return nb::none();
}

VB_METHOD(TcpListenerBaseDriver, _stopListener,
          "self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts, "
          "dtMsAdr=None, listenerDtMs=None, shared=None",
          (self, address, port, netAddr, name, threadList, portAdr, portList, subscribedPorts,
           dtMsAdr, listenerDtMs, shared),
R"(Unsubscribe portAdr from the name listener at netAddr; the last subscriber stops its thread.

shared: the portList dictionaries of every kind of listener sharing the
socket (this one's included); the listener runs on while any of them has a
subscriber at netAddr. The stop connects to netAddr (up to 5 attempts 1 s
apart) and sends ";" up to 5 times, waiting 1 s each for the thread's end;
then the thread leaves threadList and dtMsAdr leaves listenerDtMs. A stop
that fails is logged as an error and the thread stays in threadList.
DriverException when no listener runs at netAddr or portAdr is not
subscribed to it.)") {
    if (!vb::contains(threadList, netAddr))
        vb::raise("DriverException", text_of({name, nb::str(" listener not started: "),
                                              vb::item(netAddr, 0), nb::str(":"),
                                              vb::item(netAddr, 1)}));
    nb::object addrPorts = entry_of(portList, netAddr);
    if (addrPorts.is_none() || !vb::contains(addrPorts, portAdr))
        vb::raise("DriverException", subscription_text(name, " listener not active for ",
                                                       address, port, netAddr));
    vb::call_method(addrPorts, VB_STR("remove"), portAdr);
    if (!subscribedPorts.is_none()) {
        // A port missing there leaves nothing to remove; the listener is
        // still stopped when this was its last subscriber.
        nb::object ports = entry_of(subscribedPorts, address);
        if (!ports.is_none() && vb::contains(ports, port))
            vb::call_method(ports, VB_STR("remove"), port);
    }

    bool stays;
    if (vb::truthy(shared)) {
        stays = !vb::for_each(shared, [&](nb::handle lists) {
            return !vb::truthy(entry_of(lists, netAddr));
        });
    } else {
        stays = vb::truthy(addrPorts);
    }
    if (stays) return nb::none();

    nb::object logger = common::front_end_logger_required(self);
    nb::object drvName = vb::call_method(self, VB_STR("driverName"));
    nb::object host = vb::item(netAddr, 0);
    nb::object tcpPort = vb::item(netAddr, 1);
    vb::call_method(logger, VB_STR("debug"), nb::str("%s stopping %s listener at %s:%s"), drvName,
                    name, host, tcpPort);
    nb::object thread = vb::getitem(threadList, netAddr);
    nb::object sock = tcp_socket();
    auto stop = [&] {
        vb::call_method(sock, VB_STR("settimeout"), nb::float_(kStopWait));
        for (int attempt = 1;; ++attempt) {
            vb::Caught e = vb::attempt([&] { vb::call_method(sock, VB_STR("connect"), netAddr); });
            if (!e) break;
            if (!e.matches(PyExc_Exception)) e.rethrow();
            if (attempt < kAttempts) {
                common::pause(kRetryPause);
                continue;
            }
            vb::call_method(logger, VB_STR("error"),
                            nb::str("%s failed to stop %s listener: connect to %s:%s"), drvName,
                            name, host, tcpPort);
            return;
        }

        nb::object stopByte = nb::bytes(";", 1);
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            vb::call_method(sock, VB_STR("send"), stopByte);
            vb::call_method(thread, VB_STR("join"), nb::float_(kStopWait));
            if (vb::truthy(vb::call_method(thread, VB_STR("is_alive")))) continue;
            vb::delitem(threadList, netAddr);
            if (vb::truthy(listenerDtMs)) vb::delitem(listenerDtMs, dtMsAdr);
            return;
        }
        vb::call_method(logger, VB_STR("error"),
                        nb::str("%s failed to stop %s listener: stop command to %s:%s"), drvName,
                        name, host, tcpPort);
    };
    vb::on_error([&] {
        stop();
    }, [&] {
        close_socket(sock);
    });
    close_socket(sock);
    return nb::none();
}

VB_STATIC(TcpListenerBaseDriver, _initCallbackIp, "address", ((common::Text<"address">) address),
R"(The local IPv4 address through which the host reaches address: the address to give a master for its call-backs. Nothing is sent.)") {
    nb::object socket = vb::global(VB_STR("socket"));
    nb::object sock = vb::call_method(socket, VB_STR("socket"),
                                      vb::getattr(socket, VB_STR("AF_INET")),
                                      vb::getattr(socket, VB_STR("SOCK_DGRAM")));
    nb::object local;
    vb::on_error([&] {
        vb::call_method(sock, VB_STR("connect"), vb::tuple_of({address, nb::int_(80)}));
        local = vb::item(vb::call_method(sock, VB_STR("getsockname")), 0);
    }, [&] {
        close_socket(sock);
    });
    close_socket(sock);
    return local;
}

} // namespace VB_UNIT
} // namespace
