// TcpMasterDriver: the transport of the master drivers that talk to their
// master over one TCP connection (the IP communication mixin is in
// ip_comm_driver.cpp, the IP master mixin in ip_master_driver.cpp). It owns
// the client socket of one master and runs the request/answer exchange every
// request of those vendors passes through: one frame out, one answer chunk
// in, with fixed pauses, retries on a reset connection and a per-master
// connection-error flag kept in the base driver. The frames themselves
// belong to the vendor layer.
//
// The socket is a Python socket object (socket.socket looked up on the module
// at each use, so a substitute bound there takes effect); every call on it
// that can block runs under the socket's time-out, tcpTimeout, with the GIL
// released by the socket module. The pauses go through time.sleep, looked
// up at each call. Each receive and each pause heeds the signals pending
// first (common/waits.hpp), a receive that fails again, and a repeat of an
// exchange before it goes out: a Ctrl-C ends the exchange within one wait.
//
// The link state besides the socket:
// - _tcpLinkBroken: the connection can carry no more exchanges (the master
//   closed or reset it, a send failed part way, or a reconnect failed and
//   left no socket). The next send opens a new connection first. Only a
//   disconnect ends this state without a new connection, so a master whose
//   link is down keeps trying at each exchange while it reports not
//   connected.
// - _tcpStale: a receive timed out, was interrupted (a Ctrl-C, an error of a
//   signal handler) or an answer was cut short, so the late answer, or its
//   rest, may still arrive, before or after the next request: the link no
//   longer knows where the next answer begins. The
//   next send opens a new connection first, so that the late answer goes
//   to a closed connection and is never taken for the next one's.
// Every send also drops whatever the socket holds: nothing that arrived
// before a request (an answer the master sent twice, octets past the end of
// an answer, an answer that came late) can be the answer to it.
// A completed exchange clears the base driver's connection-error flag of
// the master, a receive that times out or finds the connection closed sets
// it; resets and send errors leave it alone.
#include "master_registration.hpp"
#include "read_waiting.hpp"
#include "stream_tick.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

nb::object socket_module() { return vb::global(VB_STR("socket")); }

// The fixed pauses of an exchange, as time.sleep takes them.
nb::handle pause_before_send() { return VB_CONST(PyFloat_FromDouble(0.01)); }
nb::handle pause_before_receive() { return VB_CONST(PyFloat_FromDouble(0.01)); }
nb::handle pause_after_reset() { return VB_CONST(PyFloat_FromDouble(0.2)); }

// The front end's main object, or an invalid handle while none is set.
nb::object front_end() {
    nb::object iodd = common::front_end();
    return vb::truthy(iodd) ? iodd : nb::object();
}

// Writes one line to the front end's logger at `level`, when a front end is
// set; "%s %s..." lines get the driver name and the master address.
void log_line(nb::handle self, PyObject *level, const char *fmt) {
    nb::object iodd = front_end();
    if (!iodd.is_valid()) return;
    vb::call_method(vb::getattr(iodd, VB_STR("_logger")), level, nb::str(fmt),
                    vb::call_method(self, VB_STR("driverName")),
                    vb::getattr(self, VB_STR("address")));
}

bool flag(nb::handle self, PyObject *name) { return vb::truthy(vb::getattr(self, name)); }
void set_flag(nb::handle self, PyObject *name, bool on) {
    vb::setattr(self, name, on ? Py_True : Py_False);
}

// The base driver's connection-error flag of this master: set on a failed
// link (logged when it changes), cleared by a completed exchange (logged
// when it changes). Only this master writes its entry.
void connection_error(nb::handle self, bool failed) {
    nb::object flags = vb::getattr(vb::getattr(self, VB_STR("baseDrv")), VB_STR("_hasConnErr"));
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object now = vb::call_method(flags, VB_STR("get"), address);
    nb::handle value = failed ? Py_True : Py_False;
    // The entry already holds the value: nothing to change or log.
    if (now.is(value)) return;
    bool was = vb::truthy(now);
    if (failed && !was) log_line(self, VB_STR("debug"), "%s %s: connection error");
    if (!failed && was) log_line(self, VB_STR("debug"), "%s %s: connection back again");
    vb::setitem(flags, address, value);
}

