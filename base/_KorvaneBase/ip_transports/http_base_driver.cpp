// HttpBaseDriver: the HTTP carrier of the HTTP-speaking vendor base drivers.
// One urllib3 pool per base driver serves all its masters; a request on a
// master (address, path, body, credentials, request mode) becomes a GET,
// POST or DELETE with a JSON content type. Requests to one master run one at
// a time under that master's lock; requests to different masters run side by
// side on the pool. A per-master flag records that a connected master has
// stopped answering, until its next answer.
//
// A closed base driver (marked so by its close) talks no HTTP: initHttp
// makes no pool, and getHttp, postHttp, deleteHttp, _reqHttp and _sendRcv
// send nothing; each refuses with the refusal of every call of a closed
// driver (common::refuse_closed_base), after its arguments were converted
// (their code may have closed the driver). The masters' web calls and the
// vendors' requests all pass through these, so none reaches a master.
//
// The vendor classes supply the paths, encode the bodies and parse the
// answers. urllib3 (its PoolManager and its exceptions) is looked up on the
// module at each use, so a substitute bound there takes effect.
#include "base_close.hpp"
#include "cleanup.hpp"
#include "http_master.hpp"
#include "korvanebase.hpp"
#include "link_gate.hpp"
#include "link_args.hpp"

namespace {
namespace VB_UNIT {

nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }

nb::object req_mode(PyObject *name) {
    return vb::getattr(vb::getattr(vb::global(VB_STR("HttpBaseDriver")), VB_STR("ReqMode")), name);
}

nb::handle internal_error_text() {
    return VB_CONST(PyUnicode_FromString("Internal error. Please contact support"));
}

// Whether the error is one by which a master shows that it does not answer:
// no connection, or no answer in time.
bool is_connection_error(const vb::Caught &e) {
    return common::urllib3_error(e, {VB_STR("MaxRetryError"), VB_STR("ConnectTimeoutError"),
                                     VB_STR("ReadTimeoutError")});
}

bool flag_set(nb::handle flags, nb::handle address) {
    if (PyDict_CheckExact(flags.ptr()) && PyUnicode_CheckExact(address.ptr())) {
        nb::object flag = nb::borrow(vb::dict_get(flags, address));
        return flag.is_valid() && vb::truthy(flag);
    }
    return vb::truthy(vb::call_method(flags, VB_STR("get"), address));
}

// An accepted answer: a success status, or an error object of the master
// (a JSON object with a "code" member), whatever the status.
bool accepted(nb::handle status, nb::handle data) {
    if (vb::compare(status, VB_CONST(PyLong_FromLong(200)), Py_GE) &&
        vb::compare(status, VB_CONST(PyLong_FromLong(204)), Py_LE))
        return true;
    if (!PyUnicode_Check(data.ptr()) || PyUnicode_GetLength(data.ptr()) == 0) return false;
    if (PyUnicode_READ_CHAR(data.ptr(), 0) != '{') return false;
    return vb::contains(data, VB_CONST(PyUnicode_FromString("\"code\":")));
}

// An answer's body is read in steps of 64 KiB up to this ceiling, far above
// any master's page or JSON answer. A peer that announces or sends more fails
// the request; its announced size is never allocated at once (urllib3 reads a
// body whose length is announced into one buffer of that size).
constexpr long long answer_ceiling = 16LL * 1024 * 1024;
constexpr long answer_step = 64 * 1024;

[[noreturn]] void answer_too_long(nb::handle response, nb::handle addr, nb::handle size) {
    common::call_quietly(response, VB_STR("close"));
    common::call_quietly(response, VB_STR("release_conn"));
    vb::raise("DriverException",
              vb::percent(nb::str("Answer of %s too long: %s octets (at most %s)"),
                          vb::items(addr, size, nb::int_(answer_ceiling))));
}

// Whether the answer's body reaches its reader as sent: no content coding
// announced, so that the octets read are the octets announced. A coded body
// (gzip, deflate, ...) may decode to far more than its announced length.
bool body_as_sent(nb::handle response) {
    return !vb::contains(vb::getattr(response, VB_STR("headers")), VB_STR("content-encoding"));
}

// The body of a response opened without preloading, read within the ceiling.
// A body whose length is announced (within the ceiling) and that comes
// without content coding is read in one go into the response itself, which
// is handed back (its data that body); any other body is read in bounded
// steps and handed back as a response with the same status, reason, version
// and headers whose data is that body (already decoded). What a substituted
// pool answers that is no such response is handed back as it is.
nb::object read_bounded(nb::handle response, nb::handle addr) {
    if (!vb::getattr_opt(response, VB_STR("stream")).is_valid()) return nb::borrow(response);
    nb::object announced = vb::getattr(response, VB_STR("length_remaining"));
    if (!announced.is_none()) {
        if (vb::compare(announced, VB_CONST(PyLong_FromLongLong(answer_ceiling)), Py_GT))
            answer_too_long(response, addr, announced);
        if (body_as_sent(response)) {
            vb::call_method(response, VB_STR("read"), vb::kw<"cache_content">(nb::handle(Py_True)));
            vb::call_method(response, VB_STR("release_conn"));
            return nb::borrow(response);
        }
    }
    nb::object body = nb::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!body.is_valid()) throw nb::python_error();
    nb::object chunks = vb::call_method(response, VB_STR("stream"), nb::int_(answer_step));
    vb::for_each(chunks, [&](nb::handle chunk) {
        if (PyByteArray_GET_SIZE(body.ptr()) + PyBytes_Size(chunk.ptr()) > answer_ceiling)
            answer_too_long(response, addr,
                            vb::add(nb::str("more than "), vb::str(nb::int_(answer_ceiling))));
        nb::object joined = nb::steal(PySequence_InPlaceConcat(body.ptr(), chunk.ptr()));
        if (!joined.is_valid()) throw nb::python_error();
    });
    vb::call_method(response, VB_STR("release_conn"));
    nb::dict kw;
    vb::dict_set(kw, "body", vb::call(vb::getattr(vb::import("io"), VB_STR("BytesIO")), body));
    for (PyObject *name : {VB_STR("headers"), VB_STR("status"), VB_STR("version"),
                           VB_STR("reason"), VB_STR("retries")})
        vb::setitem(kw, name, vb::getattr(response, name));
    vb::dict_set(kw, "preload_content", Py_True);
    vb::dict_set(kw, "decode_content", Py_False);
    vb::dict_set(kw, "enforce_content_length", Py_False);
    return vb::call_kw(vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("HTTPResponse")), kw);
}

