// TurckIpMasterDriver: construction, connect and disconnect, the hooks the
// TCP connect sequence calls back, the connection refresh, the options, the
// master information and the text form.
//
// A Turck master drops a client that stays silent. While the master is
// connected either the framework's event timer polls it, or the "connection
// timer" (every 15 s) reads object 10 00 0F once 35 s have passed since the
// last exchange; the event timer's start and stop hooks hand over between
// the two.
#include "shared/ip_master.hpp"
#include "shared/master_contact.hpp"
#include "shared/master_text.hpp"
#include "turck/turck_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

// Carries a Turck master from construction through connect and use to disconnect. The constructor
// sets up the fields and makes the first contact through connect. The base classes' connect calls
// back into _getNumPorts and _activatePorts, which size and fill the per-port lists. From then on
// either the event timer or the connection refresh is active, and the two event hooks switch
// between them. The refresh is decided by lastConnTime, which object_access stamps before each
// exchange, so ordinary traffic postpones it.
constexpr double kRefreshPeriod = 15.0;
// Tested only at the timer's turns, so the refresh goes out after 35 s to just under 50 s of
// silence when the turns are punctual: a turn at 34.9 s does nothing and the next comes at 49.9 s.
constexpr double kRefreshIdle = 35.0;
// Counts all answer reads of _readBack, the first included: 15 allows at most 15 reads with 14
// pauses between them.
constexpr long kReadRetries = 15;

VB_EXTEND(TurckIpMasterDriver, "TurckIpMasterDriver");

VB_CLASS(TurckMasterCommands, "TurckIpMasterDriver.TurckMasterCommands",
         "IoddMasterDriver.IpMasterCommands", R"(Turck master commands.

.. versionadded:: 1.7.0)");

VB_METHOD(TurckMasterCommands, __init__, "self, master",
          (self, (common::MasterDriver) master),
R"(The command set of master; its exchanges are counted in the master's own statistics. TypeError for a master that is no master driver.)") {
    vb::call_method(vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("IpMasterCommands")),
                    VB_STR("__init__"), self, master);
    // Set after the base constructor, so that the master's record replaces whatever that
    // constructor may have put in the same attribute.
    vb::setattr(self, VB_STR("_stat"), master_stat(master));
    return nb::none();
}

// The method lookup starts behind this class, which lets connect, disconnect and refreshOptions
// extend the inherited operation without calling themselves.
nb::object super_of(nb::handle self) { return vb::super(VB_THIS_CLASS(TurckIpMasterDriver), self); }

// PyList_SET_ITEM takes over a reference, so each slot gets one of its own through borrow and
// release. All slots refer to the same object: right for None and integers, but a mutable value
// would be shared by every port. n must not be negative; 0 gives an empty list.
nb::object repeated(nb::handle value, long n) {
    nb::object list = vb::checked(PyList_New(n));
    for (long i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, nb::borrow(value).release().ptr());
    return list;
}

long num_ports(nb::handle self) { return static_cast<long>(int_value(vb::getattr(self, VB_STR("numPorts")))); }

