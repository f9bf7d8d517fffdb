"""Shape rows of the REST classes, read by tests/korvane/test_shapes.py
(tests/tmg/shapes.py describes a row). The family is not built yet: each
class stands as a placeholder; its rows grow with the family."""

ROWS = [
    dict(cls="RestCommDriver", mro=[], doc="REST API communication driver.", placeholder=True),
    dict(cls="RestBaseDriver", mro=[], doc="Rest API base driver.", placeholder=True),
    dict(cls="RestIpCommDriver",
         mro=["RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="REST API IP comm driver.", placeholder=True),
    dict(cls="RestIpBaseDriver",
         mro=["HttpBaseDriver", "EthBaseDriver", "IoddBaseDriver", "RestBaseDriver",
              "RestIpCommDriver", "RestCommDriver", "IpCommDriver", "CommDriver"],
         doc="Rest API IP base driver.", placeholder=True),
    dict(cls="RestMasterDriver",
         mro=["CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API master communication driver.", placeholder=True),
    dict(cls="RestIpMasterDriver",
         mro=["IpMasterDriver", "RestMasterDriver", "CommonMasterDriver", "IoddMasterDriver"],
         doc="REST API IP master.", placeholder=True),
    dict(cls="RestIp", mro=["CommonDrv", "Korvane"], doc="REST API IP driver.", placeholder=True),
]
