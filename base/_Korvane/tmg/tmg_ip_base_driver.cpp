// TmgIpBaseDriver: the base driver of TMG masters reached over UDP. At most
// one is active per process; it owns the one UDP socket (local port 2000,
// masters at port 1999) through which every TMG-IP master is reached, makes
// the master drivers and reads master information. Here: its constants, the
// constructor and close, the choice of master driver, the master
// information and its parser, the parser of a discovery answer, the options
// and the stopping of streams that nobody asked for. The request path over
// the socket is in tmg_ip_link.cpp.
#include "shared/ip_base_driver.hpp"
#include "tmg/tmg.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

// Builds the UDP front end for its masters: it opens and registers the driver, picks a master
// driver class for a target, and turns raw answers into Python tuples and dictionaries. The
// constructor puts its state on the Python object before the base initialisers run, and opens the
// socket last. getMaster may go through getMasterInfo, which sends its request by _processTMG and
// gives the payload to _getMasterInfo. _checkAndStopStreaming works off the address-to-port table
// _pdUnknownStreams, sending with _streamProcessDataStopCmd and reading the answers itself. Mode
// tables and the discovery payload are class attributes built by helpers.
constexpr long kMasterPort = 1999;
constexpr long kLocalPort = 2000;
constexpr long kBalluffVendorId = 888;
constexpr std::uint8_t kMasterInfoCode = 0x67;
// Serves both ways: it is sent in the stop command and looked for in the confirmation, which
// carries the same code.
constexpr std::uint8_t kStreamStopCode = 0x1E;

VB_CLASS(TmgIpBaseDriver, "TmgIpBaseDriver", "HttpBaseDriver, UdpBaseDriver, TmgIpCommDriver",
         R"(TMG IP base driver.)");

// The keys of both mode maps are the framework's own mode objects, looked up by table and member
// name, so the maps hold no copy of their values.
nb::object port_mode(const char *table, const char *name) {
    nb::object modes = vb::getattr(vb::global(VB_STR("IoddMasterDriver")), vb::intern(table));
    return vb::getattr(modes, vb::intern(name));
}

// A raw mode: the pin mode, or (pin mode, detail), or (pin mode, detail,
// "def") for the mode assumed when a detail is not in the table.
nb::object raw(long mode) { return nb::int_(mode); }
nb::object raw(long mode, long detail) { return vb::tuple_of({nb::int_(mode), nb::int_(detail)}); }
// raw_default(3, 0) gives (3, 0, "def"), while raw(3, 1) gives (3, 1). Code that compares values
// of the maps has to allow for the third item.
nb::object raw_default(long mode, long detail) {
    return vb::tuple_of({nb::int_(mode), nb::int_(detail), nb::str("def")});
}

// Values come in two shapes: a plain integer where the pin mode alone decides, and a tuple where a
// detail is needed too.
nb::object cq_map() {
    nb::dict m;
    auto put = [&](const char *name, nb::object value) {
        vb::dict_set(m, port_mode("Mode", name), value);
    };
    // The key None stands for no mode; its 15 is used by no named mode below, so the two cannot be
    // confused.
    vb::dict_set(m, nb::none(), raw(15));
    put("INACTIVE", raw(0));
    put("PREOPERATE", raw(1));
    // The three input modes share pin mode 3 and differ only in the detail 0, 1 or 2. Just one of
    // them may carry "def", or the fallback for an unlisted detail would be ambiguous.
    put("SIO_INPUT", raw_default(3, 0));
    put("SIO_DIAGNOSTIC_INPUT", raw(3, 1));
    put("SIO_INVERTED_INPUT", raw(3, 2));
    put("SIO_OUTPUT", raw(4));
    put("PREOPERATE_FALLBACK", raw(10));
    put("OPERATE_FALLBACK", raw(11));
    put("OPERATE", raw(12));
    put("FALLBACK", raw(13));
    return m;
}

