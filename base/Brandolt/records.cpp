// Records handed to the front end: the device status, the device and event
// records, the access locks and the device content (the attribute accessors
// live in accessors.cpp). They are views: each operation reads the stored
// fields or asks the front end's objects anew, nothing is cached. Other
// classes and functions of the module (utilities, registry, exceptions) are
// reached by name when called, so they can be rebound.
#include "records_internal.hpp"

namespace brandolt {
namespace {

using vb::Args;

// Whether the named properties of both records are equal, compared in the
// order given and stopping at the first difference.
bool same(nb::handle self, nb::handle other, std::initializer_list<PyObject *> names) {
    for (PyObject *name : names)
        if (!vb::equal(vb::getattr(self, name), vb::getattr(other, name))) return false;
    return true;
}

// ---------------------------------------------------------------------------
// DeviceStatus
// ---------------------------------------------------------------------------

nb::object DeviceStatus_init(Args &a) {
    vb::setattr(a.self(), VB_STR("_iodd"), a[1]);
    return nb::none();
}

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("_iodd")); }

// Every status but `connected` answers the class's "not connected" text while
// the device is not connected, without touching the device object further.
bool not_connected(nb::handle self) {
    return !vb::truthy(vb::getattr(self, VB_STR("connected")));
}
nb::object not_conn_text() {
    return vb::getattr(vb::global(VB_STR("DeviceStatus")), VB_STR("_notConnText"));
}

nb::object DeviceStatus_connected(Args &a) {
    return vb::getattr(iodd_of(a.self()), VB_STR("connected"));
}

nb::object DeviceStatus_lost(Args &a) {
    if (not_connected(a.self())) return not_conn_text();
    nb::object io = iodd_of(a.self());
    nb::object r = vb::call_method(io, VB_STR("_checkLostDev"));
    if (vb::truthy(r)) return r;
    r = vb::call_method(io, VB_STR("_hasConnectionError"));
    if (vb::truthy(r)) return r;
    return vb::call_method(io, VB_STR("_checkInspectionLevelWrongDev"));
}

nb::object DeviceStatus_preoperate(Args &a) {
    if (not_connected(a.self())) return not_conn_text();
    nb::object r = vb::getattr(iodd_of(a.self()), VB_STR("_hasIolink"))(nb::arg("diag") = true);
    return nb::bool_(vb::equal(r, nb::int_(1)));
}

nb::object DeviceStatus_wrongDevice(Args &a) {
    if (not_connected(a.self())) return not_conn_text();
    nb::object io = iodd_of(a.self());
    return vb::call_method(vb::getattr(io, VB_STR("_master")), VB_STR("isWrongDevice"), io);
}

nb::object DeviceStatus_pdValid(Args &a) {
    if (not_connected(a.self())) return not_conn_text();
    nb::object dev = vb::getattr(iodd_of(a.self()), VB_STR("_dev"));
    return nb::bool_(!vb::truthy(vb::call_method(dev, VB_STR("getStatusPdInvalid"))));
}

nb::object DeviceStatus_connectionError(Args &a) {
    if (not_connected(a.self())) return not_conn_text();
    return vb::call_method(iodd_of(a.self()), VB_STR("_hasConnectionError"));
}

// A status the master may be unable to tell: its NotSupportedError text.
nb::object status_or_not_supported(nb::handle self, PyObject *name) {
    try {
        return vb::getattr(self, name);
    } catch (nb::python_error &e) {
        if (!vb::matches(e, "NotSupportedError")) throw;
        return vb::str(e.value());
    }
}

nb::object DeviceStatus_repr(Args &a) {
    nb::handle self = a.self();
    nb::object pdValid = status_or_not_supported(self, VB_STR("pdValid"));
    nb::object wrongDevice = status_or_not_supported(self, VB_STR("wrongDevice"));
    nb::dict d;
    d["connected"] = vb::getattr(self, VB_STR("connected"));
    d["lost"] = vb::getattr(self, VB_STR("lost"));
    d["preoperate"] = vb::getattr(self, VB_STR("preoperate"));
    d["wrongDevice"] = wrongDevice;
    d["pdValid"] = pdValid;
    d["connectionError"] = vb::getattr(self, VB_STR("connectionError"));
    nb::dict outer;
    outer["DeviceStatus"] = d;
    return vb::json_dumps(outer);
}

