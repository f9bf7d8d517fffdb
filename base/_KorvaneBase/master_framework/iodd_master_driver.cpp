// IoddMasterDriver: the abstract master driver. Its body holds the class
// constants first, then the nested command set and enumerations in a fixed
// order (declared in ip_transports/ and enums/), then the constructor and
// the operations in their definition order.
//
// Every operation that touches the wire is abstract (raises
// NotImplementedAbstract); hooks do nothing. The framework's own bodies call
// operations a master may supply (driverName, getPortMode, getMasterInfo,
// the event period defaults ...) through attribute look-up on self, so the
// vendor, transport and simulated masters, written in any module, supply
// them. The operations of the framework's other parts (port selection,
// events, connection supervision, streaming, device identification, the
// data-storage codec, the vendor ID table) are written in files of their
// own, which add them to the class with VB_EXTEND.
#include "korvanebase.hpp"
#include "master_framework/events.hpp"

namespace {
namespace VB_UNIT {

// Sets up the state common to the masters and leaves nearly all real work to subclasses. The
// constructor settles the address, refuses one that is already active, then stores the attributes
// of a disconnected master: `_connected` False, no ports, empty mode lists, `_masterInfo` None.
// The working bodies further down read that state back and fall back to an overridable operation
// when an entry is still empty, as hasIolink does with `_portModes` and getCachedMasterInfo with
// `_masterInfo`. Overrides of connect and getPortMode therefore have to keep these attributes up
// to date, since no body here changes them after construction.
VB_CLASS(IoddMasterDriver, "IoddMasterDriver", "", R"(Abstract master driver class.)");
// IO-Link vendor ID -> vendor name, loaded on first use.
VB_ATTR(IoddMasterDriver, _vendors, nb::dict());
// The command set of masters without commands of their own.
VB_ATTR(IoddMasterDriver, _emptyCommands,
        vb::call(vb::getattr(vb::global(VB_STR("Brandolt")), VB_STR("MasterCommands"))));
// The nested classes come before the class step below, which looks three of them up by name and so
// needs them to be entered first.
VB_NESTED(IoddMasterDriver, IpMasterCommands);
VB_NESTED(IoddMasterDriver, MultiDataCapabilities);
VB_NESTED(IoddMasterDriver, MultiDataWriteMode);
VB_NESTED(IoddMasterDriver, BaudRate);
VB_NESTED(IoddMasterDriver, Mode);
VB_NESTED(IoddMasterDriver, DioMode);
VB_NESTED(IoddMasterDriver, DataStorageCfg);
VB_NESTED(IoddMasterDriver, DataStorageCmd);
VB_NESTED(IoddMasterDriver, IolVersion);
VB_NESTED(IoddMasterDriver, InspectionLevel);

// The port configuration defaults name members of the enumerations above,
// as the class body sees them.
VB_CLASS_STEP(IoddMasterDriver) {
    // These are the three names that the default values of setPortConfig use:
    // DataStorageCfg.DISABLED, IolVersion.IOL_11 and InspectionLevel.NO_CHECK. A new default that
    // names another enumeration needs that name added to this list.
    for (const char *name : {"DataStorageCfg", "IolVersion", "InspectionLevel"})
        cls.scope(name, cls.entry(name));
}

// The constructor uses the class both for its registry `commonDrivers` and, through new_lock, for
// making locks.
nb::object base_driver_class() { return vb::global(VB_STR("IoddBaseDriver")); }

// The option "eventCollectionSize": one size for every port (converted as
// the event collections convert a size), or a list or tuple of per-port
// sizes, each checked so and the sequence kept as given. ValueError or
// TypeError naming the option for a size that is none.
nb::object collection_sizes_option(nb::handle value) {
    const char *what = "eventCollectionSize";
    // Only an exact or derived list or tuple counts as per-port sizes. Anything else, a text
    // included, goes to size_value as one single size, so the option 10 gives whatever size_value
    // makes of 10.
    if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()))
        return korvanebase::events::size_value(value, what);
    // The converted sizes are dropped here, as the pass serves only to raise on a bad element. For
    // [5, 20] both elements are checked and the result is that same list object, so code that
    // reads a size from it gets the element in its original form.
    vb::for_each(value, [&](nb::handle s) { korvanebase::events::size_value(s, what); });
    return nb::borrow(value);
}