// Closes the master's socket, if any, and forgets it and its link state.
void drop_socket(nb::handle self) {
    nb::object sock = vb::getattr(self, VB_STR("sock"));
    vb::setattr(self, VB_STR("sock"), nb::none());
    set_flag(self, VB_STR("_tcpLinkBroken"), false);
    set_flag(self, VB_STR("_tcpStale"), false);
    if (!sock.is_none()) vb::call_method(sock, VB_STR("close"));
}

// The socket of an exchange; MasterNotConnectedException without one.
nb::object socket_of(nb::handle self) {
    nb::object sock = vb::getattr(self, VB_STR("sock"));
    if (sock.is_none()) vb::raise("MasterNotConnectedException");
    return sock;
}

// Drops what the socket holds without waiting, before a request is sent:
// the remains of an answer that came after its receive had timed out, a
// repeated answer, octets past the end of one. One debug line names the
// octets dropped. A master that closed the connection meanwhile leaves the
// link broken.
void drop_waiting(nb::handle self, nb::handle sock) {
    // Nothing waiting (nearly always): no read, and no change of the
    // socket's time-out for it.
    if (!common::may_be_readable(sock)) {
        set_flag(self, VB_STR("_tcpStale"), false);
        return;
    }
    nb::object timeout = vb::call_method(sock, VB_STR("gettimeout"));
    vb::call_method(sock, VB_STR("settimeout"), nb::float_(0.0));
    auto restore = [&] { vb::call_method(sock, VB_STR("settimeout"), timeout); };
    Py_ssize_t dropped = 0;
    vb::on_error([&] {
        for (;;) {
            nb::object chunk;
            if (vb::Caught e = vb::attempt([&] {
                chunk = vb::call_method(sock, VB_STR("recv"), nb::int_(4096));
            })) {
                if (e.matches(PyExc_BlockingIOError)) break;
                if (!e.matches(PyExc_OSError)) e.rethrow();
                set_flag(self, VB_STR("_tcpLinkBroken"), true);
                break;
            }
            if (vb::len(chunk) == 0) {
                set_flag(self, VB_STR("_tcpLinkBroken"), true);
                break;
            }
            dropped += vb::len(chunk);
        }
    }, [&] {
        restore();
    });
    restore();
    set_flag(self, VB_STR("_tcpStale"), false);
    if (dropped) {
        nb::object iodd = front_end();
        if (iodd.is_valid())
            vb::call_method(vb::getattr(iodd, VB_STR("_logger")), VB_STR("debug"),
                            nb::str("%s %s: dropping %s octets waiting before the request"),
                            vb::call_method(self, VB_STR("driverName")),
                            vb::getattr(self, VB_STR("address")), nb::int_(dropped));
    }
}

VB_CLASS(TcpMasterDriver, "TcpMasterDriver", "IpMasterDriver, IoddMasterDriver",
         R"(TCP master driver)");

VB_METHOD(TcpMasterDriver, __init__,
          "self, baseDrv, address, port, options=None, connect=False, defTimeout=2.0, "
          "defRecvRetries=30",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (vb::U16<"port">) port, (common::Options<"options">) options,
           (common::Flag<"connect">) connect,
           (common::PositiveSeconds<"defTimeout">) defTimeout,
           (common::IntegerFrom<1, "defRecvRetries">) defRecvRetries),
R"(Set up the driver of the master at address, reached on TCP port (0 to 65535); nothing is opened.

