// TurckIpMasterDriver: the port configuration. A Turck master keeps the
// configuration of all its ports in one object (39 10 44, see
// engine/port_config.hpp): it is read whole, and a change patches a port's
// block and header bit in the cached copy, _portCache, which is written
// back whole (with lastPort; otherwise the change waits for the next call
// that has it). Here also the port-activation hooks of the framework and
// the identification record of a port, which tells whether a device
// answers.
#include "turck/turck_master.hpp"
#include "port_config_args.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_EXTEND(TurckIpMasterDriver, "TurckIpMasterDriver");
VB_SCOPE(TurckIpMasterDriver, IoddMasterDriver, vb::global(VB_STR("IoddMasterDriver")));

// The framework's enumeration members the records use, looked up once (the
// members of an enumeration do not change).
struct Vocab {
    nb::object operate, sio_input, sio_param_input;
    nb::object input, output;
    nb::object ds[4];      // by the object's data-storage code
    nb::object insp[4];    // by the object's inspection code
    Vocab() {
        PyObject *mode = VB_STR("Mode");
        operate = enum_member(mode, VB_STR("OPERATE"));
        sio_input = enum_member(mode, VB_STR("SIO_INPUT"));
        sio_param_input = enum_member(mode, VB_STR("SIO_PARAM_INPUT"));
        input = enum_member(VB_STR("DioMode"), VB_STR("INPUT"));
        output = enum_member(VB_STR("DioMode"), VB_STR("OUTPUT"));
        PyObject *ds_type = VB_STR("DataStorageCfg");
        ds[0] = enum_member(ds_type, VB_STR("UPLOAD_DOWNLOAD"));
        ds[1] = enum_member(ds_type, VB_STR("DOWNLOAD"));
        ds[2] = enum_member(ds_type, VB_STR("UPLOAD"));
        ds[3] = enum_member(ds_type, VB_STR("DISABLED"));
        PyObject *insp_type = VB_STR("InspectionLevel");
        insp[0] = enum_member(insp_type, VB_STR("NO_CHECK"));
        insp[1] = enum_member(insp_type, VB_STR("FAMILY_COMPATIBLE"));
        insp[2] = enum_member(insp_type, VB_STR("COMPATIBLE"));
        insp[3] = enum_member(insp_type, VB_STR("IDENTICAL"));
    }
    static const Vocab &get() {
        static Vocab *made = nullptr; // never freed: lives with the module
        return vb::once_new(made);
    }
    nb::handle mode(PinMode m) const {
        switch (m) {
        case PinMode::sio_input: return sio_input;
        case PinMode::sio_param_input: return sio_param_input;
        default: return operate;
        }
    }
};

// The texts of octet 2's two-bit fields, by code.
nb::handle diag_deactivate_text(std::uint8_t code) {
    static PyObject *const texts[4] = {vb::intern("no"), vb::intern("information"),
                                       vb::intern("information + warning"), vb::intern("yes")};
    return texts[code & 3];
}
nb::handle mapping_text(std::uint8_t code) {
    static PyObject *const texts[4] = {vb::intern("direct"), vb::intern("rotate 16 bit"),
                                       vb::intern("rotate 32 bit"), vb::intern("rotate all")};
    return texts[code & 3];
}

nb::handle truth(bool b) { return b ? Py_True : Py_False; }

// The keys of a record and of its "special" dictionary, in their order.
enum RecordKey { kModeCQ, kModeDIO, kIolRev, kDS, kInspLevel, kVid, kDid, kInBytes, kOutBytes,
                 kSpecial, kStatus, kRecordKeys };

// Their templates: a record is a copy of its template with its values put in, so that the
// dictionaries are never grown key by key.
struct RecordShape {
    vb::FixedDict record{"modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid",
                         "did", "inBytes", "outBytes", "special", "status"};
    vb::FixedDict special{"manual output reset on overcurrent", "quickStartup",
                          "diag on PDin invalid", "diag deactivate", "data mapping PDin",
                          "data mapping PDout"};
    static const RecordShape &get() {
        static RecordShape *made = nullptr; // never freed: lives with the module
        return vb::once_new(made);
    }
};

