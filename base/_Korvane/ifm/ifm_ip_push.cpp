// The push receiver of IfmIpBaseDriver: one listener thread per local
// listener address (netAddr) receives the HTTP pushes of all ifm masters of
// the process (IO-Link events, timer and smob process data), reads them with
// the push reader of engine/push, checks and decodes the documents and hands
// them on: events into the per-master event buffers, timer pushes into the
// per-master stream queues. The bookkeeping of who registered what on which
// listener goes through TcpListenerBaseDriver._startListener and
// _stopListener; a listener runs while any registration of any kind is left
// on its address, and every listener ends when the base driver closes.
#include "base_close.hpp"
#include "accessors.hpp"
#include "ifm/engine/push.hpp"
#include "ifm/ifm.hpp"
#include "shared/json_answer.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;

VB_EXTEND(IfmIpBaseDriver, "IfmIpBaseDriver");

// Gives the class itself rather than an instance, so the callers below pass self explicitly as the
// first argument of _startListener and _stopListener.
nb::object listener_base() { return vb::global(VB_STR("TcpListenerBaseDriver")); }

// The registration maps of the three kinds, each keyed by netAddr. The stop methods hand them to
// _stopListener together, because one listener thread serves smob, timer and event pushes alike
// and may end only when none of the three has an entry left for its address. A new kind of
// registration has to be added here too, or its listener could be stopped while still in use.
nb::object lists_of(nb::handle self) {
    return vb::tuple_of({vb::getattr(self, VB_STR("_smobListenerPorts")),
                         vb::getattr(self, VB_STR("_timerListenerAdrs")),
                         vb::getattr(self, VB_STR("_eventListenerPorts"))});
}

// Relies on the mapping's own get, so an absent key yields the fallback and is not inserted. A
// found value is returned as stored, not copied.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback) {
    return vb::call_method(mapping, VB_STR("get"), key, fallback);
}

// ---------------------------------------------------------------------------
// Bookkeeping of the three kinds of registration.
// ---------------------------------------------------------------------------
VB_METHOD(IfmIpBaseDriver, _getSmobListenerAddrPorts, "self, netAddr", (self, netAddr),
R"(The (master address, port) pairs registered for smob pushes on netAddr (the stored list), or None.)") {
    return get_or(vb::getattr(self, VB_STR("_smobListenerPorts")), netAddr, nb::none());
}

VB_METHOD(IfmIpBaseDriver, _getSmobListenerDtMs, "self, address", (self, address),
R"(The smob push period of the master at address in ms, 0 when none is recorded.)") {
    return get_or(vb::getattr(self, VB_STR("_smobListenerDtMs")), address, nb::int_(0));
}