defTimeout: the socket time-out in seconds, above 0 (option "tcpTimeout");
defRecvRetries: receive calls per exchange, at least 1 (option
"receiveRetries"). The options are applied last, so they win over these
defaults.)") {
    vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    vb::call_method(vb::global(VB_STR("IpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, options, connect);
    vb::setattr(self, VB_STR("sock"), nb::none());
    vb::setattr(self, VB_STR("port"), port);
    vb::setattr(self, VB_STR("tcpTimeout"), defTimeout);
    vb::setattr(self, VB_STR("_sendRetries"), nb::int_(10));
    vb::setattr(self, VB_STR("_recvRetries"), defRecvRetries);
    set_flag(self, VB_STR("_tcpLinkBroken"), false);
    set_flag(self, VB_STR("_tcpStale"), false);
    vb::call_method(self, VB_STR("refreshOptions"), options);
    return nb::none();
}

VB_METHOD(TcpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Open the connection, identify the master and register it as connected.

Unless check is true, the ports are counted (when not known yet) and, with
activatePorts, activated; the connect duration is recorded and the event timer
set up. A connect that fails leaves no socket open and nothing registered. A master of a closed base driver is refused first, with DriverException "No driver registered for <driver>.": nothing is opened or sent.)") {
    common::refuse_closed_master(self);
    common::global_stat();
    common::connecting(self, [&] {
        nb::object address = vb::getattr(self, VB_STR("address"));
        if (vb::truthy(vb::call_method(self, VB_STR("connected"))))
            vb::raise("DriverException",
                      vb::percent(nb::str("Master %s already connected."), vb::items(address)));
        bool full = !check.value;
        // A wrong option of the port activation this connect makes (unless
        // check, with activatePorts) is refused here, before anything is sent.
        options.refuse_where_read(full && activatePorts.value);
        nb::object time = vb::global(VB_STR("time"));
        nb::object t0 = vb::call_method(time, VB_STR("time"));
        vb::call_method(self, VB_STR("_connect"));

        nb::object registry = common::registry();
        bool registered = false;
        vb::on_error([&] {
            nb::object name = vb::call_method(self, VB_STR("driverName"));
            nb::object iodd = front_end();
            if (iodd.is_valid())
                vb::call_method(vb::getattr(iodd, VB_STR("_logger")), VB_STR("debug"),
                                nb::str("%s: Using TCP socket %s"), name,
                                vb::call_method(vb::getattr(self, VB_STR("sock")), VB_STR("fileno")));
            nb::object info = vb::call_method(self, VB_STR("getMasterInfo"));
            if (!vb::truthy(info))
                vb::raise("DriverException",
                          vb::add(vb::add(vb::str(name), nb::str(" master not found at ")),
                                  vb::str(address)));
            if (full) common::connect_ports(self, options, activatePorts.value);
            common::register_master(self, VB_STR("addActiveMasterDriver"), address);
            registered = true;
            if (full)
                vb::call_method(self, VB_STR("_connectStat"),
                                vb::checked(PyNumber_Subtract(
                                    vb::call_method(time, VB_STR("time")).ptr(), t0.ptr())));
            vb::setattr(self, VB_STR("_connected"), Py_True);
            if (full)
                common::exchange_lock_held(self, vb::getattr(self, VB_STR("_threadLock")), [&] {
                    return vb::call_method(self, VB_STR("_setupEventTimer"));
                });
        }, [&] {
            // Undo the connect: no socket left open, nothing left registered.
            drop_socket(self);
            if (registered) {
                vb::setattr(self, VB_STR("_connected"), Py_False);
                vb::call_method(registry, VB_STR("removeActiveMasterDriver"), address);
            }
        });
    });
    return nb::none();
}

VB_METHOD(TcpMasterDriver, tcpReconnect, "self", (self), R"(Reconnect TCP socket)") {
    // As a connect: a master of a closed base driver is refused first with
    // the registry's refusal, one that is not connected opens nothing.
    common::refuse_closed_master(self);
    const common::Gate gate(self);
    drop_socket(self);
    // Until a new connection is open the link stays broken: when this
    // connect fails, the master reports not connected and the next exchange
    // tries again.
    set_flag(self, VB_STR("_tcpLinkBroken"), true);
    vb::call_method(self, VB_STR("_connect"));
    return nb::none();
}

VB_METHOD(TcpMasterDriver, connected, "self", (self),
R"(Whether the master has an open connection.)") {
    return korvanebase::truth(!vb::getattr(self, VB_STR("sock")).is_none());
}

VB_METHOD(TcpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Close the connection and unregister the master (force: disconnect its devices too).

Refused while devices are connected and force is false; then nothing is
closed. A master whose link was lost (no connection open) is still
disconnected. When the common disconnect steps fail (the master's lock not
obtained in time: see _disconnectDefault) the connection stays open and the
master connected, so that a later disconnect goes through.)") {
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))) &&
        !vb::truthy(vb::getattr(self, VB_STR("_connected"))) && !removeDriverOrigin.value)
        vb::raise("DriverException",
                  vb::percent(nb::str("Master %s already disconnected."),
                              vb::items(vb::getattr(self, VB_STR("address")))));
    nb::object framework = vb::global(VB_STR("IoddMasterDriver"));
    vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                    vb::kw<"checkOnly">(Py_True));
    // The waits of the common steps and of the drain keep one bound.
    const common::MasterLockBound bound(self);
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    drop_socket(self);
    vb::call_method(framework, VB_STR("_disconnectMaster"), self, options, force,
                    removeDriverOrigin);
    return nb::none();
}

