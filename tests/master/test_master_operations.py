"""The operation set of the abstract master driver: every operation in its
definition order with its parameters and defaults; the abstract ones raise
on a master class that supplies nothing, the hooks do nothing, and what a
Python subclass supplies is what the framework calls."""

import inspect

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

from fakes.master_driver import BareMaster as Bare, FrameworkMaster

M = K.IoddMasterDriver

# Kind: I instance, S static, P property. Body: A abstract, B framework
# body, H hook (does nothing, returns None).
OPERATIONS = [
    ("__init__", "I", "B", "self, baseDrv, address, options=None, connect=False"),
    ("readEvent", "I", "A", "self, port=None, timeout=0"),
    ("logEvent", "I", "B", "self, port, event, description=None, logger=None"),
    ("getStatusEventAvailable", "I", "A", "self, port=None"),
    ("getStatusPdInvalid", "I", "A", "self, port"),
    ("disableEventChecking", "I", "A", "self"),
    ("enableEventChecking", "I", "A", "self"),
    ("getEventCallback", "I", "B", "self, port=None"),
    ("setEventCallback", "I", "B", "self, port=None, callback=None, iodd=None"),
    ("getEventCollectionSize", "I", "B", "self, port=None"),
    ("_getEventCollectionSize", "I", "B", "self, port=None"),
    ("setEventCollectionSize", "I", "B", "self, port, size"),
    ("popEventFifo", "I", "B", "self, port=None"),
    ("getEventCollection", "I", "B", "self, port=None"),
    ("clearEventCollection", "I", "B", "self, port=None"),
    ("registerWaitEvent", "I", "B", "self, port, eventcode=None, drvmode=None, drvsource=None, "
     "iodd=None, command=None, args=None, kwargs=None"),
    ("getWaitEvent", "I", "B", "self, ports"),
    ("popWaitEvent", "I", "B", "self, ports"),
    ("getWaitEventRet", "I", "B", "self, ports"),
    ("execWaitEventCommand", "I", "B", "self, ports"),
    ("getDriverInfo", "I", "B", "self"),
    ("getDriverVersion", "I", "B", "self"),
    ("hasIolink", "I", "B", "self, port"),
    ("connected", "I", "B", "self"),
    ("isStreamingActive", "I", "B", "self, port=None"),
    ("checkWrongDevice", "I", "B", "self, port, vid, did"),
    ("getLostDeviceInfo", "I", "A", "self, port"),
    ("getCachedPortMode", "I", "B", "self, port"),
    ("getCachedDioMode", "I", "B", "self, port"),
    ("getCachedInspectionLevel", "I", "B", "self, port"),
    ("hasConnectionError", "I", "A", "self"),
    ("isWrongDevice", "I", "A", "self, iodd"),
    ("getPortMode", "I", "A", "self, port, noLock=False"),
    ("getPortConfig", "I", "A", "self, port"),
    ("setPortConfig", "I", "A", "self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, "
     "dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, "
     "inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, "
     "check=True"),
    ("getPortModes", "I", "B", "self, ports=None"),
    ("setPortModes", "I", "B", "self, ports, pinCQ=None, pinDIO=None, "
     "dsCfg=DataStorageCfg.DISABLED, iolVer=IolVersion.IOL_11, "
     "inspLevel=InspectionLevel.NO_CHECK, vid=0, did=0, inBytes=32, outBytes=32"),
    ("getDeviceInfo", "I", "A", "self, ports=None, identIndexes=range(16, 25), logger=None"),
    ("getDevices", "I", "A", "self, maxNum=0, ports=None, options=None"),
    ("connect", "I", "A", "self, options=None, check=False, activatePorts=True"),
    ("disconnect", "I", "A",
     "self, options=None, force=False, removeDriverOrigin=False, check=False"),
    ("reconnect", "I", "B", "self, options=None"),
    ("readPage1", "I", "B", "self, port, iodd=None, noneIfException=False, noLock=False"),
    ("read", "I", "A", "self, port, index, subIdx=0, stat=None, iodd=None, noLock=False"),
    ("prepareMultiData", "I", "A", "self, func, globalColl, *args"),
    ("readMultiData", "I", "A", "self, coll, globalColl"),
    ("writeMultiData", "I", "A", "self, coll, globalColl, values, mode"),
    ("write", "I", "A", "self, port, index, subIdx, data, stat, iodd=None"),
    ("readProcessData", "I", "A", "self, ports, stat, noLock=False"),
    ("writeProcessData", "I", "A", "self, ports, pdOut, stat"),
    ("transferProcessData", "I", "A", "self, ports, pdOut, stat"),
    ("getWriteProcessData", "I", "A", "self, ports, stat"),
    ("readDigitalInput", "I", "A", "self, ports, stat"),
    ("writeDigitalOutput", "I", "A", "self, ports, value, stat"),
    ("getWriteDigitalOutput", "I", "A", "self, ports, stat"),
    ("readSioInput", "I", "A", "self, ports, stat"),
    ("writeSioOutput", "I", "A", "self, ports, value, stat"),
    ("getWriteSioOutput", "I", "A", "self, ports, stat"),
    ("getStreamingSpec", "I", "A", "self"),
    ("clearStreamBuffer", "I", "A", "self"),
    ("getStreamBuffer", "I", "A", "self"),
    ("streamProcessDataGetNumErrors", "I", "B", "self"),
    ("streamProcessDataStart", "I", "B", "self, port, filename=None, sampleTimeMs=100, "
     "timedSampling=None, iodd=None, format='', append=False, plot=None, callback=None, "
     "matlabFieldNaming=False, readNamedValues=None, maxPlotRows=None, **plotFigKwArgs"),
    ("_plotConv", "I", "B", "self, pl, figKwArgs"),
    ("getPlotCanvas", "I", "B", "self"),
    ("getStreamTable", "I", "B", "self"),
    ("streamProcessDataEstimatedTime", "I", "B",
     "self, port=None, maxNumber=0, maxDurationSecs=0"),
    ("streamProcessDataStop", "I", "B", "self, port=None, maxNumber=0, maxDurationSecs=0"),
    ("readStreamProcessData", "I", "B", "self, finish=False"),
    ("_minutesFormat", "S", "B", "x, pos"),
    ("_timeFormat", "S", "B", "x, pos"),
    ("_updatePlots", "I", "B", "self, *args"),
    ("streamProcessDataStartCmd", "I", "A", "self, port, sampleTimeMs=100, timedSampling=None"),
    ("parseStreamProcessDataCmd", "I", "A", "self, data, finish"),
    ("streamProcessDataStopCmd", "I", "A", "self"),
    ("stopAllThreads", "I", "B", "self"),
    ("getCachedMasterInfo", "I", "B", "self"),
    ("getMasterInfo", "I", "A", "self"),
    ("isValid", "I", "B", "self"),
    ("refreshOptions", "I", "H", "self, options"),
    ("dataStorageCommand", "I", "A", "self, port, cmd, iodd=None"),
    ("getDataStorage", "I", "A", "self, port, iodd=None"),
    ("setDataStorage", "I", "A",
     "self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None"),
    ("isMasterEventCode", "I", "B", "self, code"),
    ("getMasterEventDef", "I", "A", "self"),
    ("getMasterEventName", "I", "A", "self, code, mode=None"),
    ("getIoddMasterBridge", "I", "A", "self"),
    ("eventCheckPeriod", "P", "B", None),
    ("_pdStreamStopped", "I", "B", "self"),
    ("_stopPlotUpdateTimer", "I", "B", "self"),
    ("_streamProcessDataStopTime", "I", "B", "self, port=None, maxNumber=0, maxDurationSecs=0"),
    ("_reconnectCheck", "I", "B", "self, info"),
    ("_setEventCallback", "I", "B", "self, port=None, callback=None, iodd=None"),
    ("_setEventCollectionSize", "I", "B", "self, port, size"),
    ("_setEventCheckPeriod", "I", "B", "self, value"),
    ("updateEventSettings", "I", "B", "self, port, period, collectionSize, callback, iodd"),
    ("_hasData", "I", "A", "self"),
    ("_checkRefreshConnection", "I", "H", "self"),
    ("_getWrongDeviceInfo", "I", "A", "self, port"),
    ("_connectStat", "I", "B", "self, dt"),
    ("_setCachedInspLevel", "I", "B", "self, port, inspLevel, vid, did"),
    ("_getWaitEvent", "I", "B", "self, port"),
    ("_popWaitEvent", "I", "B", "self, port"),
    ("_addEventOrder", "I", "B", "self, port"),
    ("_removeEventOrder", "I", "B", "self, port=None"),
    ("_eventTimerCallback", "I", "B", "self"),
    ("_pdStreamTimerCallback", "I", "B", "self"),
    ("_parseEvent", "I", "B", "self, drvev, dioEvent, iodd=None"),
    ("_processWaitEvent", "I", "B", "self, port, drvev, dioEvent"),
    ("_checkLock", "I", "B", "self"),
    ("_stopEventTimer", "I", "B", "self, disconnect=False"),
    ("_isEventCollectionEnabled", "I", "B", "self"),
    ("_setupEventTimer", "I", "B", "self"),
    ("_startEventCallback", "I", "H", "self"),
    ("_stopEventCallback", "I", "H", "self, disconnect=False"),
    ("_checkStreamSetup", "I", "B",
     "self, sampleTimeMs, scale, minDt, maxDt, minDtTimedMs, timedSampling=None"),
    ("_checkStreamPort", "I", "B", "self, port"),
    ("_stopPdStreamTimer", "I", "B", "self"),
    ("_preparePdStream", "I", "B", "self, filename, iodd, format, append=False, plot=None"),
    ("_resumePdStream", "I", "B", "self"),
    ("_disconnectDefault", "I", "B",
     "self, ports, options=None, check=False, iodd=None, defMode=None"),
    ("_disconnectMaster", "I", "B",
     "self, options=None, force=False, removeDriverOrigin=False, checkOnly=False"),
    ("_getPorts", "I", "B", "self, onlyConnected=None"),
    ("_isMultiPorts", "I", "B", "self, ports"),
    ("_parsePorts", "I", "B", "self, ports, data=None"),
    ("_getStat", "I", "B", "self, port"),
    ("driverName", "S", "A", ""),
    ("getBaseDriverType", "S", "A", ""),
    ("getDriverType", "S", "A", ""),
    ("getDefaultEventCheckPeriod", "S", "B", ""),
    ("getMinEventCheckPeriod", "S", "B", ""),
    ("multiDataCapabilities", "S", "A", ""),
    ("isSpeedSlow", "S", "B", ""),
    ("getStreamPdInterval", "S", "B", ""),
    ("getMasterEventNameEx", "S", "B", "events, code, mode=None"),
    ("_hasIolink", "S", "B", "mode"),
    ("extractData", "S", "B", "data, index, islist, length"),
    ("_isMultiPortVar", "S", "B", "coll"),
    ("getIdentName", "S", "B", "index, var=None"),
    ("checkValidationCfg", "S", "B", "inspLevel, vid, did"),
    ("_decodeDS", "S", "B", "dsbytes, endian"),
    ("_encodeDS", "S", "B", "indexList, dsdata, endian"),
    ("getBoolValue", "S", "B", "val"),
    ("_getMultiDataPort", "S", "B", "func, args"),
    ("_processMasterStdEventsState", "S", "B",
     "mode, code, instance, address, port, wrongDevice, lostDevice"),
    ("_processMasterTmgEventsState", "S", "B",
     "mode, code, instance, address, port, wrongDevice, lostDevice"),
    ("clearVendorList", "S", "B", ""),
    ("_readVendorList", "S", "B", ""),
    ("isSinglePortRet", "S", "B", "ret, ports"),
    ("_readVendorListEx", "S", "B", "file=None, path=None"),
    ("deleteUserVendorList", "S", "B", ""),
    ("_updateVendorList", "S", "B", "checkOnly=False"),
]

