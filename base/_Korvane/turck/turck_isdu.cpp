// TurckIpMasterDriver: ISDU access and device identification. A Turck
// master carries the ISDU of every port through one object, 09 00 3C: the
// request data is written there, then the object is read until the answer
// is in (at most _readRetries reads, ten cycles of the port apart). The
// whole sequence holds _commThreadLock (the base driver's link, taken
// through the gate's hold: on_comm_link; every exchange inside takes the
// master's _threadLock after it).
#include "shared/device_ident.hpp"
#include "turck/turck_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::turck;

VB_EXTEND(TurckIpMasterDriver, "TurckIpMasterDriver");

using common::Subindex;
using FrontObject = vb::AsGiven<"the front end's object of the device, asked for an error's text">;

nb::object isdu_object() { return object_bytes(kIsduObject); }

// stat.sendReceiveDuration.add(seconds since start), when a record is
// given (a converted statistics argument: the record or None).
void add_duration(const common::Stat &stat, double start) {
    if (!stat.is_none())
        vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")), VB_STR("add"),
                        nb::float_(wall_clock() - start));
}

VB_STATIC(TurckIpMasterDriver, _rwIdent, "port, index, subIdx, id",
          ((IsduPort) port, (common::Index) index, (Subindex) subIdx,
           (common::OctetsAs<"id">) id),
R"(The ISDU request data for the 0-based port, index and subIdx with the request code id (one octet: 03 read, 02 write): 08, port + 1, FE 4A, id, index big-endian, subIdx.)") {
    if (id.size() != 1)
        vb::fail(PyExc_ValueError, "request code of %zu octets (1 expected)", id.size());
    return frame_object(isdu_data(port.value, index.value, subIdx.value, id.bytes()[0], {}));
}

// The request data of `code` with `data` after it; port, index and subIdx
// are converted values (exact ints).
nb::object request_data(nb::handle port, nb::handle index, nb::handle subIdx, std::uint8_t code,
                        ByteSpan data) {
    const std::uint8_t c[] = {code};
    nb::object head = vb::call_method(vb::global(VB_STR("TurckIpMasterDriver")), VB_STR("_rwIdent"),
                                      port, index, subIdx, bytes_of(ByteSpan(c, 1)));
    if (data.empty()) return head;
    ByteView h(head);
    std::vector<std::uint8_t> all(h.bytes().begin(), h.bytes().end());
    all.insert(all.end(), data.begin(), data.end());
    return bytes_of(ByteSpan(all.data(), all.size()));
}

// Writes a request to the ISDU object: its answer must be empty.
void write_request(nb::handle self, nb::handle gom, nb::handle request) {
    nb::object answer = vb::call_method(self, VB_STR("_writeGom"), gom, request);
    if (vb::len(answer) != 0)
        vb::raise("DriverException", nb::str("Unknown error, please contact support"));
}

VB_METHOD(TurckIpMasterDriver, _setRead, "self, gom, port, index, subIdx, iodd",
          (self, (Gom) gom, (IsduPort) port, (common::Index) index, (Subindex) subIdx,
           (vb::AsGiven<"not used">) iodd),
R"(Write the ISDU read request for port, index and subIdx to the object gom. DriverException "Unknown error, please contact support" when the master answers the write with data.)") {
    (void)iodd;
    write_request(self, gom, request_data(port, index, subIdx, kIsduRead, {}));
    return nb::none();
}

// The pause between two answer reads of `port`: ten of its cycles, none
// while its cycle time is unknown, zero or not a time (an invalid time
// base decodes to -1).
double poll_pause(nb::handle self, nb::handle port) {
    nb::object times = vb::getattr(self, VB_STR("_masterCycleTimes"));
    if (times.is_none()) return 0;
    nb::object ms = vb::getitem(times, port);
    if (!is_number(ms)) return 0;
    const double pause = float_value(ms) / 100.0;
    return pause > 0 ? pause : 0;
}

VB_METHOD(TurckIpMasterDriver, _readBack, "self, gom, port, index, subIdx, iodd, errNone=False",
          (self, (Gom) gom, (vb::Port) port, (common::Index) index, (Subindex) subIdx,
           (FrontObject) iodd, (common::Flag<"errNone">) errNone),
R"(Poll the object gom for the answer to the ISDU request for port, index and subIdx (up to _readRetries reads, ten port cycles apart) and return its data.

DriverException "Failed to read ISDU port ..." for no answer, an answer not framed as one, shorter than its layout, or for another port or index; IOLinkException with the code of an error answer (0x8012 for another subindex). With errNone these give None.)") {
    const double pause = poll_pause(self, port);
    long long reads = int_value(vb::getattr(self, VB_STR("_readRetries")));
    if (reads < 1) reads = 1;
    nb::object answer;
    for (long long i = 0; i < reads; ++i) {
        if (i > 0 && pause > 0) common::pause(pause);
        answer = vb::call_method(self, VB_STR("_readGom"), gom);
        if (vb::len(answer) != 0) break;
    }
    ByteView view(answer);
    const IsduCheck c = check_isdu_answer(view.bytes(), port.value, index.value, subIdx.value);
    if (c.kind == IsduCheck::data) return bytes_of(view.bytes().subspan(c.offset));
    if (errNone.value) return nb::none();
    if (c.kind == IsduCheck::error)
        vb::raise("IOLinkException", nb::int_(c.code), iodd);
    vb::raise("DriverException",
              vb::add(vb::percent(nb::str("Failed to read ISDU port %s, index %s, subIdx %s: "
                                          "returned "),
                                  vb::items(nb::int_(port.value), nb::int_(index.value),
                                            nb::int_(subIdx.value))),
                      bytes_text(answer)));
}

