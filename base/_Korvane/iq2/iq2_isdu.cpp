// Iq2MasterDriver: ISDU access to the device on the port, the data-storage
// command, the identification of the device and the refusals of what an
// IQ2 master does not offer (data-storage transfer, multi-data).
//
// An ISDU read or write is a request telegram, status polls while the
// master reports on-request data running, and the result telegram. The
// whole exchange holds the master's lock (taken within its time-out, or
// held by the caller: noLock), so that two exchanges never take each
// other's results; the polls end after kBusyLimit seconds with
// DriverException. The statistics record gets each telegram's receive and,
// once per exchange, its duration ("sendReceiveDuration").
#include "iq2/iq2.hpp"
#include "ports.hpp"
#include "shared/device_ident.hpp"
#include "shared/link_exchange.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

constexpr double kBusyLimit = 10.0;
constexpr double kBusyPause = 0.001;
constexpr long kSystemCommandIndex = 2;
constexpr std::uint8_t kDsUploadStart = 0x05;

// One ISDU exchange: `request` with the request command, polls, result with
// the result command; the value octets of a successful result. The master's
// lock is held for the whole of it (taken here unless `locked`).
nb::object isdu_exchange(nb::handle self, std::uint8_t requestCmd, std::uint8_t resultCmd,
                         nb::object request, nb::handle given, nb::handle iodd, bool locked,
                         const char *what, long long index, long long subindex) {
    nb::handle held = Py_True;
    nb::object stat = nb::borrow(given);  // a statistics record or None, made where it entered
    const shared::ExchangeStat record(stat);
    const double start = shared::exchange_clock();
    auto run = [&]() -> nb::object {
        vb::call_method(self, VB_STR("_iolCmd"), nb::int_(requestCmd), request, stat, held);
        const double deadline = shared::exchange_clock() + kBusyLimit;
        while (vb::truthy(vb::call_method(self, VB_STR("_getStatusOd"), stat, held))) {
            if (shared::exchange_clock() >= deadline)
                vb::raise("DriverException",
                          vb::percent(nb::str("%s %s: ISDU %s index %s, subindex %s: the master "
                                              "stayed busy for %s s"),
                                      vb::items(driver_name(self), address_of(self), nb::str(what),
                                                nb::int_(index), nb::int_(subindex),
                                                nb::float_(kBusyLimit))));
            common::pause(VB_CONST(PyFloat_FromDouble(kBusyPause)));
        }
        return vb::call_method(self, VB_STR("_iolCmd"), nb::int_(resultCmd),
                               nb::borrow(VB_CONST(PyBytes_FromStringAndSize("", 0))), stat, held);
    };
    nb::object result;
    if (locked)
        result = run();
    else
        result = common::with_master_lock(
            self, VB_CONST(PyFloat_FromDouble(kLockTimeout)),
            [&] {
                return vb::percent(nb::str("%s %s: time-out waiting for the master's lock"),
                                   vb::items(driver_name(self), address_of(self)));
            },
            run);
    // The exchange, request to result: its duration.
    record.exchanged(start, 0);
    ByteView view(result);
    IsduResult r{};
    if (vb::attempt_as<ReplyTooShort>([&] {
        r = isdu_result(view.bytes());
    })) {
        vb::raise("DriverException",
                  vb::percent(nb::str("%s %s: ISDU %s index %s, subindex %s: empty result record"),
                              vb::items(driver_name(self), address_of(self), nb::str(what),
                                        nb::int_(index), nb::int_(subindex))));
    }
    if (!r.ok) vb::raise("IOLinkException", nb::int_(r.code), iodd);
    return bytes_of(r.value);
}

nb::object stat_or_port(nb::handle self, nb::handle stat, nb::handle port) {
    if (vb::truthy(stat)) return nb::borrow(stat);
    return vb::call_method(self, VB_STR("_getStat"), port);
}

VB_METHOD(Iq2MasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::PortNumber) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an IO-Link error's "
                        "text">) iodd,
           (common::Flag<"noLock">) noLock),
R"(ISDU read of index, subIdx from the device on the port: the value octets.

