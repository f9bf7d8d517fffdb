// IoFlyBleMasterDriver: ISDU and process data over Bluetooth LE, and
// master-side process-data streaming. ISDU and process-data-out requests are
// command frames through the command exchange (iofly_ble_master_driver.cpp);
// process data in is a GATT read of the process-data characteristic, and a
// stream is that characteristic's notifications, thinned to the sample
// time and queued. Every operation is a coroutine on the shared loop,
// bridged by hybrid_method.
#include "iofly/iofly_ble.hpp"
#include "ports.hpp"
#include "stream_queue.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;
using namespace korvane::iofly::ble;

// Turns reads, writes and streaming calls into command frames or GATT operations and answers with
// coroutines. A method checks its arguments and builds its payload on the caller's thread, then
// leaves the waiting to steps that keep their Python objects in the coroutine's state. readPage1
// is built on read, and transferProcessData on readProcessData followed by writeProcessData.
// Streaming shares three things on the driver: the queue, the counter _streamDiscard and
// _pdSampleTimeMs. The start command sets them before notifications begin, _pdHandler then fills
// the queue and _hasData takes samples out one at a time.
VB_EXTEND(IoFlyBleMasterDriver, "IoFlyBleMasterDriver");

constexpr int kEmptyPageReplies = 3;  // empty replies a page read takes before it gives up
// The spacing in milliseconds that the thinning in _pdHandler assumes between two notifications.
constexpr long kSampleStepMs = 250;

// The ISDU data of a reply to the request (index, subindex, device object)
// as read's and write's converters made it: the class's own check on them
// (one rebound on the class is called with them).
nb::object isdu_data(nb::handle reply, nb::handle state) {
    // The order (index, subindex, device object) is the one in which read and write pack their
    // tuple; a change there has to be made here too.
    nb::object index = vb::item(state, 0), subIdx = vb::item(state, 1), iodd = vb::item(state, 2);
    return common::own_static_or_call(
        vb::global(VB_STR("IoFlyMasterDriver")), VB_STR("_processIsduRet"),
        [&] {
            ByteView view(reply);
            // The narrowing loses nothing: the converters of read and write have already refused
            // an index or subindex that does not fit.
            return isdu_reply(view.bytes(), static_cast<std::uint16_t>(PyLong_AsLong(index.ptr())),
                              static_cast<std::uint8_t>(PyLong_AsLong(subIdx.ptr())), iodd);
        },
        reply, index, subIdx, iodd);
}

// The steps of a page read (index 0) by command 1. State: "self",
// "subIdx", "stat", "data" (bytearray), "t0".
struct PageSteps {
    // Octets the read has to gather; the first run sets it to 16 for the whole page or to 1 for a
    // single address.
    std::size_t want = 16;
    // Empty replies in a row; a reply with data sets it back to 0, so a slow page is not given up
    // as long as it advances.
    int empty = 0;
    bool started = false;

    // Works as a loop spread over runs: each run after the first takes one reply, adds it to the
    // data, and either asks for the next address or finishes. A reply may carry fewer octets than
    // are still wanted, so the number of commands is not fixed.
    vb::Step operator()(vb::Resume &r) {
        nb::handle state = r.state;
        nb::object self = st(state, "self");
        nb::object data = st(state, "data");
        // The subindex doubles as the first address: 0 starts at the top of the page, 5 reads the
        // octet at address 5.
        const long long sub = int_value(st(state, "subIdx"));
        if (!started) {
            started = true;
            want = sub == 0 ? 16 : 1;
            // The clock starts when the coroutine first runs, so time spent before the loop got to
            // it is not counted.
            put(state, "t0", nb::float_(wall_clock()));
        } else {
            // A failed command is raised here and ends the read; only empty replies are asked
            // again.
            nb::object got = r.get();
            if (vb::len(got) == 0) {
                // The first and second empty reply lead to the same address being asked again,
                // because the data has not grown; the third in a row raises.
                if (++empty >= kEmptyPageReplies)
                    vb::raise("DriverException",
                              vb::percent(nb::str("ioFly-BLE %s: no Direct Parameter data at "
                                                  "address %s after %s replies"),
                                          vb::items(address_of(self),
                                                    nb::int_(sub + vb::len(data)),
                                                    nb::int_(kEmptyPageReplies))));
            } else {
                empty = 0;
                // The bytearray in the state grows in place, so nothing has to be put back.
                vb::call_method(data, VB_STR("extend"), got);
            }
        }
        const std::size_t have = static_cast<std::size_t>(vb::len(data));
        if (have < want) {
            // The next address follows what has arrived: with subindex 0 and 10 octets in hand,
            // address 10 is asked for next.
            const long long at = sub + static_cast<long long>(have);
            if (at > 0xFF)
                vb::fail_overflow("Direct Parameter address %lld does not fit in one octet", at);
            // None goes in the place of the statistics because the duration is added once for the
            // whole read, at the end, and not per command.
            return vb::Step::await(vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kConnectCmd),
                                                   nb::none(), one_octet(static_cast<long>(at))));
        }
        vb::call_method(vb::getattr(st(state, "stat"), VB_STR("sendReceiveDuration")),
                        VB_STR("add"), nb::float_(wall_clock() - float_value(st(state, "t0"))));
        ByteView view(data);
        // The last reply may bring more than was missing. With 20 octets gathered for a page, the
        // first 16 are answered; for a single address, just the first one.
        return vb::Step::done(bytes_of(view.bytes().first(want)));
    }
};