VB_CLASS(HttpBaseDriver, "HttpBaseDriver", "EthBaseDriver, IoddBaseDriver", R"(Http base driver.)");

VB_CLASS(GatedRetry, "HttpBaseDriver._GatedRetry", "urllib3.util.Retry",
R"(urllib3's retry policy whose every repeat of a request first passes the gate of the master the request is for (the master whose exchange holds the request's link): a request of a master disconnected, or of a closed base driver, since its call began is not repeated but refused as the gate refuses (MasterNotConnectedException, or DriverException "No driver registered for <driver>."). The gate is asked when urllib3 counts the repeat (increment) and again once its wait before the repeat (sleep: a Retry-After answer's, the backoff) is over, right before the repeat goes out. A request of a base driver's own (a discovery's) asks no master's gate.)");

// urllib3's Retry class, as the module names it now.
nb::object urllib3_retry() {
    return vb::getattr(vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("util")),
                       VB_STR("Retry"));
}

VB_METHOD(GatedRetry, increment, "self, *args, **kwargs", (self, args, kwargs),
R"(The gate asked again, then urllib3's Retry.increment with the same arguments: the policy of the next attempt.)") {
    common::ask_exchange_gate();
    return vb::call_object(vb::getattr(urllib3_retry(), VB_STR("increment")),
                           vb::add(vb::tuple_of({self}), args), kwargs);
}

VB_METHOD(GatedRetry, sleep, "self, response=None",
          (self, (vb::AsGiven<"handed to urllib3's Retry.sleep">) response),
R"(urllib3's Retry.sleep (the wait a Retry-After answer asks for, or the backoff), the signals pending handled first, then the gate asked again: the repeat that follows goes out only for a master still connected.)") {
    common::heed_signals();
    vb::call_method(urllib3_retry(), VB_STR("sleep"), self, response);
    common::ask_exchange_gate();
    return nb::none();
}

