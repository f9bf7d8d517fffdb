// HttpBaseDriver: discovery of the masters a concrete HTTP base driver talks
// to. Addresses the caller names are asked directly; the IPv4 networks of the
// host interfaces are swept address by address, in one of two ways:
//
// - the ping sweep: one ICMP echo request per address of the network, and
//   every host that answers is asked for its master information;
// - the MAC sweep (the caller gives a MAC prefix): one echo request per host
//   address, the MAC address of each answering host is read from the host's
//   neighbour table, and only hosts whose MAC begins with the prefix are
//   asked.
//
// Whether a host is a master of the driver is the concrete driver's
// getMasterInfo(address, stat). A sweep runs one worker thread per address,
// at most _maxNumParallelDiscoveries of them probing at a time (a bounded
// semaphore), each waited for at most 10 s. A worker still running when its
// sweep returns writes only into the sweep's own mapping: the sweep hands
// out a copy taken after the waits, so late answers are not part of the
// discovery.
//
// Each question of the discovery (the master information of one address)
// is an exchange of the base driver's own, of no master: it holds the link
// of that address, the request lock the driver keeps for it, through the
// gate's hold for as long as the question takes, and asks no master's gate.
// No lock is held for a whole sweep: the workers ask their addresses side
// by side, a stream's call-back (whose tick holds its master's link, the
// driver's _threadLock) discovers as any thread does, and the master
// drivers a question makes (Turck-IP's) take the driver's link for their
// own exchanges.
//
// icmplib.ping and getmac.get_mac_address are looked up on their modules at
// each call, so a substitute bound there takes effect.
#include "http_master.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(HttpBaseDriver, "HttpBaseDriver");

// One echo request per host, answered within this time (seconds).
constexpr double kEchoTimeout = 0.5;
// The longest the sweep waits for each of its workers (seconds).
constexpr double kWorkerWait = 10.0;
// Larger networks are not swept at all.
constexpr long long kLargestSweep = 512;
// The vendor ID every record of this discovery carries.
constexpr long kVendorId = 310;

// The four entries a master's information must have to make a record.
constexpr const char *kVendorKey = "Vendor Name";
constexpr const char *kProductKey = "Product Name";
constexpr const char *kFirmwareKey = "Firmware Version";
constexpr const char *kSerialKey = "Serial Number";

nb::object driver_cls() { return vb::global(VB_STR("HttpBaseDriver")); }

double now() {
    return PyFloat_AsDouble(vb::call_method(vb::global(VB_STR("time")), VB_STR("time")).ptr());
}

nb::handle no_permission_text() {
    return VB_CONST(PyUnicode_FromString(
        "No permission to send ping ICMP packets. For fixing this, see "
        "https://github.com/ValentinBELYN/icmplib/blob/main/docs/"
        "6-use-icmplib-without-privileges.md"));
}

nb::object socket_permission_error() {
    return vb::getattr(vb::getattr(vb::global(VB_STR("icmplib")), VB_STR("exceptions")),
                       VB_STR("SocketPermissionError"));
}

// Whether the error shows that a host does not answer HTTP: such a host is
// not asked again by the later sweeps of the same discovery.
bool is_no_answer(const vb::Caught &e) {
    nb::object exceptions = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    return e.matches(vb::getattr(exceptions, VB_STR("MaxRetryError"))) ||
           e.matches(vb::getattr(exceptions, VB_STR("ConnectTimeoutError")));
}

// Whether the error is the refusal of unprivileged ICMP, as echo() raises it:
// DriverException caused by icmplib's SocketPermissionError.
bool is_refusal(const vb::Caught &e) {
    if (!vb::matches(e, "DriverException")) return false;
    PyObject *cause = PyException_GetCause(e.value().ptr());
    if (!cause) return false;
    nb::object held = nb::steal(cause);
    return PyObject_IsInstance(held.ptr(), socket_permission_error().ptr()) == 1;
}

// One unprivileged echo request to `addr`; whether the host answered. A
// system that refuses unprivileged ICMP sockets gives DriverException with a
// text saying how to allow them (icmplib's error as its cause); any other
// error of the request goes on unchanged.
bool echo(nb::handle addr) {
    nb::object host;
    if (vb::Caught e = vb::attempt([&] {
        host = vb::call_method(vb::global(VB_STR("icmplib")), VB_STR("ping"), addr,
                               vb::kw<"count">(nb::int_(1)),
                               vb::kw<"timeout">(nb::float_(kEchoTimeout)),
                               vb::kw<"privileged">(Py_False));
    })) {
        if (!e.matches(socket_permission_error())) e.rethrow();
        vb::raise_from(e, "DriverException", no_permission_text());
    }
    return vb::truthy(vb::getattr(host, VB_STR("is_alive")));
}