// The caller's values are converted where they enter, on the caller's thread
// (the steps run on the shared loop's).
using NotUsed = vb::AsGiven<"not used">;

VB_METHOD(IoFlyBleMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Stat) stat, (DeviceObject) iodd, (NotUsed) noLock),
R"(Coroutine: read a parameter of the device: index 0 is the Direct Parameter page 1 (16 octets for subIdx 0, else the octet at address subIdx, by command 1; given up after three replies without data), any other index an ISDU read (command 4). An index or subindex out of range raises OverflowError, IndexError for a port the master does not have, before anything is sent. noLock is not used.)") {
    // The gate is a local object: it lasts until this call returns, not until the coroutine has
    // run.
    const common::Gate gate(self);
    // The port serves to pick the statistics; neither the page command nor the ISDU payload
    // carries it.
    nb::object st_ = port_stat(self, port, stat);
    // Index 0 goes its own way since the page is read address by address; every other index is a
    // single exchange. Each page read gets a fresh bytearray, so two reads do not mix their data.
    if (index.value == 0)
        return vb::make_coroutine(
            "IoFlyBleMasterDriver.read", PageSteps{},
            state_of({{"self", self}, {"subIdx", subIdx}, {"stat", st_},
                      {"data", vb::checked(PyByteArray_FromStringAndSize(nullptr, 0))}}));
    // The payload is an argument, so it is built before the exchange exists: a value that does not
    // fit raises with no coroutine left unawaited.
    nb::object exchange = vb::call_method(self, VB_STR("_writeCmdEx"), nb::int_(kIsduCommand), st_,
                                          isdu_payload(index.value, subIdx.value));
    return then("IoFlyBleMasterDriver.read", exchange, vb::tuple_of({index, subIdx, iodd}),
                isdu_data);
}

VB_METHOD(IoFlyBleMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::MasterPort) port, (common::Index) index, (common::Subindex) subIdx,
           (common::Octets) data, (common::Stat) stat, (DeviceObject) iodd),
R"(Coroutine: ISDU write of data to (index, subIdx), also of index 0 (command 4): 1 when the checked reply carries data, else 0. An index, subindex or data that do not fit the frame (at most 247 octets of data) raise OverflowError, IndexError for a port the master does not have, before anything is sent.)") {
    const common::Gate gate(self);
    // Built in a step of its own, ahead of the exchange, so data that is too long raises before
    // anything is started.
    nb::object payload = isdu_payload(index.value, subIdx.value, data.bytes());
    nb::object exchange = vb::call_method(self, VB_STR("_writeCmdEx"), nb::int_(kIsduCommand),
                                          port_stat(self, port, stat), payload);
    // The reply passes the ISDU check before it becomes 1 or 0, so 0 means a checked reply without
    // data, not a reply that the check refused.
    return then("IoFlyBleMasterDriver.write", exchange, vb::tuple_of({index, subIdx, iodd}),
                [](nb::object reply, nb::handle state) { return flag_of(isdu_data(reply, state)); });
}

