// IoddMasterDriver: connection supervision. The common steps of a master's
// and a device's disconnect, the registry side of a master disconnect, the
// connect-duration statistic, and the reconnect of a network master.
//
// The concrete masters call these in a fixed order: a master's disconnect
// runs _disconnectMaster(checkOnly=True) (refusal while devices are
// connected), _disconnectDefault(None, ...) (event timer, streaming, port
// modes), closes its transport, then _disconnectMaster(...) (devices, the
// connection flag, the registry). A device driver's disconnect runs
// _disconnectDefault(port, ...) for its own port only.
//
// Sleeps and the ICMP echo are looked up on their modules (time.sleep,
// icmplib.ping) at each call, so a substitute bound there takes effect.
#include "accessors.hpp"
#include "korvanebase.hpp"
#include "base_close.hpp"
#include "disconnect_bound.hpp"
#include "http_master.hpp"
#include "link_gate.hpp"
#include "owed_record.hpp"
#include "shared_loop.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

using common::registry;

// The logger of a front-end object, or an invalid handle when there is no
// such object (the front end has not installed itself yet): the log line is
// skipped then.
nb::object logger_of(nb::handle iodd) {
    if (!vb::truthy(iodd)) return nb::object();
    return vb::getattr(iodd, VB_STR("_logger"));
}

// ---------------------------------------------------------------------------
// Disconnect.
// ---------------------------------------------------------------------------
// The master's exchanges still in flight on its links end before its
// disconnect returns (common::drain_link): its link lock, and the request
// lock its base driver keeps for it where it has one (an HTTP carrier's).
// Not on the shared event loop's thread (a coroutine disconnect, a BLE
// master's): a wait there would stop every coroutine of the loop, the
// exchanges it waits for among them; the exchanges of such a master are
// coroutines that take their turn on the loop and ask the gate as their
// frame goes out.
void drain_links(nb::handle self, nb::handle address) {
    if (common::on_shared_loop_thread()) return;
    common::drain_link(self, vb::getattr(self, VB_STR("_commThreadLock"), nb::none()));
    nb::object base = vb::getattr_opt(self, VB_STR("baseDrv"));
    if (base.is_valid() && !base.is_none())
        common::drain_link(self, common::request_lock_kept(base, address));
}

// A whole-master disconnect waits this often, this long, for a running event
// polling step before it stops the event timer anyway.
constexpr int kEventStepWaits = 7;
constexpr double kEventStepWait = 0.5;

// A disconnect of the whole master has begun (_disconnectDefault) and not
// yet ended the connection (_disconnectMaster): the master's session is
// over, and no event polling starts (_isEventCollectionEnabled), whatever
// another thread changes of the event settings meanwhile. A disconnect that
// fails half-way leaves it so: the master stays connected without polling
// until a later disconnect ends it.
VB_ATTR(IoddMasterDriver, _disconnecting, false);

// How long the waits of a disconnect for the master's lock may take in all
// (the class attribute _disconnectLockTimeout, seconds; common::
// MasterLockBound): longer than any exchange of a family holds it (their
// links take it within 60 s). The simulator's masters wait as long as the
// simulator waits for a lock.
VB_ATTR(IoddMasterDriver, _disconnectLockTimeout, 60.0);

// A disconnect of the whole master whose lock did not come (in time, or at
// all: an interrupted wait) leaves the master connected, but stops without
// the lock the threads a connected master runs that would keep the
// interpreter waiting at its end (common::stop_timers_without_lock).
using common::stop_timers_without_lock;

// Whether this thread is the master's event timer: a disconnect made from
// an event call-back runs inside the polling step it would wait for.
bool on_event_timer_thread(nb::handle self) {
    nb::object timer = vb::getattr(self, VB_STR("_eventTimer"));
    return vb::truthy(timer) && common::is_this_thread(timer);
}

