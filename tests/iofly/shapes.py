"""Shape rows of the ioFly (UDP and BLE) classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The protocol core IoFlyMasterDriver
is built; the transport classes stand as placeholders until their family
parts are."""

from tmg.shapes import MASTER, ROWS as TMG_ROWS, SET_PORT_CONFIG_DEFAULTS
from velmora.base._KorvaneBase import CommonMasterDriver

ISDU_ERRORS = CommonMasterDriver._isduErrors
TMG_MASTER_OPS = next(row["ops"] for row in TMG_ROWS if row["cls"] == "TmgMasterDriver")

ROWS = [
    dict(cls="IoFlyBaseDriver", mro=[], doc="ri-Zid base driver.", placeholder=True),
    dict(cls="IoFlyIpCommDriver",
         mro=["IpCommDriver", "CommDriver"],
         doc="ri-Zid IP comm driver.", placeholder=True),
    dict(cls="IoFlyIpBaseDriver",
         mro=["IoFlyBaseDriver", "UdpBaseDriver", "EthBaseDriver", "IoddBaseDriver",
              "IoFlyIpCommDriver", "IpCommDriver", "CommDriver"],
         doc="ri-Zid IP base driver.", placeholder=True),
    dict(
        cls="IoFlyMasterDriver",
        mro=MASTER,
        doc="ri-Zid master communication driver.",
        constants={"isduErrorsDef": {**ISDU_ERRORS["STD"], **ISDU_ERRORS["IQ2"]}},
        ops={
            # the framework's operations that the TMG master overrides too, alike
            **{name: TMG_MASTER_OPS[name] for name in (
                "__init__", "getStatusPdInvalid", "isWrongDevice", "getPortMode",
                "setPortConfig", "getDeviceInfo", "prepareMultiData", "readMultiData",
                "getWriteProcessData", "readDigitalInput", "writeDigitalOutput",
                "getWriteDigitalOutput", "readSioInput", "writeSioOutput", "getWriteSioOutput",
                "getDataStorage", "setDataStorage", "dataStorageCommand", "getStreamingSpec",
                "parseStreamProcessDataCmd", "_readPortModes", "_getNumPorts",
                "_checkAndReactivateIolinkMode", "isMasterEventCode", "getMasterEventName",
                "getMasterEventDef", "multiDataCapabilities")},
            "getStatusEventAvailable": ("method", "self, port=None"),
            "getPortConfig": ("method", "self, port, noLock=False"),
            "_getWrongDeviceInfo": ("method", "self, port"),
            "getLostDeviceInfo": ("method", "self, port"),
            "readEvent": ("method", "self, port=None, stat=None, timeout=0"),
            "_processMasterEventsState": ("method", "self, mode, code, instance, address, port"),
            "_parseIoFlyRawEvent": ("static", "ret, port, address, eventCounters"),
            "_activatePorts": ("method", "self, ports=None, options=None, noLock=False"),
            "__repr__": ("method", "self"),
            "_processMasterIoFlyEventsState": (
                "static", "mode, code, instance, address, port, wrongDevice, lostDevice"),
            "_genIsduCmd": ("static", "index, subIdx, value=b''"),
            "_genCmd": ("static", "cmd, data=b''"),
            "_checkCmdRet": ("static", "ret, idx"),
            "_processCmdRet": ("static", "ret, idx"),
            "_processIsduRet": ("static", "data, index, subIdx, iodd"),
        },
        at_definition={"setPortConfig": SET_PORT_CONFIG_DEFAULTS,
                       "getDeviceInfo": ("identIndexes",),
                       "_checkAndReactivateIolinkMode": ("dsCfg",)},
    ),
    dict(cls="IoFlyIpMasterDriver",
         mro=["IpMasterDriver", "IoFlyMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid IP master.", placeholder=True),
    dict(cls="IoFlyIp", mro=["CommonDrv", "Korvane"], doc="ri-Zid IP driver.", placeholder=True),
    dict(cls="IoFlyBleBaseDriver",
         mro=["IoFlyBaseDriver", "BleBaseDriver", "IoddBaseDriver"],
         doc="ri-Zid Bluetooth LE base driver.", placeholder=True),
    dict(cls="IoFlyBleMasterDriver",
         mro=["BleMasterDriver", "UsbCommDriver", "CommDriver", "IoFlyMasterDriver",
              "CommonMasterDriver", "IoddMasterDriver"],
         doc="ri-Zid Bluetooth LE master.", placeholder=True),
    dict(cls="IoFlyBle",
         mro=["CommonDrv", "Korvane"],
         doc="ri-Zid Bluetooth LE driver.", placeholder=True),
]