void append_to(nb::handle list, nb::handle value) {
    if (!list.is_none()) vb::call_method(list, VB_STR("append"), value);
}

// The link a question of the discovery about `addr` holds: the request
// lock the driver keeps for that address, which its requests to the master
// there take (HttpBaseDriver._sendRcv); None, nothing held, for a driver
// that keeps none (its master information goes another way).
nb::object address_link(nb::handle self, nb::handle addr) {
    if (!vb::getattr_opt(self, VB_STR("_masterThreadLocks")).is_valid()) return nb::none();
    return common::master_lock(self, addr);
}

// getMasterInfo(addr, None) as one exchange of the base driver's own on the
// link of `addr` (address_link), taken through the gate's hold: a thread
// that holds it already goes on as its holder, and the requests it makes
// ask no master's gate (their repeats neither), whatever master's call runs
// in this thread. DriverException "<driver> <addr>: time-out waiting for
// the link lock" when the link does not come.
nb::object master_info(nb::handle self, nb::handle addr) {
    return common::hold_link(
        address_link(self, addr), nb::handle(), common::kLinkWaitLimit,
        [&] {
            return vb::percent(nb::str("%s %s: time-out waiting for the link lock"),
                               vb::items(vb::call_method(self, VB_STR("driverName")), addr));
        },
        [&] { return vb::call_method(self, VB_STR("getMasterInfo"), addr, nb::none()); });
}

// The master information of `addr` into `answers`. A host that does not
// answer HTTP goes on `blacklist`; any other failure means that the host is
// no master of this driver.
void ask_master(nb::handle self, nb::handle addr, nb::handle answers, nb::handle blacklist) {
    if (vb::Caught e = vb::attempt([&] {
        vb::setitem(answers, addr, master_info(self, addr));
    })) {
        if (is_no_answer(e)) {
            append_to(blacklist, addr);
            return;
        }
        if (!e.matches(PyExc_Exception)) e.rethrow();
    }
}

bool blacklisted(nb::handle blacklist, nb::handle text) {
    return vb::truthy(blacklist) && vb::contains(blacklist, text);
}

// A worker thread running `body(*args)` under _sweepWorker, which keeps a
// refusal of ICMP in `refused` for the sweep to raise.
nb::object start_worker(nb::handle refused, nb::handle body, nb::handle args) {
    nb::object threading = vb::global(VB_STR("threading"));
    nb::dict kw;
    vb::dict_set(kw, "target", vb::getattr(driver_cls(), VB_STR("_sweepWorker")));
    vb::dict_set(kw, "args", vb::add(vb::tuple_of({refused, body}), args));
    vb::dict_set(kw, "daemon", Py_True);
    nb::object thread = vb::call_kw(vb::getattr(threading, VB_STR("Thread")), kw);
    vb::call_method(thread, VB_STR("start"));
    return thread;
}

// Waits for the workers in start order, at most kWorkerWait each; then the
// answers as they are now, a copy that no late worker reaches, or the
// refusal of ICMP that a worker met.
nb::object finish_sweep(nb::handle workers, nb::handle answers, nb::handle refused) {
    vb::for_each(workers, [&](nb::handle thread) {
        vb::call_method(thread, VB_STR("join"), nb::float_(kWorkerWait));
    });
    // A copy of a dict runs no Python code, so no worker writes in between.
    nb::object result = vb::checked(PyDict_Copy(answers.ptr()));
    if (vb::len(refused)) {
        nb::object error = vb::item(refused, 0);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        throw nb::python_error();
    }
    return result;
}

nb::object bounded_semaphore(nb::handle permits) {
    return vb::call_method(vb::global(VB_STR("threading")), VB_STR("BoundedSemaphore"), permits);
}

// The IPv4 network of an interface record: its address and netmask joined
// with a "/" unless the netmask begins with one, host bits ignored.
nb::object network_of(nb::handle entry) {
    nb::object addr = vb::getitem(entry, nb::str("addr"));
    nb::object mask = vb::getitem(entry, nb::str("netmask"));
    if (vb::truthy(mask) &&
        !vb::truthy(vb::call_method(mask, VB_STR("startswith"), nb::str("/"))))
        mask = vb::add(nb::str("/"), mask);
    nb::dict kw;
    vb::dict_set(kw, "strict", Py_False);
    return vb::call_kw(vb::getattr(vb::global(VB_STR("ipaddress")), VB_STR("IPv4Network")), kw,
                       vb::add(addr, mask));
}

