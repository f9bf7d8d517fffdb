// IoddBaseDriver: the abstract base driver and the state every driver of the
// process shares, held in class attributes and always read and written
// through the class.
//
// A concrete base driver refuses a second object of its class, runs this
// constructor, fills its version record, applies its options and registers
// itself last; close() takes it out of the registry again. The options of a
// driver are merged from the front end's options dictionary ("general", then
// the driver's exact name, then its lower-case name).
#include "accessors.hpp"
#include "base_close.hpp"
#include "master_registration.hpp"
#include "korvanebase.hpp"

namespace {
namespace VB_UNIT {

using korvanebase::truth;

// The class itself, looked up at each use: its shared state lives there.
nb::object base_cls() { return vb::global(VB_STR("IoddBaseDriver")); }

nb::object brandolt_attr(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("Brandolt")), name);
}

using common::registry;

bool is_text(nb::handle o) { return PyUnicode_Check(o.ptr()); }

// The name of a driver given as a name text, a driver class or a driver:
// TypeError "<what> <value> is neither a driver name nor a driver" for
// anything that is none of them (it has no driverName), before any options
// are read or changed.
nb::object driver_name(nb::handle drv, const char *what) {
    if (is_text(drv)) return nb::borrow(drv);
    if (drv.is_none() || !vb::hasattr(drv, VB_STR("driverName")))
        vb::fail(PyExc_TypeError, "%s %R is neither a driver name nor a driver", what, drv.ptr());
    return vb::call_method(drv, VB_STR("driverName"));
}

// An options dictionary that an operation reads or changes in place: a
// dictionary or a mapping as common::require_options takes it, never None.
void require_dictionary(nb::handle value, const char *what) {
    if (value.is_none()) vb::fail(PyExc_TypeError, "%s None is not a dictionary", what);
    common::require_options(value, what);
}

nb::object lower(nb::handle text) { return vb::call_method(text, VB_STR("lower")); }

// A list given as it is, anything else (a tuple too) as a list of one item.
nb::object as_list(nb::handle o) {
    if (PyList_Check(o.ptr())) return nb::borrow(o);
    nb::list l;
    l.append(o);
    return l;
}

VB_CLASS(IoddBaseDriver, "IoddBaseDriver", "", R"(Abstract IODD base driver.)");
// The one driver registry of the process, made when the class is.
VB_ATTR(IoddBaseDriver, commonDrivers,
        vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("CommonDriverManager"))));
// The global statistics, set by the vendor module's set-up.
VB_ATTR(IoddBaseDriver, globalStat, nb::none());
VB_ATTR(IoddBaseDriver, _basemaster, nb::none());
// Master-address registry: driver name -> list of master addresses.
VB_ATTR(IoddBaseDriver, _masterIps, nb::dict());
// The shared coroutine event loop, its thread and its use count.
VB_ATTR(IoddBaseDriver, _loop, nb::none());
VB_ATTR(IoddBaseDriver, _thread, nb::none());
VB_ATTR(IoddBaseDriver, _loop_uses, 0);
VB_ATTR(IoddBaseDriver, dbgLocks, false);
// Plot back end (AUTO: the first toolkit found when plots start) and the
// counters of plot applications, streams and live plots.
VB_ATTR(IoddBaseDriver, _plotBackend,
        vb::getattr(vb::global(VB_STR("PlotBackendEnum")), VB_STR("AUTO")));
VB_ATTR(IoddBaseDriver, _numPlotApps, 0);
VB_ATTR(IoddBaseDriver, _numStreamingActive, 0);
VB_ATTR(IoddBaseDriver, _numStreamPlottingActive, 0);
VB_ATTR(IoddBaseDriver, FigureCanvas, nb::none());
VB_ATTR(IoddBaseDriver, QtCore, nb::none());