VB_METHOD(TcpMasterDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options of the levels behind, then "sendRetries", "receiveRetries" (each int() of the value, raised to 1 when below it: -5, 0 and 1.5 give 1) and "tcpTimeout" (seconds).

A new "tcpTimeout" on an open connection reopens it under the master's lock,
so that the time-out takes effect; the lock is waited for as an exchange waits
for it, at most 60 s (DriverException "<driver> <address>: time-out waiting
for the lock").)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::call_method(vb::super(VB_THIS_CLASS(TcpMasterDriver), self), VB_STR("refreshOptions"),
                    opts);
    auto option = [&](const char *key) {
        return vb::call_method(opts, VB_STR("get"), nb::str(key));
    };
    nb::object sendRetries = option("sendRetries");
    if (!sendRetries.is_none())
        vb::setattr(self, VB_STR("_sendRetries"),
                    common::option_count(sendRetries, "sendRetries", 1));
    nb::object recvRetries = option("receiveRetries");
    if (!recvRetries.is_none())
        vb::setattr(self, VB_STR("_recvRetries"),
                    common::option_count(recvRetries, "receiveRetries", 1));
    nb::object timeout = option("tcpTimeout");
    if (timeout.is_none()) return nb::none();
    // None and truth values are no time-outs, and 0 would make the socket
    // non-blocking.
    timeout = common::option_seconds(timeout, "tcpTimeout");
    vb::setattr(self, VB_STR("tcpTimeout"), timeout);
    // Reopened holding the lock every exchange on the connection holds.
    if (!vb::getattr(self, VB_STR("sock"), nb::none()).is_none())
        common::exchange_lock_held(self, vb::getattr(self, VB_STR("_threadLock")),
                                   [&] { return vb::call_method(self, VB_STR("tcpReconnect")); });
    return nb::none();
}