// Makes one _startListener call per port, each with its own (address, port) pair. The period is
// filed under the master's address alone, so the smob ports of one master share a single period
// entry. None stands where the timer and event variants pass their map of subscribed ports, since
// no such map is kept for smob.
VB_METHOD(IfmIpBaseDriver, _startSmobListener, "self, address, ports, dtMs, netAddr",
          (self, address, ports, dtMs, netAddr),
R"(Register each port of the master at address for smob pushes on netAddr at dtMs ms (the listener thread started when none runs).)") {
    vb::for_each(ports, [&](nb::handle port) {
        vb::call_method(listener_base(), VB_STR("_startListener"), self, address, port, netAddr,
                        nb::str("smob"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                        vb::tuple_of({address, port}), vb::getattr(self, VB_STR("_smobListenerPorts")),
                        nb::none(), vb::getattr(self, VB_STR("_eventListener")), dtMs, address,
                        vb::getattr(self, VB_STR("_smobListenerDtMs")),
                        vb::kw<"shared">(nb::handle(Py_True)));
    });
    return nb::none();
}

// Mirrors _startSmobListener: the pair, the maps and the period key have to be the same ones used
// there, or the registration would not be found again. The extra argument from lists_of lets the
// other kinds keep the thread alive.
VB_METHOD(IfmIpBaseDriver, _stopSmobListener, "self, address, ports, netAddr",
          (self, address, ports, netAddr),
R"(Remove the smob registration of each port of the master at address on netAddr; the listener stops with the last registration of any kind.)") {
    vb::for_each(ports, [&](nb::handle port) {
        vb::call_method(listener_base(), VB_STR("_stopListener"), self, address, port, netAddr,
                        nb::str("smob"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                        vb::tuple_of({address, port}), vb::getattr(self, VB_STR("_smobListenerPorts")),
                        nb::none(), address, vb::getattr(self, VB_STR("_smobListenerDtMs")),
                        lists_of(self));
    });
    return nb::none();
}

VB_METHOD(IfmIpBaseDriver, _getTimerListenerAddrAdrs, "self, netAddr", (self, netAddr),
R"(The (master address, timer, data point) triples registered for timer pushes on netAddr (the stored list), or None.)") {
    return get_or(vb::getattr(self, VB_STR("_timerListenerAdrs")), netAddr, nb::none());
}

// The periods are keyed (address, tmr), the reverse of the parameter order here.
VB_METHOD(IfmIpBaseDriver, _getTimerListenerDtMs, "self, tmr, address", (self, tmr, address),
R"(The push period of timer tmr of the master at address in ms, 0 when none is recorded.)") {
    return get_or(vb::getattr(self, VB_STR("_timerListenerDtMs")), vb::tuple_of({address, tmr}),
                  nb::int_(0));
}

// Scans the (address, tmr) keys of the period map. With {(A, 1): 500, (A, 2): 0, (B, 3): 100} a
// call for A gives [1]: timer 2 has a zero period and timer 3 belongs to B. A timer missing from
// the result counts as free, which is why _stopTimerListener drops the periods of timers no longer
// used.
VB_METHOD(IfmIpBaseDriver, _getTimerActiveIndexes, "self, address", (self, address),
R"(The timers of the master at address with a recorded non-zero period, in the order recorded.)") {
    nb::list active;
    vb::for_each(vb::list_of(vb::call_method(vb::getattr(self, VB_STR("_timerListenerDtMs")),
                                             VB_STR("items"))),
                 [&](nb::handle entry) {
                     nb::object key = vb::item(entry, 0);
                     nb::object tmr = vb::item(key, 1);
                     if (vb::equal(vb::item(key, 0), address) && vb::truthy(vb::item(entry, 1)) &&
                         !vb::contains(active, tmr))
                         active.append(tmr);
                 });
    return active;
}

// Here port is a data point address, not a port number; the lookup itself is the same one that
// _hasEventSubscribedPort uses on its own map.
VB_METHOD(IfmIpBaseDriver, _hasTimerSubscribedPort, "self, address, port", (self, address, port),
R"(Whether the data point port of the master at address is registered for timer pushes (port None: whether any master has a timer registration).)") {
    return vb::call_method(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_hasSubscribedPort"),
                           address, port, vb::getattr(self, VB_STR("_timerSubscribedPorts")));
}

VB_METHOD(IfmIpBaseDriver, _startTimerListener, "self, address, tmr, adrs, dtMs, netAddr",
          (self, address, tmr, adrs, dtMs, netAddr),
R"(Register each data point of adrs of timer tmr of the master at address for timer pushes on netAddr at dtMs ms (the listener thread started when none runs).)") {
    // The period belongs to the timer as a whole, so its data points share this key, while each
    // registration is a triple that also names the data point. The same data point can therefore
    // be registered on two timers of one master as two separate entries.
    nb::object key = vb::tuple_of({address, tmr});
    vb::for_each(adrs, [&](nb::handle adr) {
        vb::call_method(listener_base(), VB_STR("_startListener"), self, address, adr, netAddr,
                        nb::str("timer"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                        vb::tuple_of({address, tmr, adr}),
                        vb::getattr(self, VB_STR("_timerListenerAdrs")),
                        vb::getattr(self, VB_STR("_timerSubscribedPorts")),
                        vb::getattr(self, VB_STR("_eventListener")), dtMs, key,
                        vb::getattr(self, VB_STR("_timerListenerDtMs")),
                        vb::kw<"shared">(nb::handle(Py_True)));
    });
    return nb::none();
}

// Whether a triple of (address, tmr) is still registered on netAddr.
bool timer_registered(nb::handle self, nb::handle address, nb::handle tmr, nb::handle netAddr) {
    // The map entry for netAddr may be absent altogether, for instance once its last triple is
    // gone; that counts as not registered.
    nb::object triples = get_or(vb::getattr(self, VB_STR("_timerListenerAdrs")), netAddr, nb::none());
    if (triples.is_none()) return false;
    // for_each returns false when the callback stopped it by returning false. The callback does so
    // at the first triple with the same master and timer, so the negated result means "found"; an
    // empty list runs through and gives false.
    return !vb::for_each(triples, [&](nb::handle t) {
        return !(vb::equal(vb::item(t, 0), address) && vb::equal(vb::item(t, 1), tmr));
    });
}

VB_METHOD(IfmIpBaseDriver, _stopTimerListener, "self, address, tmr, adrs, netAddr",
          (self, address, tmr, adrs, netAddr),
R"(Remove the timer registration of each data point of adrs of timer tmr of the master at address on netAddr; the listener stops with the last registration of any kind. Once no data point of the timer is left, its period is no longer recorded.)") {
    // Has to equal the key built in _startTimerListener, since it addresses the same period entry,
    // both in _stopListener and in the pop below.
    nb::object key = vb::tuple_of({address, tmr});
    nb::object periods = vb::getattr(self, VB_STR("_timerListenerDtMs"));
    vb::for_each(adrs, [&](nb::handle adr) {
        vb::call_method(listener_base(), VB_STR("_stopListener"), self, address, adr, netAddr,
                        nb::str("timer"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                        vb::tuple_of({address, tmr, adr}),
                        vb::getattr(self, VB_STR("_timerListenerAdrs")),
                        vb::getattr(self, VB_STR("_timerSubscribedPorts")), key, periods,
                        lists_of(self));
    });
    // A free timer must not count as busy while another registration keeps
    // the listener running.
    if (!timer_registered(self, address, tmr, netAddr))
        vb::call_method(periods, VB_STR("pop"), key, nb::none());
    return nb::none();
}

VB_METHOD(IfmIpBaseDriver, _getEventListenerAddrPorts, "self, netAddr", (self, netAddr),
R"(The (master address, port) pairs registered for pushed events on netAddr (the stored list), or None.)") {
    return get_or(vb::getattr(self, VB_STR("_eventListenerPorts")), netAddr, nb::none());
}

VB_METHOD(IfmIpBaseDriver, _hasEventSubscribedPort, "self, address, port", (self, address, port),
R"(Whether port of the master at address is registered for pushed events (port None: whether any master is).)") {
    return vb::call_method(vb::global(VB_STR("IfmIpBaseDriver")), VB_STR("_hasSubscribedPort"),
                           address, port, vb::getattr(self, VB_STR("_eventSubscribedPorts")));
}

// Events come when they happen and not at a period, so unlike the smob and timer variants no
// period, period key or period map is passed. One call registers exactly one port.
VB_METHOD(IfmIpBaseDriver, _startEventListener, "self, address, port, netAddr",
          (self, address, port, netAddr),
R"(Register port of the master at address for pushed events on netAddr (the listener thread started when none runs).)") {
    vb::call_method(listener_base(), VB_STR("_startListener"), self, address, port, netAddr,
                    nb::str("event"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                    vb::tuple_of({address, port}), vb::getattr(self, VB_STR("_eventListenerPorts")),
                    vb::getattr(self, VB_STR("_eventSubscribedPorts")),
                    vb::getattr(self, VB_STR("_eventListener")),
                    vb::kw<"shared">(nb::handle(Py_True)));
    return nb::none();
}

// With no period arguments to fill the positions in between, the maps of the other kinds are
// passed by the keyword shared here, where the smob and timer variants pass them by position.
VB_METHOD(IfmIpBaseDriver, _stopEventListener, "self, address, port, netAddr",
          (self, address, port, netAddr),
R"(Remove the event registration of port of the master at address on netAddr; the listener stops with the last registration of any kind.)") {
    vb::call_method(listener_base(), VB_STR("_stopListener"), self, address, port, netAddr,
                    nb::str("event"), vb::getattr(self, VB_STR("_eventListenerThreads")),
                    vb::tuple_of({address, port}), vb::getattr(self, VB_STR("_eventListenerPorts")),
                    vb::getattr(self, VB_STR("_eventSubscribedPorts")),
                    vb::kw<"shared">(lists_of(self)));
    return nb::none();
}

VB_STATIC(IfmIpBaseDriver, _hasSubscribedPort, "address, port, portList", (address, port, portList),
R"(With port None: whether portList (master address -> list) has any entry; otherwise whether the list of address holds port.)") {
    // Any non-empty map counts, whichever master the entry belongs to; address is ignored in this
    // case.
    if (port.is_none()) return nb::bool_(vb::truthy(portList));
    // An unknown master gives None, which the truth test below turns into False before the
    // membership test could fail on it. With {A: [1, 2]}, (A, 2) gives True, while (A, 3) and (B,
    // 1) give False.
    nb::object ports = vb::call_method(portList, VB_STR("get"), address);
    return nb::bool_(vb::truthy(ports) && vb::contains(ports, port));
}

// ---------------------------------------------------------------------------
// The listener thread.
// ---------------------------------------------------------------------------
nb::object str_of_bytes(const std::string &s) {
    return vb::checked(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// The registered master whose address names the host `peer` (the address
// itself, or with a ":port"), or the peer address itself: pushes name no
// port of the master's web server.
nb::object master_of_peer(nb::handle self, nb::handle peer) {
    // Left invalid until a match is found, which is how the loop over the maps knows whether to go
    // on to the next one.
    nb::object found;
    // The maps are searched in this order and the first match wins. Their keys are the addresses
    // under which masters were registered, so the result can serve directly as a key for the
    // stream queues.
    for (PyObject *name : {VB_STR("_pdStreamBuffer"), VB_STR("_eventSubscribedPorts"),
                           VB_STR("_timerSubscribedPorts")}) {
        vb::for_each(vb::list_of(vb::getattr(self, name)), [&](nb::handle address) {
            // A key that is not a string has no rsplit and cannot match; returning true moves on
            // to the next key.
            if (!PyUnicode_Check(address.ptr())) return true;
            // Splits at the last colon only: "A:8080" gives the host "A", and an address without a
            // colon stays whole. A push from peer "A" thus finds the master registered as "A:8080"
            // and returns that full key.
            nb::object host = vb::item(
                vb::call_method(address, VB_STR("rsplit"), nb::str(":"), nb::int_(1)), 0);
            if (vb::equal(address, peer) || vb::equal(host, peer)) {
                found = nb::borrow(address);
                return false;
            }
            return true;
        });
        if (found.is_valid()) return found;
    }
    // No registered master matched. The push is still passed on under the peer's address; for a
    // timer push, _timerPush then finds no queue under that name and logs a warning.
    return nb::borrow(peer);
}

// Whether a stop message from `peer` is to be taken: from loopback, from the
// listener's own address or another address of this host.
bool own_peer(nb::handle peer, nb::handle netAddr) {
    nb::object ip = vb::call(vb::getattr(vb::import("ipaddress"), VB_STR("ip_address")), peer);
    if (vb::truthy(vb::getattr(ip, VB_STR("is_loopback")))) return true;
    if (vb::equal(peer, vb::item(netAddr, 0))) return true;
    nb::object interfaces = vb::call_method(vb::import("psutil"), VB_STR("net_if_addrs"));
    // Two nested searches: the inner one returns false at the first address equal to peer, which
    // also stops the outer one, and the negation turns "stopped early" into true.
    return !vb::for_each(vb::call_method(interfaces, VB_STR("values")), [&](nb::handle addrs) {
        return vb::for_each(addrs, [&](nb::handle a) {
            return !vb::equal(vb::getattr(a, VB_STR("address")), peer);
        });
    });
}

// The state of one listener thread, used by that thread in _eventListener. self and netAddr are
// borrowed handles, so the struct must not outlive the call that owns them. The fields up to conn
// are filled by position in _eventListener; reordering them would mix up their values.
struct Listener {
    nb::handle self;
    nb::handle netAddr;
    nb::object logger;
    nb::object sock;
    nb::object conn;  // the connection, none between connections
    nb::object peer = nb::str("");
    // Requests taken on the current connection, including the one being read; only used for the
    // log line when the connection is replaced.
    long count = 0;
    PushReader reader;

    void close_conn() {
        if (!conn.is_valid() || conn.is_none()) return;
        nb::object c = conn;
        // conn is cleared before the close call, so a close that fails leaves no half-closed
        // connection behind and a second call does nothing. The failure itself is dropped, since
        // the connection is given up anyway.
        conn = nb::none();
        if (vb::attempt([&] {
            vb::call_method(c, VB_STR("close"));
        })) {
        }
    }

    // Receives what the request lacks; false when the peer gave up (time-out
    // or end of the connection).
    bool receive() {
        nb::object data;
        if (vb::Caught e = vb::attempt([&] {
            // Asks for no more than the reader wants at this point; whatever arrives beyond the
            // current request remains in the reader as leftover.
            data = vb::call_method(conn, VB_STR("recv"), nb::int_(static_cast<long>(reader.want())));
        })) {
            // Only the time-out is an ordinary end of waiting. Other socket errors go on to run(),
            // which logs them and drops the connection.
            if (e.matches(vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout")))) return false;
            e.rethrow();
        }
        ByteView view(data);
        // An empty result from recv means that the peer has closed its side, so no further data
        // can complete the request.
        if (view.size() == 0) return false;
        reader.feed(view.bytes());
        return true;
    }

    // One request: its state once complete, or when the peer gives up.
    PushReader::State read_request() {
        // Octets of a following request were already received with the previous one, so reading
        // goes on with the same connection and peer. Accepting a new connection here would mix one
        // sender's data with another's.
        if (reader.has_leftover()) {
            ++count;
        } else {
            if (vb::truthy(peer) && count > 0)
                log(logger, VB_STR("debugPeriodic"), "ifm event listener %s: %s events processed",
                    peer, nb::int_(count));
            close_conn();
            count = 1;
            // Cleared before accept, which may block for long or fail: a failure is then not
            // logged under the previous peer's name, and the count of the old connection is not
            // logged twice.
            peer = nb::str("");
            // Blocks until somebody connects. This is why close() opens a connection to the
            // listener: the closing flag alone would not wake the thread here.
            nb::object accepted = vb::call_method(sock, VB_STR("accept"));
            conn = vb::item(accepted, 0);
            // The second part of accept's result is the socket address; its first element is the
            // host. The sender's port is an arbitrary one and is dropped.
            peer = vb::item(vb::item(accepted, 1), 0);
            // Also the first receive waits no longer than this.
            vb::call_method(conn, VB_STR("settimeout"), nb::float_(0.5));
        }
        // Scans before receiving, because the leftover may already hold a whole request. Receiving
        // first would then wait for data the peer has no reason to send.
        PushReader::State state = reader.scan();
        while (state == PushReader::State::more) {
            // Returns with the state still at more. run() treats that like a malformed request: it
            // logs what was held and closes the connection.
            if (!receive()) return state;
            state = reader.scan();
        }
        return state;
    }

    void handle(nb::handle doc);

    // Runs until the stop message or the base driver's end.
    void run() {
        nb::object stopping = vb::getattr(self, VB_STR("_listenersClosing"));
        for (;;) {
            // Looked at between requests, so a push already being handled is finished before the
            // thread ends.
            if (vb::truthy(vb::call_method(stopping, VB_STR("is_set")))) return;
            // A return inside the lambda below only ends the current round, so the wish to end the
            // whole loop is carried out through this flag.
            bool stopped = false; // the stop message from this host
            // A failure in one request must not end the thread, which serves the other masters
            // too. Anything raised while reading, decoding or handling ends only this round and is
            // dealt with below.
            if (vb::Caught e = vb::attempt([&] {
                    PushReader::State state = read_request();
                    if (state == PushReader::State::stop) {
                        if (own_peer(peer, netAddr)) {
                            stopped = true;
                            return;
                        }
                        log(logger, VB_STR("debug"),
                            "ifm event listener %s: stop message discarded", peer);
                        // Drops the buffered octets as well. Without it read_request would see a
                        // leftover and try to go on with the connection closed on the next line.
                        reader.reset();
                        close_conn();
                        return;
                    }
                    // Covers both a request the reader rejects, which has an error text, and one
                    // the peer never completed, which may have none; so the first warning is
                    // conditional and the second is not. Both must be logged before reset()
                    // discards the held data.
                    if (state != PushReader::State::done) {
                        if (!reader.error().empty())
                            log(logger, VB_STR("warning"), "ifm event %s",
                                str_of_bytes(reader.error()));
                        log(logger, VB_STR("warning"), "ifm failed to process event for %s: %s",
                            peer, str_of_bytes(std::string(reader.held())));
                        reader.reset();
                        close_conn();
                        return;
                    }
                    // Converted into a string of its own before next() moves the reader past this
                    // request.
                    nb::object body = str_of_bytes(reader.body());
                    reader.next();
                    // The connection is kept only when part of the next request has already
                    // arrived. Otherwise it is closed before the document is handled, so it is not
                    // held open during the processing.
                    if (!reader.has_leftover()) close_conn();
                    handle(shared::json_loads(body));
                })) {
                // While the driver closes, a failure is expected, for example accept raising after
                // close() has shut the socket down. The thread then ends without an error message.
                if (vb::truthy(vb::call_method(stopping, VB_STR("is_set")))) return;
                log(logger, VB_STR("error"), "ifm failed to process received event from %s: %s",
                    peer, vb::str(e.value()));
                // Also discards a leftover that followed the failed request; the next round starts
                // with a new connection.
                reader.reset();
                close_conn();
            }
            if (stopped) return;

        }
    }
};

void Listener::handle(nb::handle doc) {
    nb::object cid = vb::call_method(doc, VB_STR("get"), nb::str("cid"));
    nb::object adr = vb::call_method(doc, VB_STR("get"), nb::str("adr"));
    // A push is taken only when it carries both this driver's cid and its callback address.
    // Anything else is logged at the periodic debug level and dropped. get() yields None for a
    // missing field, so a document without them is compared like any other instead of raising.
    if (!vb::equal(cid, vb::getattr(self, VB_STR("_cid"))) ||
        !vb::equal(adr, vb::getattr(self, VB_STR("_cbAdr")))) {
        log(logger, VB_STR("debugPeriodic"),
            "ifm event listener %s: foreign event discarded (cid %s, adr %s)", peer, cid, adr);
        return;
    }
    // From here on the fields are mandatory: a missing one raises, and run() logs the failure and
    // drops the request.
    nb::object data = vb::getitem(doc, nb::str("data"));
    nb::object evnum = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                                vb::getitem(data, nb::str("eventno")));
    // Splits at the first slash only, so "A/timer[2]/x" gives "A" and "timer[2]/x". The second
    // part tells a timer push from an event push; without any slash there is just one part and the
    // push is refused.
    nb::object parts = vb::call_method(vb::getitem(data, nb::str("srcurl")), VB_STR("split"),
                                       nb::str("/"), nb::int_(1));
    if (PyList_GET_SIZE(parts.ptr()) != 2)
        vb::fail(PyExc_ValueError, "srcurl without a path: %R", vb::getitem(data, nb::str("srcurl")));
    nb::object payload = vb::getitem(data, nb::str("payload"));
    // Taken from the address of the connection, not from the host part of srcurl.
    nb::object master = master_of_peer(self, peer);
    if (vb::truthy(vb::call_method(vb::item(parts, 1), VB_STR("startswith"), nb::str("timer[")))) {
        // A timer push is handed over with its whole payload, since the timer number, the counter
        // and the data are spread over its entries and belong together.
        vb::call_method(self, VB_STR("_processTimer"), evnum, payload, master);
        return;
    }
    nb::object ifmMaster = vb::global(VB_STR("IfmMasterDriver"));
    nb::object eventSuffix = vb::add(nb::str("/"), vb::getattr(ifmMaster, VB_STR("STR_IOLINK_EVENT")));
    nb::str portPrefix("/iolinkmaster/port[");
    // Each entry stands for itself: a return inside the callback skips just that entry. An
    // exception, such as one from malformed hex data, abandons the entries after it too.
    vb::for_each(vb::list_of(vb::call_method(payload, VB_STR("items"))), [&](nb::handle entry) {
        nb::object key = vb::item(entry, 0);
        nb::object value = vb::item(entry, 1);
        nb::object code = vb::getitem(value, nb::str("code"));
        if (!vb::equal(code, nb::int_(200))) {
            log(logger, VB_STR("warning"), "ifm received event with error code %s from %s", code,
                peer);
            return;
        }
        nb::object raw = vb::call_method(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)),
                                         VB_STR("fromhex"), vb::getitem(value, nb::str("data")));
        // Stays None for an event whose key is not below a port, and is passed on to _processEvent
        // as such.
        nb::object port = nb::none();
        // The prefix is 19 characters long, so in "/iolinkmaster/port[3]/..." the number to be
        // parsed starts at index 19.
        if (vb::truthy(vb::call_method(key, VB_STR("startswith"), portPrefix)))
            port = vb::call_method(ifmMaster, VB_STR("_parseAdrPort"), key,
                                   nb::int_(PyUnicode_GET_LENGTH(portPrefix.ptr())));
        if (!vb::truthy(vb::call_method(key, VB_STR("endswith"), eventSuffix))) {
            log(logger, VB_STR("warning"), "ifm received unknown event type from %s: %s", peer, key);
            return;
        }
        // Taken anew for each entry and only around _processEvent; the decoding above runs outside
        // it.
        common::hold_base_link(self, [&] {
            return vb::call_method(self, VB_STR("_processEvent"), port, raw, master,
                                   vb::getattr(vb::global(VB_STR("CommDriver")),
                                               VB_STR("_parseTmgRawEvent")));
        });
    });
}

VB_METHOD(IfmIpBaseDriver, _eventListener, "self, netAddr, sock", (self, netAddr, sock),
R"(Body of the listener thread of netAddr on the bound socket sock: receives the pushes of the masters one request at a time (connections kept while the next request follows on them), hands events to the event buffers and timer pushes to the stream queues, and logs what it cannot take.

Ends with the stop message ";" (taken only from this host) or when the base driver closes; the sockets are closed then. Waits for connections and data with the interpreter's lock released (socket calls).)") {
    nb::object logger = front_end_logger();
    Listener l{self, netAddr, logger, nb::borrow(sock), nb::none()};
    // The one way out for the thread's resources. The socket's entry is removed last, after the
    // close, and pop has a default because the thread may end before the entry was made.
    auto end = [&] {
        l.close_conn();
        if (vb::attempt([&] {
            vb::call_method(sock, VB_STR("close"));
        })) {
        }
        vb::call_method(vb::getattr(self, VB_STR("_eventListenerSockets")), VB_STR("pop"), netAddr,
                        nb::none());
        log(logger, VB_STR("debug"), "ifm stopped event listener at %s:%s", vb::item(netAddr, 0),
            vb::item(netAddr, 1));
    };
    // Without a logger the listener does not serve at all: the socket is closed and the thread
    // ends before it starts to listen.
    if (!logger.is_valid()) {
        end();
        return nb::none();
    }
    vb::on_error([&] {
        // Recorded before listening starts, so that close() can find the socket and shut it down
        // while the thread is blocked on it.
        vb::setitem(vb::getattr(self, VB_STR("_eventListenerSockets")), netAddr, sock);
        vb::call_method(sock, VB_STR("listen"), vb::getattr(self, VB_STR("_eventListenerMaxConnections")));
        l.run();
    }, [&] {
        end();
    });
    // Reached when run() returned normally; a failure goes through the handler above instead.
    end();
    return nb::none();
}

// ---------------------------------------------------------------------------
// Timer pushes.
// ---------------------------------------------------------------------------
VB_METHOD(IfmIpBaseDriver, _processTimer, "self, evnum, pload, addr", (self, evnum, pload, addr),
R"(Decode the payload of one timer push of the master addr (the timer's counter, each port's process data in, other data points) and queue it, holding the base driver's lock.)") {
    nb::object logger = front_end_logger();
    // Collected over the loop and used only after it, so the counter entry may stand anywhere in
    // the payload. When it is missing, the data is still queued, with None for both.
    nb::object tmr = nb::none(), counter = nb::none();
    nb::dict pdIn, data;
    nb::object ifmMaster = vb::global(VB_STR("IfmMasterDriver"));
    nb::object fromhex = vb::getattr(nb::handle(reinterpret_cast<PyObject *>(&PyBytes_Type)),
                                     VB_STR("fromhex"));
    nb::str timerPrefix("/timer["), portPrefix("/iolinkmaster/port[");
    // Sorts the entries three ways: the timer's counter, the process data of a port, and any other
    // data point. An entry with an error code is logged and left out while the rest of the push is
    // kept.
    vb::for_each(vb::list_of(vb::call_method(pload, VB_STR("items"))), [&](nb::handle entry) {
        nb::object adr = vb::item(entry, 0);
        nb::object value = vb::item(entry, 1);
        nb::object code = vb::getitem(value, nb::str("code"));
        if (!vb::equal(code, nb::int_(200))) {
            log(logger, VB_STR("warning"), "ifm received stream data with error code %s at %s from %s",
                code, adr, addr);
            return;
        }
        nb::object v = vb::getitem(value, nb::str("data"));
        if (vb::truthy(vb::call_method(adr, VB_STR("startswith"), timerPrefix)) &&
            vb::truthy(vb::call_method(adr, VB_STR("endswith"), nb::str("/counter")))) {
            counter = v;
            // 7 is the length of "/timer[". For "/timer[2]/counter" the slice is "2]/counter", and
            // the part before the bracket gives timer 2. The counter's value is kept as received,
            // while the other entries are decoded from hex.
            nb::object rest = vb::checked(PySequence_GetSlice(adr.ptr(), 7, PY_SSIZE_T_MAX));
            tmr = vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
                           vb::item(vb::call_method(rest, VB_STR("split"), nb::str("]"), nb::int_(1)), 0));
            return;
        }
        nb::object octets = vb::call(fromhex, v);
        // Process data is keyed by the port number parsed behind portPrefix, so the address has to
        // begin with that prefix; other data points are keyed by their full address.
        if (vb::truthy(vb::call_method(adr, VB_STR("endswith"), nb::str("/iolinkdevice/pdin"))))
            vb::setitem(pdIn,
                        vb::call_method(ifmMaster, VB_STR("_parseAdrPort"), adr,
                                        nb::int_(PyUnicode_GET_LENGTH(portPrefix.ptr()))),
                        octets);
        else
            vb::setitem(data, adr, octets);
    });
    // Both parts of the push are queued in one call under the lock, after the decoding is done.
    common::hold_base_link(self, [&] {
        // An invalid object cannot be passed to a Python method, so a missing logger becomes None,
        // which _timerPush checks for.
        return vb::call_method(self, VB_STR("_timerPush"), addr, evnum, tmr, counter, pdIn, data,
                               logger.is_valid() ? nb::object(logger) : nb::none());
    });
    return nb::none();
}

VB_METHOD(IfmIpBaseDriver, _timerPush, "self, addr, evnum, tmr, counter, pdIn, data, logger",
          (self, addr, evnum, tmr, counter, pdIn, data, logger),
R"(Queue a decoded timer push of the master addr: (tmr, counter, pdIn) into its process-data queue and (tmr, counter, data) into its data queue, each part only when not empty; a master without the queue gets a warning. evnum is not used.)") {
    (void)evnum;
    // Each part looks up its own buffer, so a master may have one queue and not the other. With
    // pdIn {3: octets} and an empty data, only the process-data queue receives (tmr, counter, {3:
    // octets}), and no warning is given for the missing data queue.
    auto queue_into = [&](PyObject *buffers, nb::handle part, const char *warning) {
        if (!vb::truthy(part)) return;
        nb::object queue = vb::call_method(vb::getattr(self, buffers), VB_STR("get"), addr);
        if (queue.is_none()) {
            // The text is formatted by the logger: its two placeholders take addr and tmr, in this
            // order.
            if (!logger.is_none()) vb::call_method(logger, VB_STR("warning"), nb::str(warning), addr, tmr);
            return;
        }
        vb::call_method(queue, VB_STR("put"), vb::tuple_of({tmr, counter, part}));
    };
    queue_into(VB_STR("_pdStreamBuffer"), pdIn,
               "ifm ignore received stream process data for %s (timer %s): not registered");
    queue_into(VB_STR("_dataStreamBuffer"), data,
               "ifm ignore received stream data for %s (timer %s): not registered");
    return nb::none();
}

// ---------------------------------------------------------------------------
// The end of the base driver: no listener survives it.
// ---------------------------------------------------------------------------
VB_METHOD(IfmIpBaseDriver, close, "self", (self),
R"(Close the driver: its masters disconnected first (their streams and push subscriptions stopped while the listeners and the pool still serve them), then every push listener ended (the stop message sent to it; a listener that does not end on it has its socket shut down), then the HTTP side (the pool cleared). When a master could not be disconnected (IoddBaseDriver.close) the listeners and the pool are kept and the driver stays open.)") {
    // Has to come before the flag is set, because the listeners leave on the flag while the
    // masters still need them to end their streams. The returned bound is held until this method
    // returns.
    const common::CloseBound bound = common::close_masters_first(self);
    // Set before any listener is woken: a thread that fails or finishes a request from now on sees
    // the flag and ends, even if the stop message does not reach it.
    vb::call_method(vb::getattr(self, VB_STR("_listenersClosing")), VB_STR("set"));
    nb::object threads = vb::getattr(self, VB_STR("_eventListenerThreads"));
    nb::object socket = vb::global(VB_STR("socket"));
    // A listener is a thread that keeps the program from ending: a Ctrl-C
    // met here ends every listener all the same (each within its bounded
    // waits) and goes on afterwards (common::dropping_failures).
    vb::Caught interrupted;
    // Goes through a list of the items, since the loop removes entries from the map. The listeners
    // are ended one after another; each may take about 1 s to connect, 1 s to send and two waits
    // of 2 s, so the time adds up with the number of listeners.
    vb::for_each(vb::list_of(vb::call_method(threads, VB_STR("items"))), [&](nb::handle entry) {
        nb::object netAddr = vb::item(entry, 0);
        nb::object thread = vb::item(entry, 1);
        common::dropping_failures(interrupted, [&] {
            nb::object client = vb::call_method(socket, VB_STR("create_connection"), netAddr,
                                                nb::float_(1.0));
            // Guarded separately from the connecting, so the client socket is closed also when
            // sending fails.
            common::dropping_failures(interrupted, [&] {
                vb::call_method(client, VB_STR("sendall"), nb::bytes(";", 1));
            });
            vb::call_method(client, VB_STR("close"));
        });
        auto join = [&] {
            common::dropping_failures(interrupted, [&] {
                vb::call_method(thread, VB_STR("join"), nb::float_(2.0));
            });
        };
        join();
        if (vb::truthy(vb::call_method(thread, VB_STR("is_alive")))) {
            // None when the thread has already removed its socket on the way out; then only the
            // second wait is needed.
            nb::object sock = vb::call_method(vb::getattr(self, VB_STR("_eventListenerSockets")),
                                              VB_STR("get"), netAddr);
            if (!sock.is_none()) {
                common::dropping_failures(interrupted, [&] {
                    // On Linux this makes a blocked accept return with an error, which run() takes
                    // as the end because the flag is set. Where shutdown of a listening socket is
                    // refused, the failure is dropped.
                    vb::call_method(sock, VB_STR("shutdown"),
                                    vb::getattr(socket, VB_STR("SHUT_RDWR")));
                });
            }
            join();
        }
        vb::call_method(threads, VB_STR("pop"), netAddr, nb::none());
    });
    // Called on the class with self passed explicitly, so that this base's close runs and not this
    // method again. It comes after the listeners have been dealt with.
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("close"), self);
    // Raised only now, so that an interrupt met during the waits cannot leave later listeners or
    // the HTTP side unclosed.
    if (interrupted) interrupted.rethrow();
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
