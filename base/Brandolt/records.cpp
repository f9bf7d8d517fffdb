// Records handed to the front end: the device status, the device and event
// records, the access locks and the device content (the attribute accessors
// live in accessors.cpp). They are views: each operation reads the stored
// fields or asks the front end's objects anew, nothing is cached. Other
// classes and functions of the module (utilities, registry, exceptions) are
// reached by name when called, so they can be rebound.
#include "records_internal.hpp"
#include "brandolt_converters.hpp"

namespace brandolt {
namespace {
namespace VB_UNIT {

// Whether the named properties of both records are equal, compared in the
// order given and stopping at the first difference.
bool same(nb::handle self, nb::handle other, std::initializer_list<PyObject *> names) {
    // Both sides are read as Python attributes, so computed properties such as portId run on each
    // record. Stopping early also means the later properties are not read: records with vendor IDs
    // 1 and 2 answer false before deviceId or port is looked up. An empty list of names gives
    // true.
    for (PyObject *name : names)
        if (!vb::equal(vb::getattr(self, name), vb::getattr(other, name))) return false;
    return true;
}

// ---------------------------------------------------------------------------
// DeviceStatus
// ---------------------------------------------------------------------------

VB_CLASS(DeviceStatus, "DeviceStatus", "",
R"(Device connection status returned by :attr:`velmora.Quenlix.Quenlix.status`)");
// Kept as a class attribute rather than a C++ constant because not_conn_text reads it back from
// the class at each use; assigning a new text to the class changes what the getters answer from
// then on.
VB_ATTR(DeviceStatus, _notConnText, "not connected");

// The front end's per-device object, asked at every read.
VB_INIT_STORE(DeviceStatus, "self, iodd", R"(Constructor.)", "_iodd");

nb::object iodd_of(nb::handle self) { return vb::getattr(self, VB_STR("_iodd")); }

// Every status but `connected` answers the class's "not connected" text while
// the device is not connected, without touching the device object further.
bool not_connected(nb::handle self) {
    // Goes through the `connected` property, not straight to the device object, so a subclass that
    // redefines the property also steers this guard. The value is judged by its truth, so None or
    // 0 counts as not connected.
    return !vb::truthy(vb::getattr(self, VB_STR("connected")));
}
// Reads the text from the class found under the module name DeviceStatus, not from the instance,
// so a `_notConnText` set on one record or on a subclass has no effect here.
nb::object not_conn_text() {
    return vb::getattr(vb::global(VB_STR("DeviceStatus")), VB_STR("_notConnText"));
}

VB_GETTER(DeviceStatus, connected, R"(Device connected?

        :returns: True if the device is connected
        :rtype: bool
        )") {
    // Hands on the front end's own value without turning it into a bool; not_connected therefore
    // tests its truth and does not compare it with True.
    return vb::getattr(iodd_of(self), VB_STR("connected"));
}

VB_GETTER(DeviceStatus, lost,
R"(Device or master connection lost, wrong device or wrong data storage?

        If the device connection is lost:

        1. Check for a wrong device, see :attr:`wrongDevice`.
        2. Check whether the data storage of a wrong device is in the master.
        3. Otherwise the connection is broken: check the master connection
           first, see :attr:`connectionError`, then the physical connection
           from master to device.

        :rtype: bool
        )") {
    // The guard's answer is a non-empty str, which Python counts as true. A caller that tests this
    // property in a condition has to look at `connected` first to tell a lost device from one that
    // is not connected.
    if (not_connected(self)) return not_conn_text();
    nb::object io = iodd_of(self);
    // Three checks run in a fixed order and the first true answer is returned as it came, which
    // spares the later calls. If the first two are false, the last one's answer is returned
    // whatever it is, so a false result has that check's own type.
    nb::object r = vb::call_method(io, VB_STR("_checkLostDev"));
    if (vb::truthy(r)) return r;
    r = vb::call_method(io, VB_STR("_hasConnectionError"));
    if (vb::truthy(r)) return r;
    return vb::call_method(io, VB_STR("_checkInspectionLevelWrongDev"));
}

VB_GETTER(DeviceStatus, preoperate, R"(Device is in preoperate mode?

        See :meth:`velmora.Quenlix.Quenlix.setPortConfig`

        :rtype: bool
        )") {
    if (not_connected(self)) return not_conn_text();
    // The trailing true is the value of the keyword named in the kwnames tuple, so the call made
    // is _hasIolink(diag=True). Keyword values come after the positional ones, and their number
    // must match the tuple.
    nb::object r = vb::call_method_kw(iodd_of(self), VB_STR("_hasIolink"),
                                      VB_CONST(vb::kwnames({"diag"})), true);
    // Compared with 1 instead of tested for truth: an answer of 1 or True gives True, while 0,
    // None or another non-zero number such as 2 gives False.
    return nb::bool_(vb::equal(r, VB_CONST(PyLong_FromLong(1))));
}