// ---------------------------------------------------------------------------
// Construction, identity and the operations every concrete driver supplies.
// ---------------------------------------------------------------------------
VB_METHOD(IoddBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"accepted for the concrete drivers, not read here">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"the front end's port numbering, kept for its records">) portNumbering),
R"(Set up the state of a base driver; the concrete driver registers it.)") {
    (void)driverPaths;
    (void)options;
    vb::setattr(self, VB_STR("_threadLock"), nb::none());
    vb::setattr(self, VB_STR("_active"), Py_False);
    // Not closed: being built (common::closing_begun).
    vb::setattr(self, VB_STR("_closeBegun"), Py_False);
    vb::setattr(self, VB_STR("portNumbering"), portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::none());
    vb::setattr(self, VB_STR("_build"), nb::none());
    vb::setattr(self, VB_STR("_datum"), nb::none());
    vb::setattr(self, VB_STR("_threadLock"),
                vb::call_method(base_cls(), VB_STR("getThreadingLock")));
    vb::setattr(self, VB_STR("debugEventTimer"), nb::int_(0));
    // The driver's close lock and its record of the connects in flight,
    // made with the driver (a driver set up again keeps its own).
    if (!vb::hasattr(self, VB_STR("_closeLock")))
        vb::setattr(self, VB_STR("_closeLock"), common::new_close_lock());
    if (!vb::hasattr(self, VB_STR("_connectsInFlight")))
        vb::setattr(self, VB_STR("_connectsInFlight"), common::new_connects_in_flight());
    return nb::none();
}

VB_METHOD(IoddBaseDriver, getDriverInfo, "self", (self),
R"(Get driver information: name, version, build and date.)") {
    nb::object version = vb::getattr(self, VB_STR("_version"));
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    if (version.is_none())
        vb::fail(PyExc_RuntimeError, vb::add(nb::str("No info for driver: "), name));
    nb::dict info;
    vb::dict_set(info, "name", name);
    vb::dict_set(info, "version", version);
    vb::dict_set(info, "build", vb::getattr(self, VB_STR("_build")));
    vb::dict_set(info, "date", vb::getattr(self, VB_STR("_datum")));
    return info;
}

VB_METHOD(IoddBaseDriver, getDriverVersion, "self", (self), R"(Get driver version.)") {
    return vb::getitem(vb::call_method(self, VB_STR("getDriverInfo")), nb::str("version"));
}

VB_ABSTRACT(IoddBaseDriver, getMaster, "self, target, options=None, connect=False",
            R"(Get master driver for a target (address or discovered master).)");

VB_METHOD(IoddBaseDriver, connect, "self, target, options=None",
          (self,
           (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options),
R"(Get a connected master driver for a target (an address text or a discovered-master record). TypeError for a target that is neither.)") {
    nb::dict kw;
    vb::dict_set(kw, "connect", Py_True);
    return vb::call_kw(vb::getattr(self, VB_STR("getMaster")), kw, target, options);
}

VB_ABSTRACT(IoddBaseDriver, discover, "self, address=None, options=None, match=None",
            R"(Discover masters: a list of discovered-master records.)");
VB_ABSTRACT(IoddBaseDriver, discoveryBlink, "self, target",
            R"(Activate discovery blinking for the specified master)");

VB_METHOD(IoddBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options of the base level: "debugEventTimer".)") {
    if (!vb::truthy(options)) return nb::none();
    vb::setattr(self, VB_STR("debugEventTimer"),
                vb::call_method(options, VB_STR("get"), nb::str("debugEventTimer"), 0));
    return nb::none();
}

VB_METHOD(IoddBaseDriver, isValid, "self", (self), R"(Is the driver open?)") {
    return vb::getattr(self, VB_STR("_active"));
}