// The record of one block; pr and oe the header octets shifted to the port.
nb::object make_record(const Vocab &v, std::uint8_t pr, std::uint8_t oe, Bytes block) {
    const PortBlock p = decode_block(block);
    const RecordShape &shape = RecordShape::get();
    nb::object special =
        shape.special.make({truth(pr & 2), truth(p.quick_startup), truth(p.diag_pd_invalid),
                            diag_deactivate_text(p.diag_deactivate), mapping_text(p.mapping_in),
                            mapping_text(p.mapping_out)});
    nb::object vid = nb::int_(p.vid), did = nb::int_(p.did);
    static PyObject *const rev10 = vb::intern("1.0"), *const rev11 = vb::intern("1.1"),
                           *const ok = vb::intern("ok");
    // inBytes and outBytes stay None.
    return shape.record.make({v.mode(p.mode), (oe & 2) ? v.output : v.input,
                              p.revision_10 ? rev10 : rev11, v.ds[p.data_storage],
                              v.insp[p.inspection], vid, did, Py_None, Py_None, special, ok});
}

// A fresh record and "special" dictionary copied from `record`.
nb::object copy_record(nb::handle record) {
    const RecordShape &shape = RecordShape::get();
    nb::object copy = vb::checked(PyDict_Copy(record.ptr()));
    nb::handle key(shape.record.key(kSpecial));
    vb::dict_set(copy, key, vb::checked(PyDict_Copy(vb::dict_get(record, key).ptr())));
    return copy;
}

// A port's record as made once, with the values the framework's caches
// take from it: the pin-4 and DIO modes, the inspection level, vendor and
// device ID, and the inspection identity (() for NO_CHECK, else (vid, did)).
struct MadeRecord {
    nb::object record;   // the template: never handed out, only copies of it
    nb::object mode, dio, insp, vid, did, identity;
};

// The record of one block, pr and oe the header octets shifted to the port.
// A port configuration is read again and again and seldom changes: the
// records made are kept by what they are made of (the block and the two
// header bits), and a block seen before gets a copy of its record (values
// are enumeration members, ints, texts and tuples of ints, none of them
// changing). The store is bounded; it is emptied when full.
const MadeRecord &port_record(const Vocab &v, std::uint8_t pr, std::uint8_t oe, Bytes block) {
    using Key = std::array<std::uint8_t, kBlockSize + 1>;
    static auto *made = new std::map<Key, MadeRecord>();  // never freed: lives with the module
    constexpr std::size_t kKept = 256;
    Key key;
    std::copy(block.begin(), block.begin() + kBlockSize, key.begin());
    key[kBlockSize] = static_cast<std::uint8_t>((pr & 2) | ((oe & 2) << 1));
    auto it = made->find(key);
    if (it != made->end()) return it->second;
    const RecordShape &shape = RecordShape::get();
    MadeRecord m;
    m.record = make_record(v, pr, oe, block);
    auto value = [&](RecordKey k) { return nb::borrow(vb::dict_get(m.record, nb::handle(shape.record.key(k)))); };
    m.mode = value(kModeCQ);
    m.dio = value(kModeDIO);
    m.insp = value(kInspLevel);
    m.vid = value(kVid);
    m.did = value(kDid);
    m.identity = m.insp.is(v.insp[0]) ? nb::object(nb::tuple()) : vb::tuple_of({m.vid, m.did});
    if (made->size() >= kKept) made->clear();
    return made->emplace(key, std::move(m)).first->second;
}

VB_STATIC(TurckIpMasterDriver, _decodePortConfig, "pr, oe, data",
          ((vb::Octet<"pr">) pr, (vb::Octet<"oe">) oe, (common::Octets) data),
R"(The record of one 16-octet port block data: "modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes" and "outBytes" (None), "special", "status" ("ok"). pr and oe: the header octets 2 and 4 shifted to the port (bit 1: manual output reset, DIO output).)") {
    if (data.size() < kBlockSize)
        vb::fail(PyExc_ValueError, "port block of %zu octets (16 expected)", data.size());
    std::array<std::uint8_t, kBlockSize> block;
    std::copy_n(data.bytes().begin(), kBlockSize, block.begin());
    return copy_record(port_record(Vocab::get(), pr.value, oe.value, block).record);
}