VB_GETTER(DeviceStatus, wrongDevice, R"(Wrong device?

        A device is wrong when the inspection level is set to compatible and
        its vendor ID or device ID (or both) is wrong.
        See :meth:`velmora.Quenlix.Quenlix.setPortConfig`

        :rtype: bool
        )") {
    if (not_connected(self)) return not_conn_text();
    nb::object io = iodd_of(self);
    // The question goes to the master that the device object holds, with the device object as the
    // argument. The object is fetched once, so the master asked and the device asked about belong
    // together.
    return vb::call_method(vb::getattr(io, VB_STR("_master")), VB_STR("isWrongDevice"), io);
}

VB_GETTER(DeviceStatus, pdValid, R"(Process data in valid?

        The same information gives
        :meth:`velmora.Quenlix.Quenlix.getStatusPdInvalid`.

        :raises NotSupportedError: if not supported
        :rtype: bool
        )") {
    if (not_connected(self)) return not_conn_text();
    nb::object dev = vb::getattr(iodd_of(self), VB_STR("_dev"));
    // The driver reports invalidity, so the answer is inverted: 0 or False becomes True, 1 becomes
    // False. An exception from the call passes through to the reader of the property; __repr__
    // catches NotSupportedError by way of status_or_not_supported.
    return nb::bool_(!vb::truthy(vb::call_method(dev, VB_STR("getStatusPdInvalid"))));
}

VB_GETTER(DeviceStatus, connectionError, R"(Connection error to master?

        If there is a connection error:

        1. Check the physical connection to the master.
        2. The connection of a USB master may have been interrupted.
        3. Reconnect the master through its master object.

        :rtype: bool
        )") {
    if (not_connected(self)) return not_conn_text();
    // The same call is the second check of `lost`, so a true answer here makes `lost` true as
    // well, unless the state changes between the two reads.
    return vb::call_method(iodd_of(self), VB_STR("_hasConnectionError"));
}

// A status the master may be unable to tell: its NotSupportedError text.
nb::object status_or_not_supported(nb::handle self, PyObject *name) {
    // Stays an invalid handle until the read inside attempt succeeds. Both failure paths below
    // leave the function, so the return at the end sees a filled value.
    nb::object value;
    if (vb::Caught e = vb::attempt([&] { value = vb::getattr(self, name); })) {
        // Only the one exception class becomes text; a different error is raised again unchanged,
        // so a real failure is not hidden inside the JSON output.
        if (!vb::matches(e, "NotSupportedError")) e.rethrow();
        return vb::str(e.value());
    }
    return value;

}

VB_METHOD(DeviceStatus, __repr__, "self", (self), R"(Returns the object data in JSON-format.)") {
    // These two getters are the ones allowed to fail with NotSupportedError, so they are read
    // through the helper. The other properties are read plainly below, and an exception from one
    // of them ends __repr__.
    nb::object pdValid = status_or_not_supported(self, VB_STR("pdValid"));
    nb::object wrongDevice = status_or_not_supported(self, VB_STR("wrongDevice"));
    nb::dict d;
    // The getters ask the device again one by one, so the output is not a single snapshot: a
    // device that drops out midway can show connected as true next to later fields holding the
    // "not connected" text. For a device that is disconnected throughout, the five other fields
    // hold that text.
    vb::dict_set(d, VB_STR("connected"), vb::getattr(self, VB_STR("connected")));
    vb::dict_set(d, VB_STR("lost"), vb::getattr(self, VB_STR("lost")));
    vb::dict_set(d, VB_STR("preoperate"), vb::getattr(self, VB_STR("preoperate")));
    vb::dict_set(d, VB_STR("wrongDevice"), wrongDevice);
    vb::dict_set(d, VB_STR("pdValid"), pdValid);
    vb::dict_set(d, VB_STR("connectionError"), vb::getattr(self, VB_STR("connectionError")));
    nb::dict outer;
    vb::dict_set(outer, VB_STR("DeviceStatus"), d);
    return vb::json_dumps(outer);
}

