// The operations of Iq2MasterDriver not built yet: each raises
// NotImplementedYet, with the signature it will have.
#include "korvane.hpp"

namespace {

// Adds to the class that iq2_master_driver.cpp creates with VB_CLASS; no second class comes into
// being here.
VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

// For methods called on an instance: SIG starts with self and is the full Python parameter list,
// defaults included, so callers can already be written against it. The body is the raise alone;
// nothing is sent to the master.
#define IQ2_LATER(NAME, SIG)                                                   \
    VB_RAISES(Iq2MasterDriver, NAME, SIG, "NotImplementedYet",                 \
              R"(Not built yet: raises NotImplementedYet.)")
// The static counterpart: SIG has no self, so the name can be called on the class without a master
// object.
#define IQ2_STATIC_LATER(NAME, SIG)                                            \
    VB_STATIC_RAISES(Iq2MasterDriver, NAME, SIG, "NotImplementedYet",          \
                     R"(Not built yet: raises NotImplementedYet.)")

IQ2_LATER(getStatusEventAvailable, "self, port=None");
IQ2_LATER(getStatusPdInvalid, "self, port");
IQ2_LATER(readEvent, "self, port=None, stat=None, timeout=0");
IQ2_LATER(readProcessData, "self, ports, stat, noLock=False");
IQ2_LATER(writeProcessData, "self, ports, pdOut, stat");
IQ2_LATER(transferProcessData, "self, ports, pdOut, stat");
IQ2_LATER(getWriteProcessData, "self, ports, stat");
IQ2_LATER(readDigitalInput, "self, ports, stat");
IQ2_LATER(writeDigitalOutput, "self, ports, value, stat");
IQ2_LATER(getWriteDigitalOutput, "self, ports, stat");
IQ2_LATER(readSioInput, "self, ports, stat");
IQ2_LATER(writeSioOutput, "self, ports, value, stat");
IQ2_LATER(getWriteSioOutput, "self, ports, stat");
IQ2_LATER(getStreamingSpec, "self");
IQ2_LATER(streamProcessDataStartCmd, "self, port, sampleTimeMs=100, timedSampling=None");
IQ2_LATER(parseStreamProcessDataCmd, "self, data, finish");
IQ2_LATER(streamProcessDataStopCmd, "self");
// These four take what they need as arguments, such as the event code or the raw event with its
// counters, hence the static form.
IQ2_STATIC_LATER(_parseRawEvent, "ret, port, address, eventCounters");
IQ2_STATIC_LATER(isMasterEventCode, "code");
IQ2_STATIC_LATER(getMasterEventName, "code, mode=None");
IQ2_STATIC_LATER(getMasterEventDef, "");

} // namespace