nb::object new_lock() {
    // The kind of lock is the base driver class's choice. It must offer `locked`, because
    // _checkLock calls that on the `_threadLock` made here.
    return vb::call_method(base_driver_class(), VB_STR("getThreadingLock"));
}

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (vb::AsGiven<"the base driver that owns the master's link, kept">) baseDrv,
           (common::MasterAddressAs<"address", true>) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Create the driver of the master at address (a text or a discovered-master record), reached through baseDrv.

options: "eventCollectionSize" (default 10) and "eventCheckPeriod" (default getDefaultEventCheckPeriod(), at least getMinEventCheckPeriod() unless 0). The driver is neither connected nor registered here; connect is left to the concrete masters. A closed base driver makes no master: DriverException "No driver registered for <driver>.".)") {
    (void)connect; // accepted, not used: the concrete masters connect
    // A closed base driver makes no master: refused before any family's
    // constructor contacts the master or registers it.
    common::refuse_closed_base(baseDrv);
    // From here on `addr` is the plain address, whichever form the caller used. A text stays as it
    // is, with `bridge` and `mac` left at None; a record is replaced by its own address and also
    // supplies the MAC address.
    nb::object addr = nb::borrow(address);
    nb::object bridge = nb::none(), mac = nb::none();
    int is_bridge =
        PyObject_IsInstance(address.ptr(), vb::global(VB_STR("IoddMasterBridge")).ptr());
    // PyObject_IsInstance answers 1, 0 or -1, the last with a Python error pending. The -1 has to
    // be caught before the next test, where it would count as true and a plain text would be
    // treated as a record.
    if (is_bridge < 0) throw nb::python_error();
    if (is_bridge) {
        // The whole record is kept as well and ends up in `_cachedBridge`, so `addr` can be
        // overwritten without losing it.
        bridge = addr;
        addr = vb::getattr(bridge, VB_STR("address"));
        mac = vb::getattr(bridge, VB_STR("mac"));
    }
    // One driver per master address: refuse before anything is stored.
    if (vb::truthy(addr)) {
        // An empty or None address skips this look-up, so drivers without an address do not
        // exclude one another. The registry is only asked here; adding the new driver to it is a
        // later step of the concrete master.
        nb::object registry = vb::getattr(base_driver_class(), VB_STR("commonDrivers"));
        if (vb::truthy(vb::call_method(registry, VB_STR("checkMasterDriver"), addr))) {
            // No attribute has been stored on self yet, so an override of driverName must work
            // without instance state. A concrete master has to supply it, since the abstract one
            // would raise its own error in place of the message below.
            nb::object name = vb::call_method(self, VB_STR("driverName"));
            vb::raise("DriverException",
                      vb::percent(nb::str("%s master already active for \"%s\""),
                                  vb::items(name, addr)));
        }
    }
    auto set = [&](PyObject *attr, nb::handle value) { vb::setattr(self, attr, value); };
    // These handles own nothing, which is fine for the interpreter's permanent None and False.
    // Only immutable values are shared between attributes this way; the empty lists, dictionaries
    // and deques below are created anew for each attribute, so filling one cannot change another.
    nb::handle none = Py_None, no = Py_False;
    nb::object zero = nb::int_(0);

    set(VB_STR("_connected"), no);
    set(VB_STR("_cachedBridge"), bridge);
    set(VB_STR("baseDrv"), baseDrv);
    set(VB_STR("address"), addr);
    set(VB_STR("mac"), mac);
    set(VB_STR("numPorts"), zero);
    set(VB_STR("_masterInfo"), none);
    set(VB_STR("_inspLevels"), nb::list());
    set(VB_STR("_portModes"), nb::list());
    set(VB_STR("_dioModes"), nb::list());
    set(VB_STR("_dioPorts"), nb::list());
    set(VB_STR("_nConnErr"), zero);
    set(VB_STR("_reconnectRunning"), no);
    set(VB_STR("commands"), none);
    set(VB_STR("_threadLock"), new_lock());
    set(VB_STR("_commThreadLock"), none);

    // With no options an empty dictionary stands in, so both `get` calls below yield their
    // defaults: 10 for the collection size and getDefaultEventCheckPeriod() for the period.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object deque = vb::global(VB_STR("deque"));
    set(VB_STR("_eventCallback"), none);
    set(VB_STR("_eventCallbacks"), none);
    set(VB_STR("_eventCollectionSizes"),
        collection_sizes_option(
            vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("eventCollectionSize")), 10)));
    set(VB_STR("_eventCollections"), none);
    set(VB_STR("eventCollectionOrder"), vb::call(deque));
    set(VB_STR("eventCollectionFifo"), none);
    set(VB_STR("_eventTimer"), none);
    set(VB_STR("_eventTimerCbActive"), no);
    set(VB_STR("_waitEvents"), nb::dict());
    set(VB_STR("_waitEventRets"), nb::dict());
    set(VB_STR("eventOrder"), vb::call(deque));
    set(VB_STR("_lastEventCheckTime"),
        vb::call_method(vb::global(VB_STR("time")), VB_STR("time")));

    // The period is bounded below by the master's minimum; 0 keeps event
    // checking off, and a master whose minimum is 0 has no events at all.
    nb::object minPeriod = vb::call_method(self, VB_STR("getMinEventCheckPeriod"));
    // The default is an argument of `get`, so getDefaultEventCheckPeriod runs even when the option
    // is present and must not fail in any master. Negative numbers pass the conversion and are
    // raised to the minimum below.
    nb::object period = common::real_number(
        vb::call_method(opts, VB_STR("get"), nb::handle(VB_STR("eventCheckPeriod")),
                        vb::call_method(self, VB_STR("getDefaultEventCheckPeriod"))),
        "eventCheckPeriod", common::Negative::allowed);
    // The minimum is tested first because a minimum of 0 overrides whatever was asked for: minimum
    // 0 with period 2.0 gives 0. With a minimum of 0.1, a period of 0.05 or -1 becomes 0.1, 0.5
    // stays 0.5, and 0 stays 0 because the truth test comes before the comparison.
    if (!vb::truthy(minPeriod))
        period = minPeriod;
    else if (vb::truthy(period) && vb::compare(period, minPeriod, Py_LT))
        period = minPeriod;
    set(VB_STR("_eventCheckPeriod"), period);

    // Process-data streaming and live plots.
    set(VB_STR("_pdTimer"), none);
    set(VB_STR("_pdIodd"), none);
    set(VB_STR("_pdFile"), none);
    set(VB_STR("_pdTimeFormat"), nb::str(""));
    set(VB_STR("_pdWriter"), none);
    set(VB_STR("_pdInitialTime"), none);
    set(VB_STR("_pdStartTime"), none);
    set(VB_STR("_pdSampleTimeMs"), none);
    set(VB_STR("_pdTimedReading"), no);
    set(VB_STR("_pdStreamReadNamedValues"), none);
    set(VB_STR("_pdPlot"), none);
    set(VB_STR("_pdCallback"), none);
    set(VB_STR("_pdErrors"), zero);
    set(VB_STR("_pdPort"), none);
    set(VB_STR("_pdDelta"), none);
    set(VB_STR("_pdTable"), none);
    set(VB_STR("_pdMaxNum"), zero);
    set(VB_STR("_plotCanvas"), nb::dict());
    set(VB_STR("_plotRoot"), none);
    set(VB_STR("_plotUpdateTimer"), none);
    set(VB_STR("_plotThread"), none);
    set(VB_STR("_plotDataAvail"), no);
    set(VB_STR("_plotQueues"), nb::dict());
    set(VB_STR("_plotPending"), vb::call(deque));
    set(VB_STR("_plotCategories"), nb::dict());
    set(VB_STR("_plotMutex"), new_lock());
    set(VB_STR("_plotCbAct"), no);
    set(VB_STR("stat"), none);
    // Python accepts nothing but None from `__init__`.
    return nb::none();
}

