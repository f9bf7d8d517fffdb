// IoFlyMasterDriver: the device-level operations that do not depend on the
// transport: the identification of the connected device (the shared
// identification loop with the ioFly rules), the streaming limits and the
// stream-parse hook, and the operations an ioFly master does not offer
// (multi-data, digital and SIO I/O, process data written, data storage),
// refused with NotSupportedError before anything is sent.
#include "iofly/iofly.hpp"
#include "shared/device_ident.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_EXTEND(IoFlyMasterDriver, "IoFlyMasterDriver");

// A failing vendor name (16) or product name (18) ends a port's reading; an
// index the device does not have (0x8011) gives None without a log line.
constexpr long kStopAt[] = {16, 18};
constexpr long kIndexNotAvailable = 0x8011;

VB_METHOD(IoFlyMasterDriver, getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelection) ports,
           (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"the logger of the read trace, the front end's kind of object">) logger),
R"(The identification texts of the device (ports: one port, a list, or None for all): for each port a dictionary from parameter name to text, None for a read that failed.

A failing read of index 16 or 18 ends the port's reading; an index the device does not have (IO-Link error 0x8011) gives None without a log line. identIndexes: one index or several; an index the front end does not describe is skipped. logger: the logger of the read trace (default: the front end's). One dictionary for a single port not given as a list, else a list.)") {
    return shared::read_identification(
        self, ports, identIndexes, logger,
        [&](nb::handle port) {
            return vb::truthy(
                vb::call_method(vb::call_method(self, VB_STR("getPortMode"), port),
                                VB_STR("activated")));
        },
        [&](nb::handle port, nb::handle index, nb::handle front) {
            nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
            return vb::call_method(self, VB_STR("read"), port, index, nb::int_(0), stat, front);
        },
        shared::IdentRules{kStopAt, kIndexNotAvailable});
}

#define IOFLY_REFUSED(NAME, SIG)                                                                  \
    VB_RAISES(IoFlyMasterDriver, NAME, SIG, "NotSupportedError", R"(Not supported by an ioFly master.)")

IOFLY_REFUSED(prepareMultiData, "self, func, globalColl, *args");
IOFLY_REFUSED(readMultiData, "self, coll, globalColl");
IOFLY_REFUSED(getWriteProcessData, "self, ports, stat");
IOFLY_REFUSED(readDigitalInput, "self, ports, stat");
IOFLY_REFUSED(writeDigitalOutput, "self, ports, value, stat");
IOFLY_REFUSED(getWriteDigitalOutput, "self, ports, stat");
IOFLY_REFUSED(readSioInput, "self, ports, stat");
IOFLY_REFUSED(writeSioOutput, "self, ports, value, stat");
IOFLY_REFUSED(getWriteSioOutput, "self, ports, stat");
IOFLY_REFUSED(getDataStorage, "self, port, iodd=None");
IOFLY_REFUSED(setDataStorage, "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None");
IOFLY_REFUSED(dataStorageCommand, "self, port, cmd, iodd=None");

#undef IOFLY_REFUSED

VB_METHOD(IoFlyMasterDriver, getStreamingSpec, "self", (self),
R"(The limits of master-side streaming: (scale, minDt, maxDt, minDtTimedMs), scale in ms per master step, the intervals in steps, the shortest timed-sampling period in ms.

ioFly: steps of 250 ms, 1 to 1000 of them: (250, 1, 1000, 10); on Windows the timed minimum is 50.)") {
    return vb::tuple_of(
        {nb::int_(250), nb::int_(1), nb::int_(1000), nb::int_(on_windows() ? 50 : 10)});
}

VB_METHOD(IoFlyMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, (vb::AsGiven<"a sample the receive path stored, handed back as it is">) data,
           (vb::AsGiven<"not used">) finish),
R"(A stored stream sample as it is; None for an empty or missing one. finish is not used.)") {
    if (vb::truthy(data)) return nb::borrow(data);
    return nb::none();
}

} // namespace VB_UNIT
} // namespace