// ---------------------------------------------------------------------------
// Encoding one block.
// ---------------------------------------------------------------------------
// The octets of `obj` where it is a bytearray of at least `size` octets,
// else null. A view into a caller's object: taken after every argument is
// converted and used with no call into Python in between, since Python may
// resize or replace the bytearray.
std::uint8_t *bytearray_octets(nb::handle obj, std::size_t size) {
    if (!PyByteArray_Check(obj.ptr()) ||
        static_cast<std::size_t>(PyByteArray_GET_SIZE(obj.ptr())) < size)
        return nullptr;
    return reinterpret_cast<std::uint8_t *>(PyByteArray_AS_STRING(obj.ptr()));
}

// The code of `value` among `members` (by equality), or none.
template <std::size_t N>
std::optional<std::uint8_t> code_among(nb::handle value, const nb::object (&members)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (vb::equal(value, members[i])) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

struct Encoded {
    BlockChange change;
    std::optional<bool> dio_output;   // none: the DIO bit is kept
};

// The change the arguments ask for, refused before anything is stored:
// the pin-4 mode, then the inspection level (IO-Link operation only), data
// storage, the DIO mode, the vendor and device ID.
Encoded encode_args(const Vocab &v, Bytes block, nb::handle pinCQ, nb::handle pinDIO,
                    nb::handle dsCfg, nb::handle iolVer, nb::handle inspLevel, nb::handle vid,
                    nb::handle did) {
    Encoded e;
    BlockChange &c = e.change;
    if (!pinCQ.is_none() || !inspLevel.is_none() || !dsCfg.is_none()) {
        const PortBlock now = decode_block(block);
        PinMode mode = now.mode;
        if (!pinCQ.is_none()) {
            if (vb::equal(pinCQ, v.operate)) mode = PinMode::operate;
            else if (vb::equal(pinCQ, v.sio_input)) mode = PinMode::sio_input;
            else if (vb::equal(pinCQ, v.sio_param_input)) mode = PinMode::sio_param_input;
            else
                vb::raise("NotSupportedError",
                          nb::str("Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for "
                                  "pin 4 mode"));
        }
        c.mode = mode;
        if (mode == PinMode::operate && !inspLevel.is_none()) {
            std::optional<std::uint8_t> code = code_among(inspLevel, v.insp);
            if (!code) {
                PyErr_SetObject(PyExc_KeyError, inspLevel.ptr());
                throw nb::python_error();
            }
            c.inspection = code;
        }
        if (!dsCfg.is_none()) {
            c.data_storage = code_among(dsCfg, v.ds);
            if (!c.data_storage)
                vb::raise("NotSupportedError",
                          nb::str("Turck does not support ENABLED data storage mode"));
        }
    }
    if (!pinDIO.is_none()) {
        if (vb::equal(pinDIO, v.input)) e.dio_output = false;
        else if (vb::equal(pinDIO, v.output)) e.dio_output = true;
        else vb::raise("NotSupportedError", nb::str("Turck only supports DI/DO for DIO port mode"));
    }
    if (!iolVer.is_none())
        c.revision_10 = vb::equal(iolVer, enum_member(VB_STR("IolVersion"), VB_STR("IOL_10")));
    if (!vid.is_none())
        c.vid = static_cast<std::uint16_t>(vb::field_value(vid, 0xFFFF, "vendor ID"));
    if (!did.is_none())
        c.did = static_cast<std::uint32_t>(vb::field_value(did, 0xFFFFFF, "device ID"));
    return e;
}

VB_STATIC(TurckIpMasterDriver, _encodePortConfig,
          "data, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did",
          (data, pinCQ, pinDIO, dsCfg, iolVer, inspLevel, vid, did),
R"(Patch the 16-octet port block data (a bytearray, changed in place) with the settings given (None keeps one): (data, DIO code: 0 input, 2 output, None).

NotSupportedError for a pin-4 mode other than OPERATE, SIO_INPUT and SIO_PARAM_INPUT, for ENABLED data storage and for a DIO mode other than INPUT and OUTPUT; nothing is changed then.)") {
    auto block_of = [&]() -> std::span<std::uint8_t, kBlockSize> {
        std::uint8_t *octets = bytearray_octets(data, kBlockSize);
        if (!octets || PyByteArray_GET_SIZE(data.ptr()) != kBlockSize)
            vb::fail(PyExc_ValueError, "port block must be a bytearray of 16 octets");
        return std::span<std::uint8_t, kBlockSize>(octets, kBlockSize);
    };
    // The arguments are converted (Python, which may resize the bytearray)
    // on a copy of the block; the bytearray is looked at again after.
    std::array<std::uint8_t, kBlockSize> before;
    std::ranges::copy(block_of(), before.begin());
    Encoded e = encode_args(Vocab::get(), Bytes(before.data(), before.size()), pinCQ, pinDIO,
                            dsCfg, iolVer, inspLevel, vid, did);
    encode_block(block_of(), e.change);
    nb::object dio = e.dio_output ? nb::object(nb::int_(*e.dio_output ? 2 : 0)) : nb::none();
    return vb::tuple_of({nb::borrow(data), dio});
}

