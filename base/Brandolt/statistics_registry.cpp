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
namespace VB_UNIT {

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

// Here cls is the name of a statistic class, not the class itself. It is looked up among the
// globals on each call and called without arguments, so each entry in the registry gets a
// statistic object of its own.
nb::object new_stat(PyObject *cls) { return vb::call(vb::global(cls)); }

// ---------------------------------------------------------------------------
// BaseStatistics
// ---------------------------------------------------------------------------
VB_CLASS(BaseStatistics, "BaseStatistics", "", R"(Base Statistics)");

// Finds the statistics by inspecting the finished object: public attributes that are dictionaries
// or Stat instances. A derived class must therefore create its statistics before calling this
// constructor, or they will be missing from _statNames and a clear() without names will pass them
// over.
VB_METHOD(BaseStatistics, __init__, "self", (self), nullptr) {
    nb::list names;
    nb::object statCls = vb::global(VB_STR("Stat"));
    // PyObject_Dir returns a sorted list, so _statNames is alphabetical and does not follow the
    // order of creation; devConnectDuration, for instance, comes before discoveryAddrDuration.
    nb::object listing = vb::checked(PyObject_Dir(self.ptr()));
    for (nb::handle name : listing) {
        // The underscore test keeps internal dictionaries such as _cache and _addrPorts out of the
        // list. Without it the dictionary test below would accept them as statistics.
        if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        // Reading the attribute also runs property getters, on an object that may still be under
        // construction. An exception raised here ends the constructor.
        nb::object value = vb::getattr(self, name.ptr());
        int isStat = PyObject_IsInstance(value.ptr(), statCls.ptr());
        // PyObject_IsInstance returns -1 with a Python exception set, which must be passed on;
        // read as a truth value, -1 would count as a match.
        if (isStat < 0) throw nb::python_error();
        if (PyDict_Check(value.ptr()) || isStat) names.append(name);
    }
    vb::setattr(self, VB_STR("_statNames"), names);
    return nb::none();
}

// Resolves the name as an attribute of the registry. Both a name that is not text and a missing
// attribute end in the KeyError, so callers have one exception to handle.
VB_METHOD(BaseStatistics, getStatistic, "self, name",
          (self, (vb::AsGiven<"a statistic name: any other value names no statistic">) name),
          nullptr) {
    if (PyUnicode_Check(name.ptr()))
        if (nb::object r = vb::getattr_opt(self, name.ptr()); r.is_valid()) return r;
    vb::fail(PyExc_KeyError, vb::add(nb::str("Statistic not found: "), vb::str(name)));
}

// ---------------------------------------------------------------------------
// Selections
// ---------------------------------------------------------------------------
// Selections are computed on every view request (a master operation that is
// handed no view asks for one per telegram), so the constant texts are
// interned once.
bool is_sim(nb::handle name) { return vb::equal(name, VB_STR("Sim")); }

// Reads the name through drv.baseDrv, so drv has to be a driver built on top of a base driver. The
// selections use it when the caller gives no address, and file the figures under the base driver's
// name.
nb::object base_driver_name(nb::handle drv) {
    return vb::call_method(vb::getattr(drv, VB_STR("baseDrv")), VB_STR("driverName"));
}

// The cached view of `sel`, or an invalid handle when none (or a false one).
nb::object cached(nb::handle self, nb::handle sel) {
    nb::object cache = vb::getattr(self, VB_STR("_cache"));
    nb::object view;
    // An exact dict is read directly; another kind of cache, including a dict subclass, goes
    // through its own get method so that its overrides count. A None from get is false and is
    // reported as no view below.
    if (PyDict_CheckExact(cache.ptr())) view = nb::borrow(vb::dict_get(cache, sel));
    else view = vb::call_method(cache, VB_STR("get"), sel);
    if (view.is_valid() && vb::truthy(view)) return view;
    return nb::object();
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------
VB_CLASS(Statistics, "Statistics", "BaseStatistics", R"(Statistics)");

// drivers: their names, asked of each in order where the list enters; a
// text or an item without driverName() is the host's AttributeError naming
// it, a value that is no list the TypeError naming it.
VB_METHOD(Statistics, __init__, "self, drivers",
          (self, (args::DriverList<"drivers">) drivers), nullptr) {
    vb::setattr(self, VB_STR("active"), Py_True);
    // These dictionaries must stay the same objects for the registry's lifetime, because the lists
    // built below refer to them and clear() recognises them by identity. Change their contents,
    // never rebind the attributes.
    for (const char *name : kCreateOrder) nb::setattr(self, name, nb::dict());
    vb::setattr(self, VB_STR("_cache"), nb::dict());
    nb::dict addrPorts;
    // Selections of the "Sim" driver use the fixed address "sim", so that address is known from
    // the start and clear() accepts it as a filter before a view has been requested.
    vb::dict_set(addrPorts, "sim", nb::list());
    vb::setattr(self, VB_STR("_addrPorts"), addrPorts);
    nb::list driverStats;
    for (const char *name : kDriverStatNames) driverStats.append(nb::getattr(self, name));
    vb::setattr(self, VB_STR("_driverStats"), driverStats);
    nb::list addrStats;
    addrStats.append(nb::getattr(self, "devConnectDuration"));
    vb::setattr(self, VB_STR("_addrStats"), addrStats);
    vb::setattr(self, VB_STR("_driverNames"), vb::list_of(drivers));
    // Has to come last: the base constructor builds _statNames from the attributes that exist at
    // this moment.
    vb::call(vb::getattr(vb::global(VB_STR("BaseStatistics")), VB_STR("__init__")), self);
    return nb::none();
}

// Returns one view per (driver, address) selection. The view is stored only after its constructor
// has succeeded, so a failure there leaves no broken entry in the cache and the next request tries
// again.
VB_METHOD(Statistics, getMasterStatistics, "self, drv, addr=None",
          (self, (Driver) drv, (common::TextOrNone<"addr">) addr), nullptr) {
    nb::object sel = registry_static(VB_STR("getMasterSel"), drv, addr);
    if (nb::object view = cached(self, sel); view.is_valid()) return view;
    nb::object addrPorts = vb::getattr(self, VB_STR("_addrPorts"));
    if (!vb::contains(addrPorts, addr)) vb::setitem(addrPorts, addr, nb::list());
    nb::object view = vb::call(vb::global(VB_STR("MasterStatistics")), self, drv, addr);
    vb::setitem(vb::getattr(self, VB_STR("_cache")), sel, view);
    return view;
}

// Works like getMasterStatistics with a three-part selection (driver, address, port). Both methods
// share _cache without clashing, since a tuple of three never equals a tuple of two.
VB_METHOD(Statistics, getDevStatistics, "self, drv, port=None, address=None",
          (self, (Driver) drv, (PortKey) port, (AddressOrNone) address), nullptr) {
    nb::object sel = registry_static(VB_STR("getDeviceSel"), drv, port, address);
    if (nb::object view = cached(self, sel); view.is_valid()) return view;
    nb::object addrPorts = vb::getattr(self, VB_STR("_addrPorts"));
    // Address and port are taken from the selection, not from the arguments, which may be None.
    // For a device driver passed alone, the selection holds its master's address and its own port.
    nb::object selAddr = vb::getitem(sel, nb::int_(1));
    nb::object selPort = vb::getitem(sel, nb::int_(2));
    if (!vb::contains(addrPorts, selAddr)) vb::setitem(addrPorts, selAddr, nb::list());
    nb::object ports = vb::getitem(addrPorts, selAddr);
    // The membership test keeps a port from being listed twice under its address.
    if (!vb::contains(ports, selPort)) vb::call_method(ports, VB_STR("append"), selPort);
    nb::object view =
        vb::call(vb::global(VB_STR("DevStatistics")), self, drv, port, address);
    vb::setitem(vb::getattr(self, VB_STR("_cache")), sel, view);
    return view;
}

// Creates the missing entries for one (driver, address) selection and leaves existing ones alone,
// so repeated calls do not lose figures already gathered.
VB_METHOD(Statistics, checkMaster, "self, sel", (self, (args::Selection<"sel">) sel), nullptr) {
    auto put = [&](const char *name, PyObject *cls) {
        vb::setitem(nb::getattr(self, name), sel, new_stat(cls));
    };
    // One dictionary stands for its whole group: discoveryAllDuration for the five master-level
    // figures, receiveRepeats for the five per-port ones. Entries of a group must be added
    // together, because a key placed in the tested dictionary alone would stop the others from
    // being created.
    if (!vb::contains(nb::getattr(self, "discoveryAllDuration"), sel)) {
        put("discoveryAllDuration", VB_STR("StatMs"));
        put("discoveryAddrDuration", VB_STR("StatMs"));
        put("discoveryAllRepeats", VB_STR("Stat"));
        put("discoveryAddrRepeats", VB_STR("Stat"));
        put("masterConnectDuration", VB_STR("StatSec"));
    }
    if (!vb::contains(nb::getattr(self, "receiveRepeats"), sel)) {
        for (const char *name : {"receiveRepeats", "sendRepeats", "receiveDuration",
                                 "sendReceiveDuration", "drvConnectDuration"})
            vb::setitem(nb::getattr(self, name), sel, nb::dict());
    }
    return nb::none();
}

// Creates the missing entries for one device. Per-port figures are nested, as in
// receiveRepeats[(drvName, addr)][port], while devConnectDuration is flat, as in
// devConnectDuration[(addr, port)].
VB_METHOD(Statistics, checkDev, "self, drvName, addr, port",
          (self, (common::Text<"drvName">) drvName, (common::TextOrNone<"addr">) addr,
           (PortKey) port),
          nullptr) {
    nb::object sel = vb::tuple_of({drvName, addr});
    nb::object selcom = vb::tuple_of({addr, port});
    // Must run first, as it creates the port dictionaries that the next line indexes; for a new
    // selection that lookup would otherwise raise KeyError.
    vb::call_method(self, VB_STR("checkMaster"), sel);
    if (!vb::contains(vb::getitem(nb::getattr(self, "receiveRepeats"), sel), port)) {
        auto put = [&](const char *name, PyObject *cls) {
            vb::setitem(vb::getitem(nb::getattr(self, name), sel), port, new_stat(cls));
        };
        put("receiveRepeats", VB_STR("Stat"));
        put("sendRepeats", VB_STR("Stat"));
        put("receiveDuration", VB_STR("StatMs"));
        put("sendReceiveDuration", VB_STR("StatMs"));
        put("drvConnectDuration", VB_STR("StatSec"));
    }
    nb::object devConn = nb::getattr(self, "devConnectDuration");
    // Tested separately because the key carries no driver name. If drivers A and B both use
    // address "a1" and port 3, they share the entry ("a1", 3), and the second one must not replace
    // it.
    if (!vb::contains(devConn, selcom)) vb::setitem(devConn, selcom, new_stat(VB_STR("StatSec")));
    return nb::none();
}

// Whether the master selection `key` is one that clear(addr, driver) selects.
bool selects(nb::handle key, nb::handle addr, nb::handle driver) {
    // A false filter, None or empty, lets each key through; when both are given, both must match.
    // With addr ("a1",) and no driver, ("A", "a1") and ("B", "a1") are selected and ("A", "a2") is
    // not.
    if (vb::truthy(driver) && !vb::contains(driver, vb::getitem(key, nb::int_(0)))) return false;
    if (vb::truthy(addr) && !vb::contains(addr, vb::getitem(key, nb::int_(1)))) return false;
    return true;
}

// Device connection keys (address, port) of the selected masters.
nb::object selected_devices(nb::handle self, nb::handle addr, nb::handle driver) {
    // A set, because two selected drivers can share a device: ("A", "a1") and ("B", "a1"), each
    // with port 3, both yield ("a1", 3).
    nb::object keys = vb::checked(PySet_New(nullptr));
    nb::object receiveRepeats = nb::getattr(self, "receiveRepeats");
    for (nb::handle sel : vb::list_of(receiveRepeats)) {
        if (!selects(sel, addr, driver)) continue;
        nb::object address = vb::getitem(sel, nb::int_(1));
        // The keys of each inner receiveRepeats dictionary are the ports, which makes it the link
        // from a master selection to its devices.
        for (nb::handle port : vb::list_of(vb::getitem(receiveRepeats, sel)))
            vb::checked(PySet_Add(keys.ptr(), vb::tuple_of({address, port}).ptr()));
    }
    return keys;
}

// Resets the named statistics, limited to the given drivers and addresses. The dictionary entries
// themselves stay; only the statistic objects at the bottom are told to clear.
VB_METHOD(Statistics, clear, "self, addr=None, values=None, driver=None",
          (self, (args::Names<"addr">) addr, (args::Names<"values">) values,
           (args::Names<"driver">) driver),
          nullptr) {
    // Each a tuple of names, or None for none given.
    nb::object addrs = nb::borrow(addr);
    nb::object names = nb::borrow(values);
    nb::object drivers = nb::borrow(driver);

    // Driver and address filters are checked in full before the first statistic is touched, so an
    // unknown one raises KeyError with nothing cleared. Statistic names are resolved one by one in
    // the loop further down.
    if (vb::truthy(drivers)) {
        nb::object known = vb::getattr(self, VB_STR("_driverNames"));
        for (nb::handle d : vb::list_of(drivers))
            if (!vb::contains(known, d))
                vb::fail(PyExc_KeyError, vb::add(nb::str("Driver not found: "), vb::str(d)));
    }
    if (vb::truthy(addrs)) {
        nb::object known = vb::getattr(self, VB_STR("_addrPorts"));
        for (nb::handle ad : vb::list_of(addrs))
            if (!vb::contains(known, ad))
                vb::fail(PyExc_KeyError, vb::add(nb::str("Address not found: "), vb::str(ad)));
    }
    // Only None means all statistics; an empty tuple stays empty and clears nothing.
    if (names.is_none()) names = vb::getattr(self, VB_STR("_statNames"));

    bool selective = vb::truthy(drivers) || vb::truthy(addrs);
    nb::object clearStat = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
    nb::object driverStats = vb::getattr(self, VB_STR("_driverStats"));
    nb::object devices; // built on first need
    for (nb::handle name : vb::list_of(names)) {
        nb::object astat = vb::call_method(self, VB_STR("getStatistic"), name);
        if (!selective) {
            vb::call(clearStat, astat);
            continue;
        }
        // The kind of key decides how to filter. Keys here are (driver, address), which selects()
        // can read; device keys are (address, port), where it would take the address for a driver
        // name.
        if (is_one_of(driverStats, astat)) {
            for (nb::handle key : vb::list_of(astat))
                if (selects(key, addrs, drivers)) vb::call(clearStat, vb::getitem(astat, key));
        } else if (PyDict_Check(astat.ptr())) {
            // Filed by device (address, port): only the devices of the
            // selected masters.
            if (!devices.is_valid()) devices = selected_devices(self, addrs, drivers);
            for (nb::handle key : vb::list_of(astat))
                if (vb::contains(devices, key)) vb::call(clearStat, vb::getitem(astat, key));
        } else {
            // A statistic that is not a dictionary has no keys to filter by, so it is cleared
            // whole even when a driver or address was given.
            vb::call(clearStat, astat);
        }
    }
    return nb::none();
}

// dict.get(key) through the object's own `get`.
nb::object get_or_none(nb::handle d, nb::handle key) {
    return vb::call_method(d, VB_STR("get"), key);
}

// Builds the report from totals per figure, followed by one entry per master under "masters".
// Figures without data appear as None instead of being left out.
VB_METHOD(Statistics, getStat, "self, getPorts=False",
          (self, (common::Flag<"getPorts">) getPorts), nullptr) {
    bool withPorts = getPorts.value;
    nb::dict report;
    for (const char *name : kReportOrder)
        vb::dict_set(report, name, registry_static(VB_STR("mergestat"), nb::getattr(self, name)));

    nb::dict masters;
    nb::object receiveRepeats = nb::getattr(self, "receiveRepeats");
    // The keys of receiveRepeats serve as the list of known masters, which works because
    // checkMaster adds each selection there. Iterating over a copy keeps the loop valid if the
    // dictionary changes meanwhile.
    for (nb::handle sel : vb::list_of(receiveRepeats)) {
        nb::dict entry;
        vb::dict_set(entry, "driver", vb::getitem(sel, nb::int_(0)));
        for (const char *name : kMasterLevelNames)
            vb::dict_set(entry, name,
                         registry_static(VB_STR("stat"), get_or_none(nb::getattr(self, name), sel)));
        for (const char *name : kPortStatNames)
            vb::dict_set(entry, name,
                         registry_static(VB_STR("mergestat"),
                                         get_or_none(nb::getattr(self, name), sel)));
        nb::object portDict = vb::getitem(receiveRepeats, sel);
        // The "ports" key is present only when it was asked for and the master has at least one
        // port, so readers of the report must allow for its absence.
        if (withPorts && vb::truthy(portDict)) {
            // The master's port dictionary of each per-port figure.
            constexpr std::size_t kN = std::size(kPortStatNames);
            // Fetched once per master so that the port loop need not repeat the lookups. These are
            // strict lookups, relying on checkMaster having filled all five per-port dictionaries
            // for the selection; a single missing port merely gives None.
            nb::object perPort[kN];
            for (std::size_t i = 0; i < kN; ++i)
                perPort[i] = vb::getitem(nb::getattr(self, kPortStatNames[i]), sel);
            nb::dict ports;
            for (nb::handle port : vb::list_of(portDict)) {
                nb::dict pe;
                for (std::size_t i = 0; i < kN; ++i)
                    vb::dict_set(pe, kPortStatNames[i],
                                 registry_static(VB_STR("stat"), get_or_none(perPort[i], port)));
                vb::setitem(ports, port, pe);
            }
            vb::dict_set(entry, "ports", ports);
        }
        // The address is the key here; the driver's name is carried inside the entry as "driver".
        vb::setitem(masters, vb::getitem(sel, nb::int_(1)), entry);
    }
    vb::dict_set(report, "masters", masters);
    return report;
}

// Calls getStat with its default, so the JSON text has totals and masters but no breakdown by
// port.
VB_METHOD(Statistics, __repr__, "self", (self), nullptr) {
    nb::dict wrap;
    vb::dict_set(wrap, "GlobalStatistics", vb::call_method(self, VB_STR("getStat")));
    return vb::json_dumps(wrap);
}

// Returns (driver name, address), the key for master-level figures. "Sim" ignores the address
// given. With an address, drv itself names the driver; without one, or with an empty one, drv
// supplies its own address and its base driver the name.
VB_STATIC(Statistics, getMasterSel, "drv, addr=None",
          ((Driver) drv, (common::TextOrNone<"addr">) addr), nullptr) {
    nb::object name = vb::call_method(drv, VB_STR("driverName"));
    if (is_sim(name)) return vb::tuple_of({name, VB_STR("sim")});
    if (vb::truthy(addr)) return vb::tuple_of({name, addr});
    nb::object base = base_driver_name(drv);
    return vb::tuple_of({base, vb::getattr(drv, VB_STR("address"))});
}

// Returns (driver name, address, port), working out from the missing arguments what kind of driver
// drv is. The order of the tests matters: the "Sim" case wins over everything, and a device driver
// without a port argument is settled before the address is looked at.
VB_STATIC(Statistics, getDeviceSel, "drv, port=None, address=None",
          ((Driver) drv, (PortKey) port, (AddressOrNone) address), nullptr) {
    nb::object name = vb::call_method(drv, VB_STR("driverName"));
    if (is_sim(name)) return vb::tuple_of({name, VB_STR("sim"), VB_CONST(PyLong_FromLong(0))});
    if (port.is_none()) {
        // Having an attribute `master` is what marks a device driver.
        nb::object master = vb::getattr_opt(drv, VB_STR("master"));
        // A device driver describes itself completely: the address comes from its master and the
        // port from its own field. An address argument is ignored in this case.
        if (master.is_valid()) {
            nb::object base = base_driver_name(drv);
            return vb::tuple_of({base, vb::getattr(master, VB_STR("address")),
                                 vb::getattr(drv, VB_STR("port"))});
        }
    }
    // Without an address, drv is treated as a master with an address of its own. Port 3 on a
    // master at "a1" gives (base driver name, "a1", 3).
    if (address.is_none()) {
        nb::object base = base_driver_name(drv);
        return vb::tuple_of({base, vb::getattr(drv, VB_STR("address")), port});
    }
    return vb::tuple_of({name, address, port});
}

VB_STATIC(Statistics, _clearStat, "astat",
          ((vb::AsGiven<"a statistic, or a dictionary of them nested to any depth, cleared in place">) astat),
          nullptr) {
    // Dictionaries have to be caught before the call to clear below, since dict.clear() would drop
    // the statistics filed in it instead of resetting them.
    if (PyDict_Check(astat.ptr())) {
        nb::object fn = vb::getattr(vb::global(VB_STR("Statistics")), VB_STR("_clearStat"));
        // Recurses through the class attribute, so a replaced _clearStat applies at each level.
        // The values are copied to a list first, which keeps the iteration independent of changes
        // to the dictionary.
        for (nb::handle v : vb::list_of(vb::call_method(astat, VB_STR("values")))) vb::call(fn, v);
        return nb::none();
    }
    vb::call_method(astat, VB_STR("clear"));
    return nb::none();
}

VB_STATIC(Statistics, stat, "stat",
          ((vb::AsGiven<"a statistic asked for its report, or a false value for none">) stat),
          nullptr) {
    // Lets getStat pass on the result of a lookup that found nothing: None in, None out.
    if (!vb::truthy(stat)) return nb::none();
    return vb::call_method(stat, VB_STR("getStat"));
}

VB_STATIC(Statistics, mergestat, "stats",
          ((vb::AsGiven<"a dictionary of statistics (or of dictionaries of them), or a false value for none">) stats),
          nullptr) {
    // Covers both a missing dictionary and an empty one, so a figure with nothing filed under it
    // is reported as None.
    if (!vb::truthy(stats)) return nb::none();
    if (!vb::hasattr(stats, VB_STR("values")))
        vb::fail(PyExc_TypeError, "stats %R is not a dictionary of statistics", stats.ptr());
    // Values are handed over as they are. For per-port figures they are themselves dictionaries by
    // port, and StatMerge receives them still nested.
    nb::list values = vb::list_of(vb::call_method(stats, VB_STR("values")));
    nb::object merged = vb::call(vb::global(VB_STR("StatMerge")), values);
    return vb::call_method(merged, VB_STR("getStat"));
}

} // namespace VB_UNIT
} // namespace
} // namespace stats
} // namespace brandolt