void def_device_status(nb::module_ &m) {
    vb::Class c(m, "DeviceStatus", {},
                "Device connection status returned by :attr:`velmora.Quenlix.Quenlix.status`");
    c.attr("_notConnText", nb::str("not connected"));
    c.def("__init__", "self, iodd", DeviceStatus_init, "Constructor.");
    c.property("connected", DeviceStatus_connected, nullptr,
               "Device connected?\n\n"
               "        :returns: True if the device is connected\n"
               "        :rtype: bool\n        ");
    c.property("lost", DeviceStatus_lost, nullptr,
               "Device or master connection lost, wrong device or wrong data storage?\n\n"
               "        If the device connection is lost:\n\n"
               "        1. Check for a wrong device, see :attr:`wrongDevice`.\n"
               "        2. Check whether the data storage of a wrong device is in the master.\n"
               "        3. Otherwise the connection is broken: check the master connection\n"
               "           first, see :attr:`connectionError`, then the physical connection\n"
               "           from master to device.\n\n"
               "        :rtype: bool\n        ");
    c.property("preoperate", DeviceStatus_preoperate, nullptr,
               "Device is in preoperate mode?\n\n"
               "        See :meth:`velmora.Quenlix.Quenlix.setPortConfig`\n\n"
               "        :rtype: bool\n        ");
    c.property("wrongDevice", DeviceStatus_wrongDevice, nullptr,
               "Wrong device?\n\n"
               "        A device is wrong when the inspection level is set to compatible and\n"
               "        its vendor ID or device ID (or both) is wrong.\n"
               "        See :meth:`velmora.Quenlix.Quenlix.setPortConfig`\n\n"
               "        :rtype: bool\n        ");
    c.property("pdValid", DeviceStatus_pdValid, nullptr,
               "Process data in valid?\n\n"
               "        The same information gives\n"
               "        :meth:`velmora.Quenlix.Quenlix.getStatusPdInvalid`.\n\n"
               "        :raises NotSupportedError: if not supported\n"
               "        :rtype: bool\n        ");
    c.property("connectionError", DeviceStatus_connectionError, nullptr,
               "Connection error to master?\n\n"
               "        If there is a connection error:\n\n"
               "        1. Check the physical connection to the master.\n"
               "        2. The connection of a USB master may have been interrupted.\n"
               "        3. Reconnect the master through its master object.\n\n"
               "        :rtype: bool\n        ");
    c.def("__repr__", "self", DeviceStatus_repr, "Returns the object data in JSON-format.");
    c.finish();
}

// ---------------------------------------------------------------------------
// IoddDev
// ---------------------------------------------------------------------------

nb::object IoddDev_init(Args &a) {
    nb::handle self = a.self();
    nb::object matlab = vb::call(vb::global(VB_STR("isMatlabNaming")), a[8]);
    vb::setattr(self, VB_STR("_recordFieldNaming"), matlab);
    nb::object page1 = nb::borrow(a[7]);
    if (vb::truthy(page1) && vb::truthy(matlab))
        page1 = vb::call(vb::global(VB_STR("_dictMatlabReplace")), page1);
    vb::setattr(self, VB_STR("_master"), a[1]);
    vb::setattr(self, VB_STR("_address"), a[2]);
    vb::setattr(self, VB_STR("_port"), a[3]);
    vb::setattr(self, VB_STR("_masterName"), a[4]);
    vb::setattr(self, VB_STR("_masterProdCode"), a[5]);
    vb::setattr(self, VB_STR("_devIdent"), a[6]);
    vb::setattr(self, VB_STR("_page1"), page1);
    return nb::none();
}

nb::object IoddDev_address(Args &a) { return vb::getattr(a.self(), VB_STR("_address")); }

nb::object IoddDev_portId(Args &a) {
    nb::object port = vb::getattr(a.self(), VB_STR("_port"));
    nb::object master = vb::getattr(a.self(), VB_STR("_master"));
    if (vb::truthy(master) &&
        vb::truthy(vb::getattr(vb::getattr(master, VB_STR("baseDrv")), VB_STR("portNumbering"))))
        return vb::add(port, nb::int_(1));
    return port;
}