VB_METHOD(TcpMasterDriver, _tcpWriteRead, "self, data, num=None, noLock=False",
          (self, data, num, noLock),
R"(Send data and return the first answer chunk (at most num bytes, 1024 when None).

An exchange that meets a reset connection is tried again on a new connection
after 0.2 s, up to "sendRetries" attempts in all (one warning per call);
when every attempt met a reset, CommException. Each repeat asks the master's
gate first: a master disconnected meanwhile, or whose base driver was closed,
sends nothing more (MasterNotConnectedException, or DriverException "No
driver registered for <driver>."). The master's lock is taken
per attempt unless noLock (the caller holds it).)") {
    PyObject *exchange = vb::truthy(noLock) ? VB_STR("_tcpWriteReadNoLock")
                                            : VB_STR("_tcpWriteReadLock");
    nb::object retries = vb::getattr(self, VB_STR("_sendRetries"));
    long attempts = korvanebase::int_value(retries);
    bool warned = false;
    nb::object reset;
    for (long i = 0; i < attempts; ++i) {
        // A repeat is an exchange like any other: the master's gate is asked
        // before it goes out (a master disconnected during the pause, or
        // whose base driver was closed, sends nothing more), and a Ctrl-C
        // that came meanwhile ends the exchange.
        if (i > 0) {
            common::heed_signals();
            common::ask_gate_again(self);
        }
        nb::object answer;
        vb::Caught e = vb::attempt([&] { answer = vb::call_method(self, exchange, data, num); });
        if (!e) return answer;
        if (!e.matches(PyExc_ConnectionResetError)) e.rethrow();
        reset = nb::borrow(e.value());

        set_flag(self, VB_STR("_tcpLinkBroken"), true);
        if (!warned && front_end().is_valid()) {
            log_line(self, VB_STR("warning"), "%s %s connection reset - retry");
            warned = true;
        }
        common::pause(pause_after_reset());
    }
    nb::object text = vb::percent(
        nb::str("%s %s: connection reset in each of %s attempts"),
        vb::items(vb::call_method(self, VB_STR("driverName")), vb::getattr(self, VB_STR("address")),
                  retries));
    nb::object exc = vb::call(vb::exc_class("CommException"), text);
    if (reset.is_valid()) PyException_SetCause(exc.ptr(), reset.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

VB_METHOD(TcpMasterDriver, _tcpWriteReadLock, "self, data, num=None", (self, data, num),
R"(One exchange holding the master's lock.)") {
    // A stream tick's exchange gives up once a stop of its stream, which
    // holds the lock, waits for the tick.
    return common::exchange_lock_held(self, vb::getattr(self, VB_STR("_threadLock")), [&] {
        return vb::call_method(self, VB_STR("_tcpWriteReadNoLock"), data, num);
    });
}

VB_METHOD(TcpMasterDriver, _tcpWriteReadNoLock, "self, data, num=None", (self, data, num),
R"(One exchange, the caller holding the master's lock: send data, then receive the first answer chunk of at most num bytes (1024 when None).

A receive that times out sets the connection-error flag and raises the
socket's time-out error; a completed exchange clears the flag.)") {
    nb::object limit = nb::borrow(num.is_none() ? VB_CONST(PyLong_FromLong(1024)) : num);
    vb::call_method(self, VB_STR("_tcpWriteNoLock"), data);
    long retries = korvanebase::int_value(vb::getattr(self, VB_STR("_recvRetries")));
    nb::object answer = nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0)));
    for (long i = 0; i < retries; ++i) {
        common::pause(pause_before_receive());
        if (vb::Caught e = vb::attempt([&] {
            answer = vb::call_method(self, VB_STR("_tcpReadNoLock"), limit);
        })) {
            if (e.matches(vb::getattr(socket_module(), VB_STR("timeout"))))
                connection_error(self, true);
            e.rethrow();
        }
        if (vb::truthy(answer)) break;
    }
    connection_error(self, false);
    return answer;
}