// ---------------------------------------------------------------------------
// Events.
// ---------------------------------------------------------------------------
VB_ABSTRACT(IoddMasterDriver, readEvent, "self, port=None, timeout=0",
R"(Read the next event of port (None: of any port); timeout 0 is the master's default.

Returns (port, event, dioEvent), or (None, None, False) when no event is available.)");
VB_ABSTRACT(IoddMasterDriver, getStatusEventAvailable, "self, port=None",
R"(Whether the master signals pending events for port; without a port, one flag per port.)");
VB_ABSTRACT(IoddMasterDriver, getStatusPdInvalid, "self, port",
R"(Whether the port's status marks its process data as invalid.)");
VB_ABSTRACT(IoddMasterDriver, disableEventChecking, "self",
R"(Suspend the master's periodic event checking.)");
VB_ABSTRACT(IoddMasterDriver, enableEventChecking, "self",
R"(Resume the master's periodic event checking.)");

// ---------------------------------------------------------------------------
// Driver information and state.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, getDriverInfo, "self", (self),
R"(Driver information of the base driver: "name", "version", "build", "date".)") {
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("getDriverInfo"));
}

VB_METHOD(IoddMasterDriver, getDriverVersion, "self", (self), R"(The driver version.)") {
    // The information is fetched through self, so a master that overrides getDriverInfo changes
    // its version too. Such an override must keep the "version" entry, as there is no fallback for
    // a missing one.
    return vb::getitem(vb::call_method(self, VB_STR("getDriverInfo")), VB_STR("version"));
}

