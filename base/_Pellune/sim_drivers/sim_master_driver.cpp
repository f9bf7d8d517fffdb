// SimMasterDriver: the simulated IO-Link master as the driver framework, the
// registry and the front end see it. There is no link behind it: identity,
// port configuration, attached devices and memory live in its master core
// (`core`, a SimMasterCore), which every driver creates for itself. This
// file holds the construction, the connection life cycle, the plug-in state,
// the port count and the information operations; the port configuration and
// the events are in their own files.
//
// Driver and core share one communication lock and the three per-port cache
// lists (_inspLevels, _portModes, _dioModes); the driver copies its
// connection flag into the core after every connect and disconnect.
#include "accessors.hpp"
#include "pellune.hpp"

#include <string_view>

namespace {
namespace VB_UNIT {

using pellune::as_int64;
using pellune::registry;
using pellune::front_end_logger;
using pellune::master_text;

// Presents a simulated IO-Link master to the driver framework by pairing a driver object with a
// core that holds the simulated state. Construction makes the core, shares its lock and cache
// lists, sizes the per-port lists, plugs in, connects if asked and registers last. connect raises
// the connection flag under the lock and takes it back if a later step fails; disconnect checks
// for refusals before it changes anything and then resets the IO-Link modes. setNumPorts keeps the
// per-port lists of both objects at one length, so that an index means the same port in each. Most
// queries go straight to the core.
VB_CLASS(SimMasterDriver, "SimMasterDriver", "SimMasterCommon", R"(IODD simulation master.)");

using common::core_of;

using common::address_of;

// The framework's master class. The driver takes its enumerations from here, and also calls its
// __init__ and borrows its _emptyCommands during construction.
nb::object master_cls() { return vb::global(VB_STR("IoddMasterDriver")); }

// Seconds from Python's time.time(). connect subtracts two such values to get the duration it
// hands to _connectStat.
nb::object time_now() { return vb::call_method(vb::import("time"), VB_STR("time")); }

// Writes the flag to the driver and to the core together. Both copies are read: connected() and
// connect look at the driver's, disconnect tests the core's, so setting one alone would make a
// later disconnect refuse wrongly or pass wrongly.
void set_connected(nb::handle self, bool connected) {
    nb::handle flag = connected ? Py_True : Py_False;
    vb::setattr(self, VB_STR("_connected"), flag);
    vb::setattr(core_of(self), VB_STR("_connected"), flag);
}

// Runs body() holding the driver's own lock (_threadLock), within the
// simulator's lock time-out.
template <typename F>
void with_master_lock(nb::handle self, F &&body) {
    // The text of the master is handed over as a lambda, so it is built just when with_lock asks
    // for it. A return inside body leaves the body alone, not the calling method; reconnect relies
    // on that.
    pellune::with_lock(self, true, [&] { return master_text(self); }, std::forward<F>(body));
}

// Whether the registry lists another master object as connected at this
// master's address: then the registry's connected-master entries are not
// this master's to change.
bool other_connected_master(nb::handle self) {
    // Asks first whether there is an active master at the address, then whether that one is this
    // very object. No entry gives false, an entry for self gives false, an entry for another
    // object gives true. The comparison is by identity, because two driver objects can share one
    // address.
    nb::object reg = registry();
    nb::object address = address_of(self);
    if (!vb::truthy(vb::call_method(reg, VB_STR("checkActiveMasterDriver"), address))) return false;
    return !vb::call_method(reg, VB_STR("getActiveMasterDriver"), address).is(self);
}

// The per-port lists: (owner is the core, attribute). The entry a new port
// gets is made by new_port_entry().
enum class Owner { core, driver };
// Names one per-port list and the object whose attribute it is. The name serves twice: port_list()
// finds the list by it, and new_port_entry() chooses the starting value by it.
struct PortList {
    Owner owner;
    const char *name;
};
// Each list here holds one entry per port, at the port's number, and setNumPorts lengthens or cuts
// them together. A new per-port list belongs in this table, and in new_port_entry() unless None is
// its right start. A list shared by driver and core must appear once, under one owner; listed
// under both, it would get two entries for each new port.
constexpr PortList kPortLists[] = {
    {Owner::core, "_iolMode"},      {Owner::core, "_cfgPortMode"},
    {Owner::core, "_cfgDioMode"},   {Owner::core, "_cfgDsMode"},
    {Owner::core, "_cfgIolRev"},    {Owner::core, "_cfgInspLevel"},
    {Owner::core, "_cfgVid"},       {Owner::core, "_cfgDid"},
    {Owner::core, "_cfgPdInBytes"}, {Owner::core, "_cfgPdOutBytes"},
    {Owner::core, "_dataStorage"},  {Owner::core, "evPdOutStatus"},
    {Owner::core, "pdOut"},         {Owner::core, "_digitalOutput"},
    // Shared with the core (the same list objects).
    {Owner::driver, "_inspLevels"}, {Owner::driver, "_portModes"},
    {Owner::driver, "_dioModes"},   {Owner::driver, "events"},
    {Owner::driver, "eventCounters"},
};

// Looks the member up by its two names at run time, for example "Mode" and then "INACTIVE", so the
// entry stored for a new port is the framework's own enumeration member and not a number.
nb::object enum_member(const char *enumeration, const char *member) {
    return nb::getattr(nb::getattr(master_cls(), enumeration), member);
}

// Makes the starting value for one port. It is called once per list and per new port, which
// matters for the two changeable values, the evPdOutStatus list and the pdOut byte array: one
// object used for several ports would carry a change at one port over to the others.
nb::object new_port_entry(std::string_view name) {
    // The same -1 that disconnect writes for the ports, so a port added later looks like one whose
    // mode was reset.
    if (name == "_iolMode") return nb::int_(-1);
    if (name == "_cfgPortMode") return enum_member("Mode", "INACTIVE");
    if (name == "_cfgDioMode") return enum_member("DioMode", "INPUT");
    if (name == "_cfgDsMode") return enum_member("DataStorageCfg", "DISABLED");
    if (name == "_cfgIolRev") return enum_member("IolVersion", "IOL_11");
    if (name == "_cfgInspLevel") return enum_member("InspectionLevel", "NO_CHECK");
    if (name == "_cfgPdInBytes" || name == "_cfgPdOutBytes") return nb::int_(32);
    if (name == "_cfgVid" || name == "_cfgDid" || name == "_digitalOutput" ||
        name == "eventCounters")
        return nb::int_(0);
    if (name == "evPdOutStatus") {
        nb::list status;
        status.append(nb::handle(Py_False));
        status.append(nb::handle(Py_True));
        return status;
    }
    // The length 1 is given explicitly because the content is a zero byte, which a length taken
    // from the text would miss. The result is a byte array holding one zero.
    if (name == "pdOut") return vb::checked(PyByteArray_FromStringAndSize("\0", 1));
    // A name that no test above matches also ends here, so a misspelt name in the table of lists
    // is not reported by this function; the port simply gets None.
    return nb::none(); // _dataStorage, the caches, events
}

// Returns the list object itself and not a copy. Callers append to it and delete from it in place,
// which is what keeps the cache lists common to driver and core; assigning a new list to one of
// the two would separate them.
nb::object port_list(nb::handle self, const PortList &l) {
    nb::handle owner = l.owner == Owner::core ? core_of(self) : self;
    return nb::getattr(owner, l.name);
}

// The framework's event collections, when it keeps them (a non-empty list).
nb::object event_collections(nb::handle self) {
    // A missing attribute reads as None here. The invalid object returned for "not kept" is
    // different from Python's None, and callers test it with is_valid() before they append or
    // delete.
    nb::object coll = vb::getattr(self, VB_STR("_eventCollections"), Py_None);
    if (!PyList_Check(coll.ptr()) || !vb::truthy(coll)) return nb::object();
    return coll;
}

// ---------------------------------------------------------------------------
// Construction.
// ---------------------------------------------------------------------------
VB_METHOD(SimMasterDriver, __init__,
          "self, baseDrv, address=None, options=None, connect=False, numPorts=16, "
          "masterEventMode='TMG'",
          (self, (common::BaseDriver) baseDrv,
           (pellune::SimMasterAddress) address, (common::Options<"options">) options,
           (common::Flag<"connect">) connect, (pellune::PortCount) numPorts,
           (pellune::EventMode) masterEventMode),
R"(Create the simulated master at address (a text) of the simulator's base driver baseDrv, with numPorts ports (at most 1024): plugged in, registered, and connected with options when connect is true.

masterEventMode: the master event convention, "TMG", "STD" or "IFM" in any letter case. TypeError for a numPorts that is no integer, ValueError for a negative one, before anything is made.)") {
    // The core's refusals, in its order, of what the driver converted.
    vb::call_method(vb::global(VB_STR("SimMasterCore")), VB_STR("checkMasterEventMode"),
                    masterEventMode);
    // Comes after the check of the event mode and before the core is made, so with both arguments
    // wrong the event mode is the one reported.
    address.check();
    // Made before any attribute of the driver is set: if the core refuses its arguments, the
    // exception leaves with nothing registered or connected by this method.
    nb::object core = vb::call(vb::global(VB_STR("SimMasterCore")), baseDrv, address, options,
                               connect, numPorts, masterEventMode);
    // From here on core_of(self) has a core to find, which setNumPorts, plugin and connect below
    // need.
    vb::setattr(self, VB_STR("core"), core);
    // Both lists start empty and have to exist before setNumPorts runs, which appends one entry
    // per port to them.
    vb::setattr(self, VB_STR("events"), nb::list());
    vb::setattr(self, VB_STR("eventCounters"), nb::list());
    // This dictionary and the next are keyed by port and hold an entry just for ports with a
    // reported state. That is why they are not among the per-port lists and why setNumPorts cleans
    // them separately.
    vb::setattr(self, VB_STR("_wrongDevice"), nb::dict());
    vb::setattr(self, VB_STR("_lostDevice"), nb::dict());
    // The core has consulted the registry for the address already.
    vb::call_method(master_cls(), VB_STR("__init__"), self, baseDrv, nb::none(), options,
                    connect);
    // The framework's __init__ was given None as address, so the real one is set after it. The
    // connection steps below read it through address_of.
    vb::setattr(self, VB_STR("address"), address);
    // Takes over the core's lock, so an operation entering through the driver and one entering
    // through the core exclude each other. It is set after the framework's __init__ so that the
    // core's lock is the one that stays.
    vb::setattr(self, VB_STR("_commThreadLock"), vb::getattr(core, VB_STR("_commThreadLock")));
    vb::setattr(self, VB_STR("commands"), vb::getattr(master_cls(), VB_STR("_emptyCommands")));
    if (nb::object logger = front_end_logger(); logger.is_valid())
        vb::call_method(logger, VB_STR("info"), nb::str("Created simulation master \"%s\"."),
                        address);
    // Puts the core's own list objects on the driver. This must come before setNumPorts, which
    // reaches these three through the driver; with separate lists the core's would not grow.
    for (PyObject *name : {VB_STR("_inspLevels"), VB_STR("_portModes"), VB_STR("_dioModes")})
        vb::setattr(self, name, vb::getattr(core, name));
    vb::call_method(self, VB_STR("setNumPorts"), numPorts);
    // Has to precede connect, which raises SimNotPluggedinException for a core that is not plugged
    // in.
    vb::call_method(self, VB_STR("plugin"));
    // Runs before the master is added to the registry, so a connect that fails leaves the
    // constructor with no addMasterDriver entry made. The price is that a failing registration
    // must undo the connection, as done below.
    if (connect.value) vb::call_method(self, VB_STR("connect"), options);
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(registry(), VB_STR("addMasterDriver"), address, self);
    })) {
        // A master that cannot be registered does not stay registered as
        // connected either.
        if (vb::truthy(vb::getattr(self, VB_STR("_connected")))) {
            if (vb::Caught e = vb::attempt([&] {
                // The True is force: device drivers connected on the ports must not keep this
                // cleanup from going through.
                vb::call_method(self, VB_STR("disconnect"), nb::none(), nb::handle(Py_True));
            })) {
                // This inner e is the failure of the cleanup and hides the outer one within the
                // block. What is_error does not accept is passed on at once, in place of the
                // registration failure; an ordinary error is reported as unraisable, so that the
                // caller still gets the reason why the registration failed.
                if (!pellune::is_error(e)) e.rethrow();
                e.discard_as_unraisable("SimMasterDriver.__init__");
            }
        }
        e.rethrow();
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Validity and plug-in state: the core's.
// ---------------------------------------------------------------------------
VB_FORWARD(SimMasterDriver, isValid, "self", "core",
R"(Whether the simulated master and its base driver are valid.)");

VB_FORWARD(SimMasterDriver, checkValid, "self", "core",
R"(Refuse when the simulated master or its base driver is no longer valid.)");

VB_METHOD(SimMasterDriver, hasIolink, "self, port", (self, (common::PortNumber) port),
R"(IO-Link state of port: -1 no simulated device there, else 0 no IO-Link, 1 preoperate, 2 operate. No connection is needed. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    return vb::call_method(core_of(self), VB_STR("hasIolink"), port);
}

VB_FORWARD(SimMasterDriver, plugin, "self", "core",
R"(Plug the simulated master in.)");

VB_FORWARD(SimMasterDriver, pluggedin, "self", "core",
R"(Whether the simulated master is plugged in.)");

VB_METHOD(SimMasterDriver, unplug, "self, force=False", (self, (common::Flag<"force">) force),
R"(Unplug the simulated master; a connected master only with force (it then stays connected and reports its communication as failed until it is plugged in again).)") {
    // Returns what the core answers and leaves the driver's connection flag alone. After a forced
    // unplug connected() can therefore still be true, and _checkComm then raises
    // CommunicationFailedError.
    return vb::call_method(core_of(self), VB_STR("unplug"), force);
}

VB_METHOD(SimMasterDriver, connected, "self", (self), R"(Whether the master is connected.)") {
    // Answers from the flag alone and says nothing about the plug-in state; code that needs to
    // reach the master has to ask for both, as _checkComm does.
    return vb::getattr(self, VB_STR("_connected"));
}

// ---------------------------------------------------------------------------
// Connection life cycle.
// ---------------------------------------------------------------------------
VB_METHOD(SimMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::Options<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Connect the simulated master: activate its ports, register it as connected, start event polling.

options: "activatePorts" ("on" (default) or "off"), "portMode" (the mode given to every port neither in OPERATE nor in PREOPERATE, default "operate"). activatePorts false activates nothing either. check: connect and register, but start no event polling. SimNotPluggedinException while unplugged; DriverException "Master already connected: <address>".)") {
    common::global_stat();
    vb::call_method(self, VB_STR("checkValid"));
    nb::object core = core_of(self);
    // Tested before the flag is set, so this refusal has nothing to take back.
    if (!vb::truthy(vb::getattr(core, VB_STR("_pluggedin")))) vb::raise("SimNotPluggedinException");
    nb::object start = time_now();
    // Replaces None by an empty dictionary, so that the option lookups below work and find their
    // defaults.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // Tested and set in one hold of the lock: of two connects at once, one
    // is refused.
    with_master_lock(self, [&] {
        if (vb::truthy(vb::getattr(self, VB_STR("_connected"))))
            vb::raise("DriverException", vb::add(nb::str("Master already connected: "),
                                                 vb::str(address_of(self))));
        // Set before the ports are configured, so the calls made below on self already meet a
        // connected master. The lock is released again before that work starts.
        set_connected(self, true);
    });
    if (vb::Caught e = vb::attempt([&] {
        nb::object option =
            common::option_text(opts, "activatePorts", nb::str("on"), "\"on\" or \"off\"");
        // Both switches have to agree: activatePorts=False or the option "off" each leaves the
        // ports as they are.
        if (activatePorts.value && !vb::equal(option, nb::str("off"))) {
            nb::object name = vb::call_method(opts, VB_STR("get"), nb::str("portMode"),
                                              nb::str("operate"));
            // Converted once, ahead of the loop, so a mode text that fromStr refuses raises before
            // any port has been configured.
            nb::object mode =
                vb::call_method(vb::getattr(master_cls(), VB_STR("Mode")), VB_STR("fromStr"), name);
            long port = 0;
            vb::for_each(vb::call_method(self, VB_STR("getPortModes")), [&](nb::handle current) {
                // The counter runs on for skipped ports too, so it stays the number of the port
                // whose mode is being looked at. With port 0 in OPERATE, port 1 inactive and port
                // 2 in PREOPERATE, setPortConfig is called for port 1 alone.
                if (!vb::truthy(vb::call_method(current, VB_STR("activated"))))
                    vb::call_method(self, VB_STR("setPortConfig"), nb::int_(port), mode);
                ++port;
            });
        }
        // The last step that can fail inside the attempt. A port that cannot be configured
        // therefore ends the connect before the registry has an entry for it.
        vb::call_method(registry(), VB_STR("addActiveMasterDriver"), address_of(self),
                        self);
    })) {
        // Clears the flag on both objects before the error goes on; otherwise the next connect
        // would be refused as already connected.
        set_connected(self, false);
        e.rethrow();
    }
    // The duration runs from before the lock was taken until after the registration, so waiting
    // for the lock and activating the ports are part of it.
    vb::call_method(self, VB_STR("_connectStat"),
                    vb::checked(PyNumber_Subtract(time_now().ptr(), start.ptr())));
    if (check.value) return nb::none();
    // A second, separate hold of the lock. With check set the method has returned above, and the
    // master stays connected without an event timer.
    with_master_lock(self, [&] { vb::call_method(self, VB_STR("_setupEventTimer")); });
    return nb::none();
}