// Uses the same value shapes as cq_map, but with keys from DioMode. The numbers agree with the
// other map where the meaning does: 0 for off, 3 with a detail for input, 4 for output.
nb::object dio_map() {
    nb::dict m;
    auto put = [&](const char *name, nb::object value) {
        vb::dict_set(m, port_mode("DioMode", name), value);
    };
    vb::dict_set(m, nb::none(), raw(15));
    put("DISABLED", raw(0));
    put("INPUT", raw_default(3, 0));
    put("DIAGNOSTIC_INPUT", raw(3, 1));
    put("INVERTED_INPUT", raw(3, 2));
    put("OUTPUT", raw(4));
    return m;
}

const char kTool[] = "velmora.base-driver";

nb::object discovery_payload() {
    // The length 2 must be given: the literal starts with a zero octet, so without it the string
    // would come out empty.
    std::string d("\x00\x10", 2);
    d += kTool;
    d += "-Device-Discovery";
    // size() does not count a string's own terminator, so the closing zero has to be appended to
    // be part of the payload. In all that makes 2 + 19 + 17 + 1 = 39 octets.
    d.push_back('\0');
    return bytes_of(ByteSpan(reinterpret_cast<const std::uint8_t *>(d.data()), d.size()));
}

// sizeof counts the terminating zero of the array, 20 for 19 characters, hence the minus one.
VB_ATTR(TmgIpBaseDriver, _dtool, nb::bytes(kTool, sizeof(kTool) - 1));
VB_ATTR(TmgIpBaseDriver, _discovery, discovery_payload());
VB_ATTR(TmgIpBaseDriver, _modeCQmap, cq_map());
VB_ATTR(TmgIpBaseDriver, _modeDIOmap, dio_map());

VB_METHOD(TmgIpBaseDriver, __init__, "self, driverPaths=None, options=None, portNumbering=0",
          (self, (vb::AsGiven<"accepted for the front end's call and read by no driver">) driverPaths,
           (common::Options<"options">) options,
           (vb::AsGiven<"handed to the base driver's set-up, which keeps it">) portNumbering),
R"(Create the one TMG-IP base driver of the process: its UDP socket bound to local port 2000, the options applied, registered.

A second one while the first is registered raises DriverException. When the options cannot be applied the socket is closed again.)") {
    // From here on opts is a dictionary in every case, and the same object goes to both base
    // initialisers and to refreshOptions.
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    vb::setattr(self, VB_STR("_active"), Py_False);
    // Comes before any socket is opened, so a refused second driver has no port to give back.
    ip_base::refuse_second(self);
    vb::setattr(self, VB_STR("_readBuffer"), nb::dict());
    vb::setattr(self, VB_STR("minEventcheckTime"), nb::float_(1.0));
    // Counting from now means that the first event poll falls due one second after construction at
    // the earliest, not at the first read.
    vb::setattr(self, VB_STR("_lastEventCheckTime"), nb::float_(wall_clock()));
    vb::setattr(self, VB_STR("_eventCheckDisabled"), nb::int_(0));
    // Guards changes of _eventCheckDisabled, which are a read, an addition and a write that must
    // not interleave between threads.
    vb::setattr(self, VB_STR("_eventCheckLock"),
                vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("getThreadingLock")));
    vb::setattr(self, VB_STR("lastConnTime"), nb::dict());
    // The retry defaults must be set before refreshOptions runs below; set after it, they would
    // overwrite a "discoverRetries" given in the options.
    vb::setattr(self, VB_STR("_discoverRetries"), nb::int_(3));
    vb::setattr(self, VB_STR("_sendRetries"), nb::int_(4));
    vb::setattr(self, VB_STR("_recvRetries"), nb::int_(2));
    // The request lock of each master whose web pages the HTTP pool serves
    // (a Balluff master's), made on its first web request.
    vb::setattr(self, VB_STR("_masterThreadLocks"), nb::dict());
    // The base initialisers are called by class name with self passed in, because their arguments
    // differ: the UDP one also takes the port of the masters.
    vb::call_method(vb::global(VB_STR("UdpBaseDriver")), VB_STR("__init__"), self,
                    nb::int_(kMasterPort), driverPaths, opts, portNumbering);
    vb::call_method(vb::global(VB_STR("HttpBaseDriver")), VB_STR("__init__"), self, driverPaths,
                    opts, portNumbering);
    vb::setattr(self, VB_STR("_version"), nb::str("1.6.11"));
    vb::setattr(self, VB_STR("_build"), nb::str("0008"));
    vb::setattr(self, VB_STR("_datum"), nb::str("2024/03/14"));
    vb::call_method(vb::global(VB_STR("IpCommDriver")), VB_STR("__init__"), self);
    // The callback runs with the socket open, which the receive time-out needs. Options come
    // before registration, so a driver whose options raise is never entered in the registry.
    ip_base::open_udp_and_finish(self, kLocalPort, [&] {
        vb::call_method(self, VB_STR("refreshOptions"), opts);
        vb::call_method(registry(), VB_STR("addBaseDriver"), self);
    });
    return nb::none();
}