An IO-Link error of the device raises IOLinkException (its text from iodd); a master that stays busy, or a result without its status octet, DriverException. An index or subindex that does not fit raises ValueError before anything is sent. noLock: the caller holds the master's lock.)") {
    (void)common::port_position(port, 1, false);
    nb::object s = stat_or_port(self, stat, port);
    return isdu_exchange(self, kIsduReadRequest, kIsduReadResult,
                         bytes_of(isdu_request(index.value, subIdx.value, {})), s, iodd,
                         noLock.value, "read", index.value, subIdx.value);
}

VB_METHOD(Iq2MasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::PortNumber) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat,
           (vb::AsGiven<"the front end's object of the device, asked for an IO-Link error's "
                        "text">) iodd),
R"(ISDU write of data to index, subIdx of the device on the port: 0.

An IO-Link error of the device raises IOLinkException (its text from iodd); a master that stays busy, or a result without its status octet, DriverException. The master's lock is held for the whole exchange.)") {
    (void)common::port_position(port, 1, false);
    nb::object s = stat_or_port(self, stat, port);
    isdu_exchange(self, kIsduWriteRequest, kIsduWriteResult,
                  bytes_of(isdu_request(index.value, subIdx.value, data.bytes())), s, iodd, false,
                  "write", index.value, subIdx.value);
    return nb::int_(0);
}

VB_METHOD(Iq2MasterDriver, dataStorageCommand, "self, port, cmd, iodd=None",
          (self, (common::PortNumber) port,
           (vb::AsGiven<"compared with DataStorageCmd.UPLOAD; any other command is refused">) cmd,
           (vb::AsGiven<"not used">) iodd),
R"(Start a data-storage upload on the device (UPLOAD: the system command 0x05 written to index 2). Other commands raise NotSupportedError; nothing is sent then.)") {
    (void)iodd;
    nb::object upload = vb::getattr(
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("DataStorageCmd")),
        VB_STR("UPLOAD"));
    if (!vb::equal(cmd, upload))
        vb::raise("NotSupportedError", nb::str("Data Storage command not supported by Iq2 masters"));
    const std::uint8_t octet = kDsUploadStart;
    vb::call_method(self, VB_STR("write"), port, nb::int_(kSystemCommandIndex), nb::int_(0),
                    bytes_of({&octet, 1}), nb::none());
    return nb::none();
}

IQ2_REFUSED(getDataStorage, "self, port, iodd=None");
IQ2_REFUSED(setDataStorage, "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None");
IQ2_REFUSED(prepareMultiData, "self, func, globalColl, *args");
IQ2_REFUSED(readMultiData, "self, coll, globalColl");

VB_STATIC_VALUE(Iq2MasterDriver, multiDataCapabilities, nb::tuple(),
                R"(The multi-data capabilities of the master: none.)");

// A failing vendor name (16) or product name (18) ends a port's reading.
constexpr long kStopAt[] = {16, 18};

VB_METHOD(Iq2MasterDriver, getDeviceInfo,
          "self, ports=None, identIndexes=range(16, 25), logger=None",
          (self, (common::PortSelection) ports,
           (common::IndexList<"identIndexes">) identIndexes,
           (vb::AsGiven<"the logger of the read trace, or a false value for the front end's">)
               logger),
R"(The identification texts of the device (ports: one port, a list, or None for all): for each port a dictionary from parameter name to text, None for a read that failed; empty for a port not in OPERATE or PREOPERATE or when no read returned data.

A failing read of index 16 or 18 ends the port's reading. identIndexes: one index or several; an index the front end does not describe is skipped. logger: the logger of the read trace (default: the front end's). One dictionary for a single port not given as a list, else a list.)") {
    nb::object modeClass =
        vb::getattr(vb::global(VB_STR("IoddMasterDriver")), VB_STR("Mode"));
    return shared::read_identification(
        self, ports, identIndexes, logger,
        [&](nb::handle port) {
            nb::object mode = vb::call_method(self, VB_STR("getPortMode"), port);
            // The states without a port mode (6, 7) run no device.
            const int member = PyObject_IsInstance(mode.ptr(), modeClass.ptr());
            if (member < 0) throw nb::python_error();
            return member && vb::truthy(vb::call_method(mode, VB_STR("activated")));
        },
        [&](nb::handle port, nb::handle index, nb::handle front) {
            nb::object stat = vb::call_method(self, VB_STR("_getStat"), port);
            return vb::call_method(self, VB_STR("read"), port, index, nb::int_(0), stat, front);
        },
        shared::IdentRules{kStopAt});
}

} // namespace VB_UNIT
} // namespace
