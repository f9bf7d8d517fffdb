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

// Carries data between Python callers and the simulated master's core: parameters, process data,
// digital and SIO values, BLOB test data and streams. The parameter types in each signature
// convert the arguments first; to_core then applies the guard where asked and hands the converted
// values on. read and write can skip the core's Python method and run its step directly. Streaming
// has an order: the start command makes the core sample into its queue _pdStreamData, _hasData and
// parseStreamProcessDataCmd look into that queue, and the stop command ends it with a marker.
// Failed samples are counted on the driver, in _pdErrors.
VB_EXTEND(SimMasterDriver, "SimMasterDriver");

using common::core_of;

// The guard (unless `check` is false), then the core's operation of the
// same name with the converted arguments.
template <typename... A>
nb::object to_core(nb::handle self, PyObject *name, bool check, A &&...args) {
    // The guard reports by raising, so a refused call leaves here before the core is touched. It
    // is called by name on self, the same way the operations that do not use to_core call it.
    if (check) vb::call_method(self, VB_STR("_checkComm"));
    // The core's result goes back unchanged. Operations that promise None, such as
    // setReadProcessData, therefore drop it themselves and return None.
    return vb::call_method(core_of(self), name, std::forward<A>(args)...);
}

using Ports = common::PortSelectionKept;
// Marks an argument that is taken as it comes, without conversion or refusal. It is still handed
// to the core where the core's signature has a place for it, as noLock is in readProcessData, so
// the positions of the arguments stay right.
#define SIM_NOT_USED(name) (vb::AsGiven<"not used by a simulated master">) name
// Takes iodd without conversion. Both macros wrap just the type, so the parameter keeps its plain
// name in the method body, and both are undefined at the end so that they stay local to these
// methods.
#define SIM_IODD(name)                                                                         \
    (vb::AsGiven<"the front end's object of the device, which gives the text of an IO-Link "   \
                 "error">) name

// ---------------------------------------------------------------------------
// Parameters (ISDU).
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, (common::PortInt) port, (common::Index) index, (pellune::Integer<"subindex">) subIdx,
           (common::Stat) stat, SIM_IODD(iodd), SIM_NOT_USED(noLock)),
R"(ISDU read of (index, subIdx) from the simulated device at port. IOLinkException (error code 1, its text from iodd) when the port has no device in an IO-Link mode. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    // The guard stands here by itself because read does not go through to_core; without it an
    // unplugged or disconnected master would still answer.
    vb::call_method(self, VB_STR("_checkComm"));
    // The core's own step with the values converted here (a core whose read
    // is overridden is called with them).
    nb::object core = core_of(self);
    // The lambda is the direct step and takes just the values that core_read needs: stat and
    // noLock are left out. The list after it is the full argument list of the Python method, in
    // the order of its signature, because an overriding read is called with that. A new parameter
    // of read has to be added to this list too.
    return common::own_or_call(
        core, pellune::core_class(), VB_STR("read"),
        [&] { return pellune::core_read(core, port, index, subIdx, iodd); }, port, index, subIdx,
        stat, iodd, noLock);
}

VB_METHOD(SimMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, (common::PortInt) port, (common::Index) index, (pellune::Integer<"subindex">) subIdx,
           (common::Octets) data, (common::Stat) stat, SIM_IODD(iodd)),
R"(ISDU write of data to (index, subIdx) of the simulated device at port. IOLinkException (error code 1) when the port has no device in an IO-Link mode. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    vb::call_method(self, VB_STR("_checkComm"));
    // The core's own step with the values converted here (a core whose write
    // is overridden is called with them).
    nb::object core = core_of(self);
    // Built like read: the short argument list in the lambda is for the direct step, the full one
    // after it, with stat, for an overriding write. data is converted once, before either route,
    // so both are given the same octets.
    return common::own_or_call(
        core, pellune::core_class(), VB_STR("write"),
        [&] { return pellune::core_write(core, port, index, subIdx, data, iodd); }, port, index,
        subIdx, data, stat, iodd);
}

// ---------------------------------------------------------------------------
// Process data.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, (Ports) ports, (common::Stat) stat, SIM_NOT_USED(noLock)),
R"(Process data in of ports (see the core): one zero byte where no simulated device is.)") {
    // noLock has no effect here, but it is the third argument of the core's operation as well and
    // is passed on in its place.
    return to_core(self, VB_STR("readProcessData"), true, ports, stat, noLock);
}

VB_METHOD(SimMasterDriver, writeProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (common::PdOutPerPortAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Store process data out of ports (see the core); 0 per port.)") {
    // ports and pdOut are converted separately, each by its own parameter type, and reach the core
    // as two arguments; pairing the values with the ports is left to the core.
    return to_core(self, VB_STR("writeProcessData"), true, ports, pdOut, stat);
}

