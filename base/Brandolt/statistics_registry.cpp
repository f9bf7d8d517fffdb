// The statistics registry: BaseStatistics and Statistics.
//
// The registry files every statistic of the system under master selections
// (driver name, address), ports and device connection keys (address, port),
// hands out one cached view per master and per device, reports everything as
// a nested dictionary and resets statistics selectively.
#include "statistics.hpp"

#include <iterator>

namespace brandolt {
namespace stats {
namespace {

// Names of the eleven statistics in the order the constructor creates them.
constexpr const char *kCreateOrder[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "receiveRepeats",
    "sendRepeats",          "receiveDuration",       "sendReceiveDuration",
    "drvConnectDuration",   "devConnectDuration"};

// Order of the figures in the registry's report.
constexpr const char *kReportOrder[] = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
    "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
    "devConnectDuration",   "receiveRepeats",        "sendRepeats",
    "receiveDuration",      "sendReceiveDuration"};

nb::object new_stat(PyObject *cls) { return vb::call(vb::global(cls)); }

// ---------------------------------------------------------------------------
// BaseStatistics
// ---------------------------------------------------------------------------
nb::object BaseStatistics_init(vb::Args &a) {
    nb::handle self = a.self();
    nb::list names;
    nb::object statCls = vb::global(VB_STR("Stat"));
    nb::object listing = nb::steal(PyObject_Dir(self.ptr()));
    if (!listing.is_valid()) throw nb::python_error();
    for (nb::handle name : listing) {
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        nb::object value = vb::getattr(self, name.ptr());
        int isStat = PyObject_IsInstance(value.ptr(), statCls.ptr());
        if (isStat < 0) throw nb::python_error();
        if (is_dict(value) || isStat) names.append(name);
    }
    vb::setattr(self, VB_STR("_statNames"), names);
    return nb::none();
}

nb::object BaseStatistics_getStatistic(vb::Args &a) {
    nb::handle self = a.self(), name = a[1];
    if (PyUnicode_Check(name.ptr())) {
        PyObject *r = PyObject_GetAttr(self.ptr(), name.ptr());
        if (r) return nb::steal(r);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    nb::object text = text_with("Statistic not found: ", name);
    vb::fail(PyExc_KeyError, text);
}

// ---------------------------------------------------------------------------
// Selections
// ---------------------------------------------------------------------------
// Selections are computed on every view request (a master operation that is
// handed no view asks for one per telegram), so the constant texts are
// interned once.
bool is_sim(nb::handle name) { return vb::equal(name, VB_STR("Sim")); }

nb::object base_driver_name(nb::handle drv) {
    return vb::call_method(vb::getattr(drv, VB_STR("baseDrv")), VB_STR("driverName"));
}

nb::object Statistics_getMasterSel(vb::Args &a) {
    nb::handle drv = a[0], addr = a[1];
    nb::object name = vb::call_method(drv, VB_STR("driverName"));
    if (is_sim(name)) return tuple_of({name, VB_STR("sim")});
    if (vb::truthy(addr)) return tuple_of({name, addr});
    nb::object base = base_driver_name(drv);
    return tuple_of({base, vb::getattr(drv, VB_STR("address"))});
}

nb::object Statistics_getDeviceSel(vb::Args &a) {
    nb::handle drv = a[0], port = a[1], address = a[2];
    nb::object name = vb::call_method(drv, VB_STR("driverName"));
    if (is_sim(name)) return tuple_of({name, VB_STR("sim"), nb::int_(0)});
    if (port.is_none()) {
        // Having an attribute `master` is what marks a device driver.
        nb::object master = vb::getattr(drv, VB_STR("master"), nb::handle());
        if (master.is_valid()) {
            nb::object base = base_driver_name(drv);
            return tuple_of({base, vb::getattr(master, VB_STR("address")),
                             vb::getattr(drv, VB_STR("port"))});
        }
    }
    if (address.is_none()) {
        nb::object base = base_driver_name(drv);
        return tuple_of({base, vb::getattr(drv, VB_STR("address")), port});
    }
    return tuple_of({name, address, port});
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------
// The cached view of `sel`, or an invalid handle when none (or a false one).
nb::object cached(nb::handle self, nb::handle sel) {
    nb::object cache = vb::getattr(self, VB_STR("_cache"));
    nb::object view;
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *v = PyDict_GetItemWithError(cache.ptr(), sel.ptr());
        if (!v && PyErr_Occurred()) throw nb::python_error();
        view = nb::borrow(v);
    } else {
        view = vb::call_method(cache, VB_STR("get"), sel);
    }
    if (view.is_valid() && vb::truthy(view)) return view;
    return nb::object();
}

nb::object Statistics_getMasterStatistics(vb::Args &a) {
    nb::handle self = a.self(), drv = a[1], addr = a[2];
    nb::object sel = registry_static(VB_STR("getMasterSel"), drv, addr);
    if (nb::object view = cached(self, sel); view.is_valid()) return view;
    nb::object addrPorts = vb::getattr(self, VB_STR("_addrPorts"));
    if (!vb::contains(addrPorts, addr)) vb::setitem(addrPorts, addr, nb::list());
    nb::object view = vb::call(vb::global(VB_STR("MasterStatistics")), self, drv, addr);
    vb::setitem(vb::getattr(self, VB_STR("_cache")), sel, view);
    return view;
}

nb::object Statistics_getDevStatistics(vb::Args &a) {
    nb::handle self = a.self(), drv = a[1], port = a[2], address = a[3];
    nb::object sel = registry_static(VB_STR("getDeviceSel"), drv, port, address);
    if (nb::object view = cached(self, sel); view.is_valid()) return view;
    nb::object addrPorts = vb::getattr(self, VB_STR("_addrPorts"));
    nb::object selAddr = vb::getitem(sel, nb::int_(1));
    nb::object selPort = vb::getitem(sel, nb::int_(2));
    if (!vb::contains(addrPorts, selAddr)) vb::setitem(addrPorts, selAddr, nb::list());
    nb::object ports = vb::getitem(addrPorts, selAddr);
    if (!vb::contains(ports, selPort)) vb::call_method(ports, VB_STR("append"), selPort);
    nb::object view =
        vb::call(vb::global(VB_STR("DevStatistics")), self, drv, port, address);
    vb::setitem(vb::getattr(self, VB_STR("_cache")), sel, view);
    return view;
}

// ---------------------------------------------------------------------------
// Entries
// ---------------------------------------------------------------------------
nb::object Statistics_checkMaster(vb::Args &a) {
    nb::handle self = a.self(), sel = a[1];
    if (!vb::contains(attr(self, "discoveryAllDuration"), sel)) {
        vb::setitem(attr(self, "discoveryAllDuration"), sel, new_stat(VB_STR("StatMs")));
        vb::setitem(attr(self, "discoveryAddrDuration"), sel, new_stat(VB_STR("StatMs")));
        vb::setitem(attr(self, "discoveryAllRepeats"), sel, new_stat(VB_STR("Stat")));
        vb::setitem(attr(self, "discoveryAddrRepeats"), sel, new_stat(VB_STR("Stat")));
        vb::setitem(attr(self, "masterConnectDuration"), sel, new_stat(VB_STR("StatSec")));
    }
    if (!vb::contains(attr(self, "receiveRepeats"), sel)) {
        for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                                 "sendReceiveDuration", "drvConnectDuration"})
            vb::setitem(attr(self, name), sel, nb::dict());
    }
    return nb::none();
}

nb::object Statistics_checkDev(vb::Args &a) {
    nb::handle self = a.self(), drvName = a[1], addr = a[2], port = a[3];
    nb::object sel = tuple_of({drvName, addr});
    nb::object selcom = tuple_of({addr, port});
    vb::call_method(self, VB_STR("checkMaster"), sel);
    if (!vb::contains(vb::getitem(attr(self, "receiveRepeats"), sel), port)) {
        auto put = [&](const char *name, PyObject *cls) {
            vb::setitem(vb::getitem(attr(self, name), sel), port, new_stat(cls));
        };
        put("receiveRepeats", VB_STR("Stat"));
        put("sendRepeats", VB_STR("Stat"));
        put("receiveDuration", VB_STR("StatMs"));
        put("sendReceiveDuration", VB_STR("StatMs"));
        put("drvConnectDuration", VB_STR("StatSec"));
    }
    nb::object devConn = attr(self, "devConnectDuration");
    if (!vb::contains(devConn, selcom)) vb::setitem(devConn, selcom, new_stat(VB_STR("StatSec")));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------
nb::object Statistics_stat(vb::Args &a) {
    nb::handle s = a[0];
    if (!vb::truthy(s)) return nb::none();
    return vb::call_method(s, VB_STR("getStat"));
}

nb::object Statistics_mergestat(vb::Args &a) {
    nb::handle stats = a[0];
    if (!vb::truthy(stats)) return nb::none();
    nb::list values = list_of(vb::call_method(stats, VB_STR("values")));
    nb::object merged = vb::call(vb::global(VB_STR("StatMerge")), values);
    return vb::call_method(merged, VB_STR("getStat"));
}

// dict.get(key) through the object's own `get`.
nb::object get_or_none(nb::handle d, nb::handle key) {
    return vb::call_method(d, VB_STR("get"), key);
}

nb::object Statistics_getStat(vb::Args &a) {
    nb::handle self = a.self();
    bool getPorts = vb::truthy(a[1]);
    nb::dict report;
    for (const char *name : kReportOrder)
        report[name] = registry_static(VB_STR("mergestat"), attr(self, name));

    nb::dict masters;
    nb::object receiveRepeats = attr(self, "receiveRepeats");
    for (nb::handle sel : list_of(receiveRepeats)) {
        nb::dict entry;
        entry["driver"] = vb::getitem(sel, nb::int_(0));
        for (const char *name : kMasterLevelNames)
            entry[name] = registry_static(VB_STR("stat"), get_or_none(attr(self, name), sel));
        for (const char *name : kPortStatNames)
            entry[name] =
                registry_static(VB_STR("mergestat"), get_or_none(attr(self, name), sel));
        nb::object portDict = vb::getitem(receiveRepeats, sel);
        if (getPorts && vb::truthy(portDict)) {
            // The master's port dictionary of each per-port figure.
            constexpr std::size_t kN = std::size(kPortStatNames);
            nb::object perPort[kN];
            for (std::size_t i = 0; i < kN; ++i)
                perPort[i] = vb::getitem(attr(self, kPortStatNames[i]), sel);
            nb::dict ports;
            for (nb::handle port : list_of(portDict)) {
                nb::dict pe;
                for (std::size_t i = 0; i < kN; ++i)
                    pe[kPortStatNames[i]] =
                        registry_static(VB_STR("stat"), get_or_none(perPort[i], port));
                vb::setitem(ports, port, pe);
            }
            entry["ports"] = ports;
        }
        vb::setitem(masters, vb::getitem(sel, nb::int_(1)), entry);
    }
    report["masters"] = masters;
    return report;
}

nb::object Statistics_repr(vb::Args &a) {
    nb::dict wrap;
    wrap["GlobalStatistics"] = vb::call_method(a.self(), VB_STR("getStat"));
    return vb::json_dumps(wrap);
}

// ---------------------------------------------------------------------------
// Reset
// ---------------------------------------------------------------------------
nb::object Statistics__clearStat(vb::Args &a) {
    nb::handle astat = a[0];
    if (is_dict(astat)) {
        nb::object fn = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
        for (nb::handle v : list_of(vb::call_method(astat, VB_STR("values")))) vb::call(fn, v);
        return nb::none();
    }
    vb::call_method(astat, VB_STR("clear"));
    return nb::none();
}

// Whether the master selection `key` is one that clear(addr, driver) selects.
bool selects(nb::handle key, nb::handle addr, nb::handle driver) {
    if (vb::truthy(driver) && !vb::contains(driver, vb::getitem(key, nb::int_(0)))) return false;
    if (vb::truthy(addr) && !vb::contains(addr, vb::getitem(key, nb::int_(1)))) return false;
    return true;
}

// Device connection keys (address, port) of the selected masters.
nb::object selected_devices(nb::handle self, nb::handle addr, nb::handle driver) {
    nb::object keys = nb::steal(PySet_New(nullptr));
    nb::object receiveRepeats = attr(self, "receiveRepeats");
    for (nb::handle sel : list_of(receiveRepeats)) {
        if (!selects(sel, addr, driver)) continue;
        nb::object address = vb::getitem(sel, nb::int_(1));
        for (nb::handle port : list_of(vb::getitem(receiveRepeats, sel)))
            if (PySet_Add(keys.ptr(), tuple_of({address, port}).ptr()) < 0)
                throw nb::python_error();
    }
    return keys;
}

nb::object Statistics_clear(vb::Args &a) {
    nb::handle self = a.self();
    nb::object addr = listify_str(a[1]);
    nb::object values = nb::borrow(a[2]);
    nb::object driver = listify_str(a[3]);

    if (vb::truthy(driver)) {
        nb::object known = vb::getattr(self, VB_STR("_driverNames"));
        for (nb::handle d : list_of(driver))
            if (!vb::contains(known, d))
                vb::fail(PyExc_KeyError, text_with("Driver not found: ", d));
    }
    if (vb::truthy(addr)) {
        nb::object known = vb::getattr(self, VB_STR("_addrPorts"));
        for (nb::handle ad : list_of(addr))
            if (!vb::contains(known, ad))
                vb::fail(PyExc_KeyError, text_with("Address not found: ", ad));
    }
    values = listify_str(values);
    if (!vb::truthy(values)) values = vb::getattr(self, VB_STR("_statNames"));

    bool selective = vb::truthy(driver) || vb::truthy(addr);
    nb::object clearStat = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
    nb::object driverStats = vb::getattr(self, VB_STR("_driverStats"));
    nb::object devices; // built on first need
    for (nb::handle name : list_of(values)) {
        nb::object astat = vb::call_method(self, VB_STR("getStatistic"), name);
        if (!selective) {
            vb::call(clearStat, astat);
            continue;
        }
        if (is_one_of(driverStats, astat)) {
            for (nb::handle key : list_of(astat))
                if (selects(key, addr, driver)) vb::call(clearStat, vb::getitem(astat, key));
        } else if (is_dict(astat)) {
            // Filed by device (address, port): only the devices of the
            // selected masters.
            if (!devices.is_valid()) devices = selected_devices(self, addr, driver);
            for (nb::handle key : list_of(astat))
                if (vb::contains(devices, key)) vb::call(clearStat, vb::getitem(astat, key));
        } else {
            vb::call(clearStat, astat);
        }
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
nb::object Statistics_init(vb::Args &a) {
    nb::handle self = a.self(), drivers = a[1];
    vb::setattr(self, VB_STR("active"), Py_True);
    for (const char *name : kCreateOrder) nb::setattr(self, name, nb::dict());
    vb::setattr(self, VB_STR("_cache"), nb::dict());
    nb::dict addrPorts;
    addrPorts["sim"] = nb::list();
    vb::setattr(self, VB_STR("_addrPorts"), addrPorts);
    nb::list driverStats;
    for (const char *name : kDriverStatNames) driverStats.append(attr(self, name));
    vb::setattr(self, VB_STR("_driverStats"), driverStats);
    nb::list addrStats;
    addrStats.append(attr(self, "devConnectDuration"));
    vb::setattr(self, VB_STR("_addrStats"), addrStats);
    nb::list names;
    for (nb::handle drv : list_of(drivers))
        names.append(vb::call_method(drv, VB_STR("driverName")));
    vb::setattr(self, VB_STR("_driverNames"), names);
    vb::call(vb::getattr(vb::global(VB_STR("BaseStatistics")), VB_STR("__init__")), self);
    return nb::none();
}

} // namespace

void def_registry(nb::module_ &m) {
    vb::Class base(m, "BaseStatistics", {}, "Base Statistics");
    base.def("__init__", "self", BaseStatistics_init);
    base.def("getStatistic", "self, name", BaseStatistics_getStatistic);
    nb::object Base = base.finish();

    vb::Class c(m, "Statistics", {Base}, "Statisticts");
    c.def("__init__", "self, drivers", Statistics_init);
    c.def("getMasterStatistics", "self, drv, addr=None", Statistics_getMasterStatistics);
    c.def("getDevStatistics", "self, drv, port=None, address=None",
          Statistics_getDevStatistics);
    c.def("checkMaster", "self, sel", Statistics_checkMaster);
    c.def("checkDev", "self, drvName, addr, port", Statistics_checkDev);
    c.def("clear", "self, addr=None, values=None, driver=None", Statistics_clear);
    c.def("getStat", "self, getPorts=False", Statistics_getStat);
    c.def("__repr__", "self", Statistics_repr);
    c.def_static("getMasterSel", "drv, addr=None", Statistics_getMasterSel);
    c.def_static("getDeviceSel", "drv, port=None, address=None", Statistics_getDeviceSel);
    c.def_static("_clearStat", "astat", Statistics__clearStat);
    c.def_static("stat", "stat", Statistics_stat);
    c.def_static("mergestat", "stats", Statistics_mergestat);
    c.finish();
}

} // namespace stats
} // namespace brandolt