VB_METHOD(IoddMasterDriver, hasIolink, "self, port", (self, (common::PortNumber) port),
R"(IO-Link state of port: -1 master not connected, 0 no IO-Link, 1 preoperate, 2 operate. TypeError for a port that is no integer; on a connected master, IndexError for a port it does not have.)") {
    // This test precedes the port check, so a disconnected master answers -1 even for a port
    // number it does not have.
    if (!vb::truthy(vb::getattr(self, VB_STR("_connected")))) return nb::int_(-1);
    // The caller's port number and the position in `_portModes` are kept apart: `at` indexes the
    // list, while getPortMode below receives the port as the caller gave it.
    const Py_ssize_t at = common::master_port(self, port);
    nb::object mode = vb::getitem(vb::getattr(self, VB_STR("_portModes")), nb::int_(at));
    // A None entry means that the mode is not known yet, and only then is the master asked. The
    // call leaves noLock at its default False, so the override does its own locking. The answer is
    // not stored here; filling the cache is up to getPortMode.
    if (mode.is_none()) mode = vb::call_method(self, VB_STR("getPortMode"), port);
    // The static operation is taken from IoddMasterDriver itself and not from self, so a subclass
    // that defines its own `_hasIolink` does not change this answer. Mode 7 gives 1, mode 9 gives
    // 2, and a mode such as 3 gives 0.
    return vb::call_method(vb::global(VB_STR("IoddMasterDriver")), VB_STR("_hasIolink"), mode);
}

VB_METHOD(IoddMasterDriver, connected, "self", (self), R"(Whether the master is connected.)") {
    return vb::getattr(self, VB_STR("_connected"));
}

VB_ABSTRACT(IoddMasterDriver, getLostDeviceInfo, "self, port",
R"(True if a lost-device event was received for port, False if it was cleared.)");
VB_ABSTRACT(IoddMasterDriver, hasConnectionError, "self",
R"(Whether the connection to the master has failed.)");
VB_ABSTRACT(IoddMasterDriver, isWrongDevice, "self, iodd",
R"(Whether the device on the port of iodd is not the expected one.)");

// ---------------------------------------------------------------------------
// Ports and devices.
// ---------------------------------------------------------------------------
VB_ABSTRACT(IoddMasterDriver, getPortMode, "self, port, noLock=False",
R"(The port's current mode of pin 4, read from the master; refreshes the port's cache entries.)");
VB_ABSTRACT(IoddMasterDriver, getPortConfig, "self, port",
R"(Read the port configuration into the caches of the port's modes and inspection level.)");
VB_ABSTRACT(IoddMasterDriver, setPortConfig,
            "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
            "dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, "
            "inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, "
            "check=True",
R"(Configure one port: modes of pin 4 (pinCQ) and pin 2 (pinDIO), None leaves them unchanged; process-data lengths, data storage, IO-Link revision and validation.

lastPort: the last port of a series; check: look for a device after the change of the last port.)");
// The default range ends before 25, so it covers the nine indexes 16 to 24.
VB_ABSTRACT(IoddMasterDriver, getDeviceInfo,
            "self, ports=None, identIndexes=range(16, 25), logger=None",
R"(Identification texts of the devices on ports (identIndexes: one index or several).

None when the master is not connected; one dictionary for one port or a single-port master, else a list of them.)");
VB_ABSTRACT(IoddMasterDriver, getDevices, "self, maxNum=0, ports=None, options=None",
R"(The devices found on the master's ports.)");
// The constructor leaves `_connected` at False, so an override has to set it; until then hasIolink
// answers -1 for every integer port.
VB_ABSTRACT(IoddMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
R"(Connect the master (check: connect and register it, but read or activate no ports and start no event polling; activatePorts: activate the ports).)");
VB_ABSTRACT(IoddMasterDriver, disconnect,
            "self, options=None, force=False, removeDriverOrigin=False, check=False",
R"(Disconnect the master (force: disconnect its connected devices too).)");