// ---------------------------------------------------------------------------
// Reading and writing the object.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, _readPortData, "self, stat=None, noLock=False",
          (self, (common::Stat) stat, (common::Flag<"noLock">) noLock),
R"(Read the port configuration object (39 10 44): its octets; a copy is kept in _portCache. noLock: the caller holds the master's lock.)") {
    nb::object data = read_object_at(self, kPortConfigObject, stat, nb::int_(0), noLock);
    vb::setattr(self, VB_STR("_portCache"), vb::checked(PyByteArray_FromObject(data.ptr())));
    return data;
}

// cache[p] = value; a list's own slot is written directly (what its item
// assignment does), anything else through its item assignment.
void list_store(nb::handle cache, long long p, nb::handle value) {
    PyObject *list = cache.ptr();
    if (PyList_CheckExact(list) && p < PyList_GET_SIZE(list)) {
        PyObject *old = PyList_GET_ITEM(list, p);
        PyList_SET_ITEM(list, p, nb::borrow(value).release().ptr());
        Py_XDECREF(old);
        return;
    }
    vb::setitem(cache, nb::int_(p), value);
}

VB_METHOD(TurckIpMasterDriver, getPortConfigs, "self, noLock=False",
          (self, (common::Flag<"noLock">) noLock),
R"(The configuration of every port (one record a port, see _decodePortConfig), read from the master; the cached port modes, DIO modes and inspection data follow it. The first read counts the ports.

CommException for an object that holds fewer ports than counted.)") {
    nb::object data = vb::call_method(self, VB_STR("_readPortData"), master_stat(self), noLock);
    ByteView view(data);
    Bytes obj = view.bytes();
    const std::size_t held = config_ports(obj.size());
    if (!vb::truthy(vb::getattr(self, VB_STR("numPorts")))) {
        nb::object n = nb::int_(held);
        vb::setattr(self, VB_STR("numPorts"), n);
        for (PyObject *cache : {VB_STR("_portModes"), VB_STR("_dioModes"), VB_STR("_inspLevels")}) {
            nb::object list = vb::checked(PyList_New(static_cast<Py_ssize_t>(held)));
            for (std::size_t i = 0; i < held; ++i)
                PyList_SET_ITEM(list.ptr(), i, nb::none().release().ptr());
            vb::setattr(self, cache, list);
        }
    }
    const long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    if (static_cast<long long>(held) < n)
        vb::raise("CommException",
                  vb::percent(nb::str("Turck-IP %s: port configuration of %s octets holds %s of "
                                      "%s ports"),
                              vb::items(address_of(self), nb::int_(obj.size()), nb::int_(held),
                                        nb::int_(n))));
    const Vocab &v = Vocab::get();
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    nb::object dios = vb::getattr(self, VB_STR("_dioModes"));
    // The framework's inspection-level cache step is looked up on self once
    // for all ports. When it is the framework's own (no override), its store
    // is made here directly: _inspLevels[p] = () for NO_CHECK, else
    // (vid, did) (a record's values are never None); an override is called
    // for every port.
    nb::object set_insp = vb::getattr(self, VB_STR("_setCachedInspLevel"));
    nb::object levels;
    if (framework_own(self, set_insp, VB_STR("_setCachedInspLevel")))
        levels = vb::getattr(self, VB_STR("_inspLevels"));
    nb::object result = vb::checked(PyList_New(n));
    for (long long p = 0; p < n; ++p) {
        const std::size_t port = static_cast<std::size_t>(p);
        // A copy of the entry: an override called below may make records
        // and so empty the store.
        const MadeRecord m = port_record(v, header_bits(obj[2], port), header_bits(obj[4], port),
                                         obj.subspan(kConfigHead + kBlockSize * port, kBlockSize));
        PyList_SET_ITEM(result.ptr(), p, copy_record(m.record).release().ptr());
        list_store(modes, p, m.mode);
        list_store(dios, p, m.dio);
        if (levels.is_valid())
            list_store(levels, p, m.identity);
        else
            vb::call(set_insp, nb::int_(p), m.insp, m.vid, m.did);
    }
    return result;
}