// urllib3's default retry policy (Retry.DEFAULT, as the pool would take it)
// as a _GatedRetry.
nb::object gated_default() {
    nb::object policy =
        vb::call_method(vb::getattr(urllib3_retry(), VB_STR("DEFAULT")), VB_STR("new"));
    vb::setattr(policy, VB_STR("__class__"), VB_THIS_CLASS(GatedRetry));
    return policy;
}

// The retry policy of a request with the pool's time-out: gated_default(),
// made once. It keeps nothing of a request (each repeat's increment makes
// the policy of the next attempt), and the master whose gate a repeat asks
// is the one of the exchange that runs it.
nb::handle gated_default_retries() { return VB_ONCE(gated_default()); }

VB_METHOD(HttpBaseDriver, __init__,
          "self, driverPaths=None, options=None, portNumbering=0, timeout=5.0",
          (self, (vb::AsGiven<"handed to IoddBaseDriver's constructor">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to IoddBaseDriver's constructor">) portNumbering,
           (common::Seconds<"timeout">) timeout),
R"(Set up the HTTP state (no pool yet; initHttp makes it), then the base driver and the interface list.

timeout: the pool's default time-out in seconds (a number from 0, at most 1e9).)") {
    nb::object seconds = nb::borrow(timeout);
    vb::setattr(self, VB_STR("_active"), Py_False);
    vb::setattr(self, VB_STR("_http"), nb::none());
    vb::setattr(self, VB_STR("_connected"), nb::list());
    vb::setattr(self, VB_STR("_hasConnErr"), nb::dict());
    vb::setattr(self, VB_STR("_firstPing"), Py_True);
    vb::setattr(self, VB_STR("_version"), nb::none());
    vb::setattr(self, VB_STR("_build"), nb::none());
    vb::setattr(self, VB_STR("_datum"), nb::none());
    vb::setattr(self, VB_STR("_httpTimeout"), seconds);
    vb::setattr(self, VB_STR("_maxNumParallelDiscoveries"), nb::int_(32));
    vb::call_method(base_cls(), VB_STR("__init__"), self, driverPaths, options, portNumbering);
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("__init__"), self);
    return nb::none();
}

VB_METHOD(HttpBaseDriver, close, "self", (self),
R"(Close the driver, its masters disconnected (their streams stopped) while the pool still carries their requests, then the pooled connections (the pool stays usable). When a master could not be disconnected (IoddBaseDriver.close) the pool is kept and the driver stays open.)") {
    const common::CloseBound bound = common::close_masters_first(self);
    // None also where the constructor never got as far as the pool's place.
    nb::object http = vb::getattr(self, VB_STR("_http"), Py_None);
    if (!http.is_none()) vb::call_method(http, VB_STR("clear"));
    return nb::none();
}

VB_METHOD(HttpBaseDriver, isConnected, "self, address",
          (self, (common::TableKey<"address">) address),
R"(Is the master at address connected through this driver?)") {
    nb::handle addr = address;
    return korvanebase::truth(vb::contains(vb::getattr(self, VB_STR("_connected")), addr));
}

VB_METHOD(HttpBaseDriver, addConnected, "self, address",
          (self, (common::TableKey<"address">) address),
R"(Record that the master at address is connected through this driver; DriverException when it is already.)") {
    nb::handle addr = address;
    if (vb::truthy(vb::call_method(self, VB_STR("isConnected"), addr)))
        vb::raise("DriverException", internal_error_text());
    vb::call_method(vb::getattr(self, VB_STR("_connected")), VB_STR("append"), addr);
    return nb::none();
}

VB_METHOD(HttpBaseDriver, removeConnected, "self, address",
          (self, (common::TableKey<"address">) address),
R"(Record that the master at address is no longer connected; DriverException when it is not connected.)") {
    nb::handle addr = address;
    if (!vb::truthy(vb::call_method(self, VB_STR("isConnected"), addr)))
        vb::raise("DriverException", internal_error_text());
    vb::call_method(vb::getattr(self, VB_STR("_connected")), VB_STR("remove"), addr);
    return nb::none();
}