// ---------------------------------------------------------------------------
// IoddDev
// ---------------------------------------------------------------------------

VB_CLASS(IoddDev, "IoddDev", "",
R"(IODD device returned by :meth:`velmora.Quenlix.Quenlix.getDevices`,
    :meth:`velmora.Quenlix.Quenlix.getConnectedDevice` or
    :meth:`velmora.QuenlixMaster.QuenlixMaster.getDevices`.

    Connect to the device with :meth:`velmora.Quenlix.Quenlix.connect`.
    )");

// What a record stores for its caller, as given.
using Stored = vb::AsGiven<"stored for the record's reader as it is">;

VB_METHOD(IoddDev, __init__,
          "self, master, address, port, masterName, masterProdCode, devIdent=None, "
          "page1=None, recordFieldNaming='original'",
          (self, (vb::AsGiven<"the master driver (or None), asked for its driver name and port numbering">) master,
           (Stored) address, (Stored) port, (Stored) masterName, (Stored) masterProdCode,
           (Stored) devIdent,
           (vb::AsGiven<"the page-1 dictionary, stored (with its keys converted for the naming \"matlab\")">) page1,
           (args::RecordFieldNaming) recordFieldNaming),
R"(Constructor.)") {
    // isMatlabNaming's answer, which the converter made.
    vb::setattr(self, VB_STR("_recordFieldNaming"), recordFieldNaming.truth());
    nb::object page = nb::borrow(page1);
    // None and an empty page skip the conversion and are stored as given; _getPage answers None
    // for both. With the naming "matlab" a filled page is replaced by the converter's result, and
    // that result is what `page1` later returns.
    if (vb::truthy(page) && recordFieldNaming.matlab)
        page = vb::call(vb::global(VB_STR("_dictMatlabReplace")), page);
    vb::setattr(self, VB_STR("_master"), master);
    vb::setattr(self, VB_STR("_address"), address);
    vb::setattr(self, VB_STR("_port"), port);
    vb::setattr(self, VB_STR("_masterName"), masterName);
    vb::setattr(self, VB_STR("_masterProdCode"), masterProdCode);
    vb::setattr(self, VB_STR("_devIdent"), devIdent);
    vb::setattr(self, VB_STR("_page1"), page);
    // Python requires __init__ to return None and raises TypeError for another value.
    return nb::none();
}

VB_ALIAS(IoddDev, address, "_address", R"(Master address.)");

VB_GETTER(IoddDev, portId, R"(Port ID.

        Counted from 1 when the base driver numbers ports from 1,
        otherwise from 0.
        )") {
    // `_port` holds the number as the constructor received it; the shift is applied at the read. A
    // stored 0 gives 1 when the master's baseDrv has a true portNumbering, and 0 when it is false
    // or the record has no master.
    nb::object port = vb::getattr(self, VB_STR("_port"));
    nb::object master = vb::getattr(self, VB_STR("_master"));
    if (vb::truthy(master) &&
        vb::truthy(vb::getattr(vb::getattr(master, VB_STR("baseDrv")), VB_STR("portNumbering"))))
        return vb::add(port, VB_CONST(PyLong_FromLong(1)));
    return port;
}

VB_GETTER(IoddDev, port, R"(Port (tuple of address and port ID).)") {
    // Uses portId, not the raw `_port`, so the tuple carries the shifted number. __eq__ and
    // __repr__ read this property and so work with the same numbering.
    return vb::tuple_of(
        {vb::getattr(self, VB_STR("_address")), vb::getattr(self, VB_STR("portId"))});
}