VB_METHOD(TurckIpMasterDriver, getPortConfig, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The configuration record of port (the whole object is read).)") {
    return vb::getitem(vb::call_method(self, VB_STR("getPortConfigs"), noLock), port);
}

VB_METHOD(TurckIpMasterDriver, getPortMode, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The pin-4 mode of port ("modeCQ" of its configuration).)") {
    return vb::getitem(vb::call_method(self, VB_STR("getPortConfig"), port, noLock),
                       nb::str("modeCQ"));
}

VB_METHOD(TurckIpMasterDriver, setPortConfig,
          "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
          "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, iolVer=IoddMasterDriver.IolVersion.IOL_11, "
          "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, "
          "check=True",
          (self, (common::MasterPort) port,
           (common::MemberOrNone<"IoddMasterDriver.Mode", "pinCQ">) pinCQ,
           (common::MemberOrNone<"IoddMasterDriver.DioMode", "pinDIO">) pinDIO,
           (vb::AsGiven<"not used: the master sets the lengths">) inBytes,
           (vb::AsGiven<"not used: the master sets the lengths">) outBytes,
           (common::MemberOrNone<"IoddMasterDriver.DataStorageCfg", "dsCfg">) dsCfg,
           (common::PortConfigSetting<"iolVer">) iolVer,
           (common::MemberOrNone<"IoddMasterDriver.InspectionLevel", "inspLevel">) inspLevel,
           (common::PortConfigSetting<"vid">) vid, (common::PortConfigSetting<"did">) did,
           (common::Flag<"lastPort">) lastPort, (common::Flag<"noLock">) noLock,
           (common::Flag<"check">) check),
R"(Set the configuration of port in the cached object (None keeps a setting; inBytes and outBytes are not used) and, with lastPort, write the whole object; then the framework's caches follow.

IndexError for a port the master does not have, MasterNotConnectedException while the master is not connected (the cached object is not changed either), DriverException before the object was read, NotSupportedError for a setting the master lacks (a DIO output needs one of ports 0 to 3): nothing is changed or sent then.)") {
    // inBytes and outBytes are not used: the master sets the lengths.
    (void)inBytes;
    (void)outBytes;
    const common::Gate gate(self);
    nb::object cache = vb::getattr(self, VB_STR("_portCache"));
    const long long p = int_value(port);
    if (cache.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("Turck-IP %s: port configuration not read yet"),
                              vb::items(address_of(self))));
    const std::size_t start = kConfigHead + kBlockSize * static_cast<std::size_t>(p);
    // The octets of the port in the cache, looked at anew where they are
    // used: converting the arguments runs Python, which may resize or
    // replace the cache.
    auto cached = [&]() -> std::uint8_t * {
        std::uint8_t *octets = bytearray_octets(cache, start + kBlockSize);
        if (!octets)
            vb::raise("DriverException",
                      vb::percent(nb::str("Turck-IP %s: port configuration holds no port %s"),
                                  vb::items(address_of(self), port)));
        return octets;
    };
    std::array<std::uint8_t, kBlockSize> block;
    std::copy_n(cached() + start, kBlockSize, block.begin());
    Encoded e = encode_args(Vocab::get(), Bytes(block.data(), block.size()), pinCQ, pinDIO, dsCfg,
                            iolVer, inspLevel, vid, did);
    // Every argument is converted: the cache as it is now, read and written
    // without a call into Python in between.
    cache = vb::getattr(self, VB_STR("_portCache"));
    if (cache.is_none())
        vb::raise("DriverException",
                  vb::percent(nb::str("Turck-IP %s: port configuration not read yet"),
                              vb::items(address_of(self))));
    std::uint8_t *obj = cached();
    std::copy_n(obj + start, kBlockSize, block.begin());
    std::uint8_t header = obj[4];
    if (e.dio_output && !set_dio_bit(header, static_cast<std::size_t>(p), *e.dio_output))
        vb::raise("NotSupportedError",
                  nb::str("Turck supports DIO output on ports 0 to 3 only"));
    encode_block(std::span<std::uint8_t, kBlockSize>(block), e.change);
    std::copy(block.begin(), block.end(), obj + start);
    obj[4] = header;
    if (lastPort.value)
        vb::call_method(self, VB_STR("_writeGom"), object_bytes(kPortConfigObject),
                        vb::checked(PyBytes_FromObject(cache.ptr())), master_stat(self));
    vb::call_method(self, VB_STR("_updatePortCfg"), port, pinCQ, pinDIO, lastPort, noLock, check);
    vb::call_method(self, VB_STR("_setCachedInspLevel"), port, inspLevel, vid, did);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Port activation hooks.