// Stops the event timer once no polling step runs. The flag is tested with
// the lock held, and the timer stopped in that same hold, so no step is
// between its start and its end when the timer goes. The waits in between
// are made without the lock: a running step needs it to finish its events
// and to clear the flag. A step found running has its timer cancelled at
// once: its waits for a lock give up then, and no step starts after it. A disconnect from the polling step itself (an event
// call-back) does not wait for the step. The holds keep the disconnect's
// bound: a lock that does not come (held by a stuck thread, or by the
// caller itself) ends the disconnect with DriverException "<driver>
// <address>: time-out waiting for the lock" instead of a hang. Up to then
// the holds have only read the flag, so a master whose lock never came
// stays connected (its timers stopped, stop_timers_without_lock), and the
// disconnect may be asked again. The waits for the step keep the bound too:
// once it has passed, the timer is stopped as after the last wait.
void stop_event_timer_waiting(nb::handle self, const common::MasterLockBound &bound) {
    nb::object lock = vb::getattr(self, VB_STR("_threadLock"));
    const bool own = on_event_timer_thread(self);
    for (int i = 0;; ++i) {
        bool stopped = false;
        // The last look: after the last wait, or once the bound has passed.
        const bool last = i == kEventStepWaits || bound.left() <= 0;
        common::Take held = common::take_master_lock(self, lock, bound.left());
        if (held.took() == common::Took::taken)
            held.run([&] {
                if (own || last ||
                    !vb::truthy(vb::getattr(self, VB_STR("_eventTimerCbActive")))) {
                    vb::call_method(self, VB_STR("_stopEventTimer"),
                                    vb::kw<"disconnect">(Py_True));
                    stopped = true;
                } else if (i == 0) {
                    // A step runs: its timer is cancelled now (and stopped
                    // once the step is over), so that a wait of the step
                    // for a lock gives up (common::HeedingCancel) instead of
                    // holding the disconnect: a step that waits for a link
                    // behind a wait of this very thread (a signal handler's
                    // disconnect) comes no nearer to its end meanwhile.
                    nb::object timer = vb::getattr(self, VB_STR("_eventTimer"));
                    if (vb::truthy(timer)) vb::call_method(timer, VB_STR("cancel"));
                }
            });
        if (held.took() != common::Took::taken) {
            stop_timers_without_lock(self);
            bound.refuse();
        }
        if (stopped) return;
        common::pause(std::min(kEventStepWait, bound.left()));
    }
}