// ---------------------------------------------------------------------------
// Construction, connect and disconnect.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, __init__, "self, baseDrv, address, options=None, connect=False",
          (self, (common::BaseDriver) baseDrv,
           (common::MasterAddress) address,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(The driver of the Turck master at address (a text or a discovered-master record), reached over TCP port 58554 under the base driver baseDrv; registered with the driver registry.

The master is always contacted once (its information read): with connect true the connection stays open (ports counted and activated, event timer or connection refresh started), otherwise it is closed again. A master that cannot be reached raises, and no driver is registered. The option "readRetries" given here is kept.)") {
    // Replaces None by an empty dictionary, so that the constructors and connect below all receive
    // a mapping.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, opts, connect, nb::int_(0));
    // The default first, so that the TCP master's constructor, which ends by
    // applying the options, keeps a "readRetries" given here.
    vb::setattr(self, VB_STR("_readRetries"), nb::int_(kReadRetries));
    // Applying the options reaches this class's refreshOptions while the fields below are not set
    // yet, so that method may rely only on what exists by now. With {"readRetries": 4} the count
    // goes from 15 to 4 here; setting the default afterwards would put 15 back.
    vb::call_method(vb::global(VB_STR("TcpMasterDriver")), VB_STR("__init__"), self, baseDrv,
                    address, nb::int_(kTcpPort), opts, connect);
    vb::setattr(self, VB_STR("_portCache"), nb::none());
    vb::setattr(self, VB_STR("_outputCache"), nb::none());
    vb::setattr(self, VB_STR("minEventcheckTime"), nb::float_(1.0));
    vb::setattr(self, VB_STR("commands"),
                vb::call(vb::getattr(VB_THIS_CLASS(TurckIpMasterDriver),
                                     VB_STR("TurckMasterCommands")),
                         self));
    vb::setattr(self, VB_STR("_lastEvent"), nb::dict());
    vb::setattr(self, VB_STR("_statusEvents"), nb::dict());
    // Idle time counts from here until the first exchange stamps it, so no refresh is due right
    // after construction.
    vb::setattr(self, VB_STR("lastConnTime"), nb::float_(wall_clock()));
    vb::setattr(self, VB_STR("_refreshConnTimer"), nb::none());
    // None here and in _masterCycleTimes means that there is no per-port list yet: readPage1 then
    // keeps no length and poll_pause gives no pause.
    vb::setattr(self, VB_STR("pdInLen"), nb::none());
    vb::setattr(self, VB_STR("_masterCycleTimes"), nb::none());
    const bool stay = connect.value;
    // Must come last: connect and its hooks use the fields set above. check is the opposite of
    // stay, so connect=False runs the short form, which counts no ports and starts no refresh.
    shared::contact_and_register(self, opts, stay, [&] {
        vb::call_method(self, VB_STR("connect"), opts, vb::kw<"check">(nb::bool_(!stay)));
    });
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, connect, "self, options=None, check=False, activatePorts=True",
          (self, (common::ActivationOptions<"options">) options, (common::Flag<"check">) check,
           (common::Flag<"activatePorts">) activatePorts),
R"(Connect the master (TCP master's connect: master information, then unless check the port count and, with activatePorts, the port activation, and the event timer); the cycle times become one 0 per port; unless check, the connection refresh starts when no event timer runs.

DriverException "Master <address> already connected." when connected; "No driver registered for Turck-IP." once the base driver is closed, before anything is opened or sent.)") {
    // One connect in flight to its end: a close that comes meanwhile finds
    // the connection refresh started or the connect refused.
    common::refuse_closed_master(self);
    common::connecting(self, [&] {
        // The inherited connect goes first because its port count settles numPorts, which sizes
        // the list below, and because it decides whether an event timer runs.
        vb::call_method(super_of(self), VB_STR("connect"), options, check, activatePorts);
        // Cycle times learned on an earlier connection are dropped. While an entry is 0,
        // poll_pause returns 0 and the answer polls follow each other directly; a read of index 0
        // to 2 stores the real time. A stored 20 gives 20 / 100.0 = 0.2 s, ten cycles of 20 ms.
        vb::setattr(self, VB_STR("_masterCycleTimes"), repeated(nb::int_(0), num_ports(self)));
        if (!check.value && !vb::truthy(vb::getattr(self, VB_STR("_eventTimer"))))
            vb::call_method(self, VB_STR("_startConnRefresh"));
    });
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, disconnect,
          "self, options=None, force=False, removeDriverOrigin=False, check=False",
          (self, (common::Options<"options">) options, (common::Flag<"force">) force,
           (common::Flag<"removeDriverOrigin">) removeDriverOrigin, (common::Flag<"check">) check),
R"(Disconnect as the TCP master does (devices checked, event timer stopped, connection closed), then stop the connection refresh. A disconnect that fails (the master's lock not obtained in time) leaves the master connected with its refresh running.

DriverException "Master <address> already disconnected." when not connected.)") {
    vb::call_method(super_of(self), VB_STR("disconnect"), options, force, removeDriverOrigin,
                    check);
    // Comes after the inherited disconnect, so an exception there skips it. A refresh turn falling
    // between the two steps finds no open socket and sends nothing.
    vb::call_method(self, VB_STR("_stopConnRefresh"));
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the TCP master's options, then "readRetries" (int() of the value, raised to 1 when below it: -5, 0 and 1.5 give 1; None or absent keeps it).)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::call_method(super_of(self), VB_STR("refreshOptions"), opts);
    nb::object retries = vb::call_method(opts, VB_STR("get"), nb::str("readRetries"));
    // A missing key and an explicit None look alike here, so applying a partial set of options
    // later leaves the current count alone instead of going back to kReadRetries.
    if (!retries.is_none())
        vb::setattr(self, VB_STR("_readRetries"),
                    common::option_count(retries, "readRetries", 1));
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _getNumPorts, "self, options=None", (self, options),
R"(Count the ports (from the port configuration) and make the per-port lists: pdInLen, _portsActivated, _status.