// ---------------------------------------------------------------------------
// Parameters, multi-data and process data.
// ---------------------------------------------------------------------------
VB_ABSTRACT(IoddMasterDriver, read,
            "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
R"(On-request read of (index, subIdx) of the device on port: the data bytes. A request the device refuses raises IOLinkException with its IO-Link error code (the text from iodd, the front end's device object).)");
VB_ABSTRACT(IoddMasterDriver, prepareMultiData, "self, func, globalColl, *args",
R"(Prepare one entry of a multi-data collection: returns (prepared object, globalColl).)");
VB_ABSTRACT(IoddMasterDriver, readMultiData, "self, coll, globalColl",
R"(Read a multi-data collection in one go: a dictionary of the collected data.)");
VB_ABSTRACT(IoddMasterDriver, writeMultiData, "self, coll, globalColl, values, mode",
R"(Write a multi-data collection from values (mode: a MultiDataWriteMode): a result dictionary.)");
VB_ABSTRACT(IoddMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
R"(On-request write of data to (index, subIdx) of the device on port: 0 when written (a master that refuses a request itself may answer its own code, as its text says). A request the device refuses raises IOLinkException with its IO-Link error code (the text from iodd, the front end's device object).)");
VB_ABSTRACT(IoddMasterDriver, readProcessData, "self, ports, stat, noLock=False",
R"(Process data in of ports.)");
VB_ABSTRACT(IoddMasterDriver, writeProcessData, "self, ports, pdOut, stat",
R"(Write process data out of ports.)");
VB_ABSTRACT(IoddMasterDriver, transferProcessData, "self, ports, pdOut, stat",
R"(Write process data out and return the process data in of the same exchange.)");
VB_ABSTRACT(IoddMasterDriver, getWriteProcessData, "self, ports, stat",
R"(The process data out last written.)");
VB_ABSTRACT(IoddMasterDriver, readDigitalInput, "self, ports, stat",
R"(The digital input of pin 2 of ports.)");
VB_ABSTRACT(IoddMasterDriver, writeDigitalOutput, "self, ports, value, stat",
R"(Set the digital output of pin 2 of ports.)");
VB_ABSTRACT(IoddMasterDriver, getWriteDigitalOutput, "self, ports, stat",
R"(The digital output of pin 2 last set.)");
VB_ABSTRACT(IoddMasterDriver, readSioInput, "self, ports, stat",
R"(The standard input of pin 4 of ports.)");
VB_ABSTRACT(IoddMasterDriver, writeSioOutput, "self, ports, value, stat",
R"(Set the standard output of pin 4 of ports.)");
VB_ABSTRACT(IoddMasterDriver, getWriteSioOutput, "self, ports, stat",
R"(The standard output of pin 4 last set.)");

// ---------------------------------------------------------------------------
// Process-data streaming and live plots.
// ---------------------------------------------------------------------------
VB_ABSTRACT(IoddMasterDriver, getStreamingSpec, "self",
R"(The master's process-data streaming capabilities.)");
VB_ABSTRACT(IoddMasterDriver, clearStreamBuffer, "self", R"(Empty the master's stream buffer.)");
VB_ABSTRACT(IoddMasterDriver, getStreamBuffer, "self", R"(The master's stream buffer.)");
VB_ABSTRACT(IoddMasterDriver, streamProcessDataStartCmd,
            "self, port, sampleTimeMs=100, timedSampling=None",
R"(Start master-side streaming of the process data of port.)");
VB_ABSTRACT(IoddMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
R"(Decode data streamed by the master.)");
VB_ABSTRACT(IoddMasterDriver, streamProcessDataStopCmd, "self",
R"(Stop master-side streaming.)");