// ---------------------------------------------------------------------------
VB_METHOD(TurckIpMasterDriver, _activateReadPortModes, "self, noLock", (self, noLock),
R"(Read the port configuration once and cache every port's pin-4 mode.)") {
    nb::object cfgs = vb::call_method(self, VB_STR("getPortConfigs"), noLock);
    nb::object modes = vb::getattr(self, VB_STR("_portModes"));
    const long long n = int_value(vb::getattr(self, VB_STR("numPorts")));
    for (long long p = 0; p < n; ++p)
        vb::setitem(modes, nb::int_(p),
                    vb::getitem(vb::item(cfgs, p), nb::str("modeCQ")));
    return nb::none();
}

// Whether `port` is the last item of `ports`.
bool is_last(nb::handle ports, nb::handle port) {
    return vb::equal(port, vb::item(ports, -1));
}

VB_METHOD(TurckIpMasterDriver, _activateSetPortConfigs,
          "self, ports, portMode, dscfg, logger, noLock",
          (self, ports, portMode, dscfg, logger, noLock),
R"(Set ports to portMode with data storage dscfg in one write of the object, read the configuration back and repeat once when a port did not take the mode (debug line); a port still wrong after that gives a warning.)") {
    nb::object address = address_of(self);
    for (int pass = 0; pass < 2; ++pass) {
        vb::for_each(ports, [&](nb::handle port) {
            vb::call_method(self, VB_STR("setPortConfig"), port, portMode, vb::kw<"dsCfg">(dscfg),
                            vb::kw<"lastPort">(nb::bool_(is_last(ports, port))),
                            vb::kw<"noLock">(noLock), vb::kw<"check">(nb::handle(Py_False)));
        });
        nb::object cfgs = vb::call_method(self, VB_STR("getPortConfigs"), noLock);
        nb::object wrong;
        vb::for_each(ports, [&](nb::handle port) {
            if (vb::equal(vb::getitem(vb::getitem(cfgs, port), nb::str("modeCQ")), portMode))
                return true;
            wrong = nb::borrow(port);
            return false;
        });
        if (!wrong.is_valid()) return nb::none();
        if (pass == 0)
            vb::call_method(logger, VB_STR("debug"), nb::str("%s, port %s: repeat port mode setting"),
                            address, wrong);
        else
            vb::call_method(logger, VB_STR("warning"),
                            nb::str("%s, port %s: failed setting port mode"), address, wrong);
    }
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _activateDeactivatePorts, "self, ports, noLock", (self, ports, noLock),
R"(Take ports out of IO-Link operation: each becomes an SIO input, in one write of the object (with the last port of the list).)") {
    nb::object sio = enum_member(VB_STR("Mode"), VB_STR("SIO_INPUT"));
    nb::handle none = Py_None;
    nb::object bytes = nb::int_(32);
    vb::for_each(ports, [&](nb::handle port) {
        vb::call_method(self, VB_STR("setPortConfig"), port, sio, none, bytes, bytes, none, none,
                        none, none, none, nb::bool_(is_last(ports, port)), noLock,
                        vb::kw<"check">(nb::handle(Py_False)));
    });
    return nb::none();
}