VB_METHOD(IoFlyBleMasterDriver, readPage1, "self, port, iodd=None, noneIfException=False, noLock=False",
          (self, (common::MasterPort) port, (DeviceObject) iodd,
           (common::Flag<"noneIfException">) noneIfException, (common::Flag<"noLock">) noLock),
R"(Coroutine: the Direct Parameter page 1 of the device as Korvane.parseDirectParameterPage gives it (page, process data in and out lengths, cycle time). A failed read raises DriverException "Device not found: ..." or, with noneIfException, gives (None, None, None, None). IndexError for a port the master does not have, before anything is sent.)") {
    const common::Gate gate(self);
    // The read is started on the loop: from another thread the bridged
    // read would run to its end at once.
    nb::object state = state_of({{"self", self}, {"port", port}, {"iodd", iodd},
                                 {"noneIfException", noneIfException}, {"noLock", noLock}});
    return vb::make_coroutine(
        "IoFlyBleMasterDriver.readPage1",
        [stage = 0](vb::Resume &r) mutable {
            nb::handle state = r.state;
            // Collects a failure from either source, the start of the read or its awaited result,
            // so that both are answered in the one place below.
            nb::object error;
            if (stage++ == 0) {
                nb::object read;
                // Starting the read can already raise, before there is anything to await, and
                // noneIfException has to cover that case as well.
                if (vb::Caught e = vb::attempt([&] {
                        nb::object self = st(state, "self");
                        // Index 0 with subindex 0 asks for all 16 octets of the page.
                        read = vb::call_method(
                            self, VB_STR("read"), st(state, "port"), nb::int_(0), nb::int_(0),
                            vb::call_method(self, VB_STR("_getStat"), st(state, "port")),
                            st(state, "iodd"), st(state, "noLock"));
                    })) {
                    // Errors outside the Exception family, such as asyncio's cancellation, must go
                    // on and may not become None values or a DriverException.
                    if (!e.matches(PyExc_Exception)) e.rethrow();
                    // Takes a reference of its own, because the Caught object ends with this block
                    // while the error is used after it.
                    error = nb::borrow(e.value());
                } else {
                    return vb::Step::await(read);
                }
            } else if (r.failed()) {
                if (!failed_with_exception(r)) r.get();
                error = r.error;
            }
            if (error.is_valid()) {
                // Four None values, as many as a successful answer has, so a caller can unpack
                // both alike.
                if (vb::truthy(st(state, "noneIfException")))
                    return vb::Step::done(vb::tuple_of({Py_None, Py_None, Py_None, Py_None}));
                vb::raise("DriverException", vb::add(nb::str("Device not found: "), vb::str(error)));
            }
            // Reached only when the awaited read succeeded: the first run returns or raises before
            // this point, and a failure has been dealt with above.
            return vb::Step::done(vb::call_method(vb::global(VB_STR("Korvane")),
                                                  VB_STR("parseDirectParameterPage"), r.value));
        },
        state);
}

VB_METHOD(IoFlyBleMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (PortsNotUsed) ports, (common::Stat) stat, (NotUsed) noLock),
R"(Coroutine: the process data in, a GATT read of the process-data characteristic (its duration added to stat's "sendReceiveDuration" when stat is given). ports and noLock are not used.)") {
    const common::Gate gate(self);
    // client_of raises at the call when there is no client, so that error does not wait for the
    // coroutine to run.
    nb::object reading = vb::call_method(client_of(self), VB_STR("read_gatt_char"), pd_uuid());
    // The start time is taken here, as the coroutine is made, so the duration includes the wait
    // until the loop runs it.
    return then("IoFlyBleMasterDriver.readProcessData", reading,
                vb::tuple_of({stat, nb::float_(wall_clock())}),
                [](nb::object value, nb::handle state) {
                    nb::object stat = vb::item(state, 0);
                    // Without statistics to keep, the value is passed on and no duration is worked
                    // out.
                    if (common::stat_kept(stat))
                        vb::call_method(vb::getattr(stat, VB_STR("sendReceiveDuration")),
                                        VB_STR("add"),
                                        nb::float_(wall_clock() - float_value(vb::item(state, 1))));
                    return value;
                });
}

VB_METHOD(IoFlyBleMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (PortsNotUsed) ports, (common::OctetsAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Coroutine: write the process data out pdOut (command 6): 1 when the reply carries data, else 0. Process data out of more than 251 octets raise the overflow error, and nothing is sent. ports is not used.)") {
    const common::Gate gate(self);
    // The payload is made before _writeCmd is called, so process data that is too long stops here
    // with no exchange begun.
    nb::object exchange = vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kWriteProcessDataCmd),
                                          stat, process_data_out_payload(pdOut.bytes()));
    return then("IoFlyBleMasterDriver.writeProcessData", exchange, nb::none(),
                [](nb::object data, nb::handle) { return flag_of(data); });
}

