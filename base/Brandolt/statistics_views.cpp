// Views on the statistics registry: MasterStatistics (one master),
// DevStatistics (one device port) and the standalone ConnStatistics.
//
// The master and device views hold the registry's own Stat objects and
// per-port dictionaries, never copies: a sample added through a view is a
// sample of the registry, and a reset of the registry shows in every view.
#include "statistics.hpp"
#include "unpack.hpp"

namespace brandolt {
namespace stats {
namespace {
namespace VB_UNIT {

// These views take their statistics from the registry under a normalized selector, except
// ConnStatistics, which makes its own. Each constructor sets its statistics as attributes, gathers
// them in lists and runs the BaseStatistics constructor last, when the attributes are already in
// place. getStat builds a new dict from the attributes, and the repr writes that dict as JSON. The
// master and device clear methods resolve names through getStatistic and then clear the objects in
// place, so attributes and lists go on naming the same objects.
void base_init(nb::handle self) {
    vb::call(vb::getattr(vb::global(VB_STR("BaseStatistics")), VB_STR("__init__")), self);
}

// Used for a statistic that is reported by itself; a whole table of ports goes through mergestat
// instead.
nb::object stat_of(nb::handle s) { return registry_static(VB_STR("stat"), s); }

// `values` of a clear call, as args::Names made it: no names at all means
// every statistic of the view.
nb::object names_to_clear(nb::handle self, nb::handle values) {
    // Only None is replaced by the view's own name list; any other value is passed on unchanged.
    if (values.is_none()) return vb::getattr(self, VB_STR("_statNames"));
    return nb::borrow(values);
}

using StatNames = args::Names<"values">;

// getStat is called by name on the object, so a subclass that overrides it also changes its repr.
// Whatever getStat returns must be something JSON can write.
nb::object wrapped_repr(nb::handle self, const char *key) {
    nb::dict wrap;
    vb::dict_set(wrap, key, vb::call_method(self, VB_STR("getStat")));
    return vb::json_dumps(wrap);
}

// ---------------------------------------------------------------------------
// MasterStatistics
// ---------------------------------------------------------------------------
VB_CLASS(MasterStatistics, "MasterStatistics", "BaseStatistics", R"(Master driver statistics)");

VB_METHOD(MasterStatistics, __init__, "self, stat, drv, addr=None",
          (self, (Registry) stat, (Driver) drv, (common::TextOrNone<"addr">) addr), nullptr) {
    // sel is a pair, driver name first and address second. The pair as a whole is also the key
    // into the registry's tables below.
    nb::object sel = registry_static(VB_STR("getMasterSel"), drv, addr);
    // The check comes before the first lookup with sel; keep it ahead of the loop.
    vb::call_method(stat, VB_STR("checkMaster"), sel);
    vb::setattr(self, VB_STR("_drvName"), vb::getitem(sel, nb::int_(0)));
    vb::setattr(self, VB_STR("_addr"), vb::getitem(sel, nb::int_(1)));
    for (const char *name : kDriverStatNames)
        nb::setattr(self, name, vb::getitem(nb::getattr(stat, name), sel));
    vb::setattr(self, VB_STR("_ports"), vb::getitem(vb::getattr(stat, VB_STR("_addrPorts")), addr));
    // The two lists record how a statistic is built: clear treats a member of _addrStats as one
    // object and anything else as a dictionary keyed by port. They are filled from self, so the
    // attributes must be set first.
    nb::list addrStats, portStats;
    for (const char *name : kMasterLevelNames) addrStats.append(nb::getattr(self, name));
    for (const char *name : kPortStatNames) portStats.append(nb::getattr(self, name));
    vb::setattr(self, VB_STR("_addrStats"), addrStats);
    vb::setattr(self, VB_STR("_portStats"), portStats);
    base_init(self);
    return nb::none();
}

// With a port the result is that port's dict alone, without driver or address. The test is for
// None and not for truth, so a port key of 0 still selects a port.
VB_METHOD(MasterStatistics, getStat, "self, port=None", (self, (PortKey) port), nullptr) {
    if (!port.is_none()) return vb::call_method(self, VB_STR("getPortStat"), port);
    nb::dict d;
    vb::dict_set(d, "driver", vb::getattr(self, VB_STR("_drvName")));
    vb::dict_set(d, "address", vb::getattr(self, VB_STR("_addr")));
    for (const char *name : {"discoveryAllDuration", "discoveryAllRepeats",
                             "discoveryAddrDuration", "discoveryAddrRepeats",
                             "masterConnectDuration"})
        vb::dict_set(d, name, stat_of(nb::getattr(self, name)));
    // These attributes are dictionaries by port, so the top level shows them merged over their
    // ports, while the separate figures go under "ports".
    for (const char *name : kPortStatNames)
        vb::dict_set(d, name, registry_static(VB_STR("mergestat"), nb::getattr(self, name)));
    nb::dict ports;
    // The keys of receiveRepeats decide which ports are listed; a port found only in another table
    // does not appear here.
    for (nb::handle p : vb::list_of(vb::getattr(self, VB_STR("receiveRepeats"))))
        vb::setitem(ports, p, vb::call_method(self, VB_STR("getPortStat"), p));
    vb::dict_set(d, "ports", ports);
    return d;
}

VB_METHOD(MasterStatistics, getPortStat, "self, port", (self, (common::PortKey) port), nullptr) {
    nb::dict d;
    // get is used instead of indexing, so a table without this port raises no KeyError and gains
    // no entry; stat_of then receives None.
    for (const char *name : kPortStatNames)
        vb::dict_set(d, name, stat_of(vb::call_method(nb::getattr(self, name), VB_STR("get"), port)));
    return d;
}

// ports: the tuple of the ports to clear (None: every port of each table);
// a text, or a list holding anything but integers, selects nothing and is
// refused where it enters.
VB_METHOD(MasterStatistics, clear, "self, ports=None, values=None",
          (self, (args::PortList<"ports">) ports, (StatNames) values), nullptr) {
    nb::object which_ports = nb::borrow(ports);
    nb::object names = names_to_clear(self, values);
    nb::object addrStats = vb::getattr(self, VB_STR("_addrStats"));
    nb::object clearStat = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
    for (nb::handle name : vb::list_of(names)) {
        nb::object astat = vb::call_method(self, VB_STR("getStatistic"), name);
        // ports has no effect on a master-level statistic: clear(ports=(1,)) with no names given
        // clears these too, and narrows only the tables by port.
        if (is_one_of(addrStats, astat)) {
            vb::call(clearStat, astat);
            continue;
        }
        // The choice is made anew for each table, since their keys may differ. An empty tuple is
        // as false as None and so also means every port.
        nb::object which = vb::truthy(which_ports) ? which_ports : nb::object(vb::list_of(astat));
        // A requested port that the table lacks is skipped: with ports (1, 7) and a table holding
        // 1 and 2, port 1 is cleared, 7 is passed over and 2 keeps its samples.
        for (nb::handle p : vb::list_of(which))
            if (vb::contains(astat, p)) vb::call_method(vb::getitem(astat, p), VB_STR("clear"));
    }
    return nb::none();
}

VB_METHOD(MasterStatistics, __repr__, "self", (self), nullptr) {
    return wrapped_repr(self, "MasterStatistics");
}

// ---------------------------------------------------------------------------
// DevStatistics
// ---------------------------------------------------------------------------
VB_CLASS(DevStatistics, "DevStatistics", "BaseStatistics", R"(Device statistics)");

VB_METHOD(DevStatistics, __init__, "self, stat, drv, port=None, address=None",
          (self, (Registry) stat, (Driver) drv, (PortKey) port, (AddressOrNone) address),
          nullptr) {
    auto sel3 = common::unpack<3>(registry_static(VB_STR("getDeviceSel"), drv, port, address));
    nb::object &drvName = sel3[0], &addr = sel3[1], &selPort = sel3[2];
    vb::call_method(stat, VB_STR("checkDev"), drvName, addr, selPort);
    // Two keys are needed because the tables are keyed differently: sel is driver and address,
    // selcom is address and port.
    nb::object sel = vb::tuple_of({drvName, addr});
    nb::object selcom = vb::tuple_of({addr, selPort});
    vb::setattr(self, VB_STR("_drvName"), drvName);
    vb::setattr(self, VB_STR("_addr"), addr);
    vb::setattr(self, VB_STR("_port"), selPort);
    // Two lookups in a row: sel finds the dictionary by port, then selPort finds the single
    // statistic in it.
    for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                             "sendReceiveDuration", "drvConnectDuration"})
        nb::setattr(self, name, vb::getitem(vb::getitem(nb::getattr(stat, name), sel), selPort));
    // This key has no driver in it, so views of the same address and port through different
    // drivers share one devConnectDuration.
    vb::setattr(self, VB_STR("devConnectDuration"),
                vb::getitem(nb::getattr(stat, "devConnectDuration"), selcom));
    nb::list stats;
    for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                             "sendReceiveDuration", "drvConnectDuration", "devConnectDuration"})
        stats.append(nb::getattr(self, name));
    vb::setattr(self, VB_STR("_stats"), stats);
    base_init(self);
    return nb::none();
}