VB_METHOD(SimMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, (Ports) ports, (common::PdOutPerPortAs<"pdOut">) pdOut, (common::Stat) stat),
R"(Write process data out to the simulated devices of ports and read their process data in (see the core).)") {
    return to_core(self, VB_STR("transferProcessData"), true, ports, pdOut, stat);
}

VB_METHOD(SimMasterDriver, getWriteProcessData, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Process data out last written to ports, cut to the ports' configured length (see the core).)") {
    return to_core(self, VB_STR("getWriteProcessData"), true, ports, stat);
}

VB_METHOD(SimMasterDriver, setReadProcessData, "self, ports, pdIn, invalid=False",
          (self, (Ports) ports, (common::PerPortAs<"pdIn">) pdIn,
           (common::PerPortAs<"invalid">) invalid),
R"(Give the simulated devices of ports the process data in (and invalid flags) they answer; no connection is needed.)") {
    // false skips the guard, so a test can lay down the answers before connect, or while the
    // master is unplugged. The result of the core is dropped, as in the other setters of simulated
    // inputs.
    to_core(self, VB_STR("setReadProcessData"), false, ports, pdIn, invalid);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setReadDigitalInput, "self, ports, value",
          (self, (Ports) ports, (common::PerPortAs<"value">) value),
R"(Give the simulated devices of ports the digital input of pin 2 they answer; no connection is needed.)") {
    to_core(self, VB_STR("setReadDigitalInput"), false, ports, value);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setReadSioInput, "self, ports, value",
          (self, (Ports) ports, (common::PerPortAs<"value">) value),
R"(Give the simulated devices of ports the SIO input of pin 4 they answer; no connection is needed.)") {
    to_core(self, VB_STR("setReadSioInput"), false, ports, value);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setBlobRead, "self, port, bid, data",
          (self, (common::PortInt) port, (pellune::BlobId) bid, (pellune::BlobData) data),
R"(Give the simulated device at port data to answer BLOB reads of channel bid with; no connection is needed. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    // bid and data have passed their converters by now, so a value these refuse does not reach the
    // core and the data stored for the channel stays as it was.
    to_core(self, VB_STR("setBlobRead"), false, port, bid, data);
    return nb::none();
}

VB_METHOD(SimMasterDriver, getBlobWritten, "self, port, bid",
          (self, (common::PortInt) port, (pellune::BlobId) bid),
R"(The data last written to BLOB channel bid of the simulated device at port; no connection is needed. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    // Counterpart of setBlobRead for the other direction: a test reads here what was written to
    // the channel. It stays usable after a disconnect, since the guard is skipped.
    return to_core(self, VB_STR("getBlobWritten"), false, port, bid);
}

// A forward without a guard step, unlike streamProcessDataStopCmd below, so the limits can be
// asked for before connecting and before a stream is started.
VB_FORWARD(SimMasterDriver, getStreamingSpec, "self", "core",
R"(The limits of process-data streaming: (scale, minDt, maxDt, minDtTimedMs).)");

VB_METHOD(SimMasterDriver, getStatusPdInvalid, "self, port", (self, (common::PortInt) port),
R"(Whether the process data in of port is invalid: True where no simulated device is. The port is a number from 0, or -numPorts to -1 counted from the end (IndexError for one outside).)") {
    return to_core(self, VB_STR("getStatusPdInvalid"), true, port);
}

// ---------------------------------------------------------------------------
// Digital and SIO input and output.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, readDigitalInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(Digital input of pin 2 of ports: 0 where no simulated device is.)") {
    return to_core(self, VB_STR("readDigitalInput"), true, ports, stat);
}

VB_METHOD(SimMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Stat) stat),
R"(Set the digital output of pin 2 of ports (an int each); returns 0.)") {
    return to_core(self, VB_STR("writeDigitalOutput"), true, ports, value, stat);
}

VB_METHOD(SimMasterDriver, getWriteDigitalOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(The digital output of pin 2 of ports last set.)") {
    return to_core(self, VB_STR("getWriteDigitalOutput"), true, ports, stat);
}

VB_METHOD(SimMasterDriver, readSioInput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(SIO input of pin 4 of ports: 0 where no simulated device is.)") {
    return to_core(self, VB_STR("readSioInput"), true, ports, stat);
}

VB_METHOD(SimMasterDriver, writeSioOutput, "self, ports, value, stat",
          (self, (Ports) ports, (common::PerPortAs<"value">) value, (common::Stat) stat),
R"(Set the SIO output of pin 4 of ports: one byte (0..255) each, kept as the ports' process data out; returns 0.)") {
    // Because the byte is kept as process data out, this call and writeProcessData work on the
    // same state of a port; they are not two independent outputs.
    return to_core(self, VB_STR("writeSioOutput"), true, ports, value, stat);
}