VB_METHOD(IoFlyBleMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (PortsNotUsed) ports, (common::OctetsAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Coroutine: the process data in (as readProcessData), then pdOut written (as writeProcessData). ports is not used.)") {
    const common::Gate gate(self);
    nb::object state = state_of({{"self", self}, {"ports", ports}, {"pdOut", pdOut},
                                 {"stat", stat}});
    return vb::make_coroutine(
        "IoFlyBleMasterDriver.transferProcessData",
        [stage = 0](vb::Resume &r) mutable {
            nb::handle state = r.state;
            nb::object self = st(state, "self");
            // The stage moves on as it is read, so each run handles the result awaited by the run
            // before.
            switch (stage++) {
            case 0:
                return vb::Step::await(vb::call_method(self, VB_STR("readProcessData"),
                                                       st(state, "ports"), st(state, "stat")));
            case 1:
                // A failed read is raised here, before the write is started. The value is kept in
                // the state because the next await replaces the result in r.
                put(state, "pdIn", r.get());
                return vb::Step::await(vb::call_method(self, VB_STR("writeProcessData"),
                                                       st(state, "ports"), st(state, "pdOut"),
                                                       st(state, "stat")));
            default:
                // A failed write is raised here, and the process data already read is then not
                // answered.
                r.get();
                return vb::Step::done(st(state, "pdIn"));
            }
        },
        state);
}

VB_METHOD(IoFlyBleMasterDriver, setWriteProcessDataValid, "self, port, pdValid",
          (self, (common::MasterPort) port, (common::Flag<"pdValid">) pdValid),
R"(Coroutine: mark the process data out valid (command 8 with 0x98) or invalid (0x99): 1 when the reply carries data, else 0. IndexError for a port the master does not have, before anything is sent.)") {
    const common::Gate gate(self);
    // The port selects the statistics through _getStat; the payload is the single octet and names
    // no port.
    nb::object exchange =
        vb::call_method(self, VB_STR("_writeCmd"), nb::int_(kProcessDataValidCmd),
                        vb::call_method(self, VB_STR("_getStat"), port),
                        one_octet(pdValid.value ? 0x98 : 0x99));
    return then("IoFlyBleMasterDriver.setWriteProcessDataValid", exchange, nb::none(),
                [](nb::object data, nb::handle) { return flag_of(data); });
}

// ---------------------------------------------------------------------------
// Master-side streaming.
// ---------------------------------------------------------------------------
VB_METHOD(IoFlyBleMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (PortsNotUsed) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Coroutine: set up master-side streaming: (0, sample time in ms) with the notifications of the process-data characteristic started (steps of 250 ms, 1 to 1000 of them), or (-1, sample time) when the framework samples by its own timer (nothing started then). port is not used.)") {
    const common::Gate gate(self);
    // stream_setup settles both the mode and the sample time; the time answered may therefore
    // differ from the one given.
    auto [timed, sampleTime] = stream_setup(self, sampleTimeMs, timedSampling);
    nb::object result;
    nb::object starting = nb::none();
    if (timed) {
        result = vb::tuple_of({nb::int_(-1), sampleTime});
    } else {
        // The queue, the counter and the sample time are set before notifications are started,
        // because _pdHandler reads all three with the first one. Samples of an earlier stream are
        // dropped here, and the counter at 0 lets the first notification through.
        vb::call_method(self, VB_STR("clearStreamBuffer"));
        vb::setattr(self, VB_STR("_streamDiscard"), nb::int_(0));
        vb::setattr(self, VB_STR("_pdSampleTimeMs"), sampleTime);
        starting = vb::call_method(client_of(self), VB_STR("start_notify"),
                                   pd_uuid(), vb::getattr(self, VB_STR("_pdHandler")));
        result = vb::tuple_of({nb::int_(0), sampleTime});
    }
    return vb::make_coroutine(
        "IoFlyBleMasterDriver.streamProcessDataStartCmd",
        [stage = 0](vb::Resume &r) mutable {
            nb::object starting = vb::item(r.state, 0);
            // With timer sampling there is nothing to await, so the first run falls through and
            // answers at once. Otherwise the second run raises a failed start below before it can
            // answer success.
            if (stage++ == 0 && !starting.is_none()) return vb::Step::await(starting);
            r.get();
            return vb::Step::done(vb::item(r.state, 1));
        },
        vb::tuple_of({starting, result}));
}