VB_GETTER(IoddDev, driver, R"(Driver name)") {
    nb::object master = vb::getattr(self, VB_STR("_master"));
    // The constant is one shared str object; borrow takes a new reference to it for the caller. A
    // record made without a master ends here, before driverName is called on it.
    if (!vb::truthy(master)) return nb::borrow(VB_CONST(PyUnicode_FromString("undefined")));
    return vb::call_method(master, VB_STR("driverName"));
}

// The deprecated aliases log through the front end's logger when the front
// end has stored its main object; without it they just answer.
nb::object deprecated_alias(nb::handle self, nb::handle msg, PyObject *property) {
    // The lookup runs at each use of an alias, so logging starts as soon as the main object is
    // stored on the class, also for records made earlier.
    nb::object main = vb::getattr(vb::global(VB_STR("CommonDriverManager")), VB_STR("iodd"));
    if (vb::truthy(main))
        vb::call_method(vb::getattr(main, VB_STR("_logger")), VB_STR("deprecated"), msg);
    // Reads the replacement through the record itself, so the old name and the new one give the
    // same answer even where a subclass redefines the new property.
    return vb::getattr(self, property);
}

VB_GETTER(IoddDev, name, R"(Master name

        .. deprecated:: use :attr:`masterName` instead.
        )") {
    nb::handle msg = VB_CONST(PyUnicode_FromString("name: use \"masterName\" instead."));
    return deprecated_alias(self, msg, VB_STR("masterName"));
}

VB_GETTER(IoddDev, masterName, R"(Master name)") {
    return vb::call(vb::global(VB_STR("undefIfNone")), vb::getattr(self, VB_STR("_masterName")));
}

// The page-1 entry of a field, through _getPage (which a subclass may
// redefine).
nb::object page_entry(nb::handle self, PyObject *fld) {
    return vb::call_method(self, VB_STR("_getPage"), nb::handle(fld));
}

VB_GETTER(IoddDev, vendorId, R"(Vendor ID)") {
    // The page getters pass the original spelling of the key, whatever naming the record uses;
    // _getPage translates it when the page has converted keys.
    return page_entry(self, VB_STR("Vendor ID"));
}

VB_GETTER(IoddDev, deviceId, R"(Device ID)") {
    return page_entry(self, VB_STR("Device ID"));
}

VB_GETTER(IoddDev, ioLinkRevision, R"(IO-Link revision)") {
    // The key differs from the property's name: the revision is stored in the page under "IO-Link
    // Version ID".
    return page_entry(self, VB_STR("IO-Link Version ID"));
}

VB_GETTER(IoddDev, isduSupported, R"(ISDU support?)") {
    // This entry is itself a container, looked up in a second step. A record without a page yields
    // None here, and the getter then answers None, which tells "unknown" apart from a stored
    // false.
    nb::object fc = page_entry(self, VB_STR("Frame Capability"));
    if (!vb::truthy(fc)) return nb::none();
    return vb::getitem(fc, VB_STR("IsduSupport"));
}

VB_ALIAS(IoddDev, page1, "_page1", R"(Page 1 (direct parameter page 0))");

VB_GETTER(IoddDev, productCode, R"(Master product code

        .. deprecated:: use :attr:`masterProductCode` instead.
        )") {
    nb::handle msg =
        VB_CONST(PyUnicode_FromString("productCode: use \"masterProductCode\" instead."));
    return deprecated_alias(self, msg, VB_STR("masterProductCode"));
}

VB_GETTER(IoddDev, masterProductCode, R"(Master product code.)") {
    return vb::call(vb::global(VB_STR("undefIfNone")),
                    vb::getattr(self, VB_STR("_masterProdCode")));
}

VB_GETTER(IoddDev, deviceIdentifier, R"(Device identifiers (dict).

        See :meth:`velmora.Quenlix.Quenlix.readDeviceIdentification`
        )") {
    nb::object ident = vb::getattr(self, VB_STR("_devIdent"));
    // An empty dictionary is also answered as None, so a caller sees either a filled
    // identification or None.
    return vb::truthy(ident) ? ident : nb::none();
}