VB_METHOD(TurckIpMasterDriver, _isPortActive, "self, port, noLock=False", (self, port, noLock),
R"(Whether a device answers at port, from its identification record: (True, device ID, "OK") when it names a device, else (False, device ID, "not connected").)") {
    nb::object ident = vb::call_method(self, VB_STR("readIdent"), port, noLock);
    nb::object did = vb::item(ident, 1);
    const bool named = vb::truthy(vb::item(ident, 3));
    return vb::tuple_of({nb::bool_(named), did, nb::str(named ? "OK" : "not connected")});
}

VB_METHOD(TurckIpMasterDriver, _checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, checkConn=False, "
          "noLock=False",
          (self, port, portMode, dsCfg, outBytes, checkConn, noLock),
R"(Read the identification of port (the configuration is never sent again); returns 0.)") {
    (void)portMode;
    (void)dsCfg;
    (void)outBytes;
    (void)checkConn;
    nb::object ident = vb::call_method(self, VB_STR("readIdent"), port, noLock);
    if (vb::len(ident) != 4)
        vb::fail(PyExc_ValueError, "identification of %zd values (4 expected)", vb::len(ident));
    return nb::int_(0);
}

// ---------------------------------------------------------------------------
// Identification record of a port (object 0E 00 3C).
// ---------------------------------------------------------------------------
constexpr std::size_t kIdentSize = 28;

VB_METHOD(TurckIpMasterDriver, readIdent, "self, port, noLock=False",
          (self, (common::MasterPort) port, (common::Flag<"noLock">) noLock),
R"(The identification of the device at port: (vendor ID, device ID, cycle time in ms, name), from the port's object 0E 00 3C (vendor ID octets 0-1 and device ID 3-5 big-endian, the name octets 8-23, the cycle-time octet 27). noLock: the caller holds the master's lock.

CommException for a record shorter than 28 octets.)") {
    nb::object r = read_object_at(self, kIdentObject,
                                  vb::call_method(self, VB_STR("_getStat"), port), port, noLock);
    ByteView view(r);
    Bytes b = view.bytes();
    if (b.size() < kIdentSize)
        vb::raise("CommException",
                  vb::percent(nb::str("Turck-IP %s: identification of port %s: %s octets (28 "
                                      "expected)"),
                              vb::items(address_of(self), port, nb::int_(b.size()))));
    const unsigned vid = (b[0] << 8) | b[1];
    const unsigned long did = (static_cast<unsigned long>(b[3]) << 16) | (b[4] << 8) | b[5];
    nb::object cycle = vb::item(vb::call_method(vb::global(VB_STR("Korvane")),
                                                VB_STR("parseCycleTimeMs"), nb::int_(b[27])),
                                0);
    return vb::tuple_of({nb::int_(vid), nb::int_(did), cycle, text_of(b.subspan(8, 16))});
}

} // namespace VB_UNIT
} // namespace
