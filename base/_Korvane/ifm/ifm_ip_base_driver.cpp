// IfmIpBaseDriver: the one base driver of the ifm masters reached over
// Ethernet ("ifm-IP"). It owns the HTTP pool that all of them share, one
// request lock per master, the connection-error flags and the time of the
// last exchange per master; it finds masters, reads a master's identity,
// makes a master blink and makes the master drivers. Every IoT-core
// telegram to an ifm Ethernet master is one POST through _sendRcv here.
// IfmIpCommDriver, its communication mixin, stands here too; the status
// codes are in ifm_codes.cpp.
#include "accessors.hpp"
#include "http_master.hpp"
#include "ifm/ifm.hpp"
#include "shared/ip_base_driver.hpp"

#include <initializer_list>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::ifm;
using common::registry;

// Carries each telegram to an Ethernet master through one method, _sendRcv, which waits for the
// master's link, leases the current HTTP pool, posts and gives the lease back. The telegram
// methods only arrange arguments: they hand _sendRcv to IfmCommDriver, which calls it back for the
// exchange. A new time-out swaps the pool while exchanges may be running, and counts kept per pool
// generation under the pool lock decide when an old pool can be closed. The constructor has to set
// up the locks and tables before the driver is started, as exchanges and option changes rely on
// them.
VB_CLASS(IfmIpCommDriver, "IfmIpCommDriver", "IfmCommDriver, IpCommDriver",
         R"(ifm IP comm driver.)");

// The base is called by its name: super() would follow the lookup order of the object's class and
// could run on into another base of the base driver below.
VB_METHOD(IfmIpCommDriver, __init__, "self", (self),
R"(The IP event mixin's state (event order, process-data stream queues); the telegram layer keeps none.)") {
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    return nb::none();
}

// The telegram methods defined for this class hide those of the same name in IfmCommDriver and
// take fewer arguments, without transport. Code that wants the inherited form has to ask
// IfmCommDriver by name. The constructors of the bases are likewise called one by one, by name.
VB_CLASS(IfmIpBaseDriver, "IfmIpBaseDriver",
         "HttpBaseDriver, TcpListenerBaseDriver, IfmBaseDriver, IfmIpCommDriver",
         R"(ifm IP base driver.)");

nb::object ip_base() { return vb::global(VB_STR("IfmIpBaseDriver")); }

// ---------------------------------------------------------------------------
// The pool and its replacement. A new time-out makes a new pool; exchanges
// already under way finish on the pool they started with, and an old pool
// is closed once no exchange that may use it is left. Each exchange notes
// the pool's generation when it starts; it may meet that pool or a later
// one, never an earlier one, so the pool of generation g is idle once every
// exchange under way started after g.
// ---------------------------------------------------------------------------
void init_pool_state(nb::handle self) {
    // This lock guards the three values below and the swap of _http. _httpInFlight maps a
    // generation to its number of running exchanges and has no entry for a generation without any;
    // _httpRetired holds pairs of generation and pool.
    vb::setattr(self, VB_STR("_httpPoolLock"),
                vb::call(vb::getattr(vb::import("threading"), VB_STR("Lock"))));
    vb::setattr(self, VB_STR("_httpGeneration"), nb::int_(0));
    vb::setattr(self, VB_STR("_httpInFlight"), nb::dict());
    vb::setattr(self, VB_STR("_httpRetired"), nb::list());
}

nb::object pool_lock(nb::handle self) { return vb::getattr(self, VB_STR("_httpPoolLock")); }

// An exchange starts: its generation, counted as under way.
nb::object lease_pool(nb::handle self) {
    // Generation and count are handled in one hold of the lock. With a gap between them, a swap
    // could find no exchange under way and close the pool that this one is about to use.
    return with_lock(pool_lock(self), [&] {
        nb::object gen = vb::getattr(self, VB_STR("_httpGeneration"));
        nb::object counts = vb::getattr(self, VB_STR("_httpInFlight"));
        // The first exchange of a generation starts from the default 0. Two exchanges running in
        // generation 3 make the entry {3: 2}.
        vb::setitem(counts, gen,
                    vb::add(vb::call_method(counts, VB_STR("get"), gen, nb::int_(0)), nb::int_(1)));
        return gen;
    });
}

