// IoFlyIpMasterDriver: master-side process-data streaming over UDP. The
// master sends process-data samples (datagrams beginning with 3) when asked
// with the stream request (command 48); the link's sample step
// (iofly_ip_link.cpp) keeps one sample in every sample time / 250 ms and
// queues it in the master's stream queue, or hands it to the stream reader.
// The stream state of a master (its sample time and the samples still to
// skip) is changed under the base driver's lock, which every receive
// holds, so a receive never sees half of it.
#include "iofly/iofly_ip.hpp"
#include "stream_queue.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iofly;

VB_EXTEND(IoFlyIpMasterDriver, "IoFlyIpMasterDriver");

constexpr double kStreamWait = 0.03;  // socket time-out of a stream read
constexpr long kRequestEvery = 3;     // empty reads between two stream requests

VB_METHOD(IoFlyIpMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (vb::AsGiven<"not used: the master has one port">) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Set up master-side streaming: (0, sample time in ms) for a stream of the master (steps of 250 ms, 1 to 1000 of them), (-1, sample time) when the framework samples by its own timer instead (nothing set up then). The connect command is sent once. A sample time out of range raises before anything is set up. port is not used.)") {
    bool timed;
    nb::object sampleTime;  // not a structured binding: the lambda below captures it
    std::tie(timed, sampleTime) = stream_setup(self, sampleTimeMs, timedSampling);
    if (timed) return vb::tuple_of({nb::int_(-1), sampleTime});
    vb::setattr(self, VB_STR("_streamReqCnt"), nb::int_(0));
    vb::call_method(self, VB_STR("clearStreamBuffer"));
    nb::object base = base_driver(self);
    nb::object address = address_of(self);
    with_link_lock(base, address, [&] {
        vb::setitem(vb::getattr(base, VB_STR("_pdSampleTimeMs")), address, sampleTime);
        vb::setitem(vb::getattr(base, VB_STR("_streamDiscard")), address, nb::int_(0));
        return nb::none();
    });
    vb::call_method(self, VB_STR("_sendConnectCmd"));
    return vb::tuple_of({nb::int_(0), sampleTime});
}

VB_METHOD(IoFlyIpMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(End master-side streaming: the master's samples are kept as its last process data again; nothing is sent. Without a stream nothing happens.)") {
    nb::object base = base_driver(self);
    nb::object address = address_of(self);
    with_link_lock(base, address, [&] {
        nb::object discards = vb::getattr(base, VB_STR("_streamDiscard"));
        if (vb::contains(discards, address)) {
            vb::delitem(discards, address);
            vb::call_method(vb::getattr(base, VB_STR("_pdSampleTimeMs")), VB_STR("pop"), address,
                            nb::none());
        }
        return nb::none();
    });
    return nb::none();
}

VB_METHOD(IoFlyIpMasterDriver, _hasData, "self", (self),
R"(The next stream sample: (number of octets, octets); (0, b'') when none came.

A queued sample is taken without sending anything. Otherwise, with the socket time-out at 0.03 s, the stream request (command 48, one try) goes out on the first empty read after a start and then on every fourth, and one receive waits for a sample. The socket time-out is set back in every case. The caller (the stream timer) holds the link lock.)") {
    nb::object queue = vb::call_method(self, VB_STR("getStreamBuffer"));
    nb::object data = common::take_queued_frame(queue);
    if (!data.is_valid()) {
        nb::object base = base_driver(self);
        nb::object stat = vb::call_method(self, VB_STR("_getStat"), nb::int_(0));
        vb::call_method(base, VB_STR("setUdpTimeout"), nb::float_(kStreamWait));
        vb::on_error([&] {
            const long long left = int_value(vb::getattr(self, VB_STR("_streamReqCnt")));
            if (left <= 0) {
                vb::setattr(self, VB_STR("_streamReqCnt"), nb::int_(kRequestEvery));
                if (vb::Caught e = vb::attempt([&] {
                    vb::call_method(self, VB_STR("_writeCmdEx"), nb::int_(kStreamRequestCmd), stat,
                                    vb::kw<"noLock">(nb::handle(Py_True)),
                                    vb::kw<"retries">(nb::int_(1)));
                })) {
                    if (!e.matches(PyExc_TimeoutError)) e.rethrow();
                }
            } else {
                vb::setattr(self, VB_STR("_streamReqCnt"), nb::int_(left - 1));
            }
            data = common::take_queued_frame(queue);
            if (!data.is_valid()) {
                if (vb::Caught e = vb::attempt([&] {
                    // The master's own address and record: the receive's
                    // step takes them as they are.
                    data = receive(base, address_of(self), stat, nb::none(), nb::none(),
                                   nb::none(), true, nb::int_(1));
                })) {
                    if (!e.matches(PyExc_TimeoutError)) e.rethrow();
                    data = nb::bytes("", 0);
                }
            }
        }, [&] {
            vb::call_method(base, VB_STR("setUdpTimeout"));
        });
        vb::call_method(base, VB_STR("setUdpTimeout"));
    }
    return vb::tuple_of({nb::int_(vb::len(data)), data});
}

} // namespace VB_UNIT
} // namespace
