"""Views on the registry (MasterStatistics, DevStatistics) and the standalone
ConnStatistics."""
import json

import pytest

from fakes.base_driver import DRIVERS, TmgBase
from fakes.device_driver import FakeDeviceDriver
from fakes.master_driver import FakeMasterDriver
from velmora.base import Brandolt as B

PORT_FIGURES = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                "sendReceiveDuration"]
MASTER_LEVEL = ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                "discoveryAddrRepeats", "masterConnectDuration"]


@pytest.fixture
def reg():
    return B.Statistics(DRIVERS)


@pytest.fixture
def tmg():
    return FakeMasterDriver(address="10.0.0.1", baseType=TmgBase)


@pytest.fixture
def mview(reg, tmg):
    """A master view with devices on ports 1 and 2, every figure fed once."""
    for port in (1, 2):
        for s in reg.getDevStatistics(FakeDeviceDriver(master=tmg, port=port))._stats:
            s.add(port)
    view = reg.getMasterStatistics(tmg.baseDrv, tmg.address)
    for s in view._addrStats:
        s.add(0.5)
    return view


def counts(view):
    out = {}
    for name in view._statNames:
        value = getattr(view, name)
        if isinstance(value, dict):
            out.update({(name, p): s.count for p, s in value.items()})
        else:
            out[name] = value.count
    return out


# --- MasterStatistics ---------------------------------------------------------

def test_master_view_holds_the_registry_objects(reg, mview):
    sel = ("TMG-IP", "10.0.0.1")
    for name in MASTER_LEVEL + PORT_FIGURES:
        assert getattr(mview, name) is getattr(reg, name)[sel]
    assert mview._ports is reg._addrPorts["10.0.0.1"]
    assert (mview._drvName, mview._addr) == sel
    assert mview._addrStats == [getattr(mview, n) for n in MASTER_LEVEL]
    assert mview._portStats == [getattr(mview, n) for n in PORT_FIGURES]
    assert mview._statNames == sorted(MASTER_LEVEL + PORT_FIGURES)


def test_master_report(mview):
    report = mview.getStat()
    assert list(report) == ["driver", "address", "discoveryAllDuration", "discoveryAllRepeats",
                            "discoveryAddrDuration", "discoveryAddrRepeats",
                            "masterConnectDuration"] + PORT_FIGURES + ["ports"]
    assert report["masterConnectDuration"] == {"count": 1, "min": "0.500 s", "max": "0.500 s"}
    assert report["receiveRepeats"] == {"count": 2, "min": "1", "max": "2", "mean": "1.5"}
    assert list(report["ports"]) == [1, 2]
    assert report["ports"][2] == mview.getPortStat(2)
    assert mview.getStat(None) == report
    assert json.loads(repr(mview)) == {"MasterStatistics": json.loads(json.dumps(report))}


def test_port_report(reg, tmg, mview):
    reg.getDevStatistics(tmg, 0).receiveRepeats.add(7)
    assert mview.getStat(0) == mview.getPortStat(0)
    assert mview.getStat(0)["receiveRepeats"] == {"count": 1, "min": "7", "max": "7"}
    assert list(mview.getPortStat(1)) == PORT_FIGURES
    assert mview.getPortStat(9) == dict.fromkeys(PORT_FIGURES, None)


def test_master_without_ports(reg, tmg):
    report = reg.getMasterStatistics(tmg.baseDrv, "10.0.0.1").getStat()
    assert all(report[k] is None for k in PORT_FIGURES) and report["ports"] == {}


def test_sample_through_device_view_shows_in_master_view(reg, tmg):
    view = reg.getMasterStatistics(tmg.baseDrv, "10.0.0.1")
    reg.getDevStatistics(FakeDeviceDriver(master=tmg, port=3)).receiveDuration.add(0.0123)
    twelve = {"count": 1, "min": "12.300 ms", "max": "12.300 ms"}
    assert view.getStat()["receiveDuration"] == twelve
    assert view.getStat()["ports"][3]["receiveDuration"] == twelve