VB_METHOD(IoddBaseDriver, close, "self", (self),
R"(Close the driver: disconnect its masters and take them and the driver out of the driver registry.

The masters go first, each whatever became of the ones before it; the driver is marked closed and leaves the registry once none is left. A master whose disconnect fails (its lock not obtained within _disconnectLockTimeout: DriverException "<driver> <address>: time-out waiting for the lock") stays connected and registered, with the device drivers on its ports disconnected, its event timer and stream timer stopped (see _disconnectDefault). The first such error is raised after the other masters have been disconnected and removed; the driver then stays open and registered, and a later close goes on with what is left. A close cut short (Ctrl-C in a wait for a master's lock) ends at once with the KeyboardInterrupt: the masters not yet disconnected stay connected and registered, with their event and stream timers stopped, so that the program can end. A close while another thread closes the driver (an event call-back's) waits for that close, at most IoddMasterDriver._disconnectLockTimeout seconds, and then finds what it left. A driver that is not the registered one of its class is only marked closed. A close made inside a step of this thread on one of its masters that it would cut or wait for (a signal handler's close while a read awaits its answer, or while the thread holds a master's lock) is refused first, in that master's name, as its disconnect is (see _disconnectDefault): nothing is done.)") {
    nb::object bound = vb::getattr(vb::global(VB_STR("IoddMasterDriver")),
                                   VB_STR("_disconnectLockTimeout"));
    common::one_close_at_a_time(self, bound, [&] {
        // A connect of a master under way in another thread ends first: at
        // its registration, refused, having undone what it had done.
        common::wait_for_connects(self, bound);
        nb::handle cls((PyObject *)Py_TYPE(self.ptr()));
        nb::object reg = registry();
        // The registry holds one driver per class: a stale object of the
        // class (closed, or refused at construction) must not take down the
        // driver that is registered now.
        if (!vb::truthy(vb::call_method(reg, VB_STR("checkBaseDriverActive"), cls)) ||
            !vb::call_method(reg, VB_STR("getBaseDriver"), cls).is(self)) {
            common::mark_closed(self);
            return;
        }
        vb::Caught first;
        for (nb::handle address :
             vb::list_of(vb::call_method(reg, VB_STR("getDriverAddresses"), cls))) {
            // A master that left the registry meanwhile is passed over.
            if (!vb::truthy(vb::call_method(reg, VB_STR("checkMasterDriver"), address))) continue;
            vb::Caught e = vb::attempt([&] {
                vb::call_method(reg, VB_STR("removeMasterDriver"), address,
                                vb::kw<"force">(Py_True));
            });
            if (!e) continue;
            // Cut short (a Ctrl-C): the close ends at once, its masters'
            // timers stopped (common::one_close_at_a_time).
            if (common::cuts_short(e)) e.rethrow();
            if (!first) first = std::move(e);
        }
        if (first) first.rethrow();
        common::mark_closed(self);
        vb::call_method(reg, VB_STR("removeBaseDriver"), cls, vb::kw<"force">(Py_True));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Options.
// ---------------------------------------------------------------------------
VB_METHOD(IoddBaseDriver, getOptions, "self, optionslist, drvs=None",
          (self,
           (vb::AsGiven<"an options dictionary or a list of them, handed to getDriverOptions">)
               optionslist,
           (vb::AsGiven<"accepted, not used">) drvs),
R"(Get the options of this driver merged from an options dictionary (or a list of them), as getDriverOptions merges them. drvs is accepted and not used.)") {
    (void)drvs;
    nb::list names;
    names.append(vb::call_method(self, VB_STR("driverName")));
    return vb::call_method(base_cls(), VB_STR("getDriverOptions"), optionslist, names);
}

VB_METHOD(IoddBaseDriver, _getStat, "self, address, port=None",
          (self, (vb::AsGiven<"a master's address, a key of the statistics">) address,
           (vb::AsGiven<"a port (or a pseudo-port of the master's own exchanges), a key of the "
                        "statistics; None for the master's">) port),
R"(Statistics of the master at an address, or of one of its ports.)") {
    nb::object stat = common::global_stat();
    if (port.is_none()) return vb::call_method(stat, VB_STR("getMasterStatistics"), self, address);
    return vb::call_method(stat, VB_STR("getDevStatistics"), self, port, address);
}

VB_METHOD(IoddBaseDriver, _genMasterBridge,
          "self, address, mac, vendorId, deviceId, name, vendor, productName, productCode, "
          "fwVersion, serialNumber, special=None, masterDrv=None",
          (self, (vb::AsGiven<"kept unchanged in the record">) address, (vb::AsGiven<"kept unchanged in the record">) mac, (vb::AsGiven<"kept unchanged in the record">) vendorId, (vb::AsGiven<"kept unchanged in the record">) deviceId, (vb::AsGiven<"kept unchanged in the record">) name,
           (vb::AsGiven<"kept unchanged in the record">) vendor, (vb::AsGiven<"kept unchanged in the record">) productName, (vb::AsGiven<"kept unchanged in the record">) productCode, (vb::AsGiven<"kept unchanged in the record">) fwVersion,
           (vb::AsGiven<"kept unchanged in the record">) serialNumber, (vb::AsGiven<"kept unchanged in the record">) special, (vb::AsGiven<"kept unchanged in the record">) masterDrv),
R"(Record of a discovered master, with this driver as its base driver.)") {
    return vb::call(vb::global(VB_STR("IoddMasterBridge")), self, address, mac, vendorId,
                    deviceId, name, vendor, productName, productCode, fwVersion, serialNumber,
                    special, masterDrv);
}

// ---------------------------------------------------------------------------
// Master-address registry. Each operation reads or changes the dictionary
// without calling out in between, so it is one step for other threads.
// ---------------------------------------------------------------------------
VB_METHOD(IoddBaseDriver, _registerMasterIp, "self, address",
          (self, (vb::AsGiven<"the address a discovery identified, kept in the registry">) address),
R"(Record that this driver has identified a master at an address.)") {
    nb::object name = vb::call_method(self, VB_STR("driverName"));
    nb::object ips = vb::getattr(base_cls(), VB_STR("_masterIps"));
    nb::object known = vb::call_method(ips, VB_STR("get"), name);
    if (known.is_none()) {
        nb::list l;
        l.append(address);
        vb::setitem(ips, name, l);
    } else if (!vb::contains(known, address)) {
        vb::call_method(known, VB_STR("append"), address);
    }
    return nb::none();
}

VB_STATIC(IoddBaseDriver, _hasMasterIp, "address, ignoreDriver=None",
          ((vb::AsGiven<"an address compared with the registered ones">) address,
           (vb::AsGiven<"a driver name compared with the registering drivers' names">)
               ignoreDriver),
R"(Has a driver other than ignoreDriver identified a master at this address?)") {
    nb::object ips = vb::getattr(base_cls(), VB_STR("_masterIps"));
    bool found = false;
    vb::for_each(vb::list_of(vb::call_method(ips, VB_STR("items"))), [&](nb::handle entry) {
        if (found) return;
        nb::object name = vb::item(entry, 0);
        if (vb::contains(vb::item(entry, 1), address) && !vb::equal(name, ignoreDriver))
            found = true;
    });
    return truth(found);
}

VB_STATIC(IoddBaseDriver, clearMasterIps, "", (), R"(Forget every registered master address.)") {
    vb::call_method(vb::getattr(base_cls(), VB_STR("_masterIps")), VB_STR("clear"));
    return nb::none();
}

VB_METHOD(IoddBaseDriver, __del__, "self", (self), R"(Close the driver if it is still open.)") {
    // A driver refused by its constructor may not have got as far as _active.
    if (!vb::truthy(vb::getattr(self, VB_STR("_active"), Py_False))) return nb::none();
    // Freed while the interpreter ends, after its modules were taken out of
    // sys.modules (by the end itself or by the program): the close would
    // find the package's namespaces wiped and its imports building modules
    // anew. Only the flag is cleared; the process's end releases the rest.
    if (!vb::modules_in_place(nb::handle((PyObject *)Py_TYPE(self.ptr())))) {
        vb::setattr(self, VB_STR("_active"), Py_False);
        return nb::none();
    }
    vb::call_method(self, VB_STR("close"));
    return nb::none();
}

VB_METHOD(IoddBaseDriver, __repr__, "self", (self), R"(JSON text form of the driver.)") {
    nb::dict body;
    if (vb::truthy(vb::getattr(self, VB_STR("_active")))) {
        nb::dict d;
        vb::dict_set(d, "libaryName", vb::call_method(self, VB_STR("driverName")));
        vb::dict_set(d, "driverInfo",
                     vb::call(brandolt_attr(VB_STR("undefIfNone")),
                              vb::call_method(self, VB_STR("getDriverInfo"))));
        vb::dict_set(body, "IoddBaseDriver", d);
    } else {
        vb::dict_set(body, "IoddBaseDriver", nb::str("invalid"));
    }
    return vb::json_dumps(body);
}

VB_STATIC(IoddBaseDriver, driverName, "", (), R"(Name of the driver type.)") {
    vb::raise("NotImplementedAbstract");
}
VB_STATIC(IoddBaseDriver, getMasterDriverType, "", (), R"(Class of the master driver.)") {
    vb::raise("NotImplementedAbstract");
}
VB_STATIC(IoddBaseDriver, exist, "searchPaths=None",
          ((vb::AsGiven<"the concrete drivers' search paths, not read here">) searchPaths),
R"(Whether, and where, the driver's transport is available on this host.)") {
    vb::raise("NotImplementedAbstract");
}

VB_STATIC(IoddBaseDriver, optionsCopy, "options, **kwargs",
          ((common::Options<"options">) options,
           (vb::AsGiven<"the options changed, a dictionary of the call's own">) kwargs),
R"(Copy of an options dictionary with some options changed.)") {
    if (options.is_none()) return nb::borrow(kwargs);
    nb::object copy = vb::call_method(options, VB_STR("copy"));
    vb::call_method(copy, VB_STR("update"), kwargs);
    return copy;
}

VB_STATIC(IoddBaseDriver, getDriverOptions, "optionslist, drvs",
          ((vb::AsGiven<"an options dictionary or a list of them, each read as merged">)
               optionslist,
           (vb::AsGiven<"a driver (name text, class or object) or a list of them, each named "
                        "once">) drvs),
R"(Options of drivers merged from an options dictionary (or a list of them).

Lowest first: "general", the driver's exact name, its lower-case name; a later
options dictionary wins over an earlier one. A false item of optionslist (None,
an empty dictionary) is passed over. TypeError for an item that is no
dictionary, or a driver of drvs that is neither a driver name nor a driver.)") {
    nb::object items = as_list(optionslist);
    nb::list names;
    vb::for_each(as_list(drvs), [&](nb::handle drv) { names.append(driver_name(drv, "drvs")); });
    nb::list dictionaries;
    vb::for_each(items, [&](nb::handle options) {
        if (!vb::truthy(options)) return;
        common::require_options(options, "optionslist");
        dictionaries.append(options);
    });
    nb::dict result;
    nb::str general("general");
    vb::for_each(dictionaries, [&](nb::handle options) {
        vb::for_each(names, [&](nb::handle name) {
            nb::object lname = lower(name);
            for (nb::handle key : {nb::handle(general), name, nb::handle(lname)})
                vb::call_method(result, VB_STR("update"),
                                vb::call_method(options, VB_STR("get"), key, nb::dict()));
        });
    });
    return result;
}

VB_STATIC(IoddBaseDriver, getBaseMaster, "", (), R"(The null master (made once).)") {
    nb::object cls = base_cls();
    nb::object master = vb::getattr_opt(cls, VB_STR("_basemaster"));
    if (!master.is_valid() || !vb::truthy(master)) {
        master = vb::call(vb::global(VB_STR("BaseMaster")));
        vb::setattr(cls, VB_STR("_basemaster"), master);
    }
    return master;
}

VB_STATIC(IoddBaseDriver, updateDriverOptions, "options, drv, newoptions",
          ((vb::AsGiven<"the caller's options dictionary, changed in place">) options,
           (vb::AsGiven<"a driver name text, driver class or driver, named once">) drv,
           (vb::AsGiven<"the caller's options of the driver, merged into its entry">) newoptions),
R"(Update the entry of one driver in an options dictionary.

drv: a driver name, a driver class or a driver. TypeError for options or
newoptions that is no dictionary, or a drv that is none of these, before the
options change.)") {
    require_dictionary(options, "options");
    require_dictionary(newoptions, "newoptions");
    nb::object name = driver_name(drv, "drv");
    nb::object lname = lower(name);
    nb::object key = name;
    if (!vb::contains(options, name)) {
        if (vb::contains(options, lname)) key = lname;
        else vb::setitem(options, name, nb::dict());
    }
    vb::call_method(vb::getitem(options, key), VB_STR("update"), newoptions);
    return nb::none();
}

VB_STATIC(IoddBaseDriver, getModuleVersions, "", (),
R"(Versions of the packages the drivers use, one line per package.)") {
    nb::list modules;
    for (PyObject *name : {VB_STR("psutil"), VB_STR("bitstring"), VB_STR("urllib3"),
                           VB_STR("getmac"), VB_STR("icmplib"), VB_STR("matplotlib")})
        modules.append(vb::global(name));
    for (const char *name : {"pillow", "PySide6", "PyQt6"}) modules.append(nb::str(name));
    return vb::call(brandolt_attr(VB_STR("getModuleVersions")), modules);
}

VB_STATIC(IoddBaseDriver, isIpAddress, "addr",
          ((vb::AsGiven<"any value: what the address parser rejects is answered False">) addr),
          R"(Is addr an IPv4 or IPv6 address?)") {
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(vb::global(VB_STR("ipaddress")), VB_STR("ip_address"), addr);
    })) {
        // Whatever the parser rejects is no address.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return truth(false);
    }
    return truth(true);
}