VB_METHOD(IoddMasterDriver, _disconnectDefault,
          "self, ports, options=None, check=False, iodd=None, defMode=None",
          (self, (common::PortSelection) ports, (common::Options<"options">) options,
           (common::Flag<"check">) check,
           (vb::AsGiven<"the front-end object whose logger takes the lines">) iodd,
           (vb::AsGiven<"a mode or its name, taken as the option \"disconnectPortMode\" is">)
               defMode),
R"(Release ports (None: the whole master): the common steps of every disconnect.

Refused first, before anything is done, when made inside a step of this thread that it would cut or wait for (a signal handler's disconnect while a read of the thread awaits its answer on the master's link, or while the thread holds the master's lock): DriverException "<driver> <address>: refused inside an exchange on its link that awaits its answer" (else "...: refused inside its own thread's hold of the master's lock").

For the whole master, its event polling ends: none starts from here on until the master is connected again, whatever another thread changes of the event settings meanwhile (_disconnecting); wait (at most 7 times 0.5 s, and no longer than the bound below, without holding the lock) for a running event polling step, then stop the event timer; a running step has its timer cancelled at once, so that its waits for the link and the master's lock give up, and a disconnect from an event call-back does not wait for its own step. Stop process-data streaming of ports: the stream ends whatever its last read raises; an error of the stop (the call-back's or the decoder's, a master that does not answer) is logged as an error line with the master's address, and the disconnect goes on. Unless check is true, set ports to the mode of the option "disconnectPortMode" (a Mode or its name; defMode when the options have none); a failure there is logged as a warning and the disconnect goes on. iodd: the front-end object whose logger is used (default: the front end's main object).

The waits for the master's lock (the event timer's stop, the stream's stop) and for the running polling step take at most _disconnectLockTimeout seconds in all, and so do the waits of the family's disconnect that calls this (its link's drain among them). Past it DriverException "<driver> <address>: time-out waiting for the lock": the master stays connected and may be disconnected again; for the whole master its event timer and a running stream's timer are cancelled without the lock (a step under way finishes once the lock comes free, or gives the lock up within _disconnectLockTimeout), so that they do not keep the interpreter waiting at its end. A KeyboardInterrupt (Ctrl-C) or SystemExit at any step, the stream's stop included, is never logged: the disconnect ends with it and leaves the master so too (for a port, the timer of its stream). The event polling then counts as ended, and starts no more until a later disconnect has ended the connection and a connect begins a new one; the stream counts as running until a later stop ends it.)") {
    // A Ctrl-C ends the disconnect wherever it comes, as a lock that does
    // not come ends it: the timers of a whole master (of a port: its
    // stream's, once one is met) are stopped without the lock, so that the
    // program can end.
    // Made inside a step of this thread that the disconnect would cut or
    // wait for (a signal handler's disconnect while a read of the thread
    // awaits its answer, or holds the master's lock): refused at once, by
    // name, before anything is done.
    common::refuse_inside_own_hold(self);
    common::Timers cutShort = ports.is_none() ? common::Timers::all : common::Timers::none;
    common::stop_timers_if_cut_short(self, cutShort, [&] {
        // The logger of the lines below, looked up only where one is written.
        auto logger = [&] {
            return logger_of(vb::truthy(iodd) ? nb::borrow(iodd) : common::front_end());
        };

        // The bound counts from here. It is made where a wait for the lock or
        // an exchange with the master first needs it: for a port whose
        // stream does not run and whose mode stays, nowhere.
        const double start = common::monotonic_clock();
        std::optional<common::MasterLockBound> made;
        auto bound = [&]() -> const common::MasterLockBound & {
            if (!made) made.emplace(self, start);
            return *made;
        };
        if (ports.is_none()) {
            // The session ends here: no event polling starts from now on
            // (_isEventCollectionEnabled), and the polling there is stops.
            vb::setattr(self, VB_STR("_disconnecting"), Py_True);
            stop_event_timer_waiting(self, bound());
        }

        if (vb::truthy(vb::call_method(self, VB_STR("isStreamingActive"), ports))) {
            bound();
            if (cutShort == common::Timers::none) cutShort = common::Timers::stream;
            if (nb::object log = logger(); log.is_valid())
                vb::call_method(log, VB_STR("warning"),
                                nb::str("%s: Disconnecting while streaming active. Stopping it."),
                                vb::getattr(self, VB_STR("address")));
            // The stop ends the stream whatever its last read raises (the
            // user's call-back or decoder, a master that does not answer);
            // the disconnect goes on and reports the error once it has left
            // the handler. A stop that could not get the master's lock
            // within the bound has ended nothing: the disconnect ends with
            // its error.
            if (vb::Caught failed = vb::attempt([&] {
                    vb::call_method(self, VB_STR("streamProcessDataStop"), ports);
                })) {
                if (!common::cuts_short(failed) &&
                    vb::truthy(vb::call_method(self, VB_STR("isStreamingActive"), ports))) {
                    if (ports.is_none()) stop_timers_without_lock(self);
                    failed.rethrow();
                }
                common::report_stream_stop_failure(logger(), self, failed);
            }
        }

        if (!vb::truthy(options) || check.value) return;
        nb::object mode = vb::call_method(options, VB_STR("get"),
                                          nb::handle(VB_STR("disconnectPortMode")), defMode);
        if (mode.is_none()) return;
        bound();
        if (vb::Caught e = vb::attempt([&] {
            if (PyUnicode_Check(mode.ptr()))
                mode = vb::call_method(
                    vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode")),
                    VB_STR("fromStr"), mode);
            vb::call_method(self, VB_STR("setPortModes"), ports, mode);
        })) {
            if (common::cuts_short(e)) e.rethrow();
            // The ports keep the mode they had; the disconnect itself goes on.
            if (nb::object log = logger(); log.is_valid())
                vb::call_method(log, VB_STR("warning"),
                                nb::str("%s: Setting the disconnect port mode failed: %s"),
                                vb::getattr(self, VB_STR("address")), vb::str(e.value()));
        }
    });
    return nb::none();
}

// The end of a master's connection: not connected, its disconnect over.
void disconnected(nb::handle self) {
    vb::setattr(self, VB_STR("_connected"), Py_False);
    vb::setattr(self, VB_STR("_disconnecting"), Py_False);
}

VB_METHOD(IoddMasterDriver, _disconnectMaster,
          "self, options=None, force=False, removeDriverOrigin=False, checkOnly=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin,
           (common::Flag<"checkOnly">) checkOnly),
R"(The registry side of a master disconnect.

Refuse with QuenlixException while devices are connected to the master, unless force is true; with force, disconnect them (their front-end objects first, then the device drivers still connected, with options). Then clear the connection flag and, unless the registry itself asked for the disconnect (removeDriverOrigin), unregister the master as connected; an exchange of the master still in flight on its link ends before this returns (waited for within the disconnect's bound), and one that waited for the link is refused, so that nothing of the master goes out afterwards. checkOnly: only refuse or not, change nothing.)") {
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object reg = registry();
    const bool really = !checkOnly.value;
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkActiveMasterDriver"), address))) {
        // Never registered as connected (or already unregistered): there is
        // nothing of the registry to undo, but the master is disconnected.
        if (really) disconnected(self);
        return nb::none();
    }
    nb::object ports = vb::call_method(reg, VB_STR("getPorts"), address);
    if (vb::truthy(ports)) {
        if (!force.value)
            vb::raise("QuenlixException",
                      vb::percent(nb::str("Master has active connections to devices: %s. "
                                          "Use force to disconnect anyway."),
                                  vb::items(address)));
        if (really) {
            // Over a copy: each device driver unregisters its port while it
            // disconnects.
            for (nb::handle drv : vb::list_of(vb::call_method(ports, VB_STR("values")))) {
                nb::object device = vb::getattr(drv, VB_STR("_connectediodd"));
                if (vb::truthy(device)) vb::call_method(device, VB_STR("disconnect"));
                if (vb::truthy(vb::call_method(drv, VB_STR("connected"))))
                    vb::call_method(drv, VB_STR("disconnect"), options);
            }
        }
    }
    if (really) {
        disconnected(self);
        if (!removeDriverOrigin.value)
            vb::call_method(reg, VB_STR("removeActiveMasterDriver"), address, force);
        drain_links(self, address);
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Connect statistics.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, _connectStat, "self, dt",
          (self, (vb::AsGiven<"the duration a connect measured, added to the statistic as it is">)
                     dt),
R"(Record dt, the duration of a connect in seconds, in the master's statistics.)") {
    common::with_own_lock(self, [&] {
        nb::object stat = vb::getattr(self, VB_STR("stat"));
        if (!vb::truthy(stat)) {
            stat = vb::call_method(common::global_stat(), VB_STR("getMasterStatistics"),
                                   self);
            vb::setattr(self, VB_STR("stat"), stat);
        }
        vb::call_method(vb::getattr(stat, VB_STR("masterConnectDuration")), VB_STR("add"), dt);
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Reconnect.
// ---------------------------------------------------------------------------
constexpr double kEchoTimeout = 0.5;
constexpr double kRetryWait = 0.3;
// The attempt after which a link time-out ends the reconnect.
constexpr long kLastTimeoutAttempt = 2;

bool is_instance(nb::handle obj, PyObject *class_name) {
    int r = PyObject_IsInstance(obj.ptr(), vb::global(class_name).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The errors of a link that did not answer in time or could not be reached,
// of every library the network masters use; looked up at each use.
nb::object link_timeouts() {
    nb::object builtins = vb::import("builtins");
    nb::object u3 = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    nb::object socket = vb::global(VB_STR("socket"));
    return vb::tuple_of({
        vb::getattr(builtins, VB_STR("TimeoutError")),
        vb::getattr(u3, VB_STR("TimeoutError")),
        vb::getattr(u3, VB_STR("LocationValueError")),
        vb::getattr(u3, VB_STR("RequestError")),
        vb::getattr(u3, VB_STR("ConnectTimeoutError")),
        vb::getattr(u3, VB_STR("ReadTimeoutError")),
        vb::getattr(builtins, VB_STR("OSError")),
        vb::getattr(socket, VB_STR("gaierror")),
        vb::getattr(socket, VB_STR("timeout")),
        vb::getattr(vb::global(VB_STR("json")), VB_STR("JSONDecodeError")),
    });
}

VB_METHOD(IoddMasterDriver, reconnect, "self, options=None",
          (self, (common::Options<"options">) options),
R"(Connect the master again after a lost connection: find it with an ICMP echo, re-open a TCP link, read the master information; then ask it again for the stream it sends by itself, if one runs (a master that cannot stream again ends the stream, its failure counted as a failed read).

TCP masters and masters on a UDP base driver get 5 attempts, others 1. DriverException "Master not found: ..." when no master information was obtained. options: not used.

The echo is sent as an unprivileged user: where the setting net.ipv4.ping_group_range allows no group, icmplib's SocketPermissionError (see HttpBaseDriver.discover). A master of a closed base driver is not looked for: DriverException "No driver registered for <driver>.".)") {
    // A closed driver's master sends no echo and opens no link.
    common::refuse_closed_master(self);
    // What the master owes before the reconnect, settled once it answered.
    const common::OwedBefore owed(self);
    bool tcp = is_instance(self, VB_STR("TcpMasterDriver"));
    long attempts =
        (tcp || is_instance(vb::getattr(self, VB_STR("baseDrv")), VB_STR("UdpBaseDriver"))) ? 5
                                                                                           : 1;
    nb::object address = vb::getattr(self, VB_STR("address"));
    nb::object info = nb::none();
    for (long i = 0; i < attempts; ++i) {
        bool last = i + 1 == attempts;
        bool answered = false;
        if (vb::Caught e = vb::attempt([&] {
                nb::object host = vb::call_method(vb::global(VB_STR("icmplib")), VB_STR("ping"),
                                                  address, vb::kw<"count">(nb::int_(1)),
                                                  vb::kw<"timeout">(nb::float_(kEchoTimeout)),
                                                  vb::kw<"privileged">(Py_False));
                if (vb::truthy(vb::getattr(host, VB_STR("is_alive")))) {
                    if (tcp) vb::call_method(self, VB_STR("tcpReconnect"));
                    info = vb::call_method(self, VB_STR("getMasterInfo"));
                    answered = true;
                    return;
                }
                if (!last) common::pause(kRetryWait);
            })) {
            if (vb::matches(e, "CommException")) {
                if (!last) common::pause(kRetryWait);
                continue;
            }
            if (!e.matches(link_timeouts())) e.rethrow();
            if (i == kLastTimeoutAttempt) break;
        }
        if (answered) break;

    }
    vb::call_method(self, VB_STR("_reconnectCheck"), info);
    owed.settle();
    // The master found again streams again what it was asked to stream.
    vb::call_method(self, VB_STR("_resumePdStream"));
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _reconnectCheck, "self, info",
          (self, (vb::AsGiven<"the master information a reconnect read, asked for its truth">)
                     info),
R"(Refuse with DriverException "Master not found: ..." (naming the master known before) unless info, the master information read by a reconnect, is truthy.)") {
    if (vb::truthy(info)) return nb::none();
    nb::object known = vb::getattr(self, VB_STR("_masterInfo"));
    nb::object detail = nb::str("");
    if (vb::truthy(known)) {
        auto entry = [&](const char *key) {
            return vb::call_method(known, VB_STR("get"), nb::str(key));
        };
        nb::object code = entry("Product Code");
        nb::object codePart = vb::truthy(code)
                                  ? vb::percent(nb::str(" (%s)"), vb::items(code))
                                  : nb::object(nb::str(""));
        detail = vb::percent(nb::str(" - %s %s%s"),
                             vb::items(entry("Vendor Name"), entry("Product Name"), codePart));
    }
    vb::raise("DriverException",
              vb::percent(nb::str("Master not found: %s%s"),
                          vb::items(vb::getattr(self, VB_STR("address")), detail)));
}

} // namespace VB_UNIT
} // namespace
