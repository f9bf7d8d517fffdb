// Views on the statistics registry: MasterStatistics (one master),
// DevStatistics (one device port) and the standalone ConnStatistics.
//
// The master and device views hold the registry's own Stat objects and
// per-port dictionaries, never copies: a sample added through a view is a
// sample of the registry, and a reset of the registry shows in every view.
#include "statistics.hpp"

namespace brandolt {
namespace stats {
namespace {

void base_init(nb::handle self) {
    vb::call(vb::getattr(vb::global(VB_STR("BaseStatistics")), VB_STR("__init__")), self);
}

nb::object stat_of(nb::handle s) { return registry_static(VB_STR("stat"), s); }

// `values` of a clear call: a non-empty name becomes a one-item list, no
// names at all means every statistic of the view.
nb::object names_to_clear(nb::handle self, nb::handle values) {
    nb::object v = listify_str(values);
    if (!vb::truthy(v)) v = vb::getattr(self, VB_STR("_statNames"));
    return v;
}

nb::object wrapped_repr(nb::handle self, const char *key) {
    nb::dict wrap;
    wrap[key] = vb::call_method(self, VB_STR("getStat"));
    return vb::json_dumps(wrap);
}

// ---------------------------------------------------------------------------
// MasterStatistics
// ---------------------------------------------------------------------------
nb::object MasterStatistics_init(vb::Args &a) {
    nb::handle self = a.self(), stat = a[1], drv = a[2], addr = a[3];
    nb::object sel = registry_static(VB_STR("getMasterSel"), drv, addr);
    vb::call_method(stat, VB_STR("checkMaster"), sel);
    vb::setattr(self, VB_STR("_drvName"), vb::getitem(sel, nb::int_(0)));
    vb::setattr(self, VB_STR("_addr"), vb::getitem(sel, nb::int_(1)));
    for (const char *name : kDriverStatNames)
        nb::setattr(self, name, vb::getitem(attr(stat, name), sel));
    vb::setattr(self, VB_STR("_ports"), vb::getitem(vb::getattr(stat, VB_STR("_addrPorts")), addr));
    nb::list addrStats, portStats;
    for (const char *name : kMasterLevelNames) addrStats.append(attr(self, name));
    for (const char *name : kPortStatNames) portStats.append(attr(self, name));
    vb::setattr(self, VB_STR("_addrStats"), addrStats);
    vb::setattr(self, VB_STR("_portStats"), portStats);
    base_init(self);
    return nb::none();
}

nb::object MasterStatistics_getPortStat(vb::Args &a) {
    nb::handle self = a.self(), port = a[1];
    nb::dict d;
    for (const char *name : kPortStatNames)
        d[name] = stat_of(vb::call_method(attr(self, name), VB_STR("get"), port));
    return d;
}

nb::object MasterStatistics_getStat(vb::Args &a) {
    nb::handle self = a.self(), port = a[1];
    if (!port.is_none()) return vb::call_method(self, VB_STR("getPortStat"), port);
    nb::dict d;
    d["driver"] = vb::getattr(self, VB_STR("_drvName"));
    d["address"] = vb::getattr(self, VB_STR("_addr"));
    for (const char *name : {"discoveryAllDuration", "discoveryAllRepeats",
                             "discoveryAddrDuration", "discoveryAddrRepeats",
                             "masterConnectDuration"})
        d[name] = stat_of(attr(self, name));
    for (const char *name : kPortStatNames)
        d[name] = registry_static(VB_STR("mergestat"), attr(self, name));
    nb::dict ports;
    for (nb::handle p : list_of(vb::getattr(self, VB_STR("receiveRepeats"))))
        vb::setitem(ports, p, vb::call_method(self, VB_STR("getPortStat"), p));
    d["ports"] = ports;
    return d;
}

nb::object MasterStatistics_clear(vb::Args &a) {
    nb::handle self = a.self();
    nb::object ports = nb::borrow(a[1]);
    if (PyLong_Check(ports.ptr())) {
        nb::list l;
        l.append(ports);
        ports = l;
    }
    nb::object values = names_to_clear(self, a[2]);
    nb::object addrStats = vb::getattr(self, VB_STR("_addrStats"));
    nb::object clearStat = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
    for (nb::handle name : list_of(values)) {
        nb::object astat = vb::call_method(self, VB_STR("getStatistic"), name);
        if (is_one_of(addrStats, astat)) {
            vb::call(clearStat, astat);
            continue;
        }
        nb::object which = vb::truthy(ports) ? nb::object(ports) : nb::object(list_of(astat));
        for (nb::handle p : list_of(which))
            if (vb::contains(astat, p)) vb::call_method(vb::getitem(astat, p), VB_STR("clear"));
    }
    return nb::none();
}

nb::object MasterStatistics_repr(vb::Args &a) { return wrapped_repr(a.self(), "MasterStatistics"); }

// ---------------------------------------------------------------------------
// DevStatistics
// ---------------------------------------------------------------------------
// Unpacks exactly three values, failing as the host's unpacking does.
void unpack3(nb::handle seq, nb::object out[3]) {
    PyObject *it = PyObject_GetIter(seq.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(seq.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    for (int i = 0; i < 3; ++i) {
        PyObject *v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw nb::python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)",
                         i);
            throw nb::python_error();
        }
        out[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        vb::fail(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

nb::object DevStatistics_init(vb::Args &a) {
    nb::handle self = a.self(), stat = a[1], drv = a[2];
    nb::object sel3[3];
    unpack3(registry_static(VB_STR("getDeviceSel"), drv, a[3], a[4]), sel3);
    nb::object &drvName = sel3[0], &addr = sel3[1], &port = sel3[2];
    vb::call_method(stat, VB_STR("checkDev"), drvName, addr, port);
    nb::object sel = tuple_of({drvName, addr});
    nb::object selcom = tuple_of({addr, port});
    vb::setattr(self, VB_STR("_drvName"), drvName);
    vb::setattr(self, VB_STR("_addr"), addr);
    vb::setattr(self, VB_STR("_port"), port);
    for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                             "sendReceiveDuration", "drvConnectDuration"})
        nb::setattr(self, name, vb::getitem(vb::getitem(attr(stat, name), sel), port));
    vb::setattr(self, VB_STR("devConnectDuration"),
                vb::getitem(attr(stat, "devConnectDuration"), selcom));
    nb::list stats;
    for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                             "sendReceiveDuration", "drvConnectDuration", "devConnectDuration"})
        stats.append(attr(self, name));
    vb::setattr(self, VB_STR("_stats"), stats);
    base_init(self);
    return nb::none();
}

nb::object DevStatistics_getStat(vb::Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["driver"] = vb::getattr(self, VB_STR("_drvName"));
    d["address"] = vb::getattr(self, VB_STR("_addr"));
    d["port"] = vb::getattr(self, VB_STR("_port"));
    for (const char *name : {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                             "receiveRepeats", "receiveDuration", "sendReceiveDuration"})
        d[name] = stat_of(attr(self, name));
    return d;
}

nb::object DevStatistics_clear(vb::Args &a) {
    nb::handle self = a.self();
    for (nb::handle name : list_of(names_to_clear(self, a[1])))
        vb::call_method(vb::call_method(self, VB_STR("getStatistic"), name), VB_STR("clear"));
    return nb::none();
}

nb::object DevStatistics_repr(vb::Args &a) { return wrapped_repr(a.self(), "DeviceStatistics"); }

// ---------------------------------------------------------------------------
// ConnStatistics
// ---------------------------------------------------------------------------
nb::object ConnStatistics_init(vb::Args &a) {
    nb::handle self = a.self();
    nb::object repeats = vb::call(vb::global(VB_STR("Stat")));
    nb::object duration = vb::call(vb::global(VB_STR("StatSec")), nb::int_(0));
    vb::setattr(self, VB_STR("repeats"), repeats);
    vb::setattr(self, VB_STR("duration"), duration);
    vb::setattr(self, VB_STR("errors"), nb::int_(0));
    nb::list stats;
    stats.append(repeats);
    stats.append(duration);
    vb::setattr(self, VB_STR("_stats"), stats);
    base_init(self);
    return nb::none();
}

nb::object ConnStatistics_getStat(vb::Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["duration"] = stat_of(vb::getattr(self, VB_STR("duration")));
    d["repeats"] = stat_of(vb::getattr(self, VB_STR("repeats")));
    d["errors"] = vb::getattr(self, VB_STR("errors"));
    return d;
}

nb::object ConnStatistics_clear(vb::Args &a) {
    nb::handle self = a.self();
    vb::call_method(vb::getattr(self, VB_STR("repeats")), VB_STR("clear"));
    vb::call_method(vb::getattr(self, VB_STR("duration")), VB_STR("clear"));
    vb::setattr(self, VB_STR("errors"), nb::int_(0));
    return nb::none();
}

nb::object ConnStatistics_repr(vb::Args &a) {
    return vb::json_dumps(vb::call_method(a.self(), VB_STR("getStat")));
}

} // namespace

void def_views(nb::module_ &m) {
    nb::object Base = vb::global(VB_STR("BaseStatistics"));

    vb::Class ms(m, "MasterStatistics", {Base}, "Master driver statisticts");
    ms.def("__init__", "self, stat, drv, addr=None", MasterStatistics_init);
    ms.def("getStat", "self, port=None", MasterStatistics_getStat);
    ms.def("getPortStat", "self, port", MasterStatistics_getPortStat);
    ms.def("clear", "self, ports=None, values=None", MasterStatistics_clear);
    ms.def("__repr__", "self", MasterStatistics_repr);
    ms.finish();

    vb::Class ds(m, "DevStatistics", {Base}, "Device statistics");
    ds.def("__init__", "self, stat, drv, port=None, address=None", DevStatistics_init);
    ds.def("getStat", "self", DevStatistics_getStat);
    ds.def("clear", "self, values=None", DevStatistics_clear);
    ds.def("__repr__", "self", DevStatistics_repr);
    ds.finish();

    vb::Class cs(m, "ConnStatistics", {Base}, "Connection statistics");
    cs.def("__init__", "self", ConnStatistics_init);
    cs.def("getStat", "self", ConnStatistics_getStat);
    cs.def("clear", "self", ConnStatistics_clear);
    cs.def("__repr__", "self", ConnStatistics_repr);
    cs.finish();
}

} // namespace stats
} // namespace brandolt