// A disconnect waits for the master's lock as long as every operation of the
// simulator waits for a lock.
VB_ATTR(SimMasterDriver, _disconnectLockTimeout, pellune::kLockTimeout);

VB_METHOD(SimMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect the simulated master: stop event polling and streaming, set the ports to the option "disconnectPortMode" (unless check), unregister it as connected.

Refused, before anything changes, while device drivers are connected on its ports, unless force (which disconnects them). DriverException 'Master "<address>" already disconnected.' unless connected (or the registry takes the master down: removeDriverOrigin).)") {
    nb::object core = core_of(self);
    // Tests the core's copy of the flag. With removeDriverOrigin the test is skipped, so the steps
    // below also run for a master that is already disconnected.
    if (!removeDriverOrigin.value && !vb::truthy(vb::getattr(core, VB_STR("_connected"))))
        vb::raise("DriverException", vb::percent(nb::str("Master \"%s\" already disconnected."),
                                                 vb::items(address_of(self))));
    // Found out once, before anything changes, because the steps below can alter the registry
    // entry it is derived from. The same answer must govern both the trial call and the real one.
    bool ownEntry = !other_connected_master(self);
    // Refused while devices are connected, before event polling stops.
    if (ownEntry)
        vb::call_method(self, VB_STR("_disconnectMaster"), options, force, removeDriverOrigin,
                        vb::kw<"checkOnly">(Py_True));
    // Runs in both cases, also when another master object holds the registry entry, and before
    // _disconnectMaster does its real work.
    vb::call_method(self, VB_STR("_disconnectDefault"), nb::none(), options, check);
    if (ownEntry) {
        vb::call_method(self, VB_STR("_disconnectMaster"), options, force, removeDriverOrigin);
    } else {
        // Another object is registered as connected at this address. _disconnectMaster is not
        // called then, and this object's own two flags are cleared directly, so the other master's
        // entry is kept.
        vb::setattr(self, VB_STR("_connected"), Py_False);
        vb::setattr(self, VB_STR("_disconnecting"), Py_False);
    }
    // Copies the flag as the steps above left it instead of assuming False, so driver and core
    // agree whatever those steps decided.
    vb::setattr(core, VB_STR("_connected"), vb::getattr(self, VB_STR("_connected")));
    nb::list unknown;
    const nb::int_ none_known(-1);
    for (long long p = 0, n = as_int64(vb::getattr(self, VB_STR("numPorts"))); p < n; ++p)
        unknown.append(none_known);
    // Replaces the whole list with one -1 per port, for example four of them for numPorts 4. The
    // length must equal numPorts, since setNumPorts appends to and cuts this list by port number.
    // A new list object is fine here, because port_list() fetches it from the core each time.
    vb::setattr(core, VB_STR("_iolMode"), unknown);
    return nb::none();
}

