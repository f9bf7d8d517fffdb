// EthBaseDriver: the host IPv4 interfaces that the Ethernet base drivers
// discover on. Each interface is a record {"addr", "netmask", "broadcast"};
// HTTP discovery sweeps the network of each record, UDP discovery sends its
// broadcast on each. The records come from the option "interfaces" when the
// caller names interfaces, else from the host's interfaces as psutil lists
// them (psutil.net_if_addrs is looked up at each scan, so a substitute bound
// there takes effect).
//
// _addresses is only ever replaced by a freshly built list, never changed in
// place: a discovery that has taken the list keeps a complete one.
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

nb::object broadcast_of(nb::handle addr, nb::handle netmask) {
    return vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("_getBroadcastIP"), addr,
                           netmask);
}

bool is_ipv4_entry(nb::handle entry) {
    // IPv4 only: IPv6 and link-layer entries are skipped. A family psutil
    // could not name (a plain number) is no IPv4 entry either.
    nb::object name = vb::getattr(vb::getattr(entry, VB_STR("family")), VB_STR("name"),
                                  nb::none());
    return PyUnicode_Check(name.ptr()) && vb::equal(name, VB_CONST(PyUnicode_FromString("AF_INET")));
}

// Whether a record of `records` has this broadcast address (compared as text).
bool has_broadcast(nb::handle records, nb::handle broadcast) {
    nb::str wanted = vb::str(broadcast);
    return !vb::for_each(records, [&](nb::handle rec) {
        return !vb::equal(vb::str(vb::getitem(rec, nb::str("broadcast"))), wanted);
    });
}

void log_records(nb::handle logger, const char *fmt, nb::handle name, nb::handle records) {
    nb::str format(fmt);
    vb::for_each(records, [&](nb::handle rec) {
        vb::call_method(logger, VB_STR("debug"), format, name,
                        vb::getitem(rec, nb::str("addr")), vb::getitem(rec, nb::str("netmask")));
    });
}

VB_CLASS(EthBaseDriver, "EthBaseDriver", "", R"(Ethernet base driver)");

VB_METHOD(EthBaseDriver, __init__, "self", (self),
R"(No interfaces chosen yet.

An IP base driver logs through the front end's logger from its first option on, so without one (Brandolt.CommonDriverManager.iodd with a _logger) it is refused here, before its constructor opens or registers anything, with DriverException "<driver name>: a front end with a logger must be installed first ...".)") {
    common::front_end_logger_required(self);
    vb::setattr(self, VB_STR("_addresses"), nb::list());
    return nb::none();
}

VB_STATIC(EthBaseDriver, exist, "searchPaths=None",
          ((vb::AsGiven<"accepted and not used">) searchPaths),
R"(The host's IPv4 interfaces: (records, None, None, error text or None).

One record per broadcast domain (the first address of a network wins);
127.0.0.1 is left out. An entry without a broadcast address gets the one of
its address and netmask; an entry with neither is left out.
searchPaths is accepted and not used.)") {
    (void)searchPaths;
    nb::object interfaces =
        vb::call_method(vb::global(VB_STR("psutil")), VB_STR("net_if_addrs"));
    nb::list found;
    nb::str loopback("127.0.0.1");
    vb::for_each(vb::call_method(interfaces, VB_STR("values")), [&](nb::handle entries) {
        vb::for_each(entries, [&](nb::handle entry) {
            if (!is_ipv4_entry(entry)) return;
            nb::object addr = vb::getattr(entry, VB_STR("address"));
            if (PyUnicode_Check(addr.ptr()) && vb::equal(addr, loopback)) return;
            nb::object netmask = vb::getattr(entry, VB_STR("netmask"));
            nb::object broadcast = vb::getattr(entry, VB_STR("broadcast"));
            if (broadcast.is_none() || !vb::truthy(broadcast)) {
                // Without a mask there is no network to take the broadcast of.
                if (netmask.is_none() || !vb::truthy(netmask)) return;
                broadcast = broadcast_of(addr, netmask);
            }
            if (has_broadcast(found, broadcast)) return;
            nb::dict rec;
            vb::dict_set(rec, "addr", addr);
            vb::dict_set(rec, "netmask", netmask);
            vb::dict_set(rec, "broadcast", broadcast);
            found.append(rec);
        });
    });
    nb::object error = vb::len(found) ? nb::none()
                                      : nb::object(nb::str("no network interfaces found or specified"));
    return vb::tuple_of({found, nb::none(), nb::none(), error});
}

VB_METHOD(EthBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options of the levels behind, then choose the interfaces.

"interfaces": an address text, a mapping with "addr" and "netmask", or a list
or tuple of them; a text address takes the netmask of the option "netmask"
("/24" unless given). Without interfaces the host's are used, and a host
without any is an error. An entry of another kind is refused naming it
(TypeError), and so is a mapping without "addr" or "netmask" (KeyError) or
with a value there that is no text, before the list changes.)") {
    nb::object logger = common::front_end_logger_required(self);
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::call_method(vb::super(VB_THIS_CLASS(EthBaseDriver), self), VB_STR("refreshOptions"), opts);

    nb::object old = vb::getattr(self, VB_STR("_addresses"));
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    nb::object chosen = vb::call_method(opts, VB_STR("get"), nb::str("interfaces"));
    nb::list records;
    if (vb::truthy(chosen)) {
        nb::object netmask = vb::call_method(opts, VB_STR("get"), nb::str("netmask"), nb::str("/24"));
        nb::object entries = chosen;
        if (!PyList_Check(chosen.ptr()) && !PyTuple_Check(chosen.ptr())) {
            nb::list one;
            one.append(chosen);
            entries = one;
        }
        for (PyObject *entry : vb::HeldItems(entries, "interfaces")) {
            // A copy: the caller's mapping is left as it is.
            nb::object rec = common::option_interface(entry, netmask);
            nb::object addr = vb::getitem(rec, nb::str("addr"));
            nb::object mask = vb::getitem(rec, nb::str("netmask"));
            vb::setitem(rec, nb::str("broadcast"), broadcast_of(addr, mask));
            records.append(rec);
        }
        if (!vb::equal(records, old))
            log_records(logger, "%s: using host interface: %s, netmask %s", name, records);
    } else {
        nb::object found = vb::item(vb::call_method(self, VB_STR("exist")), 0);
        if (!vb::truthy(found))
            vb::raise("DriverException",
                      vb::add(vb::str(name),
                              nb::str(": failed to get interfaces (not connected to network)")));
        if (!vb::equal(found, old))
            log_records(logger, "%s: host interface found: %s, netmask %s", name, found);
        vb::setattr(self, VB_STR("_addresses"), found);
        return nb::none();
    }
    vb::setattr(self, VB_STR("_addresses"), records);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