nb::object IoddDev_port(Args &a) {
    return nb::make_tuple(vb::getattr(a.self(), VB_STR("_address")),
                          vb::getattr(a.self(), VB_STR("portId")));
}

nb::object IoddDev_driver(Args &a) {
    nb::object master = vb::getattr(a.self(), VB_STR("_master"));
    if (!vb::truthy(master)) return nb::str("undefined");
    return vb::call_method(master, VB_STR("driverName"));
}

// The deprecated aliases log through the front end's logger when the front
// end has stored its main object; without it they just answer.
nb::object deprecated_alias(nb::handle self, const char *msg, PyObject *property) {
    nb::object main = vb::getattr(vb::global(VB_STR("CommonDriverManager")), VB_STR("iodd"));
    if (vb::truthy(main))
        vb::call_method(vb::getattr(main, VB_STR("_logger")), VB_STR("deprecated"), msg);
    return vb::getattr(self, property);
}

nb::object IoddDev_name(Args &a) {
    return deprecated_alias(a.self(), "name: use \"masterName\" instead.", VB_STR("masterName"));
}

nb::object IoddDev_masterName(Args &a) {
    return vb::call(vb::global(VB_STR("undefIfNone")),
                    vb::getattr(a.self(), VB_STR("_masterName")));
}

nb::object page_entry(nb::handle self, const char *fld) {
    return vb::call_method(self, VB_STR("_getPage"), fld);
}
nb::object IoddDev_vendorId(Args &a) { return page_entry(a.self(), "Vendor ID"); }
nb::object IoddDev_deviceId(Args &a) { return page_entry(a.self(), "Device ID"); }
nb::object IoddDev_ioLinkRevision(Args &a) { return page_entry(a.self(), "IO-Link Version ID"); }

nb::object IoddDev_isduSupported(Args &a) {
    nb::object fc = page_entry(a.self(), "Frame Capability");
    if (!vb::truthy(fc)) return nb::none();
    return vb::getitem(fc, nb::str("IsduSupport"));
}

nb::object IoddDev_page1(Args &a) { return vb::getattr(a.self(), VB_STR("_page1")); }

nb::object IoddDev_productCode(Args &a) {
    return deprecated_alias(a.self(), "productCode: use \"masterProductCode\" instead.",
                            VB_STR("masterProductCode"));
}

nb::object IoddDev_masterProductCode(Args &a) {
    return vb::call(vb::global(VB_STR("undefIfNone")),
                    vb::getattr(a.self(), VB_STR("_masterProdCode")));
}

nb::object IoddDev_deviceIdentifier(Args &a) {
    nb::object ident = vb::getattr(a.self(), VB_STR("_devIdent"));
    return vb::truthy(ident) ? ident : nb::none();
}

nb::object IoddDev_getPage(Args &a) {
    nb::object page1 = vb::getattr(a.self(), VB_STR("_page1"));
    if (!vb::truthy(page1)) return nb::none();
    nb::object fld = nb::borrow(a[1]);
    if (!vb::contains(page1, fld) &&
        vb::truthy(vb::getattr(a.self(), VB_STR("_recordFieldNaming"))))
        fld = vb::call(vb::global(VB_STR("_convertMatlabFieldName")), fld);
    return vb::getitem(page1, fld);
}

nb::object IoddDev_setPage1(Args &a) {
    vb::setattr(a.self(), VB_STR("_page1"), a[1]);
    return nb::none();
}

nb::object IoddDev_getType(Args &) { return vb::global(VB_STR("IoddDev")); }

// Equal device type (vendor and device ID) on the same port of the same
// master; the comparison stops at the first difference.
nb::object IoddDev_eq(Args &a) {
    return nb::bool_(
        same(a.self(), a[1], {VB_STR("vendorId"), VB_STR("deviceId"), VB_STR("port")}));
}

nb::object IoddDev_repr(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["vendorId"] = vb::getattr(self, VB_STR("vendorId"));
    d["deviceId"] = vb::getattr(self, VB_STR("deviceId"));
    d["driver"] = vb::getattr(self, VB_STR("driver"));
    nb::dict master;
    master["name"] = vb::getattr(self, VB_STR("masterName"));
    master["productCode"] = vb::getattr(self, VB_STR("masterProductCode"));
    d["master"] = master;
    d["port"] = vb::getattr(self, VB_STR("port"));
    d["deviceIdentifier"] = vb::getattr(self, VB_STR("deviceIdentifier"));
    nb::dict outer;
    outer["IoddDevice"] = d;
    return vb::json_dumps(outer);
}