// ---------------------------------------------------------------------------
// Master information, options, data storage, master events.
// ---------------------------------------------------------------------------
VB_METHOD(IoddMasterDriver, getCachedMasterInfo, "self", (self),
R"(The master information read before, else getMasterInfo().)") {
    // The test is for truth and not for None, so an empty dictionary also counts as not read and
    // the master is asked again.
    nb::object info = vb::getattr(self, VB_STR("_masterInfo"));
    if (vb::truthy(info)) return info;
    // The result is handed on without being stored. An override of getMasterInfo that does not set
    // `_masterInfo` is therefore called each time.
    return vb::call_method(self, VB_STR("getMasterInfo"));
}

VB_ABSTRACT(IoddMasterDriver, getMasterInfo, "self",
R"(The master information dictionary, None when not connected.)");

VB_METHOD(IoddMasterDriver, isValid, "self", (self), R"(Whether the base driver is active.)") {
    // This reports on the base driver alone, so it can be true while the master is disconnected;
    // `connected` answers for the master.
    return vb::call_method(vb::getattr(self, VB_STR("baseDrv")), VB_STR("isValid"));
}

VB_METHOD(IoddMasterDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Take over changed options; masters with options of their own override it.)") {
    (void)options;
    // The options read by the constructor stay in force: a new "eventCheckPeriod" passed here
    // leaves `_eventCheckPeriod` unchanged unless an override handles it.
    return nb::none();
}

VB_ABSTRACT(IoddMasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
R"(Send data storage command to master.)");
VB_ABSTRACT(IoddMasterDriver, getDataStorage, "self, port, iodd=None",
R"(Read data storage buffer of master.)");
VB_ABSTRACT(IoddMasterDriver, setDataStorage,
            "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None",
R"(Write to data storage buffer of master.)");

VB_METHOD(IoddMasterDriver, isMasterEventCode, "self, code",
          (self, (vb::AsGiven<"any value: the answer is False, nothing is refused">) code),
R"(Whether code is an event code of the master itself; masters with an event table override it.)") {
    (void)code;
    // The code is not looked at, so None or an object of any other type gets the same answer.
    return nb::bool_(false);
}

VB_ABSTRACT(IoddMasterDriver, getMasterEventDef, "self",
R"(The master's event definition table: a dictionary or a tuple of dictionaries.)");
VB_ABSTRACT(IoddMasterDriver, getMasterEventName, "self, code, mode=None",
R"(The name of a master event code, None when the code is not found.)");
VB_ABSTRACT(IoddMasterDriver, getIoddMasterBridge, "self",
R"(The discovered-master record of this master.)");

// ---------------------------------------------------------------------------
// Internal steps.
// ---------------------------------------------------------------------------
VB_ABSTRACT(IoddMasterDriver, _hasData, "self", R"(Whether streamed data is waiting.)");

VB_METHOD(IoddMasterDriver, _checkRefreshConnection, "self", (self),
R"(Refresh the connection before a long operation; masters that need it override it.)") {
    // Returning None, where an abstract operation would raise, lets callers invoke the hook on
    // every master whether or not it is overridden.
    return nb::none();
}

VB_ABSTRACT(IoddMasterDriver, _getWrongDeviceInfo, "self, port",
R"(True if a wrong-device event was received for port, False if it was cleared, None if none was received yet.)");

VB_METHOD(IoddMasterDriver, _checkLock, "self", (self),
R"(Refuse unless the master's lock is held (by any thread).)") {
    // The lock is only queried, neither taken nor released, so the caller must have acquired
    // `_threadLock` beforehand and still has to release it. Since `locked` does not tell who holds
    // it, passing this check does not prove that the current thread does.
    if (vb::truthy(vb::call_method(vb::getattr(self, VB_STR("_threadLock")), VB_STR("locked"))))
        return nb::none();
    vb::raise("DriverException", nb::str("Application error. Please send report to support team."));
}

VB_METHOD(IoddMasterDriver, _startEventCallback, "self", (self),
R"(Called when event polling starts; masters that need it override it.)") {
    return nb::none();
}