// The retired pools no exchange under way can meet any more, taken off the
// list (under the pool lock).
nb::list idle_retired(nb::handle self) {
    // Needs the pool lock held by the caller, since it reads the counts and replaces the list of
    // retired pools.
    nb::object counts = vb::getattr(self, VB_STR("_httpInFlight"));
    nb::object oldest = nb::none();
    vb::for_each(vb::list_of(vb::call_method(counts, VB_STR("keys"))), [&](nb::handle gen) {
        // Finds the lowest generation still in use. This relies on release_pool deleting an entry
        // that reaches zero; one left at zero would hold back its pool and all later ones.
        if (oldest.is_none() || vb::compare(gen, oldest, Py_LT)) oldest = nb::borrow(gen);
    });
    nb::object retired = vb::getattr(self, VB_STR("_httpRetired"));
    nb::list idle, kept;
    vb::for_each(retired, [&](nb::handle entry) {
        // Example: generations 0, 1 and 2 are retired and the counts are {1: 1, 3: 2}. The oldest
        // is 1, so pool 0 is idle. Pool 2 is kept although nothing started in it, because the
        // exchange of generation 1 may have met it. With no exchange under way, every retired pool
        // is idle.
        if (oldest.is_none() || vb::compare(vb::item(entry, 0), oldest, Py_LT))
            idle.append(vb::item(entry, 1));
        else
            kept.append(entry);
    });
    vb::setattr(self, VB_STR("_httpRetired"), kept);
    return idle;
}

// Called after the pool lock is let go, so that closing connections does not hold up exchanges
// that want a lease.
void close_pools(nb::handle pools) {
    vb::for_each(pools, [&](nb::handle pool) { vb::call_method(pool, VB_STR("clear")); });
}

// An exchange of generation `gen` has ended: the pools now idle are closed.
void release_pool(nb::handle self, nb::handle gen) {
    // Each lease must be given back exactly once: a second release finds no entry and raises, or
    // takes away the count of another exchange.
    nb::object idle = with_lock(pool_lock(self), [&] {
        nb::object counts = vb::getattr(self, VB_STR("_httpInFlight"));
        nb::object left =
            vb::checked(PyNumber_Subtract(vb::getitem(counts, gen).ptr(), nb::int_(1).ptr()));
        if (vb::truthy(left))
            vb::setitem(counts, gen, left);
        else
            vb::delitem(counts, gen);
        return nb::object(idle_retired(self));
    });
    close_pools(idle);
}

// A new pool with the current time-out and _maxConnections in place of the
// existing one (under the base driver's lock); the old one is closed now
// when idle, else once the exchanges that may use it have ended.
void replace_pool(nb::handle self) {
    // The base driver's lock is taken first and the pool lock inside it; keep to this order, as
    // taking them the other way round elsewhere could block both threads for good.
    common::hold_base_link(self, [&] {
        nb::object idle = with_lock(pool_lock(self), [&] {
            nb::object old = vb::getattr(self, VB_STR("_http"));
            nb::object gen = vb::getattr(self, VB_STR("_httpGeneration"));
            vb::setattr(self, VB_STR("_http"), nb::none());
            vb::call_method(self, VB_STR("initHttp"),
                            vb::kw<"maxsize">(vb::getattr(self, VB_STR("_maxConnections"))));
            // Raised in the same hold of the lock as the swap, so a lease that gets the new number
            // can only meet the new pool or a later one.
            vb::setattr(self, VB_STR("_httpGeneration"), vb::add(gen, nb::int_(1)));
            // The old pool is filed under the number it had before. Swapping in generation 4 files
            // (4, old) and makes the new pool generation 5; exchanges leased at 4 or earlier keep
            // the old one open.
            vb::call_method(vb::getattr(self, VB_STR("_httpRetired")), VB_STR("append"),
                            vb::tuple_of({gen, old}));
            // Asked after the old pool is on the list, so that it is returned for closing at once
            // when no exchange is running.
            return nb::object(idle_retired(self));
        });
        close_pools(idle);
        return nb::object();
    });
}