VB_METHOD(TmgIpBaseDriver, close, "self", (self),
R"(Close the driver: its masters disconnected (their streams stopped) while the UDP socket and the HTTP connections still carry their commands, then the socket and the connections.)") {
    ip_base::close_udp_then_http(self);
    return nb::none();
}

bool is_error(const vb::Caught &e, PyObject *type) { return e.matches(type); }

VB_METHOD(TmgIpBaseDriver, getMaster, "self, target, options=None, connect=False",
          (self, (common::MasterAddressAs<"target">) target,
           (common::Options<"options">) options, (common::Flag<"connect">) connect),
R"(Create the master driver of target (an address or a discovered-master record): a Balluff master for IO-Link vendor ID 888, else a TMG-IP master.

The vendor ID comes from the record, or from one master-information request. The option "useBasicDriver" (of "TMG-IP", or of "Balluff" for the Balluff master) always takes the TMG-IP master. A master that does not answer raises CouldNotOpenMasterException. A closed driver refuses with DriverException "No driver registered for <driver>." and asks nothing.)") {
    nb::object base = vb::global(VB_STR("IoddBaseDriver"));
    nb::object address = common::target_address(target);
    // The caller's options are kept apart from the merged opts, because the vendor-specific driver
    // merges them anew under its own names.
    nb::object given = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    nb::object opts = vb::call_method(self, VB_STR("getOptions"), given);
    // A closed driver asks the master nothing, not even its vendor ID.
    common::refuse_closed_base(self);
    nb::str basic("useBasicDriver");
    // With the option set, the whole vendor question is skipped and no master-information request
    // is made here.
    if (!vb::truthy(vb::call_method(opts, VB_STR("get"), basic))) {
        // Stays an invalid handle unless the vendor-specific driver is made; that is what sends
        // control on to the general one below.
        nb::object balluff;
        if (vb::Caught e = vb::attempt([&] {
            nb::object vid;
            int bridge = PyObject_IsInstance(
                target.ptr(), vb::global(VB_STR("IoddMasterBridge")).ptr());
            // PyObject_IsInstance returns -1 with a Python error set, and -1 would count as true
            // in the test below.
            if (bridge < 0) throw nb::python_error();
            // A discovered-master record already holds the vendor ID, so only a bare address costs
            // an exchange with the master.
            if (bridge) {
                vid = vb::getattr(target, VB_STR("vendorId"));
            } else {
                nb::object info =
                    vb::call_method(self, VB_STR("getMasterInfo"), address, nb::none());
                vid = vb::getitem(info, nb::str("Vendor ID"));
            }
            if (vb::equal(vid, nb::int_(kBalluffVendorId))) {
                nb::list names;
                names.append(vb::call_method(self, VB_STR("driverName")));
                names.append(nb::str("Balluff"));
                // Options are looked up again under both driver names, so "useBasicDriver" can be
                // set for the vendor-specific driver alone. Then opts has it false, bopts has it
                // true, and a master with ID 888 still gets the general driver.
                nb::object bopts = vb::call_method(base, VB_STR("getDriverOptions"), given, names);
                if (!vb::truthy(vb::call_method(bopts, VB_STR("get"), basic)))
                    balluff = vb::call(vb::global(VB_STR("BalluffMasterDriver")), self, target,
                                       bopts, connect);
            }
        })) {
            // OSError includes TimeoutError and connection errors, from the information request as
            // well as from the driver's constructor. They become one exception of the form "error
            // text (address)"; other errors pass on unchanged.
            if (!is_error(e, PyExc_OSError)) e.rethrow();
            vb::raise("CouldNotOpenMasterException",
                      vb::percent(nb::str("%s (%s)"), vb::items(vb::str(e.value()), address)));
        }
        if (balluff.is_valid()) return balluff;
    }
    nb::object master;
    if (vb::Caught e = vb::attempt([&] {
            master = vb::call(vb::global(VB_STR("TmgIpMasterDriver")), self, target, opts, connect);
        })) {
        // Narrower than the test above: only a time-out is translated here, and a refused
        // connection, for example, passes on as it is.
        if (!is_error(e, PyExc_TimeoutError)) e.rethrow();
        vb::raise("CouldNotOpenMasterException", vb::str(e.value()));
    }
    return master;
}