VB_METHOD(HttpBaseDriver, initHttp, "self, maxsize=3",
          (self, (common::IntegerFrom<1, "maxsize">) maxsize),
R"(Create the connection pool (maxsize connections per host, an integer from 1) unless it exists. A closed driver makes none: DriverException "No driver registered for <driver>.".)") {
    nb::handle size = maxsize;
    common::refuse_closed_base(self);
    if (!vb::getattr(self, VB_STR("_http")).is_none()) return nb::none();
    nb::dict kw;
    vb::dict_set(kw, "maxsize", size);
    vb::dict_set(kw, "timeout", vb::getattr(self, VB_STR("_httpTimeout")));
    vb::dict_set(kw, "block", Py_True);
    nb::object pool =
        vb::call_kw(vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("PoolManager")), kw);
    vb::setattr(self, VB_STR("_http"), pool);
    return nb::none();
}

// The request primitive of this class, reached through the class: a
// subclass may bind the name _reqHttp to something else (the Turck base
// driver's static request-body builder). getHttp, postHttp and deleteHttp
// hand it their converted arguments: addr a text, body None, a text or
// octets, headers None or a dictionary, timeout a number of seconds (0 or
// None: the pool's). A closed driver is refused here, before a subclass's
// _reqHttp is reached.
nb::object request(nb::handle self, nb::handle meth, nb::handle addr, nb::handle body,
                   nb::handle headers, nb::handle timeout) {
    common::refuse_closed_base(self);
    return vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("_reqHttp"), self, meth,
                           addr, body, headers, timeout);
}

VB_METHOD(HttpBaseDriver, getHttp, "self, addr, headers, timeout=0",
          (self, (common::Text<"addr">) addr, (common::Options<"headers">) headers,
           (common::SecondsOrNone<"timeout">) timeout),
R"(GET http://addr; the urllib3 response. headers: None or a dictionary; timeout: seconds of one attempt, 0 or None for the pool's time-out with retries.)") {
    return request(self, nb::handle(VB_STR("GET")), addr, nb::none(), headers, timeout);
}

VB_METHOD(HttpBaseDriver, postHttp, "self, addr, body, headers, timeout=0",
          (self, (common::Text<"addr">) addr, (common::Body<"body">) body,
           (common::Options<"headers">) headers, (common::SecondsOrNone<"timeout">) timeout),
R"(POST body (None, a text or octets) to http://addr; the urllib3 response. headers and timeout as getHttp takes them.)") {
    return request(self, nb::handle(VB_STR("POST")), addr, body, headers, timeout);
}

VB_METHOD(HttpBaseDriver, deleteHttp, "self, addr, body, headers, timeout=0",
          (self, (common::Text<"addr">) addr, (common::Body<"body">) body,
           (common::Options<"headers">) headers, (common::SecondsOrNone<"timeout">) timeout),
R"(DELETE http://addr with body (None, a text or octets); the urllib3 response. headers and timeout as getHttp takes them.)") {
    return request(self, nb::handle(VB_STR("DELETE")), addr, body, headers, timeout);
}

// How long a request waits for a free connection of the pool (which blocks
// once its connections to a master are all in use): the request's own
// time-out, or the pool's. At the interpreter's end it does not wait: no
// other thread runs to give a connection back, and urllib3's own exit
// function has closed the pooled ones already, so a wait there would last
// for ever.
nb::object pool_wait(nb::handle self, nb::handle timeout) {
    if (vb::compat::is_finalizing()) return nb::float_(0.0);
    if (vb::truthy(timeout)) return nb::borrow(timeout);
    return vb::getattr(self, VB_STR("_httpTimeout"));
}