VB_METHOD(IoFlyBleMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(Coroutine: stop the notifications of the process-data characteristic; what is queued stays. A master that is not connected has none: MasterNotConnectedException.)") {
    const common::Gate gate(self);
    // The client's stop is asked for when the coroutine first runs: a stop
    // of the stream made on the loop's own thread (a disconnect, whose
    // clean-up has stopped the notifications already) drops this coroutine
    // unstarted, and with it no coroutine of the client's left unawaited.
    return call_on_loop("IoFlyBleMasterDriver.streamProcessDataStopCmd",
                        vb::getattr(self, VB_STR("_client")), VB_STR("stop_notify"),
                        vb::tuple_of({pd_uuid()}));
}

VB_METHOD(IoFlyBleMasterDriver, _hasData, "self", (self),
R"(The oldest queued stream sample: (number of octets, octets); (0, b'') when none is queued.)") {
    nb::object queue = vb::call_method(self, VB_STR("getStreamBuffer"));
    // A missing queue and an empty one both end as an object without a value, which is not the
    // same as None; the next line turns it into empty bytes, so the caller gets (0, b'') in both
    // cases.
    nb::object data = queue.is_none() ? nb::object() : common::take_queued_frame(queue);
    if (!data.is_valid()) data = nb::bytes("", 0);
    return vb::tuple_of({nb::int_(vb::len(data)), data});
}

VB_METHOD(IoFlyBleMasterDriver, _pdHandler, "self, characteristic, data", (self, characteristic, data),
R"(Notification of the process-data characteristic: one sample in every sample time / 250 ms is queued (the first after a start), the others dropped. An error is logged, never raised into the BLE library.)") {
    (void)characteristic;
    if (vb::Caught e = vb::attempt([&] {
        // Counts the notifications still to be dropped before the next one is queued.
        const long long left = int_value(vb::getattr(self, VB_STR("_streamDiscard")));
        if (left > 0) {
            vb::setattr(self, VB_STR("_streamDiscard"), nb::int_(left - 1));
            // Leaves the lambda, not the method; the method then ends normally with None.
            return;
        }
        nb::object queue = vb::call_method(self, VB_STR("getStreamBuffer"));
        // Without a queue, clearStreamBuffer is called to set one up, and it is then fetched
        // again.
        if (queue.is_none()) {
            vb::call_method(self, VB_STR("clearStreamBuffer"));
            queue = vb::call_method(self, VB_STR("getStreamBuffer"));
        }
        // The queue gets a bytes object of its own, so the sample does not depend on the buffer
        // handed in by the BLE library.
        vb::call_method(queue, VB_STR("put"), bytes_of(ByteView(data).bytes()));
        nb::object ms = vb::getattr(self, VB_STR("_pdSampleTimeMs"));
        // Whole steps, rounded down: 1000 ms gives 4, so one sample is queued and 3 are dropped;
        // 600 ms gives 2, so 1 is dropped; 100 ms gives 0, and nothing is dropped. Without a
        // sample time each notification counts.
        const long long step =
            ms.is_none() ? 1 : static_cast<long long>(float_value(ms)) / kSampleStepMs;
        // Set after the sample is queued: if queuing fails, the counter stays at 0 and the next
        // notification is tried at once.
        vb::setattr(self, VB_STR("_streamDiscard"), nb::int_(step > 1 ? step - 1 : 0));
    })) {
        // Ordinary errors end in the log with the sample lost and the stream going on; errors
        // outside the Exception family are raised.
        if (!e.matches(PyExc_Exception)) e.rethrow();

        log(front_end_logger(), VB_STR("warning"), "ioFly-BLE %s: dropping sample %s: %s",
            address_of(self), data, nb::borrow(e.value()));
    }
    return nb::none();
}

// The operations synchronous callers use as well.
VB_CLASS_STEP(IoFlyBleMasterDriver) {
    // Each name must already be an entry of the class, since the wrapper replaces it in place.
    // _hasData and _pdHandler are left out because they answer at once and give no coroutine. A
    // new coroutine method meant for synchronous callers has to be added to this list.
    nb::object hybrid = vb::global(VB_STR("hybrid_method"));
    for (const char *name : {"read", "write", "readPage1", "readProcessData", "writeProcessData",
                             "transferProcessData", "setWriteProcessDataValid",
                             "streamProcessDataStartCmd", "streamProcessDataStopCmd"})
        cls.attr(name, vb::call(hybrid, cls.entry(name)));
}

} // namespace VB_UNIT
} // namespace
