// SimMasterDriver: data access. Each operation is a thin layer over the
// operation of the same name of the master core: the communication guard
// (_checkComm: MasterNotConnectedException while not connected, else
// CommunicationFailedError while unplugged) where a real master would have
// to be reached, then one call of the core with the same arguments.
//
// Not guarded, since they only set up the simulation or describe it: the
// simulated inputs (setReadProcessData, setReadDigitalInput,
// setReadSioInput), the BLOB test data (setBlobRead, getBlobWritten) and the
// stream limits (getStreamingSpec); the core still checks that it is valid.
#include "accessors.hpp"
#include "pellune.hpp"
#include "ports.hpp"

namespace {
namespace VB_UNIT {

VB_EXTEND(SimMasterDriver, "SimMasterDriver");

using common::core_of;

// The guard, then the core's operation of the same name.
constexpr vb::Forward guarded = vb::to("core").after("_checkComm");

// ---------------------------------------------------------------------------
// Parameters (ISDU).
// ---------------------------------------------------------------------------

VB_FORWARD(SimMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
           guarded,
R"(ISDU read of (index, subIdx) from the simulated device at port. IOLinkException (error code 1, its text from iodd) when the port has no device in an IO-Link mode. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)");

VB_FORWARD(SimMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None", guarded,
R"(ISDU write of data to (index, subIdx) of the simulated device at port. IOLinkException (error code 1) when the port has no device in an IO-Link mode. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)");

// ---------------------------------------------------------------------------
// Process data.
// ---------------------------------------------------------------------------

VB_FORWARD(SimMasterDriver, readProcessData, "self, ports, stat, noLock=False", guarded,
R"(Process data in of ports (see the core): one zero byte where no simulated device is.)");

VB_FORWARD(SimMasterDriver, writeProcessData, "self, ports, pdOut, stat", guarded,
R"(Store process data out of ports (see the core); 0 per port.)");

VB_FORWARD(SimMasterDriver, transferProcessData, "self, ports, pdOut, stat", guarded,
R"(Write process data out to the simulated devices of ports and read their process data in (see the core).)");

VB_FORWARD(SimMasterDriver, getWriteProcessData, "self, ports, stat", guarded,
R"(Process data out last written to ports, cut to the ports' configured length (see the core).)");

VB_FORWARD(SimMasterDriver, setReadProcessData, "self, ports, pdIn, invalid=False",
           vb::to("core").returning_none(),
R"(Give the simulated devices of ports the process data in (and invalid flags) they answer; no connection is needed.)");

VB_FORWARD(SimMasterDriver, setReadDigitalInput, "self, ports, value",
           vb::to("core").returning_none(),
R"(Give the simulated devices of ports the digital input of pin 2 they answer; no connection is needed.)");

VB_FORWARD(SimMasterDriver, setReadSioInput, "self, ports, value", vb::to("core").returning_none(),
R"(Give the simulated devices of ports the SIO input of pin 4 they answer; no connection is needed.)");

VB_FORWARD(SimMasterDriver, setBlobRead, "self, port, bid, data", vb::to("core").returning_none(),
R"(Give the simulated device at port data to answer BLOB reads of channel bid with; no connection is needed. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)");

VB_FORWARD(SimMasterDriver, getBlobWritten, "self, port, bid", "core",
R"(The data last written to BLOB channel bid of the simulated device at port; no connection is needed. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)");

VB_FORWARD(SimMasterDriver, getStreamingSpec, "self", "core",
R"(The limits of process-data streaming: (scale, minDt, maxDt, minDtTimedMs).)");

VB_FORWARD(SimMasterDriver, getStatusPdInvalid, "self, port", guarded,
R"(Whether the process data in of port is invalid: True where no simulated device is. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)");

// ---------------------------------------------------------------------------
// Digital and SIO input and output.
// ---------------------------------------------------------------------------

VB_FORWARD(SimMasterDriver, readDigitalInput, "self, ports, stat", guarded,
R"(Digital input of pin 2 of ports: 0 where no simulated device is.)");

VB_FORWARD(SimMasterDriver, writeDigitalOutput, "self, ports, value, stat", guarded,
R"(Set the digital output of pin 2 of ports (an int each); returns 0.)");

VB_FORWARD(SimMasterDriver, getWriteDigitalOutput, "self, ports, stat", guarded,
R"(The digital output of pin 2 of ports last set.)");

VB_FORWARD(SimMasterDriver, readSioInput, "self, ports, stat", guarded,
R"(SIO input of pin 4 of ports: 0 where no simulated device is.)");

VB_FORWARD(SimMasterDriver, writeSioOutput, "self, ports, value, stat", guarded,
R"(Set the SIO output of pin 4 of ports: one byte (0..255) each, kept as the ports' process data out; returns 0.)");

VB_FORWARD(SimMasterDriver, getWriteSioOutput, "self, ports, stat", guarded,
R"(The SIO output of pin 4 of ports last set, as an int.)");

// ---------------------------------------------------------------------------
// The simulator's side of the stream hooks.
// ---------------------------------------------------------------------------

VB_FORWARD(SimMasterDriver, streamProcessDataStartCmd,
           "self, port, sampleTimeMs=100, timedSampling=None",
           guarded,
R"(Start the core's sampling of the process data in of port: (status, sample time in ms) of the core.)");

VB_METHOD(SimMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, data, finish),
R"(The next sample the core's sampling has queued (the end marker None after its stop); None before the first start, when there is no queue yet. A sample whose read failed (its exception in the queue) is counted among the stream's failed reads (streamProcessDataGetNumErrors) and passed over; None when nothing but such samples waited. data is not used.)") {
    vb::call_method(self, VB_STR("_checkComm"));
    nb::object core = core_of(self);
    nb::object queue = vb::getattr(core, VB_STR("_pdStreamData"));
    if (queue.is_none()) return nb::none();
    for (;;) {
        nb::object item = vb::call_method(core, VB_STR("parseStreamProcessDataCmd"), data, finish);
        if (!PyExceptionInstance_Check(item.ptr())) return item;
        vb::setattr(self, VB_STR("_pdErrors"),
                    vb::add(vb::getattr(self, VB_STR("_pdErrors")), nb::int_(1)));
        // The read that found the failure asked for one item: nothing left
        // is no error of the stream.
        if (vb::truthy(vb::call_method(queue, VB_STR("empty")))) return nb::none();
    }
}

VB_FORWARD(SimMasterDriver, streamProcessDataStopCmd, "self", guarded.returning_none(),
R"(Stop the core's sampling; the core queues the end marker.)");

VB_METHOD(SimMasterDriver, _checkStreamPort, "self, port", (self, port),
R"(Refuse a port that cannot be streamed: TypeError for a port that is no integer, IndexError for one the master does not have or a negative one, DriverException "No simulation device available at port <port>" for a port without a simulated device (it would stream one zero byte per sample).)") {
    common::master_port(self, port, false);
    vb::call_method(core_of(self), VB_STR("getSimDevices"), port); // refuses an empty port
    return nb::none();
}

VB_METHOD(SimMasterDriver, _hasData, "self", (self),
R"((whether a sample waits in the core's queue, None); (False, None) before the first start.)") {
    nb::object queue = vb::getattr(core_of(self), VB_STR("_pdStreamData"));
    bool waiting = !queue.is_none() && !vb::truthy(vb::call_method(queue, VB_STR("empty")));
    return vb::tuple_of({nb::bool_(waiting), nb::handle(Py_None)});
}

} // namespace VB_UNIT
} // namespace