// ".".join(text): the characters of three UTF-8 octets, dot-separated.
nb::object dotted(ByteSpan octets) {
    // The octets are characters, not numbers: 31 30 32 becomes "102" and then "1.0.2". Octets that
    // are not valid UTF-8 raise, and each caller decides what that means.
    nb::object text = vb::checked(PyUnicode_DecodeUTF8(
        reinterpret_cast<const char *>(octets.data()), static_cast<Py_ssize_t>(octets.size()),
        "strict"));
    // A string is itself a sequence of its characters, so joining it puts a dot between each two
    // of them.
    return vb::checked(PyUnicode_Join(VB_STR("."), text.ptr()));
}

// (product name, product code) of a known master, else made from the
// vendor name and the device ID.
nb::object name_code(nb::handle vid, nb::handle did) {
    return vb::call_method(vb::global(VB_STR("CommonMasterDriver")), VB_STR("_didToNameCode"), vid,
                           did);
}

nb::object vendor_name(nb::handle vid) {
    return vb::call_method(vb::global(VB_STR("IoddBaseDriver")), VB_STR("_vidToStr"), vid,
                           nb::str("unknown"));
}

VB_METHOD(TmgIpBaseDriver, _processDiscoverData, "self, data, addr, options=None",
          (self, (common::Octets) data, (vb::AsGiven<"accepted and not used">) addr,
           (vb::AsGiven<"accepted and not used">) options),
R"(The nine fields of a discovery answer: MAC address, firmware version, vendor ID, device ID, name, vendor name, product name, product code, serial number (None); None for an answer that cannot be read.)") {
    (void)addr;
    (void)options;
    // Remains None when the parser rejects the answer: the return inside the lambda leaves only
    // the lambda.
    nb::object fields = nb::none();
    if (vb::Caught e = vb::attempt([&] {
        ByteSpan answer = data.bytes();
        std::optional<DiscoveryAnswer> d = parse_discovery_answer(answer);
        if (!d) return;
        std::string mac = hex_delim(ByteSpan(d->mac.data(), d->mac.size()), ':');
        nb::object fw = dotted(answer.subspan(d->firmware, 3));
        nb::object vid = nb::int_(d->vendor_id), did = nb::int_(d->device_id);
        // name_end is exclusive, so the difference is the length of the name; when both are equal
        // the name is empty.
        ByteSpan name_octets =
            answer.subspan(kDiscoveryNameStart, d->name_end - kDiscoveryNameStart);
        nb::object name = vb::checked(PyUnicode_DecodeUTF8(
            reinterpret_cast<const char *>(name_octets.data()),
            static_cast<Py_ssize_t>(name_octets.size()), "strict"));
        nb::object vendor = vendor_name(vid);
        nb::object product = name_code(vid, did);
        nb::object prodName = vb::item(product, 0), prodCode = vb::item(product, 1);
        fields = vb::tuple_of(
            {str_of(mac), fw, vid, did, name, vendor, prodName, prodCode, nb::none()});
    })) {
        // Ordinary errors, such as a name that is not UTF-8, make the answer unreadable and give
        // None. KeyboardInterrupt and SystemExit do not derive from Exception and pass on.
        if (!e.matches(PyExc_Exception)) e.rethrow();
        return nb::none();
    }
    return fields;

}