VB_METHOD(HttpBaseDriver, _reqHttp, "self, meth, addr, body, headers, timeout=0",
          (self, (common::Text<"meth">) meth, (common::Text<"addr">) addr,
           (common::Body<"body">) body, (common::Options<"headers">) headers,
           (common::SecondsOrNone<"timeout">) timeout),
R"(One request on the pool: addr is the address and path without the scheme.

A non-zero timeout (seconds) is one attempt within that time; 0 is the pool's
time-out with urllib3's default retries, each repeat passing the gate of the
master the request is for right before it goes out, after the wait urllib3
makes before it (_GatedRetry, one policy for every request): nothing is
repeated once the master is disconnected or the driver closed. The wait for a free connection of the
pool keeps the same time-out (urllib3's EmptyPoolError past it); at the
interpreter's end it does not wait. An answer body of more than 16 MiB
(announced or sent) raises DriverException, and so does a request on a driver
whose pool initHttp has not made (the request named). A closed driver refuses with DriverException "No driver registered for <driver>." and sends nothing.)") {
    common::refuse_closed_base(self);
    nb::object pool = vb::getattr(self, VB_STR("_http"));
    if (pool.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("%s http://%s: no HTTP connection pool (initHttp not called)"),
                              vb::items(meth, addr)));
    // The keywords passed by name (no dictionary made for them), in the
    // same order either way.
    nb::object url = vb::add(nb::handle(VB_STR("http://")), addr);
    nb::object wait = pool_wait(self, timeout);
    nb::handle noPreload(Py_False);
    nb::object response =
        vb::truthy(timeout)
            ? vb::call_method(pool, VB_STR("request"), meth, url, vb::kw<"headers">(headers),
                              vb::kw<"body">(body), vb::kw<"preload_content">(noPreload),
                              vb::kw<"retries">(nb::handle(Py_False)),
                              vb::kw<"timeout">(timeout), vb::kw<"pool_timeout">(wait))
            : vb::call_method(pool, VB_STR("request"), meth, url, vb::kw<"headers">(headers),
                              vb::kw<"body">(body), vb::kw<"preload_content">(noPreload),
                              vb::kw<"retries">(gated_default_retries()),
                              vb::kw<"pool_timeout">(wait));
    return read_bounded(response, addr);
}

