// RestIpBaseDriver: the one base driver of the masters reached over the
// IO-Link JSON REST API ("REST-IP"). It owns the HTTP pool that all REST
// masters of the process share (HttpBaseDriver), identifies gateways for
// discovery and for the master drivers, and makes the master drivers.
// Discovery is the HTTP base's sweep, which asks getMasterInfo.
#include "rest/rest.hpp"
#include "shared/ip_base_driver.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::rest;

// Holds what the REST masters of a process share: the HTTP pool, the time-outs and the event
// poll's state by gateway address. The constructor refuses a second registered instance before it
// runs the communication and HTTP set-up, then sets defaults and starts the driver with the
// options. getMaster builds a RestIpMasterDriver, whose constructor calls back into getMasterInfo
// here to identify the gateway. refreshOptions changes settings on the running driver and reaches
// through apply_pool_timeout into connections pools already in use.
VB_CLASS(RestIpBaseDriver, "RestIpBaseDriver", "HttpBaseDriver, RestBaseDriver, RestIpCommDriver",
         R"(Rest API IP base driver.)");

// In seconds, and kept on the class: refreshOptions also writes it there and not on the instance.
VB_ATTR(RestIpBaseDriver, _discoverTimeout, nb::float_(5.0));

// A time-out given after the pool was made: the pool's settings take it for
// the hosts it serves already and for those it meets later. The pool itself
// stays, as other masters hold connections in it.
void apply_pool_timeout(nb::handle self, nb::handle timeout) {
    // Without a pool there is nothing to update; refreshOptions has already stored the value in
    // _httpTimeout when it calls this.
    nb::object pool = vb::getattr(self, VB_STR("_http"));
    if (pool.is_none()) return;
    // urllib3's pool manager passes these keywords to each host pool it creates, which covers
    // gateways first contacted after the change.
    nb::object kw = vb::getattr_opt(pool, VB_STR("connection_pool_kw"));
    if (kw.is_valid()) vb::setitem(kw, nb::str("timeout"), timeout);
    nb::object hosts = vb::getattr_opt(pool, VB_STR("pools"));
    if (!hosts.is_valid()) return;
    // Host pools hold a urllib3 Timeout object; a plain number is converted only in their
    // constructor, which setting the attribute bypasses. from_float(10.0) allows 10 s for
    // connecting and 10 s for a read.
    nb::object value = vb::call_method(
        vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("Timeout")), VB_STR("from_float"),
        timeout);
    // The keys are copied into a list first, so the loop does not depend on the container staying
    // unchanged. A host pool dropped in the meantime gives None and is skipped.
    vb::for_each(vb::list_of(vb::call_method(hosts, VB_STR("keys"))), [&](nb::handle key) {
        nb::object host = vb::call_method(hosts, VB_STR("get"), key);
        if (!host.is_none()) vb::setattr(host, VB_STR("timeout"), value);
    });
}

VB_METHOD(RestIpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"handed to the base driver's set-up">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the base driver's set-up, which keeps it">) portNumbering),
R"(Create the one REST-IP base driver of the process: the REST API description read (once per process), the options applied, the HTTP pool made, registered.

A second one while the first is registered raises DriverException.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Stays False until the base initialisers have run, so a set-up that raises before then leaves
    // the object marked inactive.
    vb::setattr(self, VB_STR("_active"), Py_False);
    // The event poll's state, by gateway address (rest_gateway_events.cpp).
    vb::setattr(self, VB_STR("_lastEvent"), nb::dict());
    vb::setattr(self, VB_STR("_statusEvents"), nb::dict());
    vb::call_method(vb::global(VB_STR("RestBaseDriver")), VB_STR("__init__"), self);
    // The object's actual type is checked, so an instance of a subclass is looked up under its own
    // class.
    nb::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
    // This test stands before the communication and HTTP initialisers, so a refused second driver
    // never reaches them.
    if (vb::truthy(vb::call_method(registry(), VB_STR("checkBaseDriverActive"), cls)))
        vb::raise("DriverException",
                  vb::add(vb::str(vb::call_method(self, VB_STR("driverName"))),
                          nb::str(" already active.")));
    vb::setattr(self, VB_STR("_hasConnErr"), nb::dict());
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::dict());
    vb::setattr(self, VB_STR("_masterThreadLocks"), nb::dict());
    vb::call_method(vb::global(VB_STR("RestIpCommDriver")), VB_STR("__init__"), self);
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering, nb::float_(10.0));
    vb::setattr(self, VB_STR("_version"), nb::str("1.7.0"));
    vb::setattr(self, VB_STR("_build"), nb::str("0002"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2025/03/23"));
    vb::setattr(self, VB_STR("_active"), Py_True);
    vb::setattr(self, VB_STR("_discoverRetries"), nb::int_(3));
    vb::setattr(self, VB_STR("_maxConnections"), nb::int_(10));
    // With 0, the first poll of a gateway only notes the newest entry; with 3 it fetches the
    // newest three and treats them all as new. The defaults are set before start_http_driver
    // receives the options, since set later they would overwrite a value applied there.
    vb::setattr(self, VB_STR("_eventReadLastest"), nb::int_(0));
    ip_base::start_http_driver(self, opts);
    return nb::none();
}

// The class is looked up by name in urllib3.exceptions when an error is being handled. Its
// TimeoutError is the parent of the connect and the read time-out errors, so one name covers both.
bool is_urllib3_error(const vb::Caught &e, PyObject *name) {
    nb::object exceptions = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    return e.matches(vb::getattr(exceptions, name));
}

VB_METHOD(RestIpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self, (common::TargetAddress) target, (common::Options<"options">) options,
           (common::Flag<"connect">) connect),
R"(Create the REST-IP master driver of target (an address or a discovered-master record).

A master that does not answer in time, or an address that makes no URL,
raises CouldNotOpenMasterException.)") {
    nb::object address = nb::borrow(target);
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), options);
    nb::object master;
    // The master's constructor always contacts the gateway, even with connect false, so network
    // errors surface in this call.
    if (vb::Caught e = vb::attempt([&] {
            master =
                vb::call(vb::global(VB_STR("RestIpMasterDriver")), self, address, opts, connect);
        })) {
        // Only these two urllib3 errors are translated, with their text kept; others, such as a
        // DriverException from the constructor, go on with their own type.
        if (!is_urllib3_error(e, VB_STR("TimeoutError")) &&
            !is_urllib3_error(e, VB_STR("LocationValueError")))
            e.rethrow();
        vb::raise("CouldNotOpenMasterException", vb::str(e.value()));
    }
    return master;

}

