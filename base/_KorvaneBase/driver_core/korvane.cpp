// Korvane: the abstract IO-Link device driver. One object stands for the
// device on one port of a master driver: it keeps what connecting learned
// from the device's Direct Parameter page 1, declares the operations every
// concrete device driver supplies, and forwards the port's services to its
// master driver with its own port (and, for the pin operations, its own
// statistics object).
//
// The class also carries the page-1 codecs as static operations; the
// decoding itself is the engine in engine/page1.cpp, and these operations
// turn its results into Python values. Its event enumerations are in
// enums/event_enums.cpp; they are made before any operation of the class.
//
// The master and the base driver are reached only through attribute look-up
// on the objects, so any master class (or a stand-in) that has the
// operations serves.
#include "accessors.hpp"
#include "byte_view.hpp"
#include "korvanebase.hpp"
#include "ports.hpp"
#include "unpack.hpp"

#include "driver_core/device.hpp"
#include "driver_core/engine/page1.hpp"
#include "master_framework/events.hpp"

#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <vector>

namespace {
namespace VB_UNIT {

namespace engine = korvanebase::engine;

// ---------------------------------------------------------------------------
// Python values from the engine's results.
// ---------------------------------------------------------------------------

// A 64-bit integer argument: an int or anything with __index__. A value
// beyond 64 bits raises OverflowError.
// An octet or a length given to a codec, as an integer: TypeError "<what>
// <value> is not an integer" for a value that is none (text, None, a float).
long long as_int64(nb::handle v, const char *what) {
    long long r;
    if (vb::int64_of(v.ptr(), r)) return r; // an int (or bool) within 64 bits
    common::require_integer(v, what);
    nb::object i = vb::checked(PyNumber_Index(v.ptr()));
    r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

nb::object text(const std::string &s) {
    return vb::checked(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
}

// The texts of the 256 octet values are made once and shared: a page
// decode then builds no text of its own. Values outside an octet (the
// single-octet codecs accept any integer) get a fresh text.
template <typename Make>
nb::object octet_text(std::array<PyObject *, 256> &cache, long long octet, Make make) {
    if (octet < 0 || octet > 255) return text(make());
    PyObject *&slot = cache[static_cast<std::size_t>(octet)];
    if (!slot) slot = text(make()).release().ptr();
    return nb::borrow(slot);
}

nb::object cycle_text(long long octet, const engine::CycleTime &t) {
    static std::array<PyObject *, 256> cache{};
    return octet_text(cache, octet, [&] { return engine::cycle_time_text(octet, t); });
}

nb::object pd_type_text(long long octet, const engine::PdLength &l) {
    static std::array<PyObject *, 256> cache{};
    return octet_text(cache, octet, [&] { return engine::pd_length_type(l); });
}

nb::object revision_text(long long octet) {
    static std::array<PyObject *, 256> cache{};
    return octet_text(cache, octet,
                      [&] { return engine::revision_text(engine::decode_revision(octet)); });
}

// Milliseconds of a cycle time: None when none is stated, -1 for an invalid
// time base.
nb::object cycle_ms(const engine::CycleTime &t) {
    switch (t.kind) {
    case engine::CycleTime::Kind::none: return nb::none();
    case engine::CycleTime::Kind::invalid: return nb::int_(-1);
    case engine::CycleTime::Kind::valid: break;
    }
    return nb::float_(t.ms);
}

// A new reference to an int; a failed allocation throws.
nb::object new_int(long long v) { return vb::checked(PyLong_FromLongLong(v)); }

// {"Type", "Byte Length"} and, for the input octet, "SIO Supported".
nb::object make_pd_length_dict(long long octet, const engine::PdLength &l, bool withSio) {
    nb::object d = vb::checked(PyDict_New());
    nb::object type = pd_type_text(octet, l);
    nb::object bytes = new_int(l.bytes);
    if (PyDict_SetItem(d.ptr(), VB_STR("Type"), type.ptr()) < 0 ||
        PyDict_SetItem(d.ptr(), VB_STR("Byte Length"), bytes.ptr()) < 0 ||
        (withSio &&
         PyDict_SetItem(d.ptr(), VB_STR("SIO Supported"), l.sio ? Py_True : Py_False) < 0))
        throw nb::python_error();
    return d;
}

// The dict of an octet value is made once per kind (input octet or not)
// and copied for each result (a copy of a small dict of shared immutable
// values clones its table at once); other values are built anew.
nb::object pd_length_dict(long long octet, const engine::PdLength &l, bool withSio) {
    if (octet < 0 || octet > 255) return make_pd_length_dict(octet, l, withSio);
    static std::array<PyObject *, 512> templates{};
    PyObject *&slot = templates[static_cast<std::size_t>(octet) * 2 + (withSio ? 1 : 0)];
    if (!slot) {
        nb::object d = make_pd_length_dict(octet, l, withSio);
        // Making it may let another thread in, which may have made it
        // meanwhile: the first one stays.
        if (!slot) slot = d.release().ptr();
    }
    return vb::checked(PyDict_Copy(slot));
}

// A tuple of the given new references, taken over by the tuple.
nb::object tuple_taking(std::initializer_list<nb::object *> items) {
    nb::object t = vb::checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t k = 0;
    for (nb::object *item : items) PyTuple_SET_ITEM(t.ptr(), k++, item->release().ptr());
    return t;
}

// ---------------------------------------------------------------------------
// A page as octets, converted where it enters as bytes of its own: bytes as
// they are, any other buffer (a bytearray) copied out of it, a text as the
// code points of its characters, any other sequence as its items (held by
// vb::HeldItems while each is converted), each an integer; a dict or a set
// is refused (common::octets_unordered). A value outside
// 0 to 255 is refused as bytes() refuses it. The decoder reads the copy,
// whatever the caller's object does meanwhile.
// ---------------------------------------------------------------------------
struct Page : common::OwnOctets {
    Page(nb::handle h) : common::OwnOctets(octets(h)) {}

    static nb::object describe() {
        return vb::text("octets: page, bytes-like, a text of code points or a sequence of "
                        "octets");
    }

private:
    static void put(std::vector<std::uint8_t> &out, long long v) {
        if (v < 0 || v > 255)
            vb::fail(PyExc_ValueError, "page octet %lld is not in range(0, 256)", v);
        out.push_back(static_cast<std::uint8_t>(v));
    }
    static nb::object octets(nb::handle page) {
        PyObject *p = page.ptr();
        if (PyBytes_CheckExact(p) || PyObject_CheckBuffer(p)) return common::buffer_copy(page);
        std::vector<std::uint8_t> out;
        if (PyUnicode_Check(p)) {
            const Py_ssize_t n = PyUnicode_GetLength(p);
            if (n < 0) throw nb::python_error();
            out.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) put(out, PyUnicode_ReadChar(p, i));
        } else {
            // A dict (whose keys an iteration reads) or a set (its members
            // in the order of their hashes) is no sequence of octets.
            if (common::octets_unordered(p))
                vb::fail(PyExc_TypeError, "a page must be bytes, a text or a sequence of "
                                          "octets, not %s", Py_TYPE(p)->tp_name);
            vb::HeldItems items(page, "a page must be bytes, a text or a sequence of octets");
            out.reserve(static_cast<std::size_t>(items.size()));
            for (nb::handle item : items) {
                if (!PyIndex_Check(item.ptr()))
                    vb::fail(PyExc_TypeError, "page octet %R is not an integer", item.ptr());
                nb::object v = vb::checked(PyNumber_Index(item.ptr()));
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                if (x == -1 && PyErr_Occurred()) throw nb::python_error();
                put(out, overflow ? -1 : x);
            }
        }
        return common::bytes_of(out);
    }
};

// A process-data length in bits as encodePdLength takes it: a false value
// (0, None) for no process data, as the integer 0; else an integer.
// Asked once: an integer by its __index__, anything else by its truth.
struct PdBits : vb::Converted {
    PdBits(nb::handle h) : vb::Converted(made(h)) {}
    static nb::object made(nb::handle h) {
        if (PyLong_CheckExact(h.ptr())) return nb::borrow(h);
        if (h.is_none()) return nb::int_(0);
        if (PyIndex_Check(h.ptr())) return vb::detail::exact_int(h, "pdLen");
        if (!vb::truthy(h)) return nb::int_(0);
        vb::fail(PyExc_TypeError, "%s %R is not an integer", "pdLen", h.ptr());
    }
    static nb::object describe() {
        return vb::text("integer or None: pdLen, a process-data length of 1 to 256 bits (None or "
                        "0: none)");
    }
};

// Brandolt.parseMseqCapability, looked up at each call, so that a decoder
// bound there in its place is the one called. A plain module answers an
// attribute from its namespace (its type has no attribute of that name), so
// that is read directly; anything else is asked for the attribute.
nb::object mseq_decoder() {
    nb::object brandolt = vb::global(VB_STR("Brandolt"));
    if (PyModule_CheckExact(brandolt.ptr())) {
        PyObject *f = PyDict_GetItemWithError(PyModule_GetDict(brandolt.ptr()),
                                              VB_STR("parseMseqCapability"));
        if (f) return nb::borrow(f);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return vb::getattr(brandolt, VB_STR("parseMseqCapability"));
}

// The M-sequence capability of a page, from the Brandolt decoder.
nb::object frame_capability(const engine::Page1 &p) {
    return vb::call(mseq_decoder(), nb::int_(p.mseqCapability), nb::int_(p.pdIn.bytes),
                    nb::int_(p.pdOut.bytes));
}

engine::Page1 decode_whole_page(const Page &o) {
    engine::Page1 page;
    if (vb::attempt_as<engine::PageTooShort>([&] { page = engine::decode_page1(o.bytes()); }))
        vb::raise("DriverException", nb::str("Invalid data length"));
    return page;
}

// The page-1 result: (page-1 dictionary, input octets, output octets,
// master cycle time in ms).
nb::object page1_result(const engine::Page1 &p) {
    nb::object in = pd_length_dict(p.pdInOctet, p.pdIn, true);
    nb::object out = pd_length_dict(p.pdOutOctet, p.pdOut, false);
    nb::object deviceId = new_int(p.deviceId);
    nb::object vendorId = new_int(p.vendorId);
    nb::object revision = revision_text(p.revisionOctet);
    nb::object masterCycle = cycle_text(p.masterCycleOctet, p.masterCycle);
    nb::object minCycle = cycle_text(p.minCycleOctet, p.minCycle);
    nb::object frames = frame_capability(p);
    // The eight keys in their order, copied from a template.
    static const vb::FixedDict page1Keys{
        "Device ID", "Vendor ID", "IO-Link Version ID", "Master Cycle Time", "Min Cycle Time",
        "Process Data Input Length", "Process Data Output Length", "Frame Capability"};
    nb::object d = page1Keys.make(
        {deviceId, vendorId, revision, masterCycle, minCycle, in, out, frames});
    nb::object inBytes = new_int(p.pdIn.bytes);
    nb::object outBytes = new_int(p.pdOut.bytes);
    nb::object ms = cycle_ms(p.masterCycle);
    return tuple_taking({&d, &inBytes, &outBytes, &ms});
}

// Whether `subIdx` (an exact int) equals k.
bool subindex_is(nb::handle subIdx, long long k) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(subIdx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return !overflow && v == k;
}

// ---------------------------------------------------------------------------
// Device-driver helpers.
// ---------------------------------------------------------------------------

using korvanebase::device::master_of;
using korvanebase::device::require_connected;

using common::port_of;
nb::object stat_of(nb::handle self) { return vb::getattr(self, VB_STR("stat")); }

// `master.name(port)`
nb::object at_port(nb::handle self, PyObject *name) {
    nb::object m = master_of(self);
    return vb::call_method(m, name, port_of(self));
}

// A pin operation: connected test, then `master.name(port, [value,] stat)`.
nb::object pin_read(nb::handle self, PyObject *name) {
    require_connected(self);
    nb::object m = master_of(self);
    return vb::call_method(m, name, port_of(self), stat_of(self));
}
nb::object pin_write(nb::handle self, PyObject *name, nb::handle value) {
    require_connected(self);
    nb::object m = master_of(self);
    vb::call_method(m, name, port_of(self), value, stat_of(self));
    return nb::none();
}

// ===========================================================================
VB_CLASS(Korvane, "Korvane", "", R"(Abstract IODD device class.)");

VB_METHOD(Korvane, __init__, "self, master, port, iodd, baseDrv=None",
          (self, (vb::AsGiven<"the master driver of the device, kept">) master,
           (common::PortOrNone) port,
           (vb::AsGiven<"the front end's object of the device, kept">) iodd,
           (vb::AsGiven<"the base driver of the device's family, kept">) baseDrv),
R"(Device driver for the device on port of master; iodd is the front end's object of the device. Without a master, baseDrv names the base driver.

TypeError "master <master> is not a master driver" for a master that is none (None without baseDrv, an address text), "port <port> is not an integer" for a port that is none (None stands for no port).)") {
    common::device_driver_args(master, port, baseDrv);
    nb::object base =
        vb::truthy(baseDrv) ? nb::borrow(baseDrv) : vb::getattr(master, VB_STR("baseDrv"));
    vb::setattr(self, VB_STR("baseDrv"), base);
    vb::setattr(self, VB_STR("master"), master);
    vb::setattr(self, VB_STR("port"), port);
    vb::setattr(self, VB_STR("iodd"), iodd);
    vb::setattr(self, VB_STR("_connectediodd"), Py_None);
    vb::setattr(self, VB_STR("_connected"), Py_False);
    vb::setattr(self, VB_STR("_isduSupport"), Py_None);
    vb::setattr(self, VB_STR("_masterCycleTimeSec"), Py_None);
    vb::setattr(self, VB_STR("vendorId"), nb::int_(0));
    vb::setattr(self, VB_STR("deviceId"), nb::int_(0));
    vb::setattr(self, VB_STR("pdInByteLength"), Py_None);
    vb::setattr(self, VB_STR("pdOutByteLength"), Py_None);
    vb::setattr(self, VB_STR("varPdStatus"), Py_None);
    vb::setattr(self, VB_STR("_devIdent"), Py_None);
    vb::setattr(self, VB_STR("_page1"), Py_None);
    // One statistics object per device, handed out by the global statistics
    // (driver name and address come from the master, the port from self).
    vb::setattr(self, VB_STR("stat"),
                vb::call_method(common::global_stat(), VB_STR("getDevStatistics"), self));
    return nb::none();
}

// ---- page-1 codecs ----------------------------------------------------------

VB_STATIC(Korvane, encodePdLength, "pdLen, sio=False",
          ((PdBits) pdLen, (common::Flag<"sio">) sio),
R"(The process data length octet for pdLen bits (1 to 256), with the SIO flag when sio is true; 0 for no process data.)") {
    nb::handle bits = pdLen;
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(bits.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow && n == 0) return nb::int_(0);
    if (!overflow) {
        const bool sioMode = sio.value;
        long long coded = 0;
        if (!vb::attempt_as<engine::PdLengthOutOfRange>(
                [&] { coded = engine::encode_pd_length(n, sioMode); }))
            return nb::int_(coded);
    }
    vb::fail(PyExc_ValueError, "process data length of %S bits cannot be coded (1 to 256 bits)",
             bits.ptr());


}

VB_STATIC(Korvane, parsePdLength, "pdLen, isPdIn=False",
          ((common::Integer<"pdLen">) pdLen, (common::Flag<"isPdIn">) isPdIn),
R"(Decode a process data length octet: (length dictionary, length in bits). The SIO flag is reported for an input octet only.)") {
    long long octet;
    if (!vb::int64_of(pdLen.ptr(), octet)) octet = as_int64(pdLen, "pdLen");
    const bool withSio = isPdIn.value;
    const engine::PdLength l = engine::decode_pd_length(octet);
    nb::object d = pd_length_dict(octet, l, withSio);
    nb::object bits = new_int(l.bits);
    return tuple_taking({&d, &bits});
}

VB_STATIC(Korvane, parseCycleTime, "cycleTime", ((common::Integer<"cycleTime">) cycleTime),
R"doc(Text of a cycle time octet: "none", "invalid (<octet>)" or the milliseconds, e.g. "1.0ms".)doc") {
    long long octet = as_int64(cycleTime, "cycleTime");
    return cycle_text(octet, engine::decode_cycle_time(octet));
}

VB_STATIC(Korvane, parseCycleTimeMs, "cycleTime", ((common::Integer<"cycleTime">) cycleTime),
R"(Decode a cycle time octet: (milliseconds, text); None for no cycle time, -1 for an invalid time base.)") {
    long long octet = as_int64(cycleTime, "cycleTime");
    engine::CycleTime t = engine::decode_cycle_time(octet);
    return vb::tuple_of({cycle_ms(t), cycle_text(octet, t)});
}

VB_STATIC(Korvane, parseIolRev, "val", ((common::Integer<"val">) val),
R"(Text of an IO-Link revision octet: major, a point, minor (0x11 gives "1.1").)") {
    return revision_text(as_int64(val, "val"));
}

VB_STATIC(Korvane, toStr, "obj",
          ((vb::AsGiven<"a text, answered as it is, or bytes-like octets decoded as UTF-8">) obj),
          R"(obj itself when it is text, else obj decoded as UTF-8.)") {
    if (PyUnicode_Check(obj.ptr())) return nb::borrow(obj);
    return vb::checked(PyUnicode_FromEncodedObject(obj.ptr(), "utf-8", "strict"));
}

VB_STATIC(Korvane, parseDirectParameterPage, "page, subIdx=0",
          ((Page) page, (common::Integer<"subIdx">) subIdx),
R"(Decode Direct Parameter page 1. For subIdx 0, page is the whole page and the result is (page-1 dictionary, input length in octets, output length in octets, master cycle time in ms); for another subIdx, page is the answer of that subindex and the result its decoded value.)") {
    const Page &o = page;
    if (subindex_is(subIdx, 0)) return page1_result(decode_whole_page(o));

    // The answer of a single-subindex read: subindex n is octet n - 1.
    if (o.bytes().empty()) vb::fail(PyExc_IndexError, "index out of range");
    const long long value = o.bytes()[0];
    if (subindex_is(subIdx, 2) || subindex_is(subIdx, 3))
        return cycle_text(value, engine::decode_cycle_time(value));
    if (subindex_is(subIdx, 4)) {
        return vb::call(mseq_decoder(), nb::int_(value), nb::int_(0), nb::int_(0));
    }
    if (subindex_is(subIdx, 5)) return revision_text(value);
    if (subindex_is(subIdx, 6))
        return pd_length_dict(value, engine::decode_pd_length(value), true);
    if (subindex_is(subIdx, 7))
        return pd_length_dict(value, engine::decode_pd_length(value), false);
    return nb::int_(value);
}

// ---- device operations ------------------------------------------------------

VB_ABSTRACT(Korvane, connected, "self", R"(Whether the device driver is connected.)");

VB_METHOD(Korvane, isStreamingActive, "self", (self),
R"(Whether process data of this port is being streamed.)") {
    return at_port(self, VB_STR("isStreamingActive"));
}

VB_ABSTRACT(Korvane, hasIolink, "self, diag=False",
R"(IO-Link state of the port: -1 not connected, 0 no IO-Link, 1 preoperate, 2 operate.)");
VB_ABSTRACT(Korvane, disconnect, "self, options=None, iodd=None", R"(Disconnect the device.)");
VB_ABSTRACT(Korvane, connect, "self, options=None, iodd=None",
R"(Connect the device; True when connected.)");

VB_METHOD(Korvane, isValid, "self", (self), R"(Whether the master driver is valid.)") {
    return vb::call_method(master_of(self), VB_STR("isValid"));
}

// The identification indexes 16 (vendor name) to 24 (application-specific
// tag): one range made with the class, the default of every call.
VB_SCOPE(Korvane, IDENT_INDEXES,
         vb::call(vb::getattr(vb::import("builtins"), VB_STR("range")), 16, 25));

VB_METHOD(Korvane, getDeviceInfo, "self, identIndexes=IDENT_INDEXES, data=None",
          (self, (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"accepted, not used">) data),
R"(Identification texts of the device read from the ISDU indexes identIndexes, one index or an iterable of them ({} when no device is present, None when the master is not connected); data is not used. TypeError for identIndexes that are no index or list of indexes; the overflow error for an index beyond 0 to 65535; both before anything is read.)") {
    (void)data;
    nb::object m = master_of(self);
    nb::object logger = vb::getattr(vb::getattr(self, VB_STR("iodd")), VB_STR("_logger"));
    return vb::call_method(m, VB_STR("getDeviceInfo"), port_of(self), identIndexes, logger);
}

VB_METHOD(Korvane, getCachedDevIdent, "self", (self),
R"(The identification data cached by the driver, or None.)") {
    return vb::getattr(self, VB_STR("_devIdent"));
}

VB_METHOD(Korvane, getCachedPage1, "self", (self),
R"(The page-1 dictionary of the last page-1 read, or None.)") {
    return vb::getattr(self, VB_STR("_page1"));
}

VB_METHOD(Korvane, getMasterInfo, "self", (self),
R"(The master information, or None without a master.)") {
    nb::object m = vb::getattr(self, VB_STR("master"));
    if (!vb::truthy(m)) return nb::none();
    return vb::call_method(m, VB_STR("getMasterInfo"));
}

VB_ABSTRACT(Korvane, read, "self, index, subIdx=0, simAccessRightsCheck=True, data=None",
R"(ISDU read of (index, subIdx): the data (bytes). A request the device refuses raises IOLinkException with its IO-Link error code (the text from the front end's device object); NotConnectedException when the driver is not connected.)");
VB_ABSTRACT(Korvane, write,
            "self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True",
R"(ISDU write of data to (index, subIdx): 0 when written (a master that refuses a request itself may answer its own code, as its text says). A request the device refuses raises IOLinkException with its IO-Link error code; NotConnectedException when the driver is not connected.)");
VB_ABSTRACT(Korvane, readProcessData, "self", R"(The process data input.)");
VB_ABSTRACT(Korvane, writeProcessData, "self, pdOut", R"(Write the process data output.)");
VB_ABSTRACT(Korvane, transferProcessData, "self, pdOut",
R"(Write the process data output and return the input read in the same exchange.)");
VB_ABSTRACT(Korvane, getWriteProcessData, "self", R"(The process data output last written.)");
VB_ABSTRACT(Korvane, setWriteProcessDataValid, "self, pdValid",
R"(Set the valid flag of the process data output.)");

// ---- pins 2 and 4 -------------------------------------------------------------

VB_METHOD(Korvane, readDigitalInput, "self", (self), R"(Digital input of pin 2.)") {
    return pin_read(self, VB_STR("readDigitalInput"));
}
VB_METHOD(Korvane, writeDigitalOutput, "self, value", (self, (vb::AsGiven<"handed to the master's operation of the same name, which converts it">) value),
R"(Set the digital output of pin 2.)") {
    return pin_write(self, VB_STR("writeDigitalOutput"), value);
}
VB_METHOD(Korvane, getWriteDigitalOutput, "self", (self),
R"(The digital output of pin 2 last set.)") {
    return pin_read(self, VB_STR("getWriteDigitalOutput"));
}
VB_METHOD(Korvane, readSioInput, "self", (self), R"(SIO input of pin 4.)") {
    return pin_read(self, VB_STR("readSioInput"));
}
VB_METHOD(Korvane, writeSioOutput, "self, value", (self, (vb::AsGiven<"handed to the master's operation of the same name, which converts it">) value),
          R"(Set the SIO output of pin 4.)") {
    return pin_write(self, VB_STR("writeSioOutput"), value);
}
VB_METHOD(Korvane, getWriteSioOutput, "self", (self), R"(The SIO output of pin 4 last set.)") {
    return pin_read(self, VB_STR("getWriteSioOutput"));
}

// ---- process-data streaming ---------------------------------------------------

VB_METHOD(Korvane, streamProcessDataGetNumErrors, "self", (self),
R"(Number of failed reads of the master's current stream.)") {
    return vb::call_method(master_of(self), VB_STR("streamProcessDataGetNumErrors"));
}

VB_METHOD(Korvane, streamProcessDataStart,
          "self, filename=None, sampleTimeMs=100, timedSampling=None, iodd=None, format='', "
          "append=False, plot=None, callback=None, matlabFieldNaming=False, "
          "readNamedValues=None, maxPlotRows=None, **plotFigKwArgs",
          (self,
           (vb::AsGiven<"a file name, a call-back or a plot target, handed to the master's "
                        "operation of the same name, which tells them apart">) filename,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling,
           (vb::AsGiven<"the front end's object of the device, which decodes the samples">) iodd,
           (common::Text<"format">) format, (common::Flag<"append">) append,
           (vb::AsGiven<"the plot argument, handed to the master's operation of the same name, "
                        "which reads it">) plot,
           (common::CallbackIfTrue<"callback">) callback,
           (common::Flag<"matlabFieldNaming">) matlabFieldNaming,
           (vb::AsGiven<"a value only handed to the device object's decoder">) readNamedValues,
           (common::CountOrNone<"maxPlotRows">) maxPlotRows,
           (vb::AsGiven<"the plot figure's keyword arguments, handed to the master's "
                        "streamProcessDataStart">) plotFigKwArgs),
R"(Start streaming the process data of this port into a table and, as asked, a file, a call-back and live plots; further keyword arguments go to the plot figure (a keyword argument without a plot asked for is refused, as the master's streamProcessDataStart refuses it). The arguments are converted as the master's streamProcessDataStart converts them, before anything else; then NotConnectedException while this device driver is not connected, as its reads raise it, before anything is started.)") {
    nb::object m = master_of(self);
    require_connected(self);
    vb::call_kw(vb::getattr(m, VB_STR("streamProcessDataStart")), plotFigKwArgs, port_of(self),
                filename, sampleTimeMs, timedSampling, iodd, format, append, plot, callback,
                matlabFieldNaming, readNamedValues, maxPlotRows);
    return nb::none();
}

VB_METHOD(Korvane, getStreamTable, "self", (self),
R"(The table of the master's current or last stream.)") {
    return vb::call_method(master_of(self), VB_STR("getStreamTable"));
}

VB_METHOD(Korvane, streamProcessDataEstimatedTime, "self, maxNumber=0, maxDurationSecs=0",
          (self, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(Seconds until the running stream has recorded maxNumber values or maxDurationSecs.)") {
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("streamProcessDataEstimatedTime"), port_of(self),
                           maxNumber, maxDurationSecs);
}

VB_METHOD(Korvane, streamProcessDataStop, "self, maxNumber=0, maxDurationSecs=0",
          (self, (common::SignedCount<"maxNumber">) maxNumber,
           (common::RealSeconds<"maxDurationSecs">) maxDurationSecs),
R"(Stop the stream once maxNumber values or maxDurationSecs are recorded (both 0: at once); the stream table.)") {
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("streamProcessDataStop"), port_of(self), maxNumber,
                           maxDurationSecs);
}

// ---- events -----------------------------------------------------------------------

VB_METHOD(Korvane, readEvent, "self", (self),
R"(The next event of this port: (port, event, dioEvent), or (None, None, False).)") {
    return at_port(self, VB_STR("readEvent"));
}
VB_METHOD(Korvane, getStatusEventAvailable, "self", (self),
R"(Whether the master reports pending events for this port.)") {
    return at_port(self, VB_STR("getStatusEventAvailable"));
}
VB_METHOD(Korvane, getStatusPdInvalid, "self", (self),
R"(The "PD invalid" flag of this port.)") {
    return at_port(self, VB_STR("getStatusPdInvalid"));
}
VB_METHOD(Korvane, getEventCollectionSize, "self", (self),
R"(Size of this port's event collection.)") {
    return at_port(self, VB_STR("getEventCollectionSize"));
}
VB_METHOD(Korvane, setEventCollectionSize, "self, size",
          (self, (korvanebase::events::CollectionSizes) size),
R"(Set the size of this port's event collection.)") {
    nb::object m = master_of(self);
    return vb::call_method(m, VB_STR("setEventCollectionSize"), port_of(self), size);
}
VB_METHOD(Korvane, getEventCollection, "self", (self), R"(The events collected for this port.)") {
    return at_port(self, VB_STR("getEventCollection"));
}
VB_METHOD(Korvane, clearEventCollection, "self", (self), R"(Empty this port's event collection.)") {
    at_port(self, VB_STR("clearEventCollection"));
    return nb::none();
}
VB_METHOD(Korvane, getEventCallback, "self", (self), R"(The event call-back of this port.)") {
    return at_port(self, VB_STR("getEventCallback"));
}
VB_METHOD(Korvane, setEventCallback, "self, callback=None, iodd=None",
          (self, (korvanebase::events::EventCallback) callback,
           (vb::AsGiven<"the front end's device object, handed to the master's setEventCallback, "
                        "which keeps it with the call-back">) iodd),
R"(Set the event call-back of this port; it runs on the master's event-timer thread, where an exception it raises, of whatever class, is logged and the polling goes on.)") {
    nb::object m = master_of(self);
    vb::call_method(m, VB_STR("setEventCallback"), port_of(self), callback, iodd);
    return nb::none();
}

VB_METHOD(Korvane, hasIsduSupport, "self", (self),
R"(Whether the device supports ISDU (None before the first page-1 read).)") {
    return vb::getattr(self, VB_STR("_isduSupport"));
}

// ---- connecting ---------------------------------------------------------------------

VB_METHOD(Korvane, _connectReadPage1, "self, *values",
          (self, (vb::AsGiven<"the four values of a page-1 read the caller made">) values),
R"(Read page 1 from the master (or take the four given page-1 values), store what it says and raise the link's time-out to at least 232 master cycles.)") {
    std::array<nb::object, 4> v;
    if (PyTuple_GET_SIZE(values.ptr()) == 0) {
        nb::object m = master_of(self);
        nb::object answer = vb::call_method(m, VB_STR("readPage1"), port_of(self),
                                            vb::getattr(self, VB_STR("iodd")));
        if (answer.is_none()) v[0] = nb::none();
        else v = common::unpack<4>(answer);
    } else {
        v = common::unpack<4>(values);
    }
    nb::handle page1 = v[0], pdIn = v[1], pdOut = v[2], cycleMs = v[3];
    // A read that answered nothing leaves no page: the device is not there.
    // Nothing is stored then, so the values of the last good read remain.
    if (page1.is_none())
        vb::raise("DriverException", nb::str("Device not found: no answer to the read of index 0"));
    // Everything is read from the page before anything is stored, so a page
    // that lacks an entry changes nothing either.
    nb::object vendor = vb::getitem(page1, VB_STR("Vendor ID"));
    nb::object device = vb::getitem(page1, VB_STR("Device ID"));
    nb::object isdu =
        vb::getitem(vb::getitem(page1, VB_STR("Frame Capability")), VB_STR("IsduSupport"));
    vb::setattr(self, VB_STR("_page1"), page1);
    vb::setattr(self, VB_STR("pdInByteLength"), pdIn);
    vb::setattr(self, VB_STR("pdOutByteLength"), pdOut);
    vb::setattr(self, VB_STR("vendorId"), vendor);
    vb::setattr(self, VB_STR("deviceId"), device);
    vb::setattr(self, VB_STR("_isduSupport"), isdu);
    // Only a positive cycle time scales the time-out: an invalid time base
    // (-1 ms) or a zero would make the link's time-out negative or zero.
    if (cycleMs.is_none() || !vb::compare(cycleMs, nb::int_(0), Py_GT)) return nb::none();
    nb::object seconds = vb::checked(PyNumber_TrueDivide(cycleMs.ptr(), nb::int_(1000).ptr()));
    vb::setattr(self, VB_STR("_masterCycleTimeSec"), seconds);
    nb::object timeout = vb::checked(PyNumber_Multiply(seconds.ptr(), nb::int_(232).ptr()));
    vb::call_method(self, VB_STR("_updateTimeout"), timeout);
    return nb::none();
}

VB_ABSTRACT(Korvane, _updateTimeout, "self, minTimeout",
R"(Raise the time-out of the master link to at least minTimeout seconds.)");

VB_CLASSMETHOD(Korvane, driverName, "cls", (cls),
R"(Driver name of the family's base driver.)") {
    return vb::call_method(vb::call_method(cls, VB_STR("getBaseDriverType")),
                           VB_STR("driverName"));
}

VB_STATIC(Korvane, getBaseDriverType, "", (), R"(The base driver class of the driver's family.)") {
    vb::raise("NotImplementedAbstract");
}

VB_STATIC(Korvane, getMasterDriverType, "", (),
R"(The master driver class of the driver's family.)") {
    vb::raise("NotImplementedAbstract");
}

// ===========================================================================
// The engine alone, for measuring it and for checking its results without
// the dictionaries around them: the decoded figures of a whole page as one
// flat tuple (device ID, vendor ID, revision major, minor, master cycle ms,
// min cycle ms, input bits, input octets, input SIO flag, output bits,
// output octets, M-sequence capability octet).
VB_FUNCTION(_decodePage1, "page", ((Page) page), R"(Decoded figures of a whole page 1 (private).)") {
    engine::Page1 p = decode_whole_page(page);
    return vb::tuple_of({nb::int_(p.deviceId), nb::int_(p.vendorId), nb::int_(p.revision.major),
                         nb::int_(p.revision.minor), cycle_ms(p.masterCycle),
                         cycle_ms(p.minCycle), nb::int_(p.pdIn.bits), nb::int_(p.pdIn.bytes),
                         korvanebase::truth(p.pdIn.sio), nb::int_(p.pdOut.bits),
                         nb::int_(p.pdOut.bytes), nb::int_(p.mseqCapability)});
}

} // namespace VB_UNIT
} // namespace