ABSTRACT = [op for op in OPERATIONS if op[2] == "A"]
HOOKS = [op for op in OPERATIONS if op[2] == "H"]


def expected_signature(sig):
    scope = {"DataStorageCfg": M.DataStorageCfg, "IolVersion": M.IolVersion,
             "InspectionLevel": M.InspectionLevel}
    return inspect.signature(eval("lambda " + sig + ": None", scope))


def arguments(sig):
    """Placeholder values for the required parameters after self (options,
    which every operation checks to be a dictionary, as an empty one)."""
    params = list(expected_signature(sig).parameters.values())
    if params and params[0].name == "self":
        params = params[1:]
    return [{} if p.name == "options" else object() for p in params
            if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]


# Operations built in a file of their own (with the class tables of their
# part) join the class after the ones declared with it: they are checked for
# presence, the others for their order as well.
OWN_FILE = {"getMasterEventNameEx", "_processMasterStdEventsState",
            "_processMasterTmgEventsState",
            "reconnect", "_reconnectCheck", "_connectStat", "_disconnectDefault",
            "_disconnectMaster",
            "_parseEvent", "logEvent", "setEventCallback", "_setEventCallback",
            "getEventCallback", "_isEventCollectionEnabled", "_setupEventTimer",
            "_stopEventTimer", "_eventTimerCallback", "eventCheckPeriod", "_setEventCheckPeriod",
            "updateEventSettings", "_addEventOrder", "_removeEventOrder", "stopAllThreads",
            "clearVendorList", "_readVendorList", "_readVendorListEx", "deleteUserVendorList",
            "_updateVendorList",
            # port selection and caches, device identification, data storage
            "checkWrongDevice", "getCachedPortMode", "getCachedDioMode",
            "getCachedInspectionLevel", "getPortModes", "setPortModes", "readPage1",
            "_setCachedInspLevel", "_getPorts", "_isMultiPorts", "_parsePorts", "extractData",
            "_isMultiPortVar", "getIdentName", "checkValidationCfg", "_decodeDS", "_encodeDS",
            "getBoolValue", "_getMultiDataPort", "isSinglePortRet",
            # process-data streaming
            "isStreamingActive", "streamProcessDataGetNumErrors", "streamProcessDataStart",
            "getStreamTable", "streamProcessDataEstimatedTime", "streamProcessDataStop",
            "readStreamProcessData", "_pdStreamStopped", "_streamProcessDataStopTime",
            "_pdStreamTimerCallback", "_checkStreamSetup", "_checkStreamPort",
            "_stopPdStreamTimer", "_preparePdStream", "_resumePdStream",
            # live plots
            "_plotConv", "getPlotCanvas", "_timeFormat", "_minutesFormat", "_updatePlots",
            "_stopPlotUpdateTimer",
            # event collections and wait events
            "getEventCollectionSize", "_getEventCollectionSize", "setEventCollectionSize",
            "_setEventCollectionSize", "popEventFifo", "getEventCollection",
            "clearEventCollection", "registerWaitEvent", "getWaitEvent", "popWaitEvent",
            "getWaitEventRet", "execWaitEventCommand", "_getWaitEvent", "_popWaitEvent",
            "_processWaitEvent"}