// ---------------------------------------------------------------------------
// Construction and options.
// ---------------------------------------------------------------------------
VB_METHOD(IfmIpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the HTTP base driver's constructor">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the HTTP base driver's constructor">) portNumbering),
R"(Create the one ifm-IP base driver of the process: the defaults, then the caller's options, the HTTP pool (maxConnections connections), registered.

A second one while the first is registered raises DriverException "ifm-IP already active."; a failure on the way leaves nothing registered.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Stays false until the base constructors have run, so a constructor that fails on the way
    // does not leave the driver marked as active.
    vb::setattr(self, VB_STR("_active"), Py_False);
    // The dict is made inside the loop, one for each name; a single shared one would mix the
    // entries of all these tables.
    for (PyObject *name : {VB_STR("_eventListenerThreads"), VB_STR("_eventListenerPorts"),
                           VB_STR("_smobListenerPorts"), VB_STR("_timerListenerAdrs"),
                           VB_STR("_smobListenerDtMs"), VB_STR("_timerListenerDtMs")})
        vb::setattr(self, name, nb::dict());
    // The listening sockets by listener address, and the signal of the
    // driver's end to its listeners (ifm_ip_push.cpp).
    vb::setattr(self, VB_STR("_eventListenerSockets"), nb::dict());
    vb::setattr(self, VB_STR("_listenersClosing"),
                vb::call(vb::getattr(vb::import("threading"), VB_STR("Event"))));
    vb::call_method(vb::global(VB_STR("IfmBaseDriver")), VB_STR("__init__"), self);
    // Stands before the HTTP and listener constructors, so a refused second driver does not get as
    // far as running them.
    ip_base::refuse_second(self);
    vb::setattr(self, VB_STR("_hasConnErr"), nb::dict());
    vb::setattr(self, VB_STR("_masterThreadLocks"), nb::dict());
    vb::setattr(self, VB_STR("_dataStreamBuffer"), nb::dict());
    // The lock and counts must exist before the HTTP side is set up and started, because each
    // exchange and each swap of the pool uses them.
    init_pool_state(self);
    vb::call_method(vb::global(VB_STR("IfmIpCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering, nb::float_(10.0));
    vb::call_method(vb::global(VB_STR("TcpListenerBaseDriver")), VB_STR("__init__"), self,
                    driverPaths, opts, portNumbering, nb::float_(10.0));
    vb::setattr(self, VB_STR("_version"), nb::str("1.6.13"));
    vb::setattr(self, VB_STR("_build"), nb::str("0005"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2024/11/21"));
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::dict());
    vb::setattr(self, VB_STR("_eventCheckDisabled"), nb::dict());
    vb::setattr(self, VB_STR("_eventCheckLock"),
                vb::call(vb::getattr(vb::import("threading"), VB_STR("Lock"))));
    vb::setattr(self, VB_STR("_active"), Py_True);
    vb::setattr(self, VB_STR("_smobUseTimer0"), Py_True);
    vb::setattr(self, VB_STR("_cbAdr"), nb::str("/quenlix"));
    vb::setattr(self, VB_STR("_discoverRetries"), nb::int_(3));
    vb::setattr(self, VB_STR("_eventListenPort"), nb::int_(8080));
    vb::setattr(self, VB_STR("_maxConnections"), nb::int_(10));
    vb::setattr(self, VB_STR("_eventListenerMaxConnections"), nb::int_(20));
    vb::setattr(self, VB_STR("_smobEnabled"), Py_True);
    // Kept as a tuple, the same form that timer_indexes returns for the option.
    vb::setattr(self, VB_STR("_timersEnabled"), vb::tuple_of({nb::int_(1), nb::int_(2)}));
    // Comes last because it applies the caller's options: a default assigned after it would
    // overwrite what the caller chose.
    ip_base::start_http_driver(self, opts);
    return nb::none();
}

// The option "timersEnabled": a sequence of timer indexes (integers), kept
// as a tuple of ints.
nb::object timer_indexes(nb::handle value) {
    nb::list found;
    // Lists, tuples, sets and frozensets are taken. A string is refused though it can be iterated,
    // and a set gives its indexes in no fixed order.
    bool sequence = PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) ||
                    PyAnySet_Check(value.ptr());
    if (sequence)
        vb::for_each(value, [&](nb::handle item) {
            // Takes whatever offers an integer index, so 2 passes while 2.0 and "2" do not.
            if (!PyIndex_Check(item.ptr())) {
                // One bad item refuses the whole option with the same error as a wrong container:
                // [1, 2.0] raises and does not give (1,). An empty list is allowed and gives an
                // empty tuple.
                sequence = false;
                return false;
            }
            found.append(vb::checked(PyNumber_Index(item.ptr())));
            return true;
        });
    if (!sequence)
        vb::fail(PyExc_ValueError, "timersEnabled %R is not a sequence of timer indexes",
                 value.ptr());
    return vb::tuple_from(found);
}

// The time-out is read first but put to use last, so that a new pool sees the maxConnections of
// the same call: with timeout 5 and maxConnections 20, 20 is stored before the pool is made. Given
// alone, maxConnections is only stored here and counts from the next pool on.
VB_METHOD(IfmIpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels, then in this order "httpTimeout" (deprecated: use "timeout"), "timeout" (seconds, before "httpTimeout"), "eventListenerPort" (an integer from 0 to 65535), "maxConnections", "eventListenerMaxConnections" (integers, at least 1), "discoverTimeout" (seconds above 0, for every ifm-IP base driver of the process), "maxNumParallelDiscoveries" (an integer, at least 1), "smobEnabled" (a truth value) and "timersEnabled" (a sequence of timer indexes, kept as a tuple).

A time-out makes a new pool with the current maxConnections; exchanges under way finish on the old one, which is closed once they have. A value of no use raises a ValueError naming the option; the options before it stay applied.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    nb::str http("httpTimeout"), timeout("timeout");
    nb::object newTimeout;
    if (vb::contains(opts, http)) {
        log(front_end_logger(), VB_STR("deprecated"), "'httpTimeout': use 'timeout' instead.");
        newTimeout = common::option_seconds(vb::getitem(opts, http), "httpTimeout");
    }
    // Overwrites a value taken from "httpTimeout": with 5 there and 8 here, 8 holds. The older
    // option is still checked, so a bad value in it raises even when this one is given.
    if (vb::contains(opts, timeout))
        newTimeout = common::option_seconds(vb::getitem(opts, timeout), "timeout");
    enum class Kind { seconds, port, count, truth, timers };
    // attr is null just for "discoverTimeout", which is stored on the class under a fixed name and
    // not on this object.
    struct Key {
        const char *key;
        PyObject *attr;
        Kind kind;
    };
    // The order of the rows is the order in which options are applied, and so decides which of
    // them are already in force when a later one raises.
    const Key keys[] = {
        {"eventListenerPort", VB_STR("_eventListenPort"), Kind::port},
        {"maxConnections", VB_STR("_maxConnections"), Kind::count},
        {"eventListenerMaxConnections", VB_STR("_eventListenerMaxConnections"), Kind::count},
        {"discoverTimeout", nullptr, Kind::seconds},
        {"maxNumParallelDiscoveries", VB_STR("_maxNumParallelDiscoveries"), Kind::count},
        {"smobEnabled", VB_STR("_smobEnabled"), Kind::truth},
        {"timersEnabled", VB_STR("_timersEnabled"), Kind::timers},
    };
    for (const Key &k : keys) {
        nb::str key(k.key);
        if (!vb::contains(opts, key)) continue;
        nb::object value = vb::getitem(opts, key);
        switch (k.kind) {
        case Kind::seconds:
            // Set on the class, which is why it reaches every driver object that has no value of
            // its own.
            vb::setattr(ip_base(), VB_STR("_discoverTimeout"),
                        common::option_seconds(value, k.key));
            break;
        case Kind::port:
            vb::setattr(self, k.attr, common::option_integer(value, k.key, 0, 65535));
            break;
        // Has a lower limit only; 0 is refused, as is a negative number.
        case Kind::count:
            vb::setattr(self, k.attr, common::option_integer(value, k.key, 1));
            break;
        // Python's truth test: 0, None and "" switch it off, but any text that is not empty
        // switches it on, "false" included.
        case Kind::truth:
            vb::setattr(self, k.attr, nb::bool_(vb::truthy(value)));
            break;
        case Kind::timers:
            vb::setattr(self, k.attr, timer_indexes(value));
            break;
        }
    }
    // Invalid when neither time-out option was given, and then the pool stays as it is.
    if (newTimeout.is_valid()) {
        vb::setattr(self, VB_STR("_httpTimeout"), newTimeout);
        // The time-out is stored before the swap because the new pool takes it from there. While
        // no pool exists yet, storing it is enough.
        if (!vb::getattr(self, VB_STR("_http")).is_none()) replace_pool(self);
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Masters: identity, discovery, blinking, the master driver.
// ---------------------------------------------------------------------------

// A closed driver sends nothing: its exchanges and its discovery end with
// the registry's refusal of a closed driver, DriverException "No driver
// registered for ifm-IP.", before anything goes out
// (common::refuse_closed_base). The masters a close disconnects make their
// last exchanges before the driver is marked closed.
VB_METHOD(IfmIpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self, (common::HostAddressAs<"target", common::kHostRecord>) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Create the ifm-IP master driver of target (an address or a discovered-master record) with this driver's options merged in; connected when connect is true.

A master that cannot be reached, a host name that does not resolve, or an answer that is no JSON raises CouldNotOpenMasterException with the error's text; other errors pass unchanged.)") {
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), options);
    nb::object master;
    // The error is caught first and judged afterwards, so that one place decides which kinds mean
    // that the master could not be opened.
    if (vb::Caught e = vb::attempt([&] {
            master = vb::call(vb::global(VB_STR("IfmIpMasterDriver")), self, target, opts, connect);
        })) {
        // ConnectTimeoutError is named on its own because in urllib3 it is no RequestError,
        // whereas MaxRetryError is one and needs no mention. gaierror is the failed look-up of a
        // host name.
        bool unreachable =
            common::urllib3_error(e, {VB_STR("RequestError"), VB_STR("ConnectTimeoutError")}) ||
            e.matches(vb::getattr(vb::global(VB_STR("socket")), VB_STR("gaierror"))) ||
            e.matches(vb::getattr(vb::global(VB_STR("json")), VB_STR("JSONDecodeError")));
        // Passes on the very exception that was caught, with its type and traceback.
        if (!unreachable) e.rethrow();
        vb::raise("CouldNotOpenMasterException", vb::str(e.value()));
    }
    return master;

}

VB_METHOD(IfmIpBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::HostAddressAs<"address">) address, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(The master information of the ifm master at address (its data-point tree read once, then one multi-read of its device information); the address is then entered in the driver's master addresses. Errors pass on and nothing is entered. TypeError for an address that is no text, before the master is asked.)") {
    // The same transport serves both reads, so the tree and the device information each go through
    // the checks and the master's lock in _sendRcv.
    nb::object sendRcv = vb::getattr(self, VB_STR("_sendRcv"));
    nb::object tree = vb::call_method(self, VB_STR("_getTree"), address, sendRcv, stat,
                                      vb::kw<"noLock">(noLock));
    nb::object info = vb::call_method(vb::global(VB_STR("IfmCommDriver")), VB_STR("_getMasterInfo"),
                                      address, tree, nb::none(), sendRcv, stat, noLock);
    // Done last on purpose: an error in either read leaves before this line, and the address is
    // not entered.
    vb::call_method(self, VB_STR("_registerMasterIp"), address);
    return info;
}

VB_METHOD(IfmIpBaseDriver, discover, "self, address=None, options=None, match=None",
          (self, (common::HostAddressAs<"address", common::kHostNone | common::kHostLists>) address,
           (common::Options<"options">) options, (vb::AsGiven<"not used">) match),
R"(Discover ifm masters (see HttpBaseDriver.discover): a sweep by MAC address asks only hosts whose MAC address begins with "00:02:01:". The sweep pings each address, which needs the setting net.ipv4.ping_group_range to allow unprivileged ICMP echo. A closed driver asks no master: DriverException "No driver registered for ifm-IP.".)") {
    // Checked here as well as in _sendRcv, because the sweep would otherwise start pinging before
    // the first telegram is refused.
    common::refuse_closed_base(self);
    // Called on the class by name; self.discover would come straight back to this method.
    return vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("discover"), self, address,
                           options, match, nb::str("00:02:01:"));
}

// Goes through this class's own _getTlg and so waits its turn at the master like any other
// telegram. The answer is dropped; a failure reaches the caller as the exception raised on the
// way.
VB_METHOD(IfmIpBaseDriver, discoveryBlink, "self, target",
          (self, (common::HostAddressAs<"target", common::kHostRecord>) target),
R"(Make the master target (an address or a discovered-master record) signal itself ("firmware/signal").)") {
    nb::object address = common::target_address(target);
    nb::object stat = vb::call_method(self, VB_STR("_getStat"), address, nb::int_(-1));
    vb::call_method(self, VB_STR("_getTlg"), address, nb::str("firmware/signal"), stat);
    return nb::none();
}

// ---------------------------------------------------------------------------
// The telegram layer over this driver's transport.
// ---------------------------------------------------------------------------

// IfmCommDriver.<name>(address, self._sendRcv, *head, self._cid, *tail,
// noLock=noLock): the caller's cid is not used.
nb::object through_layer(nb::handle self, PyObject *name, nb::handle address,
                         std::initializer_list<nb::handle> head,
                         std::initializer_list<nb::handle> tail, nb::handle noLock) {
    // The client id stands in the middle of the layer's arguments, hence the two lists. For
    // _getTlgMulti the call becomes (address, _sendRcv, adrs, stat, auth, _cid, base, strip) with
    // noLock as a keyword.
    nb::list args;
    args.append(address);
    args.append(vb::getattr(self, VB_STR("_sendRcv")));
    for (nb::handle h : head) args.append(h);
    args.append(vb::getattr(self, VB_STR("_cid")));
    for (nb::handle h : tail) args.append(h);
    nb::dict kw;
    vb::dict_set(kw, "noLock", noLock);
    // Must come from IfmCommDriver and not from self: self would yield the method of the same name
    // below, which calls this helper again without end.
    nb::object fn = vb::getattr(vb::global(VB_STR("IfmCommDriver")), name);
    return vb::call_object(fn, nb::tuple(args), kw);
}

// Shared by the reading methods. The names in each method's own list have to follow the order
// given here.
constexpr const char *kGetSig =
    "self, address, adr, stat, data=None, auth=None, cid=-1, noLock=False";
constexpr const char *kSetSig =
    "self, address, adr, stat, value, auth=None, cid=-1, duration=None, noLock=False";

// Nothing follows the client id in this call, so the second list is empty.
VB_METHOD(IfmIpBaseDriver, _getTlgValue, kGetSig, (self, address, adr, stat, data, auth, cid, noLock),
R"(IfmCommDriver._getTlgValue over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_getTlgValue"), address, {adr, stat, data, auth}, {}, noLock);
}