VB_METHOD(IoddMasterDriver, _stopEventCallback, "self, disconnect=False", (self, disconnect),
R"(Called when event polling stops; masters that need it override it.)") {
    // The `disconnect` flag has no effect here and exists for overrides, which must accept it.
    return nb::none();
}


VB_METHOD(IoddMasterDriver, _getStat, "self, port",
          (self, (vb::AsGiven<"a port (or the pseudo-port -1 of the master's own exchanges), a "
                              "key of the statistics">) port),
R"(The statistics of port of this master.)") {
    // The statistics are looked up by master and port together, so equal port numbers of two
    // masters are told apart. The port is not run through master_port as in hasIolink, because the
    // pseudo-port -1 has to be accepted.
    return vb::call_method(common::global_stat(), VB_STR("getDevStatistics"), self, port);
}

// ---------------------------------------------------------------------------
// Static operations.
// ---------------------------------------------------------------------------
VB_STATIC_ABSTRACT(IoddMasterDriver, driverName, "", R"(The driver name.)");
VB_STATIC_ABSTRACT(IoddMasterDriver, getBaseDriverType, "",
                   R"(The base driver class of this master.)");
VB_STATIC_ABSTRACT(IoddMasterDriver, getDriverType, "",
R"(The IO-Link device driver class of this master.)");

// A subclass that raises only the minimum need not touch this value: with a minimum of 1.0 the
// constructor lifts the default 0.5 to 1.0.
VB_STATIC_VALUE(IoddMasterDriver, getDefaultEventCheckPeriod, nb::float_(0.5),
R"(The default event polling period in seconds.)");

// The constructor reads this through self, so an override takes effect during construction.
// Returning 0 turns event checking off whatever the options say.
VB_STATIC_VALUE(IoddMasterDriver, getMinEventCheckPeriod, nb::float_(0.1),
R"(The shortest event polling period in seconds; 0 for a master without events.)");

VB_STATIC(IoddMasterDriver, multiDataCapabilities, "", (),
R"(The master's multi-data capabilities, a combination of MultiDataCapabilities.)") {
    // The error must be set before the throw, because nb::python_error picks up the pending Python
    // error. What reaches the caller is Python's built-in NotImplementedError without a text.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
}

VB_STATIC_VALUE(IoddMasterDriver, isSpeedSlow, nb::bool_(false),
R"(Whether the master hands over at most one event per polling step.)");

VB_STATIC_VALUE(IoddMasterDriver, getStreamPdInterval, nb::int_(0),
R"(The master's own process-data streaming interval; 0 when it has none.)");

// Port mode -> IO-Link state: the preoperate modes 1, the operate modes 2.
PyObject *iolink_states() {
    // The caller gets a new reference, or null with the Python error set.
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    // Modes missing from this table count as having no IO-Link, so a further preoperate or operate
    // mode has to be added here or hasIolink will answer 0 for it.
    const long states[][2] = {{6, 1}, {7, 1}, {8, 2}, {9, 2}};
    for (const auto &s : states) {
        PyObject *k = PyLong_FromLong(s[0]), *v = PyLong_FromLong(s[1]);
        // If either number could not be made, the insertion is skipped and the step counts as
        // failed.
        int rc = (k && v) ? PyDict_SetItem(d, k, v) : -1;
        // PyDict_SetItem takes references of its own, so both numbers are released on success and
        // on failure alike. The X forms accept the null left by a failed creation.
        Py_XDECREF(k);
        Py_XDECREF(v);
        if (rc < 0) {
            // A partly filled table is dropped as a whole, so a caller never receives one with
            // modes missing.
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

VB_STATIC(IoddMasterDriver, _hasIolink, "mode",
          ((vb::AsGiven<"any value: a mode other than the (pre)operate ones answers 0">) mode),
R"(IO-Link state of a port mode: 1 preoperate, 2 operate, 0 otherwise.)") {
    // Keys match by Python equality, so an integer enumeration member equal to 8 finds the entry
    // of 8.
    nb::handle state = vb::dict_get(VB_CONST(iolink_states()), mode);
    // An invalid handle means that the mode is not in the table, which gives 0. A found state is
    // only borrowed from the table, so it gets a reference of its own before it is returned.
    return state.is_valid() ? nb::borrow(state) : nb::int_(0);
}

} // namespace VB_UNIT
} // namespace