OWN_TABLES = {"_isduErrors", "isduErrorsDef", "_userDir", "_vendorUrl", "_vendorsVersion",
              "_identNames", "_pdStreamEnd", "_disconnectLockTimeout", "_disconnecting"}


def test_operations_in_definition_order():
    names = list(vars(M))
    defined = [n for n in names[names.index("__init__"):]
               if n not in ("__dict__", "__weakref__") and n not in OWN_TABLES]
    table = [name for name, *_ in OPERATIONS]
    assert sorted(defined) == sorted(table)
    assert [n for n in defined if n not in OWN_FILE] == [n for n in table if n not in OWN_FILE]


@pytest.mark.parametrize("name, kind, body, sig", OPERATIONS, ids=[op[0] for op in OPERATIONS])
def test_kind_and_parameters(name, kind, body, sig):
    member = inspect.getattr_static(M, name)
    if kind == "P":
        assert isinstance(member, property) and member.fset is not None
        return
    assert isinstance(member, staticmethod) == (kind == "S")
    assert inspect.signature(getattr(M, name)) == expected_signature(sig)
    assert getattr(M, name).__doc__


@pytest.mark.parametrize("name, kind, body, sig", ABSTRACT, ids=[op[0] for op in ABSTRACT])
def test_abstract_operations_raise_on_a_bare_master(name, kind, body, sig):
    # multiDataCapabilities is the one that raises the general error
    error = NotImplementedError if name == "multiDataCapabilities" else \
        Brandolt.NotImplementedAbstract
    owners = [Bare(None, None)] + ([Bare, M] if kind == "S" else [])
    for owner in owners:
        with pytest.raises(error) as err:
            getattr(owner, name)(*arguments(sig))
        assert type(err.value) is error
        if error is Brandolt.NotImplementedAbstract:
            assert str(err.value) == "Abstract not implemented"