long long as_count(nb::handle n) {
    long long v = PyLong_AsLongLong(n.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object range_of(long long first, long long stop) {
    return vb::call(nb::handle(reinterpret_cast<PyObject *>(&PyRange_Type)),
                    nb::int_(first), nb::int_(stop));
}

// One attempt of the MAC sweep over `network`: the master information of the
// hosts whose MAC address begins with `macStart`, unless another driver has
// identified a master there. False when no host gave a MAC address at all.
bool mac_sweep(nb::handle self, nb::handle network, long long count, nb::handle macStart,
               nb::handle blacklist, nb::handle drvName, nb::handle answers) {
    nb::object macs = vb::call_method(
        self, VB_STR("_checkMacs"), vb::getattr(network, VB_STR("network_address")),
        range_of(1, count - 1), blacklist, vb::getattr(self, VB_STR("_maxNumParallelDiscoveries")));
    if (!vb::truthy(macs)) return false;
    nb::object base = vb::global(VB_STR("IoddBaseDriver"));
    vb::for_each(vb::list_of(vb::call_method(macs, VB_STR("items"))), [&](nb::handle pair) {
        nb::object addr = vb::item(pair, 0);
        nb::object mac = vb::item(pair, 1);
        if (!vb::truthy(vb::call_method(mac, VB_STR("startswith"), macStart))) return;
        if (vb::truthy(vb::call_method(base, VB_STR("_hasMasterIp"), addr, drvName))) return;
        ask_master(self, addr, answers, blacklist);
    });
    return true;
}

// Turns the answers of one attempt into records appended to `masters`, with
// the discovery statistics of each master. An answer that is not a mapping
// with the four entries a record needs is left out with a debug line, so one
// odd host does not cost the masters found elsewhere. Returns whether an
// answer was left out.
bool take_answers(nb::handle self, nb::handle logger, nb::handle answers, nb::handle masters,
                  bool explicitAddress, long long attempt, double start) {
    bool skipped = false;
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    vb::for_each(vb::list_of(vb::call_method(answers, VB_STR("items"))), [&](nb::handle pair) {
        nb::object addr = vb::item(pair, 0);
        nb::object info = vb::item(pair, 1);
        nb::object vendor, product, firmware, serial;
        if (vb::Caught e = vb::attempt([&] {
            vendor = vb::getitem(info, nb::str(kVendorKey));
            product = vb::getitem(info, nb::str(kProductKey));
            firmware = vb::getitem(info, nb::str(kFirmwareKey));
            serial = vb::getitem(info, nb::str(kSerialKey));
        })) {
            if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) e.rethrow();
            vb::call_method(logger, VB_STR("debug"),
                            nb::str("%s discover: %s: skipped, unusable master information "
                                    "(%s: %s)"),
                            name, addr,
                            vb::getattr(nb::handle(reinterpret_cast<PyObject *>(
                                            Py_TYPE(e.value().ptr()))),
                                        VB_STR("__name__")),
                            vb::str(e.value()));
            skipped = true;
            return;
        }
        // The product name serves as the product code as well.
        nb::object record = vb::call_method(
            self, VB_STR("_genMasterBridge"), addr, nb::none(), nb::int_(kVendorId), nb::int_(0),
            nb::none(), vendor, product, product, firmware, serial);
        nb::object code = vb::truthy(product)
                              ? nb::object(vb::add(vb::add(nb::str(" ("), vb::str(product)),
                                                   nb::str(")")))
                              : nb::object(nb::str(""));
        vb::call_method(logger, VB_STR("debug"), nb::str("%s discover: %s, %s %s%s, fw %s"), name,
                        addr, vendor, product, code, firmware);
        vb::call_method(masters, VB_STR("append"), record);
        nb::object stat = vb::call_method(self, VB_STR("_getStat"), addr);
        nb::float_ duration(now() - start);
        nb::object repeats = nb::int_(attempt);
        vb::call_method(vb::getattr(stat, explicitAddress ? VB_STR("discoveryAddrDuration")
                                                          : VB_STR("discoveryAllDuration")),
                        VB_STR("add"), duration);
        vb::call_method(vb::getattr(stat, explicitAddress ? VB_STR("discoveryAddrRepeats")
                                                          : VB_STR("discoveryAllRepeats")),
                        VB_STR("add"), repeats);
    });
    return skipped;
}

VB_METHOD(HttpBaseDriver, discover, "self, address=None, options=None, match=None, macStart=None",
          (self, (common::DiscoveryAddress<"address">) address,
           (common::Options<"options">) options, (vb::AsGiven<"accepted and not used">) match,
           (common::TextOrNone<"macStart">) macStart),
R"(Discover masters: a list of discovered-master records, or the record itself when one address was asked and one master answered.

address: an IP address text, or a list of such texts and interface records
(mappings with "addr" and "netmask"), or None for the host's interfaces.
Addresses are asked directly; the network of an interface record is swept
(networks of more than 512 addresses are left out). Each entry gets up to
_discoverRetries attempts, until one finds a master.
options: "addrCheck" (default True): a text that is not an IP address is not asked.
match: not used.
macStart: a MAC address prefix such as "00:02:01:": a sweep asks only the
answering hosts whose MAC address begins with it; without it every answering
host is asked.

A sweep pings: one ICMP echo request per address, sent as an unprivileged
user (root too), which Linux allows only to the groups in the setting
net.ipv4.ping_group_range. Where it allows none (1 0), the sweep refuses at
once with DriverException "No permission to send ping ICMP packets. ...";
`sysctl -w net.ipv4.ping_group_range="0 2147483647"` allows every group.
Addresses asked directly get no echo request.

Each address is asked as an exchange of the driver's own on that address's
link (the request lock its requests take), for as long as the question
takes; no lock is held for the whole discovery, so a sweep asks its
addresses side by side and a stream's call-back may discover.

TypeError for an address of another kind or a macStart that is no text,
before anything is sent. A closed driver sends nothing: DriverException
"No driver registered for <driver name>.", also for a driver closed during the
discovery or by its options' own code.)") {
    (void)match;
    nb::list entries = korvanebase::discovery_entries(self, address);
    bool addrCheck = true;
    if (vb::truthy(options))
        addrCheck = vb::truthy(
            vb::call_method(options, VB_STR("get"), nb::str("addrCheck"), nb::handle(Py_True)));
    // After the arguments, whose code may have closed the driver.
    common::refuse_closed_base(self);
    nb::object logger = common::front_end_logger_required(self);
    nb::object drvName = vb::call_method(self, VB_STR("driverName"));
    nb::list found;
    nb::list blacklist;
    nb::object base = vb::global(VB_STR("IoddBaseDriver"));

    double start = now();
    long long retries = as_count(vb::getattr(self, VB_STR("_discoverRetries")));
    vb::for_each(entries, [&](nb::handle entry) {
        bool explicitAddress = PyUnicode_Check(entry.ptr());
        nb::list masters;
        for (long long attempt = 0; attempt < retries; ++attempt) {
            nb::object answers = nb::dict();
            if (explicitAddress) {
                if (addrCheck &&
                    !vb::truthy(vb::call_method(base, VB_STR("isIpAddress"), entry)))
                    break;
                if (vb::Caught e = vb::attempt([&] {
                    vb::setitem(answers, entry, master_info(self, entry));
                })) {
                    if (!e.matches(PyExc_Exception)) e.rethrow();
                    break;
                }
            } else {
                nb::object network = network_of(entry);
                nb::object broadcast = vb::getattr(network, VB_STR("broadcast_address"));
                nb::object num = vb::getattr(network, VB_STR("num_addresses"));
                long long count = as_count(num);
                if (count > kLargestSweep) {
                    vb::call_method(logger, VB_STR("debug"),
                                    nb::str("%s %s: discard scanning (too much addresses: %s)"),
                                    drvName, broadcast, num);
                    break;
                }
                vb::call_method(logger, VB_STR("debug"), nb::str("%s %s: scanning %s IPs"),
                                drvName, broadcast, num);
                if (vb::truthy(macStart)) {
                    if (!mac_sweep(self, network, count, macStart, blacklist, drvName,
                                   answers))
                        break;
                } else {
                    answers = vb::call_method(
                        self, VB_STR("_checkPing"), network, blacklist,
                        vb::getattr(self, VB_STR("_maxNumParallelDiscoveries")));
                }
            }
            bool skipped = take_answers(self, logger, answers, masters, explicitAddress,
                                        attempt, start);
            if (vb::len(masters)) break;
            // An address that answered with something other than master
            // information is no master of this driver: not asked again.
            if (explicitAddress && skipped) break;
        }
        vb::call_method(found, VB_STR("extend"), masters);
    });
    // Closed meanwhile: its requests were refused, which reads as no
    // master found; the refusal of a closed driver is the answer.
    common::refuse_closed_base(self);

    if (vb::len(entries) == 1 && PyUnicode_Check(vb::item(entries, 0).ptr()) &&
        vb::len(found) == 1)
        return vb::item(found, 0);
    return found;
}

VB_METHOD(HttpBaseDriver, _checkPing, "self, ipaddrs, blacklist=None, maxNumParallel=32",
          (self, ipaddrs, blacklist, maxNumParallel),
R"(Ping sweep: the master information of every address of ipaddrs that answers an echo request (address text -> information).

Addresses on blacklist are skipped. The first echo request of the driver is
sent from the calling thread, so that a system refusing unprivileged ICMP is
reported at once (DriverException); the others from worker threads, at most
maxNumParallel probing at a time, each waited for at most 10 s.)") {
    nb::dict infos;
    nb::object sema = bounded_semaphore(maxNumParallel);
    nb::list workers;
    nb::list refused;
    nb::object body = vb::getattr(self, VB_STR("_pingThreadId"));
    vb::for_each(ipaddrs, [&](nb::handle addr) {
        nb::str text = vb::str(addr);
        if (blacklisted(blacklist, text)) return;
        if (vb::truthy(vb::getattr(self, VB_STR("_firstPing")))) {
            vb::call(body, text, infos, blacklist, sema);
            vb::setattr(self, VB_STR("_firstPing"), Py_False);
            return;
        }
        workers.append(start_worker(refused, body, vb::tuple_of({text, infos, blacklist, sema})));
    });
    return finish_sweep(workers, infos, refused);
}