VB_METHOD(SimMasterDriver, reconnect, "self, options=None",
          (self, (common::Options<"options">) options),
R"(Nothing to do while the simulated master is plugged in; while it is unplugged DriverException "Master not found: ..." with the address, the product name and, in parentheses, the product code. options is not used.)") {
    with_master_lock(self, [&] {
        if (vb::truthy(vb::call_method(self, VB_STR("pluggedin")))) return;
        // Uses the cached information because the master is unplugged at this point, where the
        // driver's getMasterInfo would raise CommunicationFailedError.
        nb::object info = vb::call_method(core_of(self), VB_STR("getCachedMasterInfo"));
        vb::raise("DriverException",
                  vb::percent(nb::str("Master not found: %s - %s (%s)"),
                              vb::items(vb::str(address_of(self)),
                                        vb::getitem(info, nb::str("Product Name")),
                                        vb::getitem(info, nb::str("Product Code")))));
    });
    return nb::none();
}

// ---------------------------------------------------------------------------
// Port count.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, setNumPorts, "self, numPorts", (self, (pellune::PortCount) numPorts),
R"(Set the number of ports (0 to 1024). New ports start unconfigured (inactive, no data storage, no events); removed ports lose everything they held.

QuenlixException when more than 1024 ports are asked for, or when a simulated device is attached at a port that would go; ValueError for a negative number, TypeError for one that is no integer. Nothing changes then.)") {
    const long long n = numPorts.value;
    nb::object core = core_of(self);
    // The event state of the ports changes under the lock, as the events
    // themselves are stored and read.
    with_master_lock(self, [&] {
        // Read inside the lock, so two simultaneous calls cannot both start from the same old
        // count. If the count is unchanged, neither branch runs and the same number is written
        // back.
        long long current = as_int64(vb::getattr(self, VB_STR("numPorts")));
        nb::object collections = event_collections(self);
        if (n > current) {
            // Going from 2 to 4 ports runs for p = 2 and p = 3, and each list in the table gains
            // two entries made separately.
            for (long long p = current; p < n; ++p) {
                for (const PortList &l : kPortLists)
                    vb::call_method(port_list(self, l), VB_STR("append"), new_port_entry(l.name));
                if (collections.is_valid())
                    vb::call_method(collections, VB_STR("append"), nb::none());
            }
        } else if (n < current) {
            // The whole check runs before the first deletion, so a refusal leaves the lists
            // intact. With devices at ports 1 and 5, a new count of 4 is refused because of port
            // 5, while 6 would pass.
            for (nb::handle port : vb::list_of(vb::getattr(core, VB_STR("_simDeviceDrivers"))))
                if (vb::compare(port, nb::int_(n), Py_GE))
                    vb::raise("QuenlixException",
                              nb::str("Cannot remove connected ports. Please disconnect them "
                                      "first."));
            // The slice from n to the end. Cutting 16 ports to 4 removes the indexes 4 to 15 and
            // keeps 0 to 3.
            nb::object tail = vb::checked(PySlice_New(nb::int_(n).ptr(), nullptr, nullptr));
            for (const PortList &l : kPortLists) vb::delitem(port_list(self, l), tail);
            if (collections.is_valid()) vb::delitem(collections, tail);
            // Events waiting on a removed port and the device states kept
            // for it go with the port.
            nb::object order = vb::getattr(self, VB_STR("eventOrder"));
            nb::list kept;
            for (nb::handle port : vb::list_of(order))
                if (vb::compare(port, nb::int_(n), Py_LT)) kept.append(port);
            // The kept ports are put back into the same object, so whoever holds eventOrder sees
            // the change. An order of 5, 1, 7, 2 cut to 4 ports becomes 1, 2, with the sequence of
            // the remaining ports preserved.
            vb::call_method(order, VB_STR("clear"));
            vb::call_method(order, VB_STR("extend"), kept);
            for (PyObject *name : {VB_STR("_wrongDevice"), VB_STR("_lostDevice")}) {
                nb::object states = vb::getattr(self, name);
                // Goes over a separate list of the keys, because Python does not allow a
                // dictionary to change size while it is iterated.
                for (nb::handle port : vb::list_of(states))
                    if (vb::compare(port, nb::int_(n), Py_GE)) vb::delitem(states, port);
            }
        }
        nb::object count = nb::int_(n);
        // Both counts are written after the lists have been changed, still under the lock, so
        // other code that holds this lock does not see a count that differs from the list lengths.
        vb::setattr(self, VB_STR("numPorts"), count);
        vb::setattr(core, VB_STR("numPorts"), count);
    });
    return nb::none();
}