void def_iodd_dev(nb::module_ &m) {
    vb::Class c(m, "IoddDev", {},
                "IODD device returned by :meth:`velmora.Quenlix.Quenlix.getDevices`,\n"
                "    :meth:`velmora.Quenlix.Quenlix.getConnectedDevice` or\n"
                "    :meth:`velmora.QuenlixMaster.QuenlixMaster.getDevices`.\n\n"
                "    Connect to the device with :meth:`velmora.Quenlix.Quenlix.connect`.\n    ");
    c.def("__init__",
          "self, master, address, port, masterName, masterProdCode, devIdent=None, "
          "page1=None, recordFieldNaming='original'",
          IoddDev_init, "Constructor.");
    c.property("address", IoddDev_address, nullptr, "Master address.");
    c.property("portId", IoddDev_portId, nullptr,
               "Port ID.\n\n"
               "        Counted from 1 when the base driver numbers ports from 1,\n"
               "        otherwise from 0.\n        ");
    c.property("port", IoddDev_port, nullptr, "Port (tuple of address and port ID).");
    c.property("driver", IoddDev_driver, nullptr, "Driver name");
    c.property("name", IoddDev_name, nullptr,
               "Master name\n\n"
               "        .. deprecated:: use :attr:`masterName` instead.\n        ");
    c.property("masterName", IoddDev_masterName, nullptr, "Master name");
    c.property("vendorId", IoddDev_vendorId, nullptr, "Vendor ID");
    c.property("deviceId", IoddDev_deviceId, nullptr, "Device ID");
    c.property("ioLinkRevision", IoddDev_ioLinkRevision, nullptr, "IO-Link revision");
    c.property("isduSupported", IoddDev_isduSupported, nullptr, "ISDU support?");
    c.property("page1", IoddDev_page1, nullptr, "Page 1 (direct parameter page 0)");
    c.property("productCode", IoddDev_productCode, nullptr,
               "Master product code\n\n"
               "        .. deprecated:: use :attr:`masterProductCode` instead.\n        ");
    c.property("masterProductCode", IoddDev_masterProductCode, nullptr, "Master product code.");
    c.property("deviceIdentifier", IoddDev_deviceIdentifier, nullptr,
               "Device identifiers (dict).\n\n"
               "        See :meth:`velmora.Quenlix.Quenlix.readDeviceIdentification`\n        ");
    c.def("_getPage", "self, fld", IoddDev_getPage, "Page 1 entry of the field name.");
    c.def("_setPage1", "self, page1", IoddDev_setPage1, "Set page 1 dictionary.");
    c.def_static("_getType", "", IoddDev_getType, "Record type.");
    c.def("__eq__", "self, obj", IoddDev_eq, "Same device type on the same port?");
    c.def("__repr__", "self", IoddDev_repr, "Returns the object data in JSON-format.");
    c.finish();
}

// ---------------------------------------------------------------------------
// IoddEvent
// ---------------------------------------------------------------------------

nb::object IoddEvent_init(Args &a) {
    vb::setattr(a.self(), VB_STR("_address"), a[1]);
    vb::setattr(a.self(), VB_STR("_port"), a[2]);
    vb::setattr(a.self(), VB_STR("_event"), a[3]);
    vb::setattr(a.self(), VB_STR("_description"), a[4]);
    return nb::none();
}

nb::object event_item(nb::handle self, long i) {
    return vb::getitem(vb::getattr(self, VB_STR("_event")), nb::int_(i));
}