VB_METHOD(TmgIpBaseDriver, getMasterInfo, "self, address, stat",
          (self, (common::Text<"address">) address, (common::Stat) stat),
R"(Master information of the master at address (request 0x67): "Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code", "Firmware Version", "Stack Version".

An answer with another code raises DriverException naming the address (a late answer of a request still owed is dropped first). TypeError for an address that is no text, before the master is asked.)") {
    nb::object frame = empty_frame(kMasterInfoCode, 0);
    // With raiseErr False an unexpected answer comes back as a None payload with the received
    // frame as second item, so the error can be raised below with the master's address in it.
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), address, frame, stat,
                                     vb::kw<"raiseErr">(nb::handle(Py_False)));
    nb::object payload = vb::item(ret, 0);
    if (payload.is_none()) {
        ByteView rest(vb::item(ret, 1));
        ByteView request(frame);
        // Must not return, since the payload is None here and could not be parsed below.
        raise_unexpected(address, rest.bytes(), requested_port(request.bytes()));
    }
    nb::object info = vb::call_method(self, VB_STR("_getMasterInfo"), payload, address);
    // Reached only when the payload could be parsed: an answer that is too short raises before the
    // address is registered.
    vb::call_method(self, VB_STR("_registerMasterIp"), address);
    return info;
}

VB_METHOD(TmgIpBaseDriver, refreshOptions, "self, options",
          (self, (common::Options<"options">) options),
R"(Apply the options: those of the base and Ethernet levels, then "timeout" (the socket's receive time-out), "httpTimeout" and "discoverRetries" (at least 1).)") {
    nb::object opts = options.is_none() ? nb::object(nb::dict()) : nb::borrow(options);
    // The Ethernet level applies the base level's options first.
    vb::call_method(vb::global(VB_STR("EthBaseDriver")), VB_STR("refreshOptions"), self, opts);
    // Runs last and works on the socket, so refreshOptions needs an open one; the constructor
    // calls it only from within the opening step.
    ip_base::apply_udp_options(self, opts, "timeout");
    return nb::none();
}

// The class is fetched from Python's socket module by name: on newer Pythons it is TimeoutError
// itself, on older ones a separate subclass of OSError, and this covers both.
bool is_timeout(const vb::Caught &e) {
    return e.matches(vb::getattr(vb::global(VB_STR("socket")), VB_STR("timeout")));
}