VB_METHOD(DevStatistics, getStat, "self", (self), nullptr) {
    nb::dict d;
    vb::dict_set(d, "driver", vb::getattr(self, VB_STR("_drvName")));
    vb::dict_set(d, "address", vb::getattr(self, VB_STR("_addr")));
    vb::dict_set(d, "port", vb::getattr(self, VB_STR("_port")));
    // The order here sets the order of the keys in the dict and is independent of the order in
    // _stats.
    for (const char *name : {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                             "receiveRepeats", "receiveDuration", "sendReceiveDuration"})
        vb::dict_set(d, name, stat_of(nb::getattr(self, name)));
    return d;
}

// There is no ports argument because each attribute already belongs to a single port.
VB_METHOD(DevStatistics, clear, "self, values=None", (self, (StatNames) values), nullptr) {
    for (nb::handle name : vb::list_of(names_to_clear(self, values)))
        vb::call_method(vb::call_method(self, VB_STR("getStatistic"), name), VB_STR("clear"));
    return nb::none();
}

VB_METHOD(DevStatistics, __repr__, "self", (self), nullptr) {
    // The key differs from the class name DevStatistics; code that reads this text depends on it.
    return wrapped_repr(self, "DeviceStatistics");
}

// ---------------------------------------------------------------------------
// ConnStatistics
// ---------------------------------------------------------------------------
VB_CLASS(ConnStatistics, "ConnStatistics", "BaseStatistics", R"(Connection statistics)");