VB_METHOD(SimMasterDriver, getWriteSioOutput, "self, ports, stat",
          (self, (Ports) ports, (common::Stat) stat),
R"(The SIO output of pin 4 of ports last set, as an int.)") {
    return to_core(self, VB_STR("getWriteSioOutput"), true, ports, stat);
}

// ---------------------------------------------------------------------------
// The simulator's side of the stream hooks.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, (common::PortNumber) port, (common::RealMilliseconds<"sampleTimeMs">) sampleTimeMs,
           (pellune::TimedSampling) timedSampling),
R"(Start the core's sampling of the process data in of port: (status, sample time in ms) of the core.)") {
    // The core does the sampling and fills the queue that parseStreamProcessDataCmd empties. Its
    // pair of status and sample time is returned as it is, so the caller sees the time the core
    // reports and not the one asked for.
    return to_core(self, VB_STR("streamProcessDataStartCmd"), true, port, sampleTimeMs,
                   timedSampling);
}

VB_METHOD(SimMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, SIM_NOT_USED(data), (common::Flag<"finish">) finish),
R"(The next sample the core's sampling has queued (the end marker None after its stop); None before the first start, when there is no queue yet. A sample whose read failed (its exception in the queue) is counted among the stream's failed reads (streamProcessDataGetNumErrors) and passed over; None when nothing but such samples waited. data is not used.)") {
    vb::call_method(self, VB_STR("_checkComm"));
    nb::object core = core_of(self);
    nb::object queue = vb::getattr(core, VB_STR("_pdStreamData"));
    // Without this test the empty() call further down would be made on None. The caller cannot
    // tell this None from the end marker by its value.
    if (queue.is_none()) return nb::none();
    for (;;) {
        // Each pass takes one further item from the core. With two failed reads and then a sample
        // waiting, the loop runs three times, adds 2 to _pdErrors and returns the sample.
        nb::object item = vb::call_method(core, VB_STR("parseStreamProcessDataCmd"), data, finish);
        // A failed read lies in the queue as an exception object; it is a value here and has not
        // been raised. Anything else, the end marker None included, ends the loop and is returned.
        if (!PyExceptionInstance_Check(item.ptr())) return item;
        // Counted before the test for an empty queue, so a failed read that was the last item
        // still counts: with just one exception waiting, _pdErrors rises by 1 and the answer is
        // None.
        vb::setattr(self, VB_STR("_pdErrors"),
                    vb::add(vb::getattr(self, VB_STR("_pdErrors")), nb::int_(1)));
        // The read that found the failure asked for one item: nothing left
        // is no error of the stream.
        if (vb::truthy(vb::call_method(queue, VB_STR("empty")))) return nb::none();
    }
}

// Guarded through after(), so stopping needs a connected, plugged-in master. The end marker queued
// by the core reaches the reader later, through parseStreamProcessDataCmd, after the samples
// queued before it.
VB_FORWARD(SimMasterDriver, streamProcessDataStopCmd, "self",
           vb::to("core").after("_checkComm").returning_none(),
R"(Stop the core's sampling; the core queues the end marker.)");

VB_METHOD(SimMasterDriver, _checkStreamPort, "self, port", (self, (common::MasterPort) port),
R"(Refuse a port that cannot be streamed: TypeError for a port that is no integer, IndexError for one the master does not have or a negative one, DriverException "No simulation device available at port <port>" for a port without a simulated device (it would stream one zero byte per sample).)") {
    // Called for its refusal alone; the device object it returns is dropped. The port's type and
    // range have been checked by the parameter type before this line.
    vb::call_method(core_of(self), VB_STR("getSimDevices"), port); // refuses an empty port
    return nb::none();
}

VB_METHOD(SimMasterDriver, _hasData, "self", (self),
R"((whether a sample waits in the core's queue, None); (False, None) before the first start.)") {
    // Not guarded, so asking whether data waits does not raise for a lost connection; the guard
    // comes with parseStreamProcessDataCmd.
    nb::object queue = vb::getattr(core_of(self), VB_STR("_pdStreamData"));
    // The None test has to come first, since there is no queue to ask before the first start. Any
    // queued item counts as waiting, also an end marker or the exception of a failed read, so True
    // does not promise that the next parse returns a sample.
    bool waiting = !queue.is_none() && !vb::truthy(vb::call_method(queue, VB_STR("empty")));
    return vb::tuple_of({nb::bool_(waiting), nb::handle(Py_None)});
}

#undef SIM_NOT_USED
#undef SIM_IODD

} // namespace VB_UNIT
} // namespace