VB_METHOD(TmgIpBaseDriver, _checkAndStopStreaming, "self, stat", (self, (common::Stat) stat),
R"(Stop the process-data streams that masters send without being asked (recorded in _pdUnknownStreams) and wait for each stop confirmation.

Runs under the link lock held by the caller. A stop that is not confirmed in time is logged and tried again after the next request.)") {
    nb::object unknown = vb::getattr(self, VB_STR("_pdUnknownStreams"));
    // The usual case: with no unknown stream recorded, the check ends here without touching the
    // socket.
    if (!vb::truthy(unknown)) return nb::none();
    nb::object logger = front_end_logger();
    // A copy of the keys, because entries are popped inside the loop and a dictionary must not
    // change size while it is iterated.
    nb::list addresses = vb::list_of(unknown);
    for (nb::handle address : addresses) {
        nb::object port = vb::call_method(unknown, VB_STR("get"), address);
        // Skips an address whose entry has gone since the copy was made. Port 0 is not None and is
        // handled like any other.
        if (port.is_none()) continue;
        log(logger, VB_STR("info"), "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.",
            address, port);
        if (vb::Caught e = vb::attempt([&] {
            vb::call_method(self, VB_STR("_streamProcessDataStopCmd"), address, port);
            // Process data already under way may arrive before the confirmation, so frames are
            // read and dropped until it comes. The loop has no count of its own; it ends by the
            // confirmation or by an exception from _recvTMG, such as the time-out.
            for (;;) {
                nb::object frame =
                    vb::item(vb::call_method(self, VB_STR("_recvTMG"), address, stat), 0);
                ByteView view(frame);
                ByteSpan b = view.bytes();
                // The size test comes first because index 3 needs at least four octets. In a frame
                // laid out as 05 00 02 1E port, the code 1E is at index 3.
                if (b.size() > 3 && b[2] == kMarker && b[3] == kStreamStopCode) break;
            }
        })) {
            if (!is_timeout(e)) e.rethrow();
            log(logger, VB_STR("warning"),
                "TMG-IP: no confirmation of the stream stop at %s port %s: %s", address, port,
                vb::str(e.value()));
            // Leaves the entry in _pdUnknownStreams, which is what makes the next call try this
            // master again; the remaining masters still get their turn.
            continue;
        }
        // Removed only after the confirmation. The None default keeps pop from raising when the
        // entry is already gone.
        vb::call_method(unknown, VB_STR("pop"), address, nb::none());
    }
    return nb::none();
}

VB_METHOD(TmgIpBaseDriver, _streamProcessDataStopCmd, "self, addr, port",
          (self, (common::Text<"addr">) addr, (vb::Port) port),
R"(Send the stream stop (05 00 02 1E port) to the master at addr without waiting for its confirmation.)") {
    // For port 2 the frame is 05 00 02 1E 02. Only the sending half is used, since the caller has
    // to sort the confirmation out from stream frames itself.
    vb::call_method(self, VB_STR("_sendTMGdata"), addr, empty_frame(kStreamStopCode, port.value));
    return nb::none();
}

VB_STATIC_VALUE(TmgIpBaseDriver, driverName, nb::str("TMG-IP"), R"(Name of the driver type.)");

VB_STATIC_GLOBAL(TmgIpBaseDriver, getMasterDriverType, "TmgIpMasterDriver",
R"(Class of the master driver.)");

VB_STATIC(TmgIpBaseDriver, _getMasterInfo, "data, address",
          ((common::Octets) data,
           (vb::AsGiven<"the master's address, kept in the dictionary as given">) address),
R"(The master-information dictionary of the payload data of a master-information answer (MasterException when it holds fewer than 15 octets).)") {
    std::optional<MasterInfo> m = parse_master_info(data.bytes());
    // Raising here also protects the lines below, which read m without another test.
    if (!m) vb::raise("MasterException", address, data);
    nb::object vid = nb::int_(m->vendor_id), did = nb::int_(m->device_id);
    nb::object product = name_code(vid, did);
    nb::dict info;
    vb::dict_set(info, "Address", address);
    // getMaster reads this entry by the same key text to choose the driver, so the two must change
    // together.
    vb::dict_set(info, "Vendor ID", vid);
    vb::dict_set(info, "Device ID", did);
    vb::dict_set(info, "Vendor Name", vendor_name(vid));
    vb::dict_set(info, "Product Name", vb::item(product, 0));
    vb::dict_set(info, "Product Code", vb::item(product, 1));
    // Nothing catches a decoding error here, so version octets that are not UTF-8 raise to the
    // caller, whereas in a discovery answer they lead to None.
    vb::dict_set(info, "Firmware Version", dotted(m->firmware));
    vb::dict_set(info, "Stack Version", dotted(m->stack));
    return info;
}

} // namespace VB_UNIT
} // namespace