// base and strip go behind the client id, unlike the arguments of the single reads, which all
// stand before it.
VB_METHOD(IfmIpBaseDriver, _getTlgMulti,
          "self, address, adrs, stat, auth=None, cid=-1, base='', strip=None, noLock=False",
          (self, address, adrs, stat, auth, cid, base, strip, noLock),
R"(IfmCommDriver._getTlgMulti over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_getTlgMulti"), address, {adrs, stat, auth}, {base, strip},
                         noLock);
}

VB_METHOD(IfmIpBaseDriver, _getTlgData, kGetSig, (self, address, adr, stat, data, auth, cid, noLock),
R"(IfmCommDriver._getTlgData over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_getTlgData"), address, {adr, stat, data, auth}, {}, noLock);
}

// duration is the one argument behind the client id; None, its default, is handed on as it is.
VB_METHOD(IfmIpBaseDriver, _setTlgValueStr, kSetSig,
          (self, address, adr, stat, value, auth, cid, duration, noLock),
R"(IfmCommDriver._setTlgValueStr over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_setTlgValueStr"), address, {adr, stat, value, auth},
                         {duration}, noLock);
}

VB_METHOD(IfmIpBaseDriver, _setTlgValue, kSetSig,
          (self, address, adr, stat, value, auth, cid, duration, noLock),
R"(IfmCommDriver._setTlgValue over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_setTlgValue"), address, {adr, stat, value, auth},
                         {duration}, noLock);
}