VB_METHOD(HttpBaseDriver, _pingThreadId, "self, addr, infos, blacklist, sema",
          (self, addr, infos, blacklist, sema),
R"(Ping worker for one address: when the host answers an echo request, its master information goes into infos; a host that does not answer HTTP goes on blacklist.

Holds one permit of sema throughout. DriverException when the system refuses
unprivileged ICMP.)") {
    common::with_lock(sema, [&] {
        if (echo(addr)) ask_master(self, addr, infos, blacklist);
    });
    return nb::none();
}

VB_STATIC(HttpBaseDriver, _checkMacs, "ipaddr, rng, blacklist=None, maxNumParallel=32",
          (ipaddr, rng, blacklist, maxNumParallel),
R"(MAC sweep: the MAC address of each host ipaddr + i (i in rng) that answers an echo request (address text -> MAC text).

Addresses on blacklist are skipped. One worker thread per address, at most
maxNumParallel probing at a time, each waited for at most 10 s.
DriverException when the system refuses unprivileged ICMP.)") {
    nb::dict macs;
    nb::object sema = bounded_semaphore(maxNumParallel);
    nb::list workers;
    nb::list refused;
    nb::object body = vb::getattr(driver_cls(), VB_STR("_macThreadId"));
    vb::for_each(rng, [&](nb::handle i) {
        nb::str text = vb::str(vb::add(ipaddr, i));
        if (blacklisted(blacklist, text)) return;
        workers.append(start_worker(refused, body, vb::tuple_of({text, macs, sema})));
    });
    return finish_sweep(workers, macs, refused);
}