nb::object IoddEvent_address(Args &a) { return vb::getattr(a.self(), VB_STR("_address")); }
nb::object IoddEvent_port(Args &a) { return vb::getattr(a.self(), VB_STR("_port")); }
nb::object IoddEvent_name(Args &a) { return event_item(a.self(), 0); }
nb::object IoddEvent_description(Args &a) {
    return vb::getattr(a.self(), VB_STR("_description"));
}
nb::object IoddEvent_code(Args &a) { return event_item(a.self(), 1); }
nb::object IoddEvent_time(Args &a) { return event_item(a.self(), 6); }
nb::object IoddEvent_type(Args &a) { return event_item(a.self(), 2); }
nb::object IoddEvent_mode(Args &a) { return event_item(a.self(), 3); }
nb::object IoddEvent_source(Args &a) { return event_item(a.self(), 4); }
nb::object IoddEvent_counter(Args &a) { return event_item(a.self(), 5); }

nb::object IoddEvent_equalKind(Args &a) {
    return nb::bool_(same(a.self(), a[1],
                        {VB_STR("code"), VB_STR("source"), VB_STR("type"), VB_STR("mode")}));
}

nb::object IoddEvent_equalExact(Args &a) {
    // This record's own equality, not the other record's.
    if (!vb::truthy(vb::call_method(a.self(), VB_STR("__eq__"), a[1]))) return nb::bool_(false);
    return nb::bool_(same(a.self(), a[1], {VB_STR("name"), VB_STR("description")}));
}

nb::object IoddEvent_getType(Args &) { return vb::global(VB_STR("IoddEvent")); }

nb::object IoddEvent_eq(Args &a) {
    if (!vb::truthy(vb::call_method(a.self(), VB_STR("equalKind"), a[1])))
        return nb::bool_(false);
    return nb::bool_(
        same(a.self(), a[1], {VB_STR("address"), VB_STR("port"), VB_STR("counter")}));
}

nb::object IoddEvent_getitem(Args &a) {
    if (vb::compare(a[1], nb::int_(6), Py_GT))
        vb::fail(PyExc_IndexError, "Index out of range, only 0..6 allowed");
    return vb::getitem(vb::getattr(a.self(), VB_STR("_event")), a[1]);
}

// One step of iteration: `_event[i]` of the record, read anew at each step.
nb::object IoddEvent_iter_item(Args &a) {
    return vb::getitem(vb::getattr(a.self(), VB_STR("_event")), a[1]);
}
PyObject *iter_item_fn = nullptr; // lives as long as the process

nb::object IoddEvent_iter(Args &a) {
    // Lazily yields name, code, type, mode, source and counter; the time is
    // left out (it is reached by index 6 or `time`).
    nb::object step = nb::steal(PyMethod_New(iter_item_fn, a.self().ptr()));
    if (!step.is_valid()) throw nb::python_error();
    nb::object range = nb::steal(PyObject_CallFunction(
        reinterpret_cast<PyObject *>(&PyRange_Type), "i", 6));
    if (!range.is_valid()) throw nb::python_error();
    PyObject *it = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PyMap_Type),
                                                step.ptr(), range.ptr(), nullptr);
    if (!it) throw nb::python_error();
    return nb::steal(it);
}

nb::object IoddEvent_repr(Args &a) {
    nb::handle self = a.self();
    nb::dict d;
    d["address"] = vb::getattr(self, VB_STR("_address"));
    d["port"] = vb::getattr(self, VB_STR("_port"));
    d["name"] = vb::getattr(self, VB_STR("name"));
    d["description"] = vb::getattr(self, VB_STR("_description"));
    for (PyObject *k : {VB_STR("code"), VB_STR("type"), VB_STR("mode"), VB_STR("source"),
                        VB_STR("counter"), VB_STR("time")})
        d[nb::handle(k)] = vb::getattr(self, k);
    nb::dict outer;
    outer["Event"] = d;
    return vb::json_dumps(outer);
}

