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
#include "pellune.hpp"

namespace {

VB_EXTEND(SimMasterDriver, "SimMasterDriver");

nb::object core_of(nb::handle self) { return vb::getattr(self, VB_STR("core")); }

// The guard, then the core's operation `name` with the arguments.
template <typename... A>
nb::object guarded(nb::handle self, PyObject *name, A &&...args) {
    vb::call_method(self, VB_STR("_checkComm"));
    return vb::call_method(core_of(self), name, std::forward<A>(args)...);
}

template <typename... A>
nb::object unguarded(nb::handle self, PyObject *name, A &&...args) {
    return vb::call_method(core_of(self), name, std::forward<A>(args)...);
}

// ---------------------------------------------------------------------------
// Parameters (ISDU).
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False",
          (self, port, index, subIdx, stat, iodd, noLock),
R"(ISDU read of (index, subIdx) from the simulated device at port. IOLinkException (error code 1, its text from iodd) when the port has no device in an IO-Link mode.)") {
    return guarded(self, VB_STR("read"), port, index, subIdx, stat, iodd, noLock);
}

VB_METHOD(SimMasterDriver, write, "self, port, index, subIdx, data, stat, iodd=None",
          (self, port, index, subIdx, data, stat, iodd),
R"(ISDU write of data to (index, subIdx) of the simulated device at port. IOLinkException (error code 1) when the port has no device in an IO-Link mode.)") {
    return guarded(self, VB_STR("write"), port, index, subIdx, data, stat, iodd);
}

// ---------------------------------------------------------------------------
// Process data.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, readProcessData, "self, ports, stat, noLock=False",
          (self, ports, stat, noLock),
R"(Process data in of ports (see the core): one zero byte where no simulated device is.)") {
    return guarded(self, VB_STR("readProcessData"), ports, stat, noLock);
}

VB_METHOD(SimMasterDriver, writeProcessData, "self, ports, pdOut, stat", (self, ports, pdOut, stat),
R"(Store process data out of ports (see the core); 0 per port.)") {
    return guarded(self, VB_STR("writeProcessData"), ports, pdOut, stat);
}

VB_METHOD(SimMasterDriver, transferProcessData, "self, ports, pdOut, stat",
          (self, ports, pdOut, stat),
R"(Write process data out to the simulated devices of ports and read their process data in (see the core).)") {
    return guarded(self, VB_STR("transferProcessData"), ports, pdOut, stat);
}

VB_METHOD(SimMasterDriver, getWriteProcessData, "self, ports, stat", (self, ports, stat),
R"(Process data out last written to ports, cut to the ports' configured length (see the core).)") {
    return guarded(self, VB_STR("getWriteProcessData"), ports, stat);
}

VB_METHOD(SimMasterDriver, setReadProcessData, "self, ports, pdIn, invalid=False",
          (self, ports, pdIn, invalid),
R"(Give the simulated devices of ports the process data in (and invalid flags) they answer; no connection is needed.)") {
    unguarded(self, VB_STR("setReadProcessData"), ports, pdIn, invalid);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setReadDigitalInput, "self, ports, value", (self, ports, value),
R"(Give the simulated devices of ports the digital input of pin 2 they answer; no connection is needed.)") {
    unguarded(self, VB_STR("setReadDigitalInput"), ports, value);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setReadSioInput, "self, ports, value", (self, ports, value),
R"(Give the simulated devices of ports the SIO input of pin 4 they answer; no connection is needed.)") {
    unguarded(self, VB_STR("setReadSioInput"), ports, value);
    return nb::none();
}

VB_METHOD(SimMasterDriver, setBlobRead, "self, port, bid, data", (self, port, bid, data),
R"(Give the simulated device at port data to answer BLOB reads of channel bid with; no connection is needed.)") {
    unguarded(self, VB_STR("setBlobRead"), port, bid, data);
    return nb::none();
}

VB_METHOD(SimMasterDriver, getBlobWritten, "self, port, bid", (self, port, bid),
R"(The data last written to BLOB channel bid of the simulated device at port; no connection is needed.)") {
    return unguarded(self, VB_STR("getBlobWritten"), port, bid);
}