VB_STATIC(HttpBaseDriver, _macThreadId, "addr, macs, sema", (addr, macs, sema),
R"(MAC worker for one address: when the host answers an echo request and its MAC address is known, it goes into macs.

Holds one permit of sema throughout. DriverException when the system refuses
unprivileged ICMP.)") {
    common::with_lock(sema, [&] {
        if (!echo(addr)) return;
        nb::object mac = vb::call_method(driver_cls(), VB_STR("_getMac"), addr);
        if (vb::truthy(mac)) vb::setitem(macs, addr, mac);
    });
    return nb::none();
}

VB_STATIC(HttpBaseDriver, _getMac, "addr", (addr),
R"(The MAC address of the host at addr from the host's neighbour table, or None when unknown.)") {
    nb::dict kw;
    vb::dict_set(kw, "ip", addr);
    nb::object mac =
        vb::call_kw(vb::getattr(vb::global(VB_STR("getmac")), VB_STR("get_mac_address")), kw);
    if (!vb::truthy(mac)) return nb::none();
    if (PyUnicode_Check(mac.ptr()) &&
        vb::equal(mac, VB_CONST(PyUnicode_FromString("00:00:00:00:00:00"))))
        return nb::none();
    return mac;
}

VB_STATIC(HttpBaseDriver, _sweepWorker, "refused, body, *args", (refused, body, args),
R"(Body of a sweep's worker thread: body(*args). A refusal of unprivileged ICMP is kept in the list refused for the sweep to raise; other errors end the thread as usual.)") {
    if (vb::Caught e = vb::attempt([&] {
        vb::call_object(body, args);
    })) {
        if (!is_refusal(e)) e.rethrow();
        vb::call_method(refused, VB_STR("append"), e.value());
    }
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