void def_iodd_event(nb::module_ &m) {
    vb::Class c(m, "IoddEvent", {},
                "Event received from master or device returned by\n"
                "    :meth:`velmora.Quenlix.Quenlix.readEvent`, "
                ":meth:`velmora.Quenlix.Quenlix.getEventCollection`,\n"
                "    :meth:`velmora.Quenlix.Quenlix.waitEvent` or "
                ":attr:`velmora.Quenlix.Quenlix.eventCallback`\n\n"
                "    .. hint::\n"
                "        Can be accessed by index or converted to tuple, e.g.\n"
                "        event[index] or tuple(event).\n\n"
                "    .. versionadded:: 1.5.0\n    ");
    c.def("__init__", "self, address, port, event, description", IoddEvent_init, "Constructor.");
    c.property("address", IoddEvent_address, nullptr, "Event address");
    c.property("port", IoddEvent_port, nullptr, "Event port");
    c.property("name", IoddEvent_name, nullptr, "Event name");
    c.property("description", IoddEvent_description, nullptr, "Event description");
    c.property("code", IoddEvent_code, nullptr, "Event code");
    c.property("time", IoddEvent_time, nullptr,
               "Event time\n\n        Formatted 'hh:mm:ss.fff'\n        ");
    c.property("type", IoddEvent_type, nullptr,
               "Event type\n\n"
               "        * 'NOTIFICATION': notification event\n"
               "        * 'WARNING': warning event\n"
               "        * 'ERROR': error event\n        ");
    c.property("mode", IoddEvent_mode, nullptr,
               "Event mode\n\n"
               "        * 'SINGLE_SHOT': single shot event\n"
               "        * 'APPEARED': an appeared event\n"
               "        * 'DISAPPEARED': a disappeared event\n        ");
    c.property("source", IoddEvent_source, nullptr,
               "Event source\n\n"
               "        'GATEWAY', 'MASTER', 'PORT' or 'DEVICE'. 'GATEWAY' and 'PORT' come\n"
               "        from REST API masters, where 'PORT' stands for what other masters\n"
               "        report as 'MASTER'.\n        ");
    c.property("counter", IoddEvent_counter, nullptr, "Event counting number");
    c.def("equalKind", "self, event", IoddEvent_equalKind,
          "Same kind of event (code, source, type and mode)?");
    c.def("equalExact", "self, event", IoddEvent_equalExact,
          "Same event occurrence with the same name and description?");
    c.def_static("_getType", "", IoddEvent_getType, "Record type.");
    c.def("__eq__", "self, event", IoddEvent_eq,
          "Same event occurrence (kind, address, port and counter)?");
    c.def("__getitem__", "self, index", IoddEvent_getitem, "Event item by index 0..6.");
    iter_item_fn = vb::make_function("item", "IoddEvent.__iter__.<locals>.item",
                                     c.module_name(), "self, i", IoddEvent_iter_item)
                       .release()
                       .ptr();
    c.def("__iter__", "self", IoddEvent_iter,
          "Iterate name, code, type, mode, source and counter.");
    c.def("__repr__", "self", IoddEvent_repr, "Returns the object data in JSON format");
    c.finish();
}

// ---------------------------------------------------------------------------
// AccessLocks
// ---------------------------------------------------------------------------

nb::object AccessLocks_init(Args &a) {
    vb::setattr(a.self(), VB_STR("_ioc"), a[1]);
    return nb::none();
}

nb::object read_lock(nb::handle self, int subindex) {
    return vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("read"), 12, subindex);
}

// The front end answers a write with an integer error code, 0 for success;
// any other answer (None, a truth value) carries no code and is no failure.
void write_lock(nb::handle self, int subindex, nb::handle value) {
    nb::object ioc = vb::getattr(self, VB_STR("_ioc"));
    nb::object code = vb::call_method(ioc, VB_STR("write"), 12, subindex, value);
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr()) && vb::truthy(code))
        records::raise_write_error(ioc, code);
}

nb::object AccessLocks_getParam(Args &a) { return read_lock(a.self(), 3); }
nb::object AccessLocks_setParam(Args &a) {
    write_lock(a.self(), 3, a[1]);
    return nb::none();
}
nb::object AccessLocks_getUi(Args &a) { return read_lock(a.self(), 4); }
nb::object AccessLocks_setUi(Args &a) {
    write_lock(a.self(), 4, a[1]);
    return nb::none();
}

nb::object AccessLocks_repr(Args &a) {
    nb::object locks;
    try {
        locks = vb::call_method(vb::getattr(a.self(), VB_STR("_ioc")), VB_STR("read"), 12);
    } catch (nb::python_error &e) {
        if (!vb::matches(e, "QuenlixException")) throw;
        locks = vb::str(e.value());
    }
    nb::dict outer;
    outer["AccessLocks"] = locks;
    return vb::json_dumps(outer);
}