VB_METHOD(SimMasterDriver, isWrongDevice, "self, iodd",
          (self, (vb::AsGiven<"the front end's object of the device, asked about its inspection">) iodd),
R"(Whether the device of the front-end object iodd is a wrong device: it fails its inspection and is not lost.)") {
    // A device that passes its inspection is settled here, and _checkLostDev is not asked at all.
    if (!vb::truthy(vb::call_method(iodd, VB_STR("_checkInspectionLevelWrongDev"))))
        return nb::bool_(false);
    return nb::bool_(!vb::truthy(vb::call_method(iodd, VB_STR("_checkLostDev"))));
}

VB_FORWARD(SimMasterDriver, hasConnectionError, "self", "core",
R"(True while the simulated master is not plugged in.)");

// ---------------------------------------------------------------------------
// Information and the communication guard.
// ---------------------------------------------------------------------------
VB_METHOD(SimMasterDriver, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelectionKept) ports, (pellune::IdentIndexes) identIndexes,
           (vb::AsGiven<"not used by a simulated master">) logger),
R"(Identification of the simulated devices on ports: one dictionary per port (empty where no device is), the dictionary itself for one port given as a number. None while not connected; CommunicationFailedError while unplugged. logger is not used.)") {
    // Unlike _checkComm, a master that is not connected is answered with None here and not with an
    // exception; getMasterInfo follows the same rule. Callers have to expect None.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected")))) return nb::none();
    if (!vb::truthy(vb::call_method(self, VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    nb::object core = core_of(self);
    // The last argument of master_device_info tells whether a list was asked for: port 3 gives the
    // dictionary itself, a list holding just 3 gives a list with one dictionary. The values after
    // the lambda are the arguments in the order of the Python signature, without logger.
    return pellune::master_step(
        core, VB_STR("getDeviceInfo"),
        // The core takes the selection as converted here: a list for any
        // list-like value given (a tuple of one port answers a list).
        [&] {
            return pellune::master_device_info(core, ports, identIndexes,
                                               PyList_Check(ports.ptr()));
        },
        ports, identIndexes);
}

VB_METHOD(SimMasterDriver, getDevices, "self, maxNum=0, ports=None, options=None",
          (self, (vb::AsGiven<"not used by a simulated master">) maxNum,
           (common::PortSelectionKept) ports, (common::Options<"options">) options),
R"(The simulated devices on ports (None: all), after activating inactive ports as options say (see the core). maxNum is not used.)") {
    vb::call_method(self, VB_STR("_checkComm"));
    // maxNum is handed on just to fill its position in the core's signature.
    return vb::call_method(core_of(self), VB_STR("getDevices"), maxNum, ports, options);
}

VB_METHOD(SimMasterDriver, getMasterInfo, "self", (self),
R"(The master information of the simulated master; None while not connected; CommunicationFailedError while unplugged.)") {
    if (!vb::truthy(vb::call_method(self, VB_STR("connected")))) return nb::none();
    if (!vb::truthy(vb::call_method(self, VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    return vb::call_method(core_of(self), VB_STR("getMasterInfo"));
}

VB_FORWARD(SimMasterDriver, getIoddMasterBridge, "self", "core",
R"(The discovery record of the simulated master. No connection is needed.)");

VB_METHOD(SimMasterDriver, getSimDevicePorts, "self, onlyConnected=None",
          (self, (pellune::FlagOrNone<"onlyConnected">) onlyConnected),
R"(The ports with an attached simulated device, in the order of attachment (see the core).)") {
    return vb::call_method(core_of(self), VB_STR("getSimDevicePorts"), onlyConnected);
}

VB_METHOD(SimMasterDriver, getSimDevices,
          "self, ports=None, onlyConnected=None, onlyActive=None, unlist=True, "
          "raiseException=True",
          (self, (common::PortSelectionKept) ports,
           (pellune::FlagOrNone<"onlyConnected">) onlyConnected,
           (pellune::FlagOrNone<"onlyActive">) onlyActive, (common::Flag<"unlist">) unlist,
           (common::Flag<"raiseException">) raiseException),
R"(The front-end objects of the simulated devices attached at ports (see the core).)") {
    // No guard, so attached devices can be listed without a connection. _checkStreamPort uses the
    // core's operation of this name to refuse a port without a device.
    return vb::call_method(core_of(self), VB_STR("getSimDevices"), ports, onlyConnected,
                           onlyActive, unlist, raiseException);
}

VB_METHOD(SimMasterDriver, _checkComm, "self", (self),
R"(Refuse unless the master can be talked to: MasterNotConnectedException while not connected, else CommunicationFailedError while unplugged.)") {
    // The connection is tested first, so a master that is neither connected nor plugged in reports
    // MasterNotConnectedException.
    if (!vb::truthy(vb::call_method(self, VB_STR("connected"))))
        vb::raise("MasterNotConnectedException");
    if (!vb::truthy(vb::call_method(self, VB_STR("pluggedin"))))
        vb::raise("CommunicationFailedError");
    return nb::none();
}

VB_METHOD(SimMasterDriver, _getWrongDeviceInfo, "self, port", (self, (common::PortKey) port),
R"(The wrong-device state of port from the master events; None when none was reported.)") {
    // A port without an entry gives None, while getLostDeviceInfo below gives False for the same
    // case; a caller that compares by identity must not mix the two.
    return vb::call_method(vb::getattr(self, VB_STR("_wrongDevice")), VB_STR("get"), port);
}

VB_METHOD(SimMasterDriver, getLostDeviceInfo, "self, port", (self, (common::MasterPort) port),
R"(The lost-device state of port from the master events; False when none was reported. IndexError for a port the master does not have, TypeError for one that is no integer.)") {
    // The port has been checked against the master's ports by its parameter type, so False here
    // means that nothing was reported, not that the port is unknown.
    return vb::call_method(vb::getattr(self, VB_STR("_lostDevice")), VB_STR("get"), port,
                           nb::handle(Py_False));
}

VB_METHOD(SimMasterDriver, __repr__, "self", (self), R"(The simulated master as JSON text.)") {
    // Built by the core, which is given the name to describe the object by. No guard is involved,
    // so the text can be had while disconnected.
    return vb::call_method(core_of(self), VB_STR("_getInfo"), nb::str("SimMasterDriver"));
}

} // namespace VB_UNIT
} // namespace