VB_METHOD(ConnStatistics, __init__, "self", (self), nullptr) {
    nb::object repeats = vb::call(vb::global(VB_STR("Stat")));
    nb::object duration = vb::call(vb::global(VB_STR("StatSec")), VB_CONST(PyLong_FromLong(0)));
    vb::setattr(self, VB_STR("repeats"), repeats);
    vb::setattr(self, VB_STR("duration"), duration);
    // errors is a plain integer without a clear method, which is why it stays out of _stats.
    vb::setattr(self, VB_STR("errors"), VB_CONST(PyLong_FromLong(0)));
    nb::list stats;
    stats.append(repeats);
    stats.append(duration);
    vb::setattr(self, VB_STR("_stats"), stats);
    base_init(self);
    return nb::none();
}

VB_METHOD(ConnStatistics, getStat, "self", (self), nullptr) {
    nb::dict d;
    vb::dict_set(d, "duration", stat_of(vb::getattr(self, VB_STR("duration"))));
    vb::dict_set(d, "repeats", stat_of(vb::getattr(self, VB_STR("repeats"))));
    vb::dict_set(d, "errors", vb::getattr(self, VB_STR("errors")));
    return d;
}

VB_METHOD(ConnStatistics, clear, "self", (self), nullptr) {
    // Both objects are emptied and not replaced, because _stats refers to the same two; new
    // objects here would leave the list with the old ones.
    vb::call_method(vb::getattr(self, VB_STR("repeats")), VB_STR("clear"));
    vb::call_method(vb::getattr(self, VB_STR("duration")), VB_STR("clear"));
    // An integer cannot be changed in place, so the attribute is set again.
    vb::setattr(self, VB_STR("errors"), VB_CONST(PyLong_FromLong(0)));
    return nb::none();
}

VB_METHOD(ConnStatistics, __repr__, "self", (self), nullptr) {
    // Unlike the other two views, the dict is written without an outer key naming the kind of
    // statistics.
    return vb::json_dumps(vb::call_method(self, VB_STR("getStat")));
}

} // namespace VB_UNIT
} // namespace
} // namespace stats
} // namespace brandolt