MasterMalfunctionException for a master without ports.)") {
    (void)options;
    // Called for what it leaves on self, numPorts and _portModes, both read below; its result is
    // not used.
    vb::call_method(self, VB_STR("getPortConfigs"));
    log(front_end_logger(), VB_STR("debug"), "%s: %s ports detected", address_of(self),
        vb::getattr(self, VB_STR("numPorts")));
    // Checked before the lists are made, so a master without ports leaves the earlier per-port
    // lists as they were.
    if (!vb::truthy(vb::getattr(self, VB_STR("numPorts"))))
        vb::raise("MasterMalfunctionException", self);
    const long n = num_ports(self);
    vb::setattr(self, VB_STR("pdInLen"), repeated(Py_None, n));
    nb::list activated;
    // Keeps the order of _portModes, so entry i of _portsActivated belongs to the same port as
    // mode i.
    vb::for_each(vb::getattr(self, VB_STR("_portModes")), [&](nb::handle mode) {
        activated.append(vb::call_method(mode, VB_STR("activated")));
    });
    vb::setattr(self, VB_STR("_portsActivated"), activated);
    // Two entries a port: 4 ports give 8 zeros, at positions 0 to 7.
    vb::setattr(self, VB_STR("_status"), repeated(nb::int_(0), 2 * n));
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _activatePorts, "self, ports=None, options=None, noLock=False",
          (self, ports, options, noLock),
R"(Activate the ports with the default policy "auto"; the ports in an activated mode.)") {
    // Adds only the policy; ports, options and noLock are passed on as received, without
    // conversion here.
    return vb::call_method(self, VB_STR("_activatePortsEx"), ports, options, nb::str("auto"),
                           noLock);
}

// ---------------------------------------------------------------------------
// The connection refresh.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, _checkRefreshConnection, "self", (self),
R"(Read object 10 00 0F when 35 s or more have passed since the last exchange (none while no socket is open). A failed read is logged; the refresh goes on at its next turn.)") {
    const double now = wall_clock();
    const double idle = now - float_value(vb::getattr(self, VB_STR("lastConnTime")));
    if (idle < kRefreshIdle) return nb::none();
    nb::object logger = front_end_logger();
    log(logger, VB_STR("debug"), "Turck-IP: %s: sending connection refresh (%.1f s)",
        address_of(self), nb::float_(idle));
    // Stamped before the socket test and the read, so an attempt that sends nothing or fails
    // counts too. The next one waits for another 35 s of silence: the turns 15 s and 30 s later do
    // nothing, the one after 45 s tries again.
    vb::setattr(self, VB_STR("lastConnTime"), nb::float_(now));
    if (vb::getattr(self, VB_STR("sock")).is_none()) return nb::none();
    if (vb::Caught e = vb::attempt([&] {
        vb::call_method(self, VB_STR("_readGom"), object_bytes(kRefreshObject), master_stat(self),
                        nb::int_(0));
    })) {
        // Only ordinary errors are logged and dropped. KeyboardInterrupt and SystemExit do not
        // derive from Exception and go on to the caller.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        log(logger, VB_STR("warning"), "Turck-IP: %s: connection refresh failed: %s",
            address_of(self), nb::borrow(e.value()));
    }
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _startConnRefresh, "self", (self),
R"(Start the "connection timer": _checkRefreshConnection every 15 s. A timer already running is stopped and replaced.)") {
    shared::start_conn_refresh(self, kRefreshPeriod);
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _stopConnRefresh, "self", (self),
R"(Stop the "connection timer", if one runs.)") {
    shared::stop_conn_refresh(self);
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _startEventCallback, "self", (self),
R"(The event timer starts: it keeps the connection busy, so the connection refresh stops.)") {
    vb::call_method(self, VB_STR("_stopConnRefresh"));
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _stopEventCallback, "self, disconnect=False", (self, disconnect),
R"(The event timer stops: the connection refresh starts again, unless the master is being disconnected.)") {
    // A restart during a disconnect would set up a timer for a connection about to be closed.
    // Otherwise a refresh still running is replaced, so repeated stops do not add up timers.
    if (!vb::truthy(disconnect)) vb::call_method(self, VB_STR("_startConnRefresh"));
    return nb::none();
}

// ---------------------------------------------------------------------------
// Master information.
// ---------------------------------------------------------------------------
constexpr Object kFirmwareObject{0x01, 0x00, 0x42};
constexpr Object kBootloaderObject{0x02, 0x00, 0x1C};
constexpr Object kProductNameObject{0x03, 0x00, 0x06};
constexpr Object kProductCodeObject{0x16, 0x00, 0x42};
constexpr Object kStackObject{0x1E, 0x00, 0x42};
constexpr Object kHardwareObject{0x25, 0x00, 0x42};
// An index for _readIdx, whose request carries no object address, unlike the three-octet objects
// above.
constexpr std::uint8_t kMacIndex = 37;

