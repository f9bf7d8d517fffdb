// Iq2MasterDriver: process data, SIO and streaming of the one port. The
// status telegram (0x22) brings the process data in after the status
// octet; command 0x23 takes the process data out, after which the master
// reports them pending (status bit 0x80) until it has taken them over.
// Streams are sampled by the framework's software timer only.
#include "iq2/iq2.hpp"

namespace {
namespace VB_UNIT {

using namespace korvane;
using namespace korvane::iq2;

// Most operations here are thin steps over two methods: readProcessData strips a status reply down
// to its process data, and writeProcessData sends data and polls until the master has taken them
// over. The SIO calls and transferProcessData go through these two, calling them by name on self.
// No state is kept between calls, and each exchange fetches fresh data. The streaming calls only
// work out limits and a period for the software timer; they issue no telegram themselves.
VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

constexpr std::uint8_t kWriteProcessData = 0x23;
// 200 pauses of 0.001 s give about 0.2 s of sleeping. The status exchanges between them come on
// top, so the real limit is longer on a slow line.
constexpr int kPdOutPolls = 200;
constexpr double kPdOutPollPause = 0.001;

VB_METHOD(Iq2MasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (common::MasterPorts) ports, (common::Stat) stat,
           (common::Flag<"noLock">) noLock),
R"(The process data in of the port: the status reply without its status octet. ports selects the one port (IndexError for a port the master does not have).)") {
    // ports is checked when the argument is converted and then dropped, because the status command
    // carries no port number. noLock is handed on for a caller that already holds the master's
    // lock.
    nb::object payload = vb::call_method(self, VB_STR("_getStatusPdIn"), stat, noLock);
    ByteView view(payload);
    // A payload of 80 12 34 gives 12 34, and one with only the status octet gives empty bytes. An
    // empty payload is passed through as it is, since subspan(1) on an empty span is undefined
    // behaviour.
    return bytes_of(view.bytes().empty() ? view.bytes() : view.bytes().subspan(1));
}

VB_METHOD(Iq2MasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (common::MasterPorts) ports, (common::OctetsAs<"pdOut">) pdOut,
           (common::Stat) stat),
R"(Send the process data out pdOut and wait until the master has taken them over (status bit 0x80 clear; at most 200 polls 1 ms apart): 0. Data the master never takes over raise DriverException. ports selects the one port: a port the master does not have raises IndexError, data that are no octets TypeError or ValueError, before anything is sent.)") {
    // No noLock is given here or in the polls, so each exchange takes the lock for itself and
    // another thread's exchange may fall between them.
    vb::call_method(self, VB_STR("_iolCmd"), nb::int_(kWriteProcessData), pdOut, stat);
    for (int i = 0; i < kPdOutPolls; ++i) {
        // The first poll comes before any pause, so data taken over at once cost one status
        // exchange and no sleep. An exception from the status read ends the wait and passes on.
        if (!vb::truthy(vb::call_method(self, VB_STR("_getStatusPdOutSet"), stat)))
            return nb::int_(0);
        common::pause(VB_CONST(PyFloat_FromDouble(kPdOutPollPause)));
    }
    // By now the data have been sent, so this exception does not mean that the master discarded
    // them.
    vb::raise("DriverException",
              vb::percent(nb::str("%s %s: process data out still pending after %s polls"),
                          vb::items(driver_name(self), address_of(self), nb::int_(kPdOutPolls))));
}

VB_METHOD(Iq2MasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (common::PortSelection) ports, (common::OctetsAs<"pdOut">) pdOut,
           (common::Stat) stat),
R"(Read the process data in, then write pdOut: the data read (before the write). Data that are no octets are refused before the read.)") {
    // The read and the write are separate exchanges, not one atomic step. If the write raises, the
    // data already read are lost to the caller.
    nb::object in = vb::call_method(self, VB_STR("readProcessData"), ports, stat);
    vb::call_method(self, VB_STR("writeProcessData"), ports, pdOut, stat);
    return in;
}