VB_METHOD(RestIpBaseDriver, getMasterInfo, "self, address, stat, noLock=False",
          (self, (common::Text<"address">) address, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(Gateway information of the REST gateway at address (see RestCommDriver._getMasterInfo); the address is then entered in the driver's master addresses. A closed driver asks nothing: DriverException "No driver registered for REST-IP.".)") {
    // A closed base driver sends nothing: the registry's refusal naming it.
    common::refuse_closed_base(self);
    nb::object record = vb::call_method(self, VB_STR("_getMasterInfo"), address, nb::none(),
                                        vb::getattr(self, VB_STR("_sendRcv")), stat, noLock);
    // Entered after the read, so a gateway whose request raises is not added to the master
    // addresses.
    vb::call_method(self, VB_STR("_registerMasterIp"), address);
    return record;
}

VB_RAISES(RestIpBaseDriver, discoveryBlink, "self, target", "NotSupportedError",
          R"(REST masters cannot blink: raises NotSupportedError.)");

VB_METHOD(RestIpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels, then "timeout" (HTTP time-out in seconds above 0, also for the pool made already), "maxConnections" (an integer, at least 1), "discoverTimeout" (seconds above 0, for every REST-IP base driver of the process) and "eventReadLatest" (an integer, at least 0). A value of no use is refused with a ValueError naming the option; the options before it stay applied.)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The Ethernet level applies the base level's options first.
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    nb::str timeout("timeout"), maxConn("maxConnections"), discover("discoverTimeout"),
        latest("eventReadLatest");
    // Each option is checked and applied before the next is looked at: "timeout" 20 with
    // "maxConnections" 0 raises for the second and leaves the time-out at 20.
    if (vb::contains(opts, timeout)) {
        nb::object value = common::option_seconds(vb::getitem(opts, timeout), "timeout");
        vb::setattr(self, VB_STR("_httpTimeout"), value);
        apply_pool_timeout(self, value);
    }
    if (vb::contains(opts, maxConn))
        vb::setattr(self, VB_STR("_maxConnections"),
                    common::option_integer(vb::getitem(opts, maxConn), "maxConnections", 1));
    if (vb::contains(opts, discover))
        vb::setattr(ip_base_cls(), VB_STR("_discoverTimeout"),
                    common::option_seconds(vb::getitem(opts, discover), "discoverTimeout"));
    // Each gateway poll reads this value afresh, but it matters only for addresses without a noted
    // event; the others start with a count of five.
    if (vb::contains(opts, latest))
        vb::setattr(self, VB_STR("_eventReadLastest"),
                    common::option_integer(vb::getitem(opts, latest), "eventReadLatest", 0));
    return nb::none();
}

VB_STATIC_VALUE(RestIpBaseDriver, driverName, nb::str("REST-IP"), R"(Returns driver name)");

VB_STATIC_GLOBAL(RestIpBaseDriver, getMasterDriverType, "RestIpMasterDriver",
                 R"(Class of the master driver.)");

} // namespace VB_UNIT
} // namespace