VB_METHOD(IoddDev, _getPage, "self, fld",
          (self, (vb::AsGiven<"a key of the page-1 dictionary">) fld),
          R"(Page 1 entry of the field name.)") {
    nb::object page1 = vb::getattr(self, VB_STR("_page1"));
    if (!vb::truthy(page1)) return nb::none();
    nb::object key = nb::borrow(fld);
    // The key is tried as given first and converted only when it is absent and the record uses the
    // matlab naming. Callers may therefore pass either spelling: "Vendor ID" is found directly in
    // a page with original keys, and through its converted name in a page with converted keys.
    if (!vb::contains(page1, key) && vb::truthy(vb::getattr(self, VB_STR("_recordFieldNaming"))))
        key = vb::call(vb::global(VB_STR("_convertMatlabFieldName")), key);
    // No default is supplied: a key that is still absent after the conversion goes into the lookup
    // as it is, unlike a missing page, which gives None above.
    return vb::getitem(page1, key);
}

VB_METHOD(IoddDev, _setPage1, "self, page1", (self, (Stored) page1),
          R"(Set page 1 dictionary.)") {
    // Stores the page without the key conversion that __init__ does. The getters still find their
    // entries in a page with original keys, because _getPage tries the key as given before
    // converting it.
    vb::setattr(self, VB_STR("_page1"), page1);
    return nb::none();
}

VB_STATIC(IoddDev, _getType, "", (), R"(Record type.)") {
    // Answers the class bound to the module name IoddDev at the time of the call, also when called
    // through a subclass.
    return vb::global(VB_STR("IoddDev"));
}

// Equal device type (vendor and device ID) on the same port of the same
// master; the comparison stops at the first difference.
VB_METHOD(IoddDev, __eq__, "self, obj",
          (self, (vb::AsGiven<"another record, asked for its vendorId, deviceId and port">) obj),
          R"(Same device type on the same port?)") {
    // `port` is the tuple of address and port ID, so one name covers both master and port. Records
    // without a page have None for both IDs, which compare equal, and the port alone then decides.
    // The other object's type is not checked; it has to offer the three properties.
    return nb::bool_(same(self, obj, {VB_STR("vendorId"), VB_STR("deviceId"), VB_STR("port")}));
}

VB_METHOD(IoddDev, __repr__, "self", (self), R"(Returns the object data in JSON-format.)") {
    // Built from the public properties, not the stored fields, so the output shows the shifted
    // port ID, the "undefined" driver name of a record without a master, and None for an empty
    // identification.
    nb::dict d;
    vb::dict_set(d, VB_STR("vendorId"), vb::getattr(self, VB_STR("vendorId")));
    vb::dict_set(d, VB_STR("deviceId"), vb::getattr(self, VB_STR("deviceId")));
    vb::dict_set(d, VB_STR("driver"), vb::getattr(self, VB_STR("driver")));
    nb::dict master;
    vb::dict_set(master, VB_STR("name"), vb::getattr(self, VB_STR("masterName")));
    vb::dict_set(master, VB_STR("productCode"), vb::getattr(self, VB_STR("masterProductCode")));
    vb::dict_set(d, VB_STR("master"), master);
    vb::dict_set(d, VB_STR("port"), vb::getattr(self, VB_STR("port")));
    vb::dict_set(d, VB_STR("deviceIdentifier"), vb::getattr(self, VB_STR("deviceIdentifier")));
    nb::dict outer;
    vb::dict_set(outer, VB_STR("IoddDevice"), d);
    return vb::json_dumps(outer);
}

// ---------------------------------------------------------------------------
// IoddEvent
// ---------------------------------------------------------------------------

VB_CLASS(IoddEvent, "IoddEvent", "",
R"(Event received from master or device returned by
    :meth:`velmora.Quenlix.Quenlix.readEvent`, :meth:`velmora.Quenlix.Quenlix.getEventCollection`,
    :meth:`velmora.Quenlix.Quenlix.waitEvent` or :attr:`velmora.Quenlix.Quenlix.eventCallback`

    .. hint::
        Can be accessed by index or converted to tuple, e.g.
        event[index] or tuple(event).

    .. versionadded:: 1.5.0
    )");