VB_METHOD(SimMasterDriver, getStreamingSpec, "self", (self),
R"(The limits of process-data streaming: (scale, minDt, maxDt, minDtTimedMs).)") {
    return unguarded(self, VB_STR("getStreamingSpec"));
}

VB_METHOD(SimMasterDriver, getStatusPdInvalid, "self, port", (self, port),
R"(Whether the process data in of port is invalid: True where no simulated device is.)") {
    return guarded(self, VB_STR("getStatusPdInvalid"), port);
}

// ---------------------------------------------------------------------------
// Digital and SIO input and output.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, readDigitalInput, "self, ports, stat", (self, ports, stat),
R"(Digital input of pin 2 of ports: 0 where no simulated device is.)") {
    return guarded(self, VB_STR("readDigitalInput"), ports, stat);
}

VB_METHOD(SimMasterDriver, writeDigitalOutput, "self, ports, value, stat",
          (self, ports, value, stat),
R"(Set the digital output of pin 2 of ports (an int each); returns 0.)") {
    return guarded(self, VB_STR("writeDigitalOutput"), ports, value, stat);
}

VB_METHOD(SimMasterDriver, getWriteDigitalOutput, "self, ports, stat", (self, ports, stat),
R"(The digital output of pin 2 of ports last set.)") {
    return guarded(self, VB_STR("getWriteDigitalOutput"), ports, stat);
}

VB_METHOD(SimMasterDriver, readSioInput, "self, ports, stat", (self, ports, stat),
R"(SIO input of pin 4 of ports: 0 where no simulated device is.)") {
    return guarded(self, VB_STR("readSioInput"), ports, stat);
}

VB_METHOD(SimMasterDriver, writeSioOutput, "self, ports, value, stat", (self, ports, value, stat),
R"(Set the SIO output of pin 4 of ports: one byte (0..255) each, kept as the ports' process data out; returns 0.)") {
    return guarded(self, VB_STR("writeSioOutput"), ports, value, stat);
}

VB_METHOD(SimMasterDriver, getWriteSioOutput, "self, ports, stat", (self, ports, stat),
R"(The SIO output of pin 4 of ports last set, as an int.)") {
    return guarded(self, VB_STR("getWriteSioOutput"), ports, stat);
}

// ---------------------------------------------------------------------------
// The simulator's side of the stream hooks.
// ---------------------------------------------------------------------------

VB_METHOD(SimMasterDriver, streamProcessDataStartCmd,
          "self, port, sampleTimeMs=100, timedSampling=None",
          (self, port, sampleTimeMs, timedSampling),
R"(Start the core's sampling of the process data in of port: (status, sample time in ms) of the core.)") {
    return guarded(self, VB_STR("streamProcessDataStartCmd"), port, sampleTimeMs, timedSampling);
}

VB_METHOD(SimMasterDriver, parseStreamProcessDataCmd, "self, data, finish",
          (self, data, finish),
R"(The next sample the core's sampling has queued (the end marker None after its stop); None before the first start, when there is no queue yet.)") {
    vb::call_method(self, VB_STR("_checkComm"));
    nb::object core = core_of(self);
    if (vb::getattr(core, VB_STR("_pdStreamData")).is_none()) return nb::none();
    return vb::call_method(core, VB_STR("parseStreamProcessDataCmd"), data, finish);
}

VB_METHOD(SimMasterDriver, streamProcessDataStopCmd, "self", (self),
R"(Stop the core's sampling; the core queues the end marker.)") {
    guarded(self, VB_STR("streamProcessDataStopCmd"));
    return nb::none();
}

VB_METHOD(SimMasterDriver, _hasData, "self", (self),
R"((whether a sample waits in the core's queue, None); (False, None) before the first start.)") {
    nb::object queue = vb::getattr(core_of(self), VB_STR("_pdStreamData"));
    bool waiting = !queue.is_none() && !vb::truthy(vb::call_method(queue, VB_STR("empty")));
    return vb::tuple_of({nb::bool_(waiting), nb::handle(Py_None)});
}

} // namespace
