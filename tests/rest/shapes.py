"""Shape rows of the REST classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The request core, its mixins, the
base driver and the address builders of the master are built; the master
drivers and the device driver stand as placeholders."""

INT_ENUM = ["IntEnum", "int", "ReprEnum", "Enum"]

HTTP_CODES = {
    200: ("OK", "The request is completed successfully"),
    201: ("Created", "A new resource has been created successfully"),
    204: ("No Content",
          "Response code for POST requests without content and for DELETE requests"),
    400: ("Bad request", "Processing of request is rejected"),
    403: ("Forbidden", "The user is not permitted to perform the requested operation"),
    404: ("Not found", "The requested resource did not exist"),
    500: ("Server Error",
          "Request cannot be processed successfully due to issues on server side"),
}

ROWS = [
    dict(cls="RestCommDriver", mro=[], doc="REST API communication driver.",
         constants=dict(FORMAT="?format=byteArray", _httpCodes=HTTP_CODES, _tree=None,
                        _jsonCodes={}),
         nested=["PortStatus"],
         ops={
             "__init__": ("method", "self"),
             "_checkUpdateEvents": ("method", "self, address=None"),
             "_readJsonCodes": ("static", ""),
             "_getMasterInfo": ("static", "address, options, sendRcvFnc, stat, noLock=False"),
             "_setTlgValueStr": ("static", "address, sendRcvFnc, adr, stat, value, auth=None, "
                                           "iodd=None, noLock=False"),
             "_setTlgValue": ("static", "address, sendRcvFnc, adr, stat, value, auth=None, "
                                        "iodd=None, noLock=False, asStr=False"),
             "_getTlgWithNoneCode": ("static", "address, sendRcvFnc, adr, stat, noneCode, "
                                               "data=None, auth=None, iodd=None, noLock=False, "
                                               "timeout=0"),
             "_getTlg": ("static", "address, sendRcvFnc, adr, stat, data=None, auth=None, "
                                   "iodd=None, noLock=False, timeout=0, req=None"),
         }),
    dict(cls="RestCommDriver.PortStatus", mro=["DrvEnum"] + INT_ENUM, doc="Port status",
         members=[("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2), ("COMM_ERROR", 3)],
         ops={"active": ("method", "self")}),
    dict(cls="RestBaseDriver", mro=[], doc="Rest API base driver.",
         ops={"__init__": ("method", "self")}),
    dict(cls="RestIpCommDriver",
         mro=["RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="REST API IP comm driver.", ops={"__init__": ("method", "self")}),
    dict(cls="RestIpBaseDriver",
         mro=["HttpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "RestBaseDriver",
              "RestIpCommDriver", "RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="Rest API IP base driver.",
         constants=dict(_discoverTimeout=5.0),
         ops={
             "__init__": ("method", "self, driverPaths=None, options=None, portNumbering=0"),
             "getMaster": ("method", "self, target, options=None, connect=False"),
             "getMasterInfo": ("method", "self, address, stat, noLock=False"),
             "discoveryBlink": ("method", "self, target"),
             "refreshOptions": ("method", "self, options"),
             "readGatewayEvent": ("method", "self, address, sendRcvFnc, port=None, stat=None, "
                                            "timeout=0, store=False, evtTmr=False, "
                                            "parsePorts=None"),
             "driverName": ("static", ""),
             "getMasterDriverType": ("static", ""),
         }),
    # Only the address builders are built; constructing it raises
    # NotImplementedYet until the master is.
    dict(cls="RestMasterDriver",
         mro=["CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API master communication driver.",
         ops={
             "__init__": ("method", "self, *args, **kwargs"),
             "_getBaseAdr": ("static", "base=None"),
             "_getGatewayAdr": ("static", ""),
             "_getMasterAdr": ("static", "masterNumber=1, base=None"),
         }),
    dict(cls="RestIpMasterDriver",
         mro=["IpMasterDriver", "RestMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API IP master.", placeholder=True),
    dict(cls="RestIp", mro=["CommonDrv", "Korvane"], doc="REST API IP driver.", placeholder=True),
]