// Runs `sequence` (an ISDU exchange) under the link lock without the front
// end's device object: an IO-Link error raised there gets its text from
// `iodd` once the lock is released (the object's code may read from this
// master, or close it, and would wait for the lock).
template <typename F>
nb::object isdu_sequence(nb::handle self, nb::handle iodd, F &&sequence) {
    nb::object result;
    // The answer is awaited from the request's write to the last poll.
    if (vb::Caught e = vb::attempt([&] {
            result = on_comm_link(self, [&] {
                const common::AwaitingAnswer awaiting;
                return sequence();
            });
        })) {
        if (iodd.is_none() || !vb::matches(e, "IOLinkException")) e.rethrow();
        nb::object code = vb::getattr(nb::handle(e.value()), VB_STR("code"));
        vb::raise("IOLinkException", code, iodd);
    }
    return result;
}

VB_METHOD(TurckIpMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (Subindex) subIdx,
           (common::Stat) stat, (FrontObject) iodd, (common::Flag<"noLock">) noLock),
R"(ISDU read of index and subIdx of the device at port: the parameter's octets. iodd gives the texts of IOLinkException, asked once the link's lock is released. The sequence holds _commThreadLock (a stream's call-back, whose tick holds it, goes on as its holder; a caller must not hold the master's lock; noLock changes nothing here but the identification read).

For index 0 to 2 the port's identification is read first: IOLinkException 0x1000 without a vendor ID, device ID or cycle time (no request is written then); else its cycle time paces the polls. TypeError for an index or subIdx that is no integer; the overflow error for one beyond its field; both before anything is sent.)") {
    const double start = wall_clock();
    nb::object gom = isdu_object();
    // Every argument is converted: nothing of the caller's runs under the
    // lock (a conversion that reads from this master would wait for it).
    nb::object data = isdu_sequence(self, iodd, [&] {
        if (index.value <= 2) {
            nb::object ident = vb::call_method(self, VB_STR("readIdent"), port, noLock);
            nb::object cycle = vb::item(ident, 2);
            if (!(vb::truthy(vb::item(ident, 0)) && vb::truthy(vb::item(ident, 1)) &&
                  vb::truthy(cycle)))
                vb::raise("IOLinkException", nb::int_(0x1000), nb::none());
            vb::setitem(vb::getattr(self, VB_STR("_masterCycleTimes")), port, cycle);
        }
        vb::call_method(self, VB_STR("_setRead"), gom, port, index, subIdx, nb::none());
        return vb::call_method(self, VB_STR("_readBack"), gom, port, index, subIdx, nb::none());
    });
    add_duration(stat, start);
    return data;
}

VB_METHOD(TurckIpMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat, (FrontObject) iodd),
R"(ISDU write of data to index and subIdx of the device at port; returns 0. The sequence holds _commThreadLock.

DriverException "Unknown error, please contact support" when the master answers the request with data; the answer's failures as for a read.)") {
    const double start = wall_clock();
    nb::object request = request_data(port, index, subIdx, kIsduWrite, data.bytes());
    nb::object gom = isdu_object();
    isdu_sequence(self, iodd, [&] {
        write_request(self, gom, request);
        vb::call_method(self, VB_STR("_readBack"), gom, port, index, subIdx, nb::none());
        return nb::none();
    });
    add_duration(stat, start);
    return nb::int_(0);
}

VB_METHOD(TurckIpMasterDriver, readPage1,
          "self, port, iodd=None, noneIfException=False, noLock=False",
          (self, (common::MasterPort) port, (FrontObject) iodd,
           (common::Flag<"noneIfException">) noneIfException, (common::Flag<"noLock">) noLock),
R"(The framework's page-1 read; the process-data input length found (item 1) is kept in pdInLen[port].)") {
    nb::object result = vb::call_method(vb::super(VB_THIS_CLASS(TurckIpMasterDriver), self),
                                         VB_STR("readPage1"), port, iodd, noneIfException, noLock);
    nb::object lengths = vb::getattr(self, VB_STR("pdInLen"));
    if (!result.is_none() && !lengths.is_none())
        vb::setitem(lengths, port, vb::item(result, 1));
    return result;
}

VB_METHOD(TurckIpMasterDriver, getDeviceInfo,
          "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelection) ports, (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"the caller's logger of the reads">) logger),
R"(The identification texts of the devices on ports (None: all): a list with a dictionary a port, parameter name to text; empty for a port not in OPERATE or PREOPERATE and when nothing could be read. A failed read is logged and gives None; a failed read of index 16 or 18 ends the port's reading. Ports and identIndexes are checked before anything is read.)") {
    // The port configurations are read once the arguments are checked, at
    // the first port's turn.
    nb::object configs;
    static constexpr long kStopAt[] = {16, 18};
    nb::object info = shared::read_identification(
        self, ports, identIndexes, logger,
        [&](nb::handle port) {
            if (!configs.is_valid()) configs = vb::call_method(self, VB_STR("getPortConfigs"));
            return vb::truthy(vb::call_method(
                vb::getitem(vb::getitem(configs, port), nb::str("modeCQ")), VB_STR("activated")));
        },
        [&](nb::handle port, nb::handle index, nb::handle front) {
            return vb::call_method(self, VB_STR("read"), port, index, nb::int_(0),
                                   vb::call_method(self, VB_STR("_getStat"), port), front);
        },
        shared::IdentRules{kStopAt, 0});
    if (PyDict_Check(info.ptr())) return vb::list_of(vb::tuple_of({info}));
    return info;
}

} // namespace VB_UNIT
} // namespace
