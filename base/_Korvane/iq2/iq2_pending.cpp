// The operations of Iq2MasterDriver not built yet: each raises
// NotImplementedYet, with the signature it will have.
#include "korvane.hpp"

namespace {

VB_EXTEND(Iq2MasterDriver, "Iq2MasterDriver");

#define IQ2_LATER(NAME, SIG)                                                   \
    VB_RAISES(Iq2MasterDriver, NAME, SIG, "NotImplementedYet",                 \
              R"(Not built yet: raises NotImplementedYet.)")
#define IQ2_STATIC_LATER(NAME, SIG)                                            \
    VB_STATIC_RAISES(Iq2MasterDriver, NAME, SIG, "NotImplementedYet",          \
                     R"(Not built yet: raises NotImplementedYet.)")

IQ2_LATER(getStatusEventAvailable, "self, port=None");
IQ2_LATER(getStatusPdInvalid, "self, port");
IQ2_LATER(getPortMode, "self, port, noLock=False");
IQ2_LATER(getPortConfig, "self, port, noLock=False");
IQ2_LATER(setPortConfig,
          "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
          "dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, "
          "iolVer=IoddMasterDriver.IolVersion.IOL_11, "
          "inspLevel=IoddMasterDriver.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, "
          "noLock=False, check=True");
IQ2_LATER(getDeviceInfo, "self, ports=None, identIndexes=range(16, 25), logger=None");
IQ2_LATER(read, "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False");
IQ2_LATER(prepareMultiData, "self, func, globalColl, *args");
IQ2_LATER(readMultiData, "self, coll, globalColl");
IQ2_LATER(write, "self, port, index, subIdx, data, stat, iodd=None");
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
IQ2_LATER(getDataStorage, "self, port, iodd=None");
IQ2_LATER(setDataStorage, "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None");
IQ2_LATER(dataStorageCommand, "self, port, cmd, iodd=None");
IQ2_LATER(getStreamingSpec, "self");
IQ2_LATER(streamProcessDataStartCmd, "self, port, sampleTimeMs=100, timedSampling=None");
IQ2_LATER(parseStreamProcessDataCmd, "self, data, finish");
IQ2_LATER(streamProcessDataStopCmd, "self");
IQ2_LATER(_checkAndReactivateIolinkMode,
          "self, port, portMode, dsCfg=IoddMasterDriver.DataStorageCfg.DISABLED, outBytes=32, "
          "checkConn=False, noLock=False");
IQ2_LATER(_activatePorts, "self, ports=None, options=None, noLock=False");
IQ2_STATIC_LATER(_parseRawEvent, "ret, port, address, eventCounters");
IQ2_STATIC_LATER(isMasterEventCode, "code");
IQ2_STATIC_LATER(getMasterEventName, "code, mode=None");
IQ2_STATIC_LATER(getMasterEventDef, "");
IQ2_STATIC_LATER(multiDataCapabilities, "");

} // namespace