VB_METHOD(TurckIpMasterDriver, getMasterInfo, "self", (self),
R"(Read the master information (MAC address only while it is not known) and keep it as _masterInfo; None while the master is not connected.)") {
    // This gate is tested and leads to None, where the plain gate in exchange raises for a master
    // that is not connected.
    const common::Gate gate(self, common::Gate::Answering{});
    if (!gate) return nb::none();
    nb::object stat = master_stat(self);
    if (!vb::truthy(vb::getattr(self, VB_STR("mac"))))
        vb::setattr(self, VB_STR("mac"), vb::call_method(self, VB_STR("_readMasterMac"), stat));
    // The reader's name chooses the decoding: the payload 02 01 becomes 258 through _readGomInt
    // (little-endian) but "2.1" through _readGomRevision.
    auto read = [&](PyObject *reader, const Object &o) {
        return vb::call_method(self, reader, object_bytes(o), stat);
    };
    nb::dict info;
    vb::dict_set(info, "Address", address_of(self));
    vb::dict_set(info, "MAC Address", vb::getattr(self, VB_STR("mac")));
    // No read is made for these three; the keys are present with None, so looking them up does not
    // fail.
    vb::dict_set(info, "Vendor ID", nb::none());
    vb::dict_set(info, "Device ID", nb::none());
    vb::dict_set(info, "Serial Number", nb::none());
    vb::dict_set(info, "Vendor Name", nb::str("Turck"));
    vb::dict_set(info, "Product Name", read(VB_STR("_readGomString"), kProductNameObject));
    vb::dict_set(info, "Product Code", read(VB_STR("_readGomInt"), kProductCodeObject));
    vb::dict_set(info, "Firmware Version", vb::call_method(self, VB_STR("readFirmwareVer"), stat));
    vb::dict_set(info, "Stack Version", read(VB_STR("_readGomInt"), kStackObject));
    vb::dict_set(info, "Hardware-Revision", read(VB_STR("_readGomInt"), kHardwareObject));
    vb::dict_set(info, "Bootloader-Revision", read(VB_STR("_readGomRevision"), kBootloaderObject));
    vb::dict_set(info, "Application Tag", vb::call_method(self, VB_STR("_readMasterTagName"), stat));
    // Reached only when every read succeeded; an error on the way leaves the earlier _masterInfo
    // in place. The caller gets the same dictionary that is kept, so changes to it show in both.
    vb::setattr(self, VB_STR("_masterInfo"), info);
    return info;
}

VB_METHOD(TurckIpMasterDriver, readFirmwareVer, "self, stat", (self, (common::Stat) stat),
R"(The firmware version (object 01 00 42): its octets in decimal joined by ".".)") {
    return vb::call_method(self, VB_STR("_readGomRevision"), object_bytes(kFirmwareObject), stat);
}

VB_METHOD(TurckIpMasterDriver, _readMasterMac, "self, stat=None", (self, (common::Stat) stat),
R"(The MAC address (direct read 37): two lower-case hexadecimal digits an octet, joined by ":".)") {
    nb::object payload = vb::call_method(self, VB_STR("_readIdx"), nb::int_(kMacIndex), stat);
    ByteView view(payload);
    // The text is as long as the payload makes it, with no check for six octets here: 00 0A FF
    // gives "00:0a:ff".
    return str_of(mac_text(view.bytes()));
}

VB_METHOD(TurckIpMasterDriver, _readMasterTagName, "self, stat", (self, (common::Stat) stat),
R"(The master's tag name (object 01 00 2D) as text.)") {
    // Passing stat on puts this read's duration into the same record as the caller's other reads.
    return vb::call_method(self, VB_STR("_readGomString"), object_bytes(kNameObject), stat);
}

// ---------------------------------------------------------------------------
// Text form, name and types.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, __repr__, "self", (self),
R"(The master as JSON text. While the master's lock is held nothing is asked of the master.)") {
    return shared::master_text(self);
}

// exchange calls this for the start of its "answer incomplete" message.
VB_STATIC_FORWARD(TurckIpMasterDriver, driverName, "TurckIpBaseDriver",
                  R"(Name of the driver type.)");

VB_STATIC_GLOBAL(TurckIpMasterDriver, getBaseDriverType, "TurckIpBaseDriver",
                 R"(Class of the base driver.)");

VB_STATIC_GLOBAL(TurckIpMasterDriver, getDriverType, "TurckIp", R"(Class of the device driver.)");

} // namespace VB_UNIT
} // namespace
