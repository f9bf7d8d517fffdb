// IoddMasterDriver: port selection and the per-port caches.
//
// A port selection is None (every port), a list-like value (is_list: list,
// tuple, set, range, array, memory view, numpy array) or one port; each port
// is converted with int(), and -numPorts to -1 count from the end. A
// concrete master's operation on several ports takes the port list from
// _parsePorts, each port's share of the data from extractData, and answers
// the single result instead of the list when isSinglePortRet says so.
//
// The caches _portModes (pin 4), _dioModes (pin 2) and _inspLevels (the
// (vendor ID, device ID) a port checks its device against, () for no check)
// hold one entry per port, None until read; a cached getter that finds None
// asks the master's getPortConfig to refresh them. Nothing here takes a lock.
#include "converters.hpp"
#include "korvanebase.hpp"
#include "multidata.hpp"
#include "port_config_args.hpp"
#include "ports.hpp"

#include <climits>

namespace {
namespace VB_UNIT {

VB_EXTEND(IoddMasterDriver, "IoddMasterDriver");

nb::object num_ports(nb::handle self) { return vb::getattr(self, VB_STR("numPorts")); }

// list(range(n))
nb::list range_list(nb::handle n) {
    nb::object i = vb::checked(PyNumber_Index(n.ptr()));
    Py_ssize_t count = PyLong_AsSsize_t(i.ptr());
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::list result =
        nb::steal<nb::list>(vb::checked(PyList_New(count < 0 ? 0 : count)).release());
    for (Py_ssize_t k = 0; k < count; ++k)
        PyList_SET_ITEM(result.ptr(), k, vb::checked(PyLong_FromSsize_t(k)).release().ptr());
    return result;
}

// A member of MultiDataFunc, read at each use.
nb::object multi_data_func(PyObject *name) {
    return vb::getattr(vb::global(VB_STR("MultiDataFunc")), name);
}

bool has_flag(nb::handle func, PyObject *flag) {
    return vb::truthy(vb::checked(PyNumber_And(func.ptr(), multi_data_func(flag).ptr())));
}

VB_METHOD(IoddMasterDriver, _parsePorts, "self, ports, data=None",
          (self, (common::PortSelection) ports,
           (vb::AsGiven<"the caller's per-port data: only the length of a list is read">) data),
R"(The list of port ids a port selection stands for: None gives every port (as many as data holds when data is a list), a list-like value its elements, anything else the one port; ids from -numPorts to -1 count from the end.)") {
    if (ports.is_none()) {
        if (PyList_Check(data.ptr())) return range_list(nb::int_(vb::len(data)));
        return range_list(num_ports(self));
    }
    // The selection converted where it entered: an exact int or a list of
    // them (each as int() converts it).
    // The converter's own list is the answer's (nothing else holds it).
    nb::list result;
    if (PyList_CheckExact(ports.ptr()))
        result = nb::borrow<nb::list>(ports);
    else
        result.append(ports);

    long long n = -1; // numPorts, read at the first negative id
    for (Py_ssize_t k = 0, size = PyList_GET_SIZE(result.ptr()); k < size; ++k) {
        PyObject *id = PyList_GET_ITEM(result.ptr(), k);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(id, &overflow);
        if (overflow || v >= 0) continue;
        if (n < 0) {
            nb::object np = vb::checked(PyNumber_Index(num_ports(self).ptr()));
            n = PyLong_AsLongLongAndOverflow(np.ptr(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow) n = overflow > 0 ? LLONG_MAX : 0;
        }
        if (v >= -n)
            PyList_SetItem(result.ptr(), k,
                           vb::checked(PyLong_FromLongLong(v + n)).release().ptr());
    }
    return result;
}

VB_METHOD(IoddMasterDriver, _getPorts, "self, onlyConnected=None",
          (self, (common::FlagOrNone<"onlyConnected">) onlyConnected),
R"(Get list of master port ids.)") {
    if (onlyConnected.is_none()) return range_list(num_ports(self));
    nb::object registry = common::registry();
    nb::object drivers =
        vb::call_method(registry, VB_STR("getPorts"), vb::getattr(self, VB_STR("address")));
    nb::object connected = vb::checked(PyMapping_Keys(drivers.ptr()));
    if (vb::truthy(onlyConnected)) return connected;
    nb::list free;
    vb::for_each(range_list(num_ports(self)), [&](nb::handle p) {
        if (!vb::contains(connected, p)) free.append(p);
    });
    return free;
}

VB_METHOD(IoddMasterDriver, _isMultiPorts, "self, ports", (self, (common::PortSelection) ports),
R"(Whether a port selection addresses several ports (None: every port) of a master with more than one port.)") {
    if (!vb::compare(num_ports(self), nb::int_(1), Py_GT)) return nb::bool_(false);
    if (ports.is_none()) return nb::bool_(true);
    // A list-like selection arrives as a list of its elements, counted.
    return nb::bool_(PyList_CheckExact(ports.ptr()) && vb::len(ports) > 1);
}

// A selection of no port (None on a master never connected, which learns
// its ports when it connects) reaches no port operation that would refuse by
// the master's state: the gate refuses it instead, as a master that is not
// connected refuses; a connected master answers it for no port.
void gate_no_port(nb::handle self, nb::handle list) {
    if (vb::len(list) == 0) {
        const common::Gate gate(self);
    }
}

VB_METHOD(IoddMasterDriver, getPortModes, "self, ports=None",
          (self, (common::MasterPorts) ports), R"(Get port mode.)") {
    nb::object list = ports.ports;
    gate_no_port(self, list);
    // None and every list-like selection (a list, a tuple, a range: it
    // arrives as a list) get one mode per port; one port gets its mode.
    if (ports.is_none() || PyList_CheckExact(ports.ptr())) {
        nb::list modes;
        vb::for_each(list, [&](nb::handle p) {
            modes.append(vb::call_method(self, VB_STR("getPortMode"), p));
        });
        return modes;
    }
    return vb::call_method(self, VB_STR("getPortMode"), vb::item(list, 0));
}

VB_METHOD(IoddMasterDriver, setPortModes,
          "self, ports, pinCQ=None, pinDIO=None, dsCfg=DataStorageCfg.DISABLED, "
          "iolVer=IolVersion.IOL_11, inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, "
          "inBytes=32, outBytes=32",
          (self, (common::MasterPorts) ports,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortConfigSetting<"iolVer">) iolVer,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,
           (common::PortConfigSetting<"inBytes">) inBytes,
           (common::PortConfigSetting<"outBytes">) outBytes),
R"(Set port(s) mode.)") {
    nb::object list = ports.ports;
    gate_no_port(self, list);
    const Py_ssize_t n = vb::len(list);
    // The last port is sent with lastPort=True: the master finishes the
    // configuration after it. An empty selection configures nothing.
    for (Py_ssize_t k = 0; k < n; ++k)
        vb::call_method(self, VB_STR("setPortConfig"), vb::item(list, k), pinCQ, pinDIO, inBytes,
                        outBytes, dsCfg, iolVer, inspLevel, vid, did,
                        vb::kw<"lastPort">(nb::bool_(k == n - 1)));
    return nb::none();
}

// A port of the caches, which are lists indexed by port: -numPorts to -1
// count from the end.
using CachePort = common::MasterPortAs<"port", common::PortRange::from_end>;

// cache[port], or None while the cache holds no entry for it (a master
// never connected has empty caches: its connect sizes them).
nb::object cache_entry(nb::handle self, PyObject *cache, nb::handle port) {
    nb::object entries = vb::getattr(self, cache);
    if (PyList_CheckExact(entries.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(entries.ptr());
        Py_ssize_t at = PyLong_AsSsize_t(port.ptr());
        if (at == -1 && PyErr_Occurred()) throw nb::python_error();
        if (at < 0) at += n;
        if (at < 0 || at >= n) return nb::none();
    }
    return vb::getitem(entries, port);
}

// cache[port], refreshed by getPortConfig when it is None; a port the
// master does not have was refused where it entered (IndexError naming it).
// A master that holds nothing for the port (never connected) is asked as
// well, and its getPortConfig gives the answer of a master that is not
// connected.
nb::object cached(nb::handle self, PyObject *cache, const CachePort &port) {
    // The master's getPortConfig is asked for the position: a port counted
    // from the end is the port it stands for.
    const Py_ssize_t at = port.at;
    nb::object p = at < 0 ? nb::borrow(port) : nb::object(nb::int_(at));
    nb::object value = cache_entry(self, cache, p);
    if (!value.is_none()) return value;
    vb::call_method(self, VB_STR("getPortConfig"), p);
    return cache_entry(self, cache, p);
}

VB_METHOD(IoddMasterDriver, getCachedPortMode, "self, port", (self, (CachePort) port),
R"(Get cached port mode (pin 4))") {
    return cached(self, VB_STR("_portModes"), port);
}

VB_METHOD(IoddMasterDriver, getCachedDioMode, "self, port", (self, (CachePort) port),
R"(Get cached DIO mode (pin 2))") {
    return cached(self, VB_STR("_dioModes"), port);
}

VB_METHOD(IoddMasterDriver, getCachedInspectionLevel, "self, port",
          (self, (CachePort) port),
R"(Get cached inspection level: (vendor ID, device ID) the port checks its device against, () when it does not check. The port is a number from 0, or -numPorts to -1 counted from the end; IndexError for one the master does not have.)") {
    return cached(self, VB_STR("_inspLevels"), port);
}

VB_METHOD(IoddMasterDriver, _setCachedInspLevel, "self, port, inspLevel, vid, did",
          (self, (common::PortNumber) port,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did),
R"(Cache the inspection identity of port: () for NO_CHECK, else (vid, did); nothing when a value is None.)") {
    common::set_cached_insp_level(self, port, inspLevel, vid, did);
    return nb::none();
}

VB_STATIC(IoddMasterDriver, checkValidationCfg, "inspLevel, vid, did",
          ((common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did),
R"(Refuse (ValueError) an inspection level other than NO_CHECK without a vendor ID and a device ID. ValueError for an inspLevel that is no InspectionLevel, the overflow error for a vid or did beyond its field (TypeError for one that is no integer).)") {
    common::check_validation_cfg(inspLevel, vid, did);
    return nb::none();
}

// Errors of reading a port's configuration that mean "cannot tell": the
// link's own (socket time-outs, connection errors) and the HTTP masters'.
bool is_link_error(const vb::Caught &e) {
    if (e.matches(PyExc_OSError)) return true;
    nb::object errors = vb::getattr(vb::global(VB_STR("urllib3")), VB_STR("exceptions"));
    return e.matches(vb::getattr(errors, VB_STR("MaxRetryError"))) ||
           e.matches(vb::getattr(errors, VB_STR("ReadTimeoutError")));
}

VB_METHOD(IoddMasterDriver, checkWrongDevice, "self, port, vid, did",
          (self, (common::MasterPort) port, (common::PortConfigSetting<"vid">) vid,
           (common::PortConfigSetting<"did">) did),
R"(Check if device is wrong (by event or inspection level).)") {
    nb::object info = vb::call_method(self, VB_STR("_getWrongDeviceInfo"), port);
    if (vb::truthy(info)) return info;
    bool wrong = false;
    if (vb::Caught e = vb::attempt([&] {
            nb::object identity = vb::call_method(self, VB_STR("getCachedInspectionLevel"), port);
            wrong = vb::truthy(identity) && (vb::compare(vid, vb::item(identity, 0), Py_NE) ||
                                             vb::compare(did, vb::item(identity, 1), Py_NE));
        })) {
        if (is_link_error(e)) return nb::bool_(false);
        e.rethrow();
    }
    return nb::bool_(wrong);

}

VB_STATIC(IoddMasterDriver, extractData, "data, index, islist, length",
          ((vb::AsGiven<"the caller's data, handed back or indexed">) data,
           (common::Integer<"index">) index, (common::Flag<"islist">) islist,
           (vb::AsGiven<"the number of items of data, compared with index when islist">)
               length),
R"(The data of the port at position index of the port list: data itself unless islist; else data[index], or the last item when data has fewer than index + 1 items (length of them).)") {
    if (!islist.value) return nb::borrow(data);
    if (vb::compare(index, length, Py_LT)) return vb::getitem(data, index);
    return vb::getitem(data, nb::int_(-1));
}

// args[0] of an unpacked entry.
nb::handle first_arg(const nb::tuple &entry) {
    if (PyTuple_GET_SIZE(entry.ptr()) < 3) vb::fail(PyExc_IndexError, "list index out of range");
    return PyTuple_GET_ITEM(entry.ptr(), 2);
}

VB_STATIC(IoddMasterDriver, _isMultiPortVar, "coll",
          ((vb::AsGiven<"a multi-data collection the front end prepared, read entry by entry">) coll),
R"(Whether the parameter reads and writes of a multi-data collection address more than one port; all device-level entries count as one.)") {
    nb::object rwMask = multi_data_func(VB_STR("RW_MASK"));
    nb::object read = multi_data_func(VB_STR("READ"));
    nb::object write = multi_data_func(VB_STR("WRITE"));
    // Stands for all device-level entries together: an object of its own,
    // so that no port selection (not even -1, the last port) is taken for it.
    nb::handle device =
        VB_CONST(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    nb::list ports;
    vb::for_each(coll, [&](nb::handle entry) {
        nb::tuple all = common::converted_entry(entry);
        nb::handle func = PyTuple_GET_ITEM(all.ptr(), 0);
        nb::object rw = vb::checked(PyNumber_And(func.ptr(), rwMask.ptr()));
        if (!vb::equal(rw, read) && !vb::equal(rw, write)) return;
        nb::handle port = has_flag(func, VB_STR("DEVICE")) ? device : first_arg(all);
        if (!vb::contains(ports, port)) ports.append(port);
    });
    return nb::bool_(vb::len(ports) > 1);
}

VB_STATIC(IoddMasterDriver, _getMultiDataPort, "func, args",
          ((vb::Octet<"func">) func,
           (vb::AsGiven<"the arguments of a multi-data entry, the first handed back">) args),
R"((port selection, device) of a multi-data entry: for a DEVICE entry ([device.port[1]], the device), else (args[0], None). TypeError for func flags that are no integer (the overflow error for flags beyond an octet), IndexError for args without a first item.)") {
    const common::MultiDataTarget target = common::multidata_target(func, args, multi_data_func);
    return vb::tuple_of({target.selection, target.device});
}

VB_STATIC(IoddMasterDriver, getBoolValue, "val",
          ((vb::AsGiven<"any value: its truth, bytes as the number they encode">) val),
R"(The truth of a value; bytes and byte arrays as the unsigned number they encode.)") {
    PyObject *v = val.ptr();
    if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        const char *p = PyBytes_Check(v) ? PyBytes_AS_STRING(v) : PyByteArray_AS_STRING(v);
        const Py_ssize_t n = PyBytes_Check(v) ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v);
        for (Py_ssize_t k = 0; k < n; ++k)
            if (p[k]) return nb::bool_(true);
        return nb::bool_(false);
    }
    return nb::bool_(vb::truthy(val));
}

VB_STATIC(IoddMasterDriver, isSinglePortRet, "ret, ports",
          ((vb::AsGiven<"the operation's own list of per-port results">) ret,
           (vb::AsGiven<"the selection the operation received: only its kind is looked at">) ports),
R"(Whether an operation answers ret[0] instead of the list ret: one result for a selection that is a number.)") {
    if (vb::len(ret) != 1) return nb::bool_(false);
    return nb::bool_(PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()));
}

} // namespace VB_UNIT
} // namespace