// The event sequence is (name, code, type, mode, source, counter, time).
VB_INIT_STORE(IoddEvent, "self, address, port, event, description", R"(Constructor.)",
              "_address", "_port", "_event", "_description");

// The stored event sequence: name, code, type, mode, source, counter, time.
VB_ALIAS(IoddEvent, address, "_address", R"(Event address)");
VB_ALIAS(IoddEvent, port, "_port", R"(Event port)");
// The number is the position in `_event`. These accessors, __getitem__ and __iter__ all rely on
// the same order, so a change to the layout of the sequence has to be made in each of them.
VB_ITEM(IoddEvent, name, "_event", 0, R"(Event name)");
VB_ALIAS(IoddEvent, description, "_description", R"(Event description)");
VB_ITEM(IoddEvent, code, "_event", 1, R"(Event code)");
VB_ITEM(IoddEvent, time, "_event", 6, R"(Event time

        Formatted 'hh:mm:ss.fff'
        )");
VB_ITEM(IoddEvent, type, "_event", 2, R"(Event type

        * 'NOTIFICATION': notification event
        * 'WARNING': warning event
        * 'ERROR': error event
        )");
VB_ITEM(IoddEvent, mode, "_event", 3, R"(Event mode

        * 'SINGLE_SHOT': single shot event
        * 'APPEARED': an appeared event
        * 'DISAPPEARED': a disappeared event
        )");
VB_ITEM(IoddEvent, source, "_event", 4, R"(Event source

        'GATEWAY', 'MASTER', 'PORT' or 'DEVICE'. 'GATEWAY' and 'PORT' come
        from REST API masters, where 'PORT' stands for what other masters
        report as 'MASTER'.
        )");
VB_ITEM(IoddEvent, counter, "_event", 5, R"(Event counting number)");

// Another event record, asked for the properties compared.
using OtherEvent = vb::AsGiven<"another event record, asked for the properties compared">;

VB_METHOD(IoddEvent, equalKind, "self, event", (self, (OtherEvent) event),
R"(Same kind of event (code, source, type and mode)?)") {
    // The event's name, description, address, port, counter and time are left out: two events of
    // the same kind from different ports are equal here.
    return nb::bool_(same(self, event,
                          {VB_STR("code"), VB_STR("source"), VB_STR("type"), VB_STR("mode")}));
}

VB_METHOD(IoddEvent, equalExact, "self, event", (self, (OtherEvent) event),
R"(Same event occurrence with the same name and description?)") {
    // This record's own equality, not the other record's.
    if (!vb::truthy(vb::call_method(self, VB_STR("__eq__"), event))) return nb::bool_(false);
    // Reached only when __eq__ held, so kind, address, port and counter already match; this adds
    // the two texts. The time is not compared by equalKind, __eq__ or this method.
    return nb::bool_(same(self, event, {VB_STR("name"), VB_STR("description")}));
}

VB_STATIC(IoddEvent, _getType, "", (), R"(Record type.)") {
    return vb::global(VB_STR("IoddEvent"));
}

VB_METHOD(IoddEvent, __eq__, "self, event", (self, (OtherEvent) event),
R"(Same event occurrence (kind, address, port and counter)?)") {
    // Called by name on the record, so a subclass that redefines equalKind changes __eq__, and
    // through it equalExact too.
    if (!vb::truthy(vb::call_method(self, VB_STR("equalKind"), event))) return nb::bool_(false);
    return nb::bool_(same(self, event, {VB_STR("address"), VB_STR("port"), VB_STR("counter")}));
}

VB_METHOD(IoddEvent, __getitem__, "self, index", (self, (common::Integer<"index">) index),
R"(Event item by index 0..6.)") {
    // The exact int the converter made: above 6 is refused, a negative
    // index counts from the end of the stored sequence.
    int overflow = 0;
    // For an int too large for a C long the function returns -1 and sets overflow to 1 or -1 by
    // the sign. The overflow flag has to be looked at before i, since a huge positive index would
    // otherwise pass for -1.
    long i = PyLong_AsLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0 || (overflow == 0 && i > 6))
        vb::fail(PyExc_IndexError, "Index out of range, only 0..6 allowed");
    // The lookup gets the original int, not i, so a hugely negative index is not mistaken for -1.
    // With seven items, 6 and -1 both give the time, 7 is refused above, and -8 is left to the
    // sequence to refuse.
    return vb::getitem(vb::getattr(self, VB_STR("_event")), index);
}