VB_STATIC(IoddBaseDriver, numStreamingActive, "", (), R"(Number of running process-data streams.)") {
    return vb::getattr(base_cls(), VB_STR("_numStreamingActive"));
}

VB_STATIC(IoddBaseDriver, numStreamPlottingActive, "", (), R"(Number of running live plots.)") {
    return vb::getattr(base_cls(), VB_STR("_numStreamPlottingActive"));
}

VB_STATIC(IoddBaseDriver, getThreadingLock, "", (),
R"(A new lock: a plain one, or a tracing DbgThreadingLock while dbgLocks is set.)") {
    if (vb::truthy(vb::getattr(base_cls(), VB_STR("dbgLocks"))))
        return vb::call(vb::global(VB_STR("DbgThreadingLock")));
    return vb::call(vb::getattr(vb::global(VB_STR("threading")), VB_STR("Lock")));
}

VB_STATIC(IoddBaseDriver, _targetToAddress, "target",
          ((vb::AsGiven<"any value: a text or a discovered-master record gives an address, "
                        "anything else None">) target),
R"(Master address of a target: the text itself or a discovered master's address.)") {
    if (is_text(target)) return nb::borrow(target);
    int r = PyObject_IsInstance(target.ptr(), vb::global(VB_STR("IoddMasterBridge")).ptr());
    if (r < 0) throw nb::python_error();
    if (r) return vb::getattr(target, VB_STR("address"));
    return nb::none();
}