@pytest.mark.parametrize("name, kind, body, sig", HOOKS, ids=[op[0] for op in HOOKS])
def test_hooks_do_nothing(name, kind, body, sig):
    m = Bare(None, None)
    before = dict(vars(m))
    assert getattr(m, name)(*arguments(sig)) is None
    assert vars(m) == before


@pytest.mark.parametrize("call, result", [
    (lambda m: m.getDefaultEventCheckPeriod(), 0.5),
    (lambda m: m.getMinEventCheckPeriod(), 0.1),
    (lambda m: m.isSpeedSlow(), False),
    (lambda m: m.getStreamPdInterval(), 0),
    (lambda m: M.isSpeedSlow(), False),
    (lambda m: m.isMasterEventCode(0), False),
    (lambda m: m.isMasterEventCode(0x8C40), False),   # a code of the master event tables
    (lambda m: m.isMasterEventCode(None), False),
    (lambda m: m.connected(), False),
])
def test_fixed_answers_of_the_framework(call, result):
    value = call(Bare(None, None))
    assert value == result and type(value) is type(result)


def test_port_configuration_defaults_are_the_enumeration_members():
    params = inspect.signature(M.setPortConfig).parameters
    assert params["dsCfg"].default is M.DataStorageCfg.DISABLED
    assert params["iolVer"].default is M.IolVersion.IOL_11
    assert params["inspLevel"].default is M.InspectionLevel.NO_CHECK
    modes = inspect.signature(M.setPortModes).parameters
    assert all(modes[n].default is params[n].default for n in ("dsCfg", "iolVer", "inspLevel"))
    # the identification indexes 16 to 24, and a default no call can change
    indexes = inspect.signature(M.getDeviceInfo).parameters["identIndexes"].default
    assert list(indexes) == list(range(16, 25)) and not hasattr(indexes, "append")