void def_access_locks(nb::module_ &m) {
    vb::Class c(m, "AccessLocks", {},
                "Device access locks returned by :attr:`velmora.Quenlix.Quenlix.accessLocks`");
    c.def("__init__", "self, ioc", AccessLocks_init, "Constructor.");
    c.property("localParameterizationLock", AccessLocks_getParam, AccessLocks_setParam,
               "Local parameterization access lock.\n\n"
               "        * True ('Locked'): controls elements on the device are disabled\n"
               "          (write protection)\n"
               "        * False ('Unlocked'): unlocked\n        ");
    c.property("localUserInterfaceLock", AccessLocks_getUi, AccessLocks_setUi,
               "Local user interface access lock.\n\n"
               "        * True ('Locked'): controls and displays on the device are disabled\n"
               "        * False ('Unlocked'): unlocked\n        ");
    c.def("__repr__", "self", AccessLocks_repr, "Returns the object data in JSON-format");
    c.finish();
}

// ---------------------------------------------------------------------------
// DeviceContent
// ---------------------------------------------------------------------------

nb::object DeviceContent_init(Args &a) {
    nb::handle self = a.self();
    vb::setattr(self, VB_STR("_masterInfo"), a[1]);
    vb::setattr(self, VB_STR("_port"), a[2]);
    vb::setattr(self, VB_STR("_data"), a[3]);
    vb::setattr(self, VB_STR("_ioc"), a[4]);
    vb::setattr(self, VB_STR("_recordFieldNaming"),
        vb::call(vb::global(VB_STR("isMatlabNaming")), a[5]));
    if (a[3].is_none()) {
        vb::setattr(self, VB_STR("_date"), nb::none());
        vb::setattr(self, VB_STR("_time"), nb::none());
    } else {
        // One clock reading for both, so date and time belong together.
        nb::object now = vb::call_method(
            vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime")), VB_STR("today"));
        vb::setattr(self, VB_STR("_date"), vb::call_method(now, VB_STR("strftime"), "%Y-%m-%d"));
        vb::setattr(self, VB_STR("_time"), vb::call_method(now, VB_STR("strftime"), "%H:%M:%S"));
    }
    return nb::none();
}

nb::object DeviceContent_master(Args &a) {
    nb::object info = vb::getattr(a.self(), VB_STR("_masterInfo"));
    if (vb::truthy(vb::getattr(a.self(), VB_STR("_recordFieldNaming"))))
        return vb::call(vb::global(VB_STR("_dictMatlabReplace")), info);
    return info;
}
nb::object DeviceContent_port(Args &a) { return vb::getattr(a.self(), VB_STR("_port")); }
nb::object DeviceContent_date(Args &a) { return vb::getattr(a.self(), VB_STR("_date")); }
nb::object DeviceContent_time(Args &a) { return vb::getattr(a.self(), VB_STR("_time")); }
nb::object DeviceContent_hasIodd(Args &a) {
    return nb::bool_(vb::truthy(vb::getattr(a.self(), VB_STR("_ioc"))));
}

void def_device_content(nb::module_ &m) {
    vb::Class c(m, "DeviceContent", {},
                "Device content.\n\n"
                "    Returned by :meth:`DataStorage.readDevice`,\n"
                "    :meth:`DataStorage.readMaster` or :meth:`DataStorage.readFile`.\n    ");
    c.def("__init__",
          "self, masterInfo=None, port=None, data=None, ioc=None, recordFieldNaming='original'",
          DeviceContent_init, "Constructor.");
    c.property("master", DeviceContent_master, nullptr, "Master information.");
    c.property("port", DeviceContent_port, nullptr, "Port ID.");
    c.property("date", DeviceContent_date, nullptr, "Date of the snapshot.");
    c.property("time", DeviceContent_time, nullptr, "Time of the snapshot.");
    c.def("hasIodd", "self", DeviceContent_hasIodd,
          "Check if IODD is loaded\n\n"
          "        :returns: True if an IODD is loaded\n        ");
    c.finish();
}

} // namespace

void def_records(nb::module_ &m) {
    def_device_status(m);
    def_iodd_dev(m);
    def_iodd_event(m);
    records::def_accessors(m);
    def_access_locks(m);
    def_device_content(m);
}

} // namespace brandolt