// tuple(event) uses this method in preference to __getitem__, so it gives six items, although
// event[6] is valid.
VB_METHOD(IoddEvent, __iter__, "self", (self),
R"(Iterate name, code, type, mode, source and counter.)") {
    // Lazily yields _event[0] to _event[5], the sequence read anew at each
    // step; the time is left out (it is reached by index 6 or `time`).
    return vb::iter_indexed(self, VB_STR("_event"), 6);
}

VB_METHOD(IoddEvent, __repr__, "self", (self), R"(Returns the object data in JSON format)") {
    nb::dict d;
    // Address, port and description come straight from the stored fields, while the name and the
    // keys of the loop below go through their properties and so through the positions in `_event`.
    vb::dict_set(d, VB_STR("address"), vb::getattr(self, VB_STR("_address")));
    vb::dict_set(d, VB_STR("port"), vb::getattr(self, VB_STR("_port")));
    vb::dict_set(d, VB_STR("name"), vb::getattr(self, VB_STR("name")));
    vb::dict_set(d, VB_STR("description"), vb::getattr(self, VB_STR("_description")));
    for (PyObject *k : {VB_STR("code"), VB_STR("type"), VB_STR("mode"), VB_STR("source"),
                        VB_STR("counter"), VB_STR("time")})
        vb::dict_set(d, k, vb::getattr(self, k));
    nb::dict outer;
    vb::dict_set(outer, VB_STR("Event"), d);
    return vb::json_dumps(outer);
}

// ---------------------------------------------------------------------------
// AccessLocks
// ---------------------------------------------------------------------------

VB_CLASS(AccessLocks, "AccessLocks", "",
R"(Device access locks returned by :attr:`velmora.Quenlix.Quenlix.accessLocks`)");

// The front end's communication object, asked at every read and write.
VB_INIT_STORE(AccessLocks, "self, ioc", R"(Constructor.)", "_ioc");

// The subindex picks the lock: 3 for local parameterization, 4 for the local user interface. The
// setters write with the same pairs of numbers, and __repr__ leaves the subindex out to get the
// locks in one read.
nb::object read_lock(nb::handle self, int subindex) {
    return vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("read"), 12, subindex);
}

// The front end answers a write with an integer error code, 0 for success;
// any other answer (None, a truth value) carries no code and is no failure.
void write_lock(nb::handle self, int subindex, nb::handle value) {
    // Fetched once, so the object that refused the write is also the one asked for the error text,
    // even if `_ioc` is replaced meanwhile.
    nb::object ioc = vb::getattr(self, VB_STR("_ioc"));
    nb::object code = vb::call_method(ioc, VB_STR("write"), 12, subindex, value);
    // In Python bool is a subclass of int, so True would pass PyLong_Check and be read as error
    // code 1; the second test keeps it out. A code of 0 is false and returns normally, while 5
    // raises QuenlixException with a text that begins "Error 0x0005".
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr()) && vb::truthy(code))
        records::raise_write_error(ioc, code);
}

VB_GETTER(AccessLocks, localParameterizationLock, R"(Local parameterization access lock.

        * True ('Locked'): controls elements on the device are disabled
          (write protection)
        * False ('Unlocked'): unlocked
        )") {
    return read_lock(self, 3);
}
// The value is passed to the front end unchanged; a refused write surfaces as an exception from
// the assignment.
VB_SETTER(AccessLocks, localParameterizationLock) { write_lock(self, 3, value); }

VB_GETTER(AccessLocks, localUserInterfaceLock, R"(Local user interface access lock.

        * True ('Locked'): controls and displays on the device are disabled
        * False ('Unlocked'): unlocked
        )") {
    return read_lock(self, 4);
}
VB_SETTER(AccessLocks, localUserInterfaceLock) { write_lock(self, 4, value); }