def test_an_override_in_python_is_what_the_framework_calls():
    class Supplied(FrameworkMaster):
        def readEvent(self, port=None, timeout=0):
            return (None, None, False)

        @staticmethod
        def multiDataCapabilities():
            return M.MultiDataCapabilities.READ

    m = Supplied()
    assert m.readEvent() == (None, None, False)
    assert m.multiDataCapabilities() is M.MultiDataCapabilities.READ
    # the framework's own bodies call the subclass: the driver name in the
    # refusal, the mode read by hasIolink, the master information
    m._connected, m._portModes, m.portModes = True, [None], {0: M.Mode.PREOPERATE}
    m.info = {"Product Name": "M4"}
    assert m.hasIolink(0) == 1 and m.getCachedMasterInfo() == {"Product Name": "M4"}
    # and on a master that supplies nothing they reach the abstract operations
    bare = Bare(None, None)
    bare._connected, bare._portModes = True, [None]
    for call in (lambda: bare.hasIolink(0), bare.getCachedMasterInfo):
        with pytest.raises(Brandolt.NotImplementedAbstract):
            call()


@pytest.mark.parametrize("member, text", [
    (M._getPorts, "Get list of master port ids."),
    (M.getPortModes, "Get port mode."),
    (M.setPortModes, "Set port(s) mode."),
    (M.getCachedPortMode, "Get cached port mode (pin 4)"),
    (M.getCachedDioMode, "Get cached DIO mode (pin 2)"),
    (M.checkWrongDevice, "Check if device is wrong (by event or inspection level)."),
    (M.dataStorageCommand, "Send data storage command to master."),
    (M.getDataStorage, "Read data storage buffer of master."),
    (M.setDataStorage, "Write to data storage buffer of master."),
    (K.IoddBaseDriver.discoveryBlink, "Activate discovery blinking for the specified master"),
])
def test_help_texts_given_word_for_word(member, text):
    assert member.__doc__ == text