VB_METHOD(Iq2MasterDriver, readSioInput, "self, ports, stat",
          (self, (common::PortSelection) ports, (common::Stat) stat),
R"(The SIO input: the first octet of the process data in. A reply without process data raises DriverException.)") {
    nb::object in = vb::call_method(self, VB_STR("readProcessData"), ports, stat);
    ByteView view(in);
    // Without this check an empty reply would be indexed out of bounds below.
    if (view.bytes().empty())
        vb::raise("DriverException",
                  vb::percent(nb::str("%s %s: no process data in for the SIO input"),
                              vb::items(driver_name(self), address_of(self))));
    return nb::int_(view.bytes()[0]);
}

VB_METHOD(Iq2MasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (common::MasterPorts) ports, (SioValue) value, (common::Stat) stat),
R"(Write the SIO output: an integer (a truth value counts as 0 or 1) as one octet, anything else as the octets to send: 0. An integer outside 0..255 raises ValueError before anything is sent.)") {
    nb::object out;
    // Python's bool is a subclass of int, so True takes this branch too and is sent as the single
    // octet 01.
    if (PyLong_Check(value.ptr())) {
        // The cast keeps only the low eight bits, so 256 would turn into 0. It relies on the range
        // having been enforced when value was converted.
        const auto octet = static_cast<std::uint8_t>(int_value(value));
        out = bytes_of({&octet, 1});
    } else {
        out = nb::borrow(value);
    }
    return vb::call_method(self, VB_STR("writeProcessData"), ports, out, stat);
}

VB_METHOD(Iq2MasterDriver, getStreamingSpec, "self", (self),
R"(The streaming limits (scale, minDt, maxDt, minDtTimedMs): (1, 2147483647, -1, 1), on Windows (1, 2147483647, -1, 50); maxDt -1: no master-side streaming.)") {
    (void)self;
    // The order is fixed, because streamProcessDataStartCmd picks these values out by index 0 to
    // 3.
    return vb::tuple_of({nb::int_(1), nb::int_(2147483647), nb::int_(-1),
                         nb::int_(on_windows() ? 50 : 1)});
}

VB_METHOD(Iq2MasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::MasterPort) port,
           (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (common::FlagOrNone<"timedSampling">) timedSampling),
R"(Start a stream: (-1, the sample period in ms) for the framework's software timer; the errors of the framework's check pass on, and a check that does not choose timed sampling raises NotSupportedError "IQ2: only SW streaming available".)") {
    nb::object spec = vb::call_method(self, VB_STR("getStreamingSpec"));
    nb::object setup = vb::call_method(self, VB_STR("_checkStreamSetup"), sampleTimeMs,
                                       vb::item(spec, 0), vb::item(spec, 1), vb::item(spec, 2),
                                       vb::item(spec, 3), timedSampling);
    if (!vb::truthy(vb::item(setup, 2)))
        vb::raise("NotSupportedError", nb::str("IQ2: only SW streaming available"));
    // The period is the product of the first two setup items: 100 and 1 give (-1, 100).
    // Multiplying them as Python numbers avoids overflow of a C++ integer.
    return vb::tuple_of({nb::int_(-1), vb::checked(PyNumber_Multiply(vb::item(setup, 0).ptr(),
                                                                     vb::item(setup, 1).ptr()))});
}

IQ2_REFUSED(getWriteProcessData, "self, ports, stat");
IQ2_REFUSED(readDigitalInput, "self, ports, stat");
IQ2_REFUSED(writeDigitalOutput, "self, ports, value, stat");
IQ2_REFUSED(getWriteDigitalOutput, "self, ports, stat");
IQ2_REFUSED(getWriteSioOutput, "self, ports, stat");
IQ2_REFUSED(parseStreamProcessDataCmd, "self, data, finish");
IQ2_REFUSED(streamProcessDataStopCmd, "self");

} // namespace VB_UNIT
} // namespace