VB_STATIC(IoddBaseDriver, _vidToStr, "vid, default=''",
          ((vb::AsGiven<"a vendor ID as the master's identification gives it, looked up in the "
                        "table">) vid,
           (vb::AsGiven<"the answer for a vendor not in the table, when true">) default_),
R"(Vendor name of an IO-Link vendor ID.)") {
    nb::object master = vb::global(VB_STR("IoddMasterDriver"));
    vb::call_method(master, VB_STR("_readVendorList"));
    nb::object vendors = vb::getattr(master, VB_STR("_vendors"));
    nb::object name = nb::none();
    if (vb::truthy(vendors)) name = vb::call_method(vendors, VB_STR("get"), vid);
    if (is_text(name) && vb::len(name) > 0) return name;
    if (vb::truthy(default_)) return nb::borrow(default_);
    return vb::add(nb::str("vid "), vb::str(vid));
}

// The code a text or a code stands for in a value table (code -> text), or
// the table listed as "code: text" lines.
VB_STATIC(IoddBaseDriver, _getSetValue, "values, value='?', getStr=False",
          ((vb::AsGiven<"a value table (code -> description), listed or searched">) values,
           (vb::AsGiven<"a code or a description text searched for, \"?\" to list">) value,
           (common::Flag<"getStr">) getStr),
R"(List a value table, or find the code of a code or a description text.

A description equal to the text (ignoring case) wins; otherwise the text must
be contained in exactly one description.)") {
    if (is_text(value) && vb::equal(value, nb::str("?"))) {
        nb::list lines;
        vb::for_each(vb::call_method(values, VB_STR("items")), [&](nb::handle entry) {
            lines.append(vb::percent(nb::str("%s: %s"),
                                     vb::items(vb::item(entry, 0), vb::item(entry, 1))));
        });
        nb::object text = vb::call_method(nb::str("\n"), VB_STR("join"), lines);
        if (getStr.value) return text;
        vb::call(vb::getattr(vb::import("builtins"), VB_STR("print")), text);
        return nb::none();
    }
    if (is_text(value)) {
        nb::object wanted = lower(value);
        // The one description containing the text; `ambiguous` once a
        // second one does. Tested as found or not, never by the code's
        // truth, so a code 0 or "" is found like any other.
        nb::object found;
        bool ambiguous = false;
        nb::object exact;
        vb::for_each(vb::call_method(values, VB_STR("items")), [&](nb::handle entry) {
            if (exact.is_valid()) return;
            nb::object text = lower(vb::item(entry, 1));
            if (vb::equal(text, wanted)) {
                exact = vb::item(entry, 0);
            } else if (vb::contains(text, wanted)) {
                if (found.is_valid()) ambiguous = true;
                else found = vb::item(entry, 0);
            }
        });
        if (exact.is_valid()) return exact;
        if (ambiguous)
            vb::raise("DriverException", vb::percent(nb::str("Value not unique: '%s'"),
                                                     vb::items(value)));
        if (found.is_valid()) return found;
        vb::fail(PyExc_ValueError, vb::percent(nb::str("Value not found: '%s'"), vb::items(value)));
    }
    if (vb::contains(values, value)) return nb::borrow(value);
    vb::fail(PyExc_ValueError, vb::percent(nb::str("Value not found: '%s'"), vb::items(value)));
}

} // namespace VB_UNIT
} // namespace