@pytest.mark.parametrize("kwargs, cleared", [
    ({}, "all"),
    ({"values": ""}, "all"),
    ({"values": []}, "all"),
    ({"ports": 2}, MASTER_LEVEL + [(n, 2) for n in PORT_FIGURES]),
    ({"ports": [], "values": "receiveRepeats"}, [("receiveRepeats", 1), ("receiveRepeats", 2)]),
    ({"ports": [1, 9], "values": ["sendRepeats"]}, [("sendRepeats", 1)]),
    ({"ports": 1, "values": ["masterConnectDuration", "drvConnectDuration"]},
     ["masterConnectDuration", ("drvConnectDuration", 1)]),
])
def test_master_clear(mview, kwargs, cleared):
    before = counts(mview)
    mview.clear(**kwargs)
    after = counts(mview)
    expected = {k: (0 if cleared == "all" or k in cleared else n) for k, n in before.items()}
    assert after == expected


def test_master_clear_unknown_statistic(mview):
    with pytest.raises(KeyError) as e:
        mview.clear(values=["sendRepeats", "nothing"])
    assert e.value.args == ("Statistic not found: nothing",)
    assert mview.sendRepeats[1].count == 0


def test_master_view_needs_a_port_list(reg, tmg):
    with pytest.raises(KeyError):
        B.MasterStatistics(reg, tmg.baseDrv, "10.7.7.7")


# --- DevStatistics ------------------------------------------------------------

def test_device_view(reg, tmg):
    dev = FakeDeviceDriver(master=tmg, port=2)
    view = reg.getDevStatistics(dev)
    sel = ("TMG-IP", "10.0.0.1")
    for name in PORT_FIGURES:
        assert getattr(view, name) is getattr(reg, name)[sel][2]
    assert view.devConnectDuration is reg.devConnectDuration[("10.0.0.1", 2)]
    assert view._stats == [getattr(view, n) for n in (
        "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration",
        "drvConnectDuration", "devConnectDuration")]
    view.sendReceiveDuration.add(0.002)
    report = view.getStat()
    assert list(report) == ["driver", "address", "port", "drvConnectDuration",
                            "devConnectDuration", "sendRepeats", "receiveRepeats",
                            "receiveDuration", "sendReceiveDuration"]
    assert report["sendReceiveDuration"] == {"count": 1, "min": "2.000 ms", "max": "2.000 ms"}
    assert report["receiveRepeats"] is None
    assert json.loads(repr(view))["DeviceStatistics"]["port"] == 2


@pytest.mark.parametrize("values, kept", [
    (None, set()),
    ("", set()),
    ("sendRepeats", {"receiveRepeats", "receiveDuration", "sendReceiveDuration",
                     "drvConnectDuration", "devConnectDuration"}),
    (["receiveDuration", "devConnectDuration"], {"receiveRepeats", "sendRepeats",
                                                 "sendReceiveDuration", "drvConnectDuration"}),
])
def test_device_clear(reg, tmg, values, kept):
    view = reg.getDevStatistics(FakeDeviceDriver(master=tmg, port=1))
    for s in view._stats:
        s.add(1)
    view.clear(values)
    assert {n for n in view._statNames if getattr(view, n).count} == kept


def test_device_view_needs_three_selection_values(reg, tmg, monkeypatch):
    monkeypatch.setattr(B.Statistics, "getDeviceSel", staticmethod(lambda *a: ("TMG-IP", "x")))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        B.DevStatistics(reg, FakeDeviceDriver(master=tmg, port=1))


# --- ConnStatistics -----------------------------------------------------------

def test_connection_statistics():
    c = B.ConnStatistics()
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}
    assert json.loads(repr(c)) == {"duration": None, "repeats": None, "errors": 0}
    assert c._statNames == ["duration", "repeats"] and c._stats == [c.repeats, c.duration]
    assert c.duration.hist is None
    c.repeats.add(2)
    c.duration.add(0.25)
    c.duration.add(0.75)
    c.errors = 4
    assert c.getStat() == {"duration": {"count": 2, "min": "0.250 s", "max": "0.750 s",
                                        "mean": "0.500 s"},
                           "repeats": {"count": 1, "min": "2", "max": "2"}, "errors": 4}
    c.clear()
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}


def test_view_classes():
    for cls, doc in ((B.MasterStatistics, "Master driver statistics"),
                     (B.DevStatistics, "Device statistics"),
                     (B.ConnStatistics, "Connection statistics")):
        assert cls.__bases__ == (B.BaseStatistics,) and cls.__doc__ == doc