VB_METHOD(TcpMasterDriver, _tcpWriteNoLock, "self, data", (self, data),
R"(Send every byte of data after a pause of 0.01 s, the caller holding the master's lock.

A broken link, and a stale one (a receive timed out: its answer may still
come), is reopened first. Octets waiting on the connection are dropped (one
debug line): they cannot answer a request not sent yet. A connection found
shut down at the send (broken pipe) is reopened and the data sent once more.)") {
    if (flag(self, VB_STR("_tcpLinkBroken"))) {
        log_line(self, VB_STR("debug"), "%s %s: link lost - reconnect");
        vb::call_method(self, VB_STR("tcpReconnect"));
    } else if (flag(self, VB_STR("_tcpStale"))) {
        log_line(self, VB_STR("debug"), "%s %s: an answer may still come - reconnect");
        vb::call_method(self, VB_STR("tcpReconnect"));
    }
    nb::object sock = socket_of(self);
    common::pause(pause_before_send());
    drop_waiting(self, sock);
    if (flag(self, VB_STR("_tcpLinkBroken"))) {
        vb::call_method(self, VB_STR("tcpReconnect"));
        sock = socket_of(self);
    }
    if (vb::Caught e = vb::attempt([&] {
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(sock, VB_STR("sendall"), data);
        })) {
            if (!e.matches(PyExc_BrokenPipeError)) e.rethrow();
            log_line(self, VB_STR("warning"), "%s %s broken pipe - reconnect");
            vb::call_method(self, VB_STR("tcpReconnect"));
            vb::call_method(socket_of(self), VB_STR("sendall"), data);
        }
    })) {
        // A send that failed part way leaves a partial frame on the link.
        if (e.matches(PyExc_OSError)) set_flag(self, VB_STR("_tcpLinkBroken"), true);
        e.rethrow();
    }
    return nb::none();
}

VB_METHOD(TcpMasterDriver, _tcpReadNoLock, "self, num", (self, num),
R"(Receive at most num bytes, the caller holding the master's lock.

The signals pending are handled before the receive, and again when it fails: a Ctrl-C ends it as KeyboardInterrupt. A receive that times out or is interrupted so leaves the link stale (its answer may still come: the next send reconnects). A master that closed the connection (nothing received) breaks the link: the
connection-error flag is set and CommException raised; the next send reopens
the connection.)") {
    nb::object sock = socket_of(self);
    nb::object data;
    if (vb::Caught e = vb::attempt([&] {
        data = common::heeded([&] { return vb::call_method(sock, VB_STR("recv"), num); });
    })) {
        if (e.matches(PyExc_OSError) && !e.matches(vb::getattr(socket_module(), VB_STR("timeout"))))
            set_flag(self, VB_STR("_tcpLinkBroken"), true);
        else
            set_flag(self, VB_STR("_tcpStale"), true);
        e.rethrow();
    }
    if (vb::len(data) == 0 && vb::truthy(num)) {
        set_flag(self, VB_STR("_tcpLinkBroken"), true);
        connection_error(self, true);
        vb::raise("CommException",
                  vb::percent(nb::str("%s %s: connection closed by the master"),
                              vb::items(vb::call_method(self, VB_STR("driverName")),
                                        vb::getattr(self, VB_STR("address")))));
    }
    return data;
}

VB_METHOD(TcpMasterDriver, _connect, "self", (self),
R"(Open a new connection to the master (time-out tcpTimeout) and keep it in sock.

When it fails, the new socket is closed and the error raised; sock is left as it was. A master of a closed base driver opens none: DriverException "No driver registered for <driver>.".)") {
    // Every TCP link of a master opens here (connect, tcpReconnect, an
    // exchange that reopens a broken link): none for a closed driver.
    common::refuse_closed_master(self);
    nb::object socket = socket_module();
    nb::object sock = vb::call_method(socket, VB_STR("socket"),
                                      vb::getattr(socket, VB_STR("AF_INET")),
                                      vb::getattr(socket, VB_STR("SOCK_STREAM")));
    vb::on_error([&] {
        vb::call_method(sock, VB_STR("setsockopt"), vb::getattr(socket, VB_STR("SOL_SOCKET")),
                        vb::getattr(socket, VB_STR("SO_REUSEADDR")), nb::int_(1));
        vb::call_method(sock, VB_STR("settimeout"), vb::getattr(self, VB_STR("tcpTimeout")));
        vb::call_method(sock, VB_STR("connect"),
                        vb::tuple_of({vb::getattr(self, VB_STR("address")),
                                      vb::getattr(self, VB_STR("port"))}));
    }, [&] {
        vb::call_method(sock, VB_STR("close"));
    });
    vb::setattr(self, VB_STR("sock"), sock);
    set_flag(self, VB_STR("_tcpLinkBroken"), false);
    set_flag(self, VB_STR("_tcpStale"), false);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