VB_METHOD(AccessLocks, __repr__, "self", (self), R"(Returns the object data in JSON-format)") {
    nb::object locks;
    if (vb::Caught e = vb::attempt([&] {
        locks = vb::call_method(vb::getattr(self, VB_STR("_ioc")), VB_STR("read"), 12);
    })) {
        // An error of the front end's own class is shown as text in place of the locks, so
        // printing the record works while the device cannot be read. Errors of other classes are
        // raised again.
        if (!vb::matches(e, "QuenlixException")) e.rethrow();
        locks = vb::str(e.value());
    }
    nb::dict outer;
    vb::dict_set(outer, VB_STR("AccessLocks"), locks);
    return vb::json_dumps(outer);
}

// ---------------------------------------------------------------------------
// DeviceContent
// ---------------------------------------------------------------------------

VB_CLASS(DeviceContent, "DeviceContent", "", R"(Device content.

    Returned by :meth:`DataStorage.readDevice`,
    :meth:`DataStorage.readMaster` or :meth:`DataStorage.readFile`.
    )");

VB_METHOD(DeviceContent, __init__,
          "self, masterInfo=None, port=None, data=None, ioc=None, recordFieldNaming='original'",
          (self, (Stored) masterInfo, (Stored) port, (Stored) data,
           (vb::AsGiven<"the front end's communication object, or None: stored, its truth is hasIodd">) ioc,
           (args::RecordFieldNaming) recordFieldNaming),
R"(Constructor.)") {
    vb::setattr(self, VB_STR("_masterInfo"), masterInfo);
    vb::setattr(self, VB_STR("_port"), port);
    vb::setattr(self, VB_STR("_data"), data);
    vb::setattr(self, VB_STR("_ioc"), ioc);
    vb::setattr(self, VB_STR("_recordFieldNaming"), recordFieldNaming.truth());
    // Tests for None, not for truth: an empty data container still counts as a snapshot and gets a
    // date and time.
    if (data.is_none()) {
        vb::setattr(self, VB_STR("_date"), Py_None);
        vb::setattr(self, VB_STR("_time"), Py_None);
    } else {
        // One clock reading for both, so date and time belong together.
        nb::object now = vb::call_method(
            vb::getattr(vb::global(VB_STR("datetime")), VB_STR("datetime")), VB_STR("today"));
        nb::handle date_fmt = VB_CONST(PyUnicode_FromString("%Y-%m-%d"));
        nb::handle time_fmt = VB_CONST(PyUnicode_FromString("%H:%M:%S"));
        // Date and time are kept as text, formatted once at construction; five past nine in the
        // morning is stored as "09:05:00". Later reads return the same text and do not touch the
        // clock.
        vb::setattr(self, VB_STR("_date"), vb::call_method(now, VB_STR("strftime"), date_fmt));
        vb::setattr(self, VB_STR("_time"), vb::call_method(now, VB_STR("strftime"), time_fmt));
    }
    return nb::none();
}

VB_GETTER(DeviceContent, master, R"(Master information.)") {
    // The information is stored in its original form and converted at each read, unlike the page
    // of an IoddDev, which is converted once in its constructor. Code that reads `_masterInfo`
    // directly therefore sees the original keys.
    nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
    if (vb::truthy(vb::getattr(self, VB_STR("_recordFieldNaming"))))
        return vb::call(vb::global(VB_STR("_dictMatlabReplace")), info);
    return info;
}
VB_ALIAS(DeviceContent, port, "_port", R"(Port ID.)");
// Both date and time are None for a content made without data, so callers have to allow for None
// before treating them as text.
VB_ALIAS(DeviceContent, date, "_date", R"(Date of the snapshot.)");
VB_ALIAS(DeviceContent, time, "_time", R"(Time of the snapshot.)");

VB_METHOD(DeviceContent, hasIodd, "self", (self), R"(Check if IODD is loaded

        :returns: True if an IODD is loaded
        )") {
    // Judged by truth rather than by a comparison with None, and converted so that the caller gets
    // a real bool and not the communication object.
    return nb::bool_(vb::truthy(vb::getattr(self, VB_STR("_ioc"))));
}

} // namespace VB_UNIT
} // namespace
} // namespace brandolt
