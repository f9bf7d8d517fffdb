// TmgMasterDriver: acyclic parameter access (ISDU read and write) to the
// device on one port.
//
// A read sends 08 00 02 02, the port, the index (little-endian) and the
// subindex, and is confirmed by code 0x09 with a length octet and the data;
// a write sends the length, 02 03, port, index, subindex, the data's length
// and the data, and is confirmed by code 0x08. An answer with another code
// is an error answer, which the link turns into IOLinkException (its
// ErrorCode and AdditionalCode) or DriverException. Repeats and statistics
// of the exchange belong to the link.
#include "tmg/tmg_master.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::tmg;

VB_EXTEND(TmgMasterDriver, "TmgMasterDriver");

// The statistics record given, or the port's own.
nb::object stat_for(nb::handle self, const common::Stat &stat, nb::handle port) {
    if (!stat.is_none()) return nb::borrow(stat);
    return vb::call_method(self, VB_STR("_getStat"), port);
}

VB_METHOD(TmgMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd,
           (common::Flag<"noLock">) noLock),
R"(ISDU read of (index, subIdx) of the device on port: the data bytes (possibly empty).

stat: the statistics record of the exchange (default: the port's); iodd: the front end's object of the device, which gives the text of an IO-Link error; noLock: the caller holds the link's lock. An error answer raises IOLinkException; a confirmation from another port or with a wrong length octet raises DriverException.)") {
    const common::Gate gate(self);
    const std::uint8_t at = vb::octet_value(port, "port");
    nb::object frame = frame_object(isdu_read_request(at, index.value, subIdx.value));
    nb::object st = stat_for(self, stat, port);
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), frame, st,
                                     vb::kw<"confCode">(nb::int_(kIsduReadConf)),
                                     vb::kw<"iodd">(iodd), vb::kw<"retPort">(nb::handle(Py_True)),
                                     vb::kw<"noLock">(noLock));
    vb::call_method(self, VB_STR("_checkPortRet"), port, vb::item(ret, 2));
    nb::object payload = payload_of(self, ret, frame);
    ByteView view(payload);
    // A confirmation without its length octet has no length to agree with.
    std::optional<ByteSpan> data = isdu_read_data(view.bytes());
    if (!data) vb::raise("DriverException", nb::str("Invalid data length"));
    return bytes_of(*data);
}

VB_METHOD(TmgMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an error's text">) iodd),
R"(ISDU write of data (at most 255 bytes) to (index, subIdx) of the device on port; returns 0.

stat: the statistics record of the exchange (default: the port's); iodd: the front end's object of the device, which gives the text of an IO-Link error. The link takes its lock for the exchange. Longer data raises DriverException "Parameter length exceeded" and nothing is sent.)") {
    const common::Gate gate(self);
    const std::uint8_t at = vb::octet_value(port, "port");
    nb::object frame;
    if (vb::attempt_as<IsduDataTooLong>([&] {
            frame = frame_object(isdu_write_request(at, index.value, subIdx.value,
                                                    data.bytes()));
        })) {
        vb::raise("DriverException", nb::str("Parameter length exceeded"));
    }
    nb::object st = stat_for(self, stat, port);
    nb::object ret = vb::call_method(self, VB_STR("_processTMG"), frame, st,
                                     vb::kw<"confCode">(nb::int_(kIsduWriteConf)),
                                     vb::kw<"iodd">(iodd), vb::kw<"retPort">(nb::handle(Py_True)));
    vb::call_method(self, VB_STR("_checkPortRet"), port, vb::item(ret, 2));
    return nb::int_(0);
}

} // namespace VB_UNIT
} // namespace