// discoveryBlink also comes through here, leaving data and auth at None.
VB_METHOD(IfmIpBaseDriver, _getTlg, kGetSig, (self, address, adr, stat, data, auth, cid, noLock),
R"(IfmCommDriver._getTlg over this driver's transport and client id (cid is not used).)") {
    (void)cid;
    return through_layer(self, VB_STR("_getTlg"), address, {adr, stat, data, auth}, {}, noLock);
}

// ---------------------------------------------------------------------------
// One exchange.
// ---------------------------------------------------------------------------
bool flag_set(nb::handle flags, nb::handle address) {
    // A master not asked before has no entry; get then gives None, which counts as no error.
    return vb::truthy(vb::call_method(flags, VB_STR("get"), address));
}

VB_METHOD(IfmIpBaseDriver, _sendRcv,
          "self, address, data, stat=None, auth=None, noLock=False, timeout=0, wait=0",
          (self, address, data, stat, auth, noLock, timeout, wait),
R"(POST the telegram data to the master at address (no scheme, no path; ":port" allowed) and return the answer's body (bytes).

timeout: seconds for this request alone, without retries; 0 for the pool's time-out and retries. stat, auth, noLock and wait do not change the exchange (the telegram holds its credentials; the telegram layer records the statistics). Requests to one master run one at a time under that master's lock.

A master that cannot be reached raises urllib3's error and marks the master's connection error (logged once per run of failures); a connection broken off raises RequestException with code 0 and marks it too; any answer clears the mark. An HTTP status other than 200 raises DriverException "Failed to read request for <address>: <status>". A closed driver sends nothing: DriverException "No driver registered for ifm-IP.".)") {
    (void)stat, (void)auth, (void)noLock, (void)wait;
    // Comes before the time and the lock are touched, so a refused call leaves no trace in the
    // tables.
    common::refuse_closed_base(self);
    // Noted before the wait for the link, so the time is that of the attempt, and failed exchanges
    // count too.
    vb::setitem(vb::getattr(self, VB_STR("_lastEventCheckTime")), address,
                vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));
    nb::object logger = common::front_end_logger_required(self);
    // One lock for each address: requests to different masters can run side by side on the shared
    // pool.
    nb::object lock = common::master_lock(self, address);
    nb::object flags = vb::getattr(self, VB_STR("_hasConnErr"));

    // The flag is tested before it is set, which limits the message to the first failure. Three
    // failures and then an answer log one connection error and one return.
    auto broken_off = [&] {
        if (!flag_set(flags, address))
            vb::call_method(logger, VB_STR("debug"), nb::str("ifm-IP %s: connection error"),
                            address);
        vb::setitem(flags, address, nb::handle(Py_True));
    };
    // The master's link: one request at a time, taken through the gate's
    // hold (a stream's call-back, whose tick holds it, goes on as its
    // holder; a master disconnected while the request waited sends nothing).
    nb::object response = common::hold_link(
        lock, common::Gate::call_for(self, address), common::kLinkWaitLimit, [&] {
        return vb::percent(nb::str("ifm-IP %s: time-out waiting for the link lock"),
                           vb::items(address));
    }, [&] {
        // Logged while the link is held, so the send lines of one master appear in the order in
        // which its telegrams go out.
        vb::call_method(logger, VB_STR("debugSendRecv"), nb::str("ifm-IP %s: send %s"), address,
                        data);
        // Leased only once the link is held; a request still waiting for its turn does not keep a
        // retired pool open.
        nb::object gen = lease_pool(self);
        nb::object r;
        if (vb::Caught e = vb::attempt([&] {
            r = vb::call_method(self, VB_STR("postHttp"), address, data, nb::none(), timeout);
        })) {
            // The lease goes back before the error is judged, since each branch below leaves by
            // raising. The release further down then serves the good path alone.
            release_pool(self, gen);
            // The master was not reached. The error is marked and passed on unchanged, which lets
            // getMaster recognise its type.
            if (common::urllib3_error(e, {VB_STR("MaxRetryError"), VB_STR("ConnectTimeoutError")})) {
                broken_off();
                e.rethrow();
            }
            // Errors of other kinds say nothing about the connection and pass without marking it.
            if (!common::urllib3_error(e, {VB_STR("ProtocolError")})) e.rethrow();
            // No answer at all: a connection error, never a "not found".
            broken_off();
            nb::object text = vb::str(e.value());
            vb::raise("RequestException", text, nb::int_(0));
        }
        release_pool(self, gen);
        return r;
    });
    // Read before the flag is cleared in the next step; the other way round this message would
    // never appear.
    if (flag_set(flags, address))
        vb::call_method(logger, VB_STR("debug"), nb::str("ifm-IP %s: connection back again"),
                        address);
    // Cleared before the status is looked at: a master that answers 503 is reachable, even though
    // the request fails below.
    vb::setitem(flags, address, nb::handle(Py_False));
    nb::object status = vb::getattr(response, VB_STR("status"));
    // Raised after the link has been released, so a refused request does not hold up the next one
    // for this master.
    if (!vb::equal(status, nb::int_(200)))
        vb::raise("DriverException",
                  vb::add(vb::add(nb::str("Failed to read request for "), vb::str(address)),
                          vb::add(nb::str(": "), vb::str(status))));
    nb::object body = vb::getattr(response, VB_STR("data"));
    // Reached for status 200 only, so the body of a refused answer is not logged. As the link is
    // free again, the send line of the next request may come before this one.
    vb::call_method(logger, VB_STR("debugSendRecv"), nb::str("ifm-IP %s: recv %s"), address, body);
    return body;
}

VB_STATIC_VALUE(IfmIpBaseDriver, driverName, nb::str("ifm-IP"), R"(Returns driver name)");

// Names the same class that getMaster creates; the two have to be changed together.
VB_STATIC_GLOBAL(IfmIpBaseDriver, getMasterDriverType, "IfmIpMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