VB_METHOD(HttpBaseDriver, _sendRcv,
          "self, address, adr, data, stat=None, auth=None, noLock=False, timeout=0, wait=0, "
          "req=None",
          (self, (common::Text<"address">) address, (common::Text<"adr">) adr,
           (common::Body<"data">) data, (common::Stat) stat,
           (common::TextOrNone<"auth">) auth,
           (vb::AsGiven<"accepted and not used: the master's lock is always taken">) noLock,
           (common::SecondsOrNone<"timeout">) timeout, (vb::AsGiven<"accepted and not used">) wait,
           (common::MemberOrNone<"HttpBaseDriver.ReqMode", "req">) req),
R"(Send a request to the master at address and return the answer body as text.

adr: the path (with its leading slash); data: the encoded body, or None or
empty for none; auth: the "Authorization" header of a POST or DELETE;
timeout: seconds of one attempt, 0 for the pool's time-out with retries;
req: a ReqMode. A body makes the request a POST. The answer is accepted for
the statuses 200 to 204 and for a JSON error object of the master (with a
"code" member) whatever the status; otherwise DriverException. stat, noLock
and wait are accepted for the vendors' overrides and have no effect here:
the master's lock is always taken. A closed driver refuses with
DriverException "No driver registered for <driver>." and sends nothing.)") {
    (void)stat;
    common::refuse_closed_base(self);
    (void)noLock;
    (void)wait;
    vb::setitem(vb::getattr(self, VB_STR("_lastEventCheckTime")), address,
                vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));
    nb::object logger = common::front_end_logger_required(self);
    nb::object lock = common::master_lock(self, address);
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    nb::object url = vb::add(address, adr);
    nb::object flags = vb::getattr(self, VB_STR("_hasConnErr"));

    auto request = [&]() -> nb::object {
        if (vb::truthy(data))
            vb::call_method(logger, VB_STR("debugSendRecv"),
                            nb::handle(VB_STR("%s %s: send %s")), name, url, data);
        else
            vb::call_method(logger, VB_STR("debugSendRecv"), nb::handle(VB_STR("%s %s: req")),
                            name, url);
        nb::dict header;
        vb::dict_set(header, "Content-Type", nb::handle(VB_STR("application/json")));
        // No mode (the common case) is neither a POST nor a DELETE.
        const bool moded = !req.is_none();
        bool post = vb::truthy(data) || (moded && vb::equal(req, req_mode(VB_STR("REQ_POST"))));
        if (post || (moded && vb::equal(req, req_mode(VB_STR("REQ_DELETE"))))) {
            if (vb::truthy(auth)) vb::dict_set(header, "Authorization", auth);
            return vb::call_method(self, post ? VB_STR("postHttp") : VB_STR("deleteHttp"), url,
                                   data, header, timeout);
        }
        return vb::call_method(self, VB_STR("getHttp"), url, header, timeout);
    };
    // The flag follows the exchanges in the order the lock gives them: an
    // answer clears it before the lock is released, so a later exchange
    // that fails cannot have its flag cleared by an earlier one.
    auto answered = [&] {
        if (flag_set(flags, address))
            vb::call_method(logger, VB_STR("debug"), nb::str("%s %s: connection back again"),
                            name, url);
        vb::setitem(flags, address, nb::handle(Py_False));
    };

    // The master's link: one request at a time, taken through the gate's
    // hold (a stream's call-back, whose tick holds it, goes on as its
    // holder; a master disconnected while the request waited sends nothing).
    nb::object ret = common::hold_link(
        lock, common::Gate::call_for(self, address), common::kLinkWaitLimit,
        [&] {
            return vb::percent(nb::str("%s %s: time-out waiting for the link lock"),
                               vb::items(name, address));
        },
        [&] {
            nb::object answer;
            if (vb::Caught e = vb::attempt([&] {
                    answer = request();
                    answered();
                })) {
                if (is_connection_error(e) &&
                    vb::truthy(vb::call_method(self, VB_STR("isConnected"), address))) {
                    if (!flag_set(flags, address))
                        vb::call_method(logger, VB_STR("debug"),
                                        nb::str("%s %s: connection error"), name, url);
                    vb::setitem(flags, address, nb::handle(Py_True));
                }
                e.rethrow();
            }
            return answer;
        });

    nb::object retdata = vb::getattr(ret, VB_STR("data"));
    if (PyBytes_CheckExact(retdata.ptr()))
        retdata = vb::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(retdata.ptr()),
                                                   PyBytes_GET_SIZE(retdata.ptr()), nullptr));
    else if (PyBytes_Check(retdata.ptr()))
        retdata = vb::call_method(retdata, VB_STR("decode"), nb::handle(VB_STR("utf-8")));
    nb::object status = vb::getattr(ret, VB_STR("status"));
    if (!accepted(status, retdata))
        vb::raise("DriverException",
                  vb::add(vb::add(vb::add(nb::str("Failed to read request for "), vb::str(address)),
                                  nb::str(": ")),
                          vb::str(status)));
    vb::call_method(logger, VB_STR("debugSendRecv"), nb::handle(VB_STR("%s %s: recv %s")), name,
                    url, retdata);
    return retdata;
}

VB_STATIC(HttpBaseDriver, _getBroadcastIP, "ipAddr, netmask",
          ((common::Text<"ipAddr">) ipAddr, (common::Text<"netmask">) netmask),
R"(Broadcast address of the IPv4 network of ipAddr and netmask.

netmask: dotted, a prefix length with or without "/", or empty for the
address alone. Host bits in ipAddr are ignored.)") {
    nb::object mask = nb::borrow(netmask);
    if (vb::truthy(mask) &&
        !vb::truthy(vb::call_method(mask, VB_STR("startswith"), nb::str("/"))))
        mask = vb::add(nb::str("/"), mask);
    nb::dict kw;
    vb::dict_set(kw, "strict", Py_False);
    nb::object network =
        vb::call_kw(vb::getattr(vb::global(VB_STR("ipaddress")), VB_STR("IPv4Network")), kw,
                    vb::add(ipAddr, mask));
    return vb::str(vb::getattr(network, VB_STR("broadcast_address")));
}

} // namespace VB_UNIT
} // namespace
