"""The data-point tree: the services found in it, value types and enum
texts, the master's identification and tags read through it, and the tree
kept once per master address."""

from types import SimpleNamespace

import pytest

from peers.ifm_iotcore import FormedMaster
from peers.ifm_iotcore import cut_tree, make_tree, point, service
from velmora.base import Brandolt
from velmora.base._Korvane import IfmBaseDriver, IfmCommDriver as C, IfmMasterDriver

A, B = "192.168.0.10", "192.168.0.11"

SMALL = {"identifier": "root", "type": "device", "subs": [
    {"identifier": "a", "type": "structure", "subs": [point("x"), service("reboot")]},
    point("b", "enum", valuelist={0: "off", 1: "on"}),
    {"identifier": "empty", "type": "structure", "subs": []},
]}
ALL = ["/a/x/getdata", "/a/x/setdata", "/a/reboot", "/b/getdata", "/b/setdata"]


@pytest.mark.parametrize("kw, expected", [
    ({}, ALL),
    ({"sub": "/"}, ALL),
    ({"sub": "a"}, ALL[:3]),
    ({"sub": "/a/"}, ALL[:3]),
    ({"sub": "a/reboot"}, ["a/reboot"]),
    ({"sub": "/a/reboot"}, ["/a/reboot"]),
    ({"ident": "getdata"}, ["/a/x/getdata", "/b/getdata"]),
    ({"ident": "nothing"}, []),
    ({"stripGetSetData": True}, ["/a/x", "/a/x", "/a/reboot", "/b", "/b"]),
    ({"stripGetSetData": True, "strip": "/a/"}, ["x", "x", "reboot", "/b", "/b"]),
    ({"strip": "/a/x"}, ["/getdata", "/setdata", "/a/reboot", "/b/getdata", "/b/setdata"]),
])
def test_services(kw, expected):
    assert C._getServices(SMALL, **kw) == expected


def test_services_edge_forms():
    # An address of exactly eight characters is no data point's service.
    tree = {"identifier": "r", "type": "device", "subs": [service("getdata")]}
    assert C._getServices(tree, stripGetSetData=True) == ["/getdata"]
    assert C._getServicesEnd(SMALL, "a") == ["x", "x", "reboot"]
    # A tree read to a limited depth: its data points come without services.
    limited = cut_tree(make_tree(), 2)
    assert C._getServices(limited, "deviceinfo") == []
    assert C._getServices(limited, "firmware") == ["/firmware/reboot", "/firmware/signal"]
    assert C._getServices(limited, "deviceinfo/productcode") == []


def test_missing_addresses_raise_not_supported():
    with pytest.raises(Brandolt.NotSupportedError, match='^"Mode" is not supported by this master$'):
        C._getServices(SMALL, "a/mode", name="Mode")
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        C._getTreeSub(SMALL, "/nothing/here")
    with pytest.raises(Brandolt.NotSupportedError):
        C._getTreeValueInfo(SMALL, "/nothing", raiseException=False)
    assert C._getTreeSub(SMALL, "nothing", raiseException=False) is None


@pytest.mark.parametrize("sub, found", [
    ("a/x", True), (["a", "x"], True), ("a/reboot", True), ("/b/", True),
    ("a/missing", False), ("empty", False), ("b/getdata/deeper", False),
])
def test_has_service(sub, found):
    assert C._hasService(SMALL, sub) is found


def test_tree_sub_forms():
    assert C._getTreeSub(SMALL, "a/x") == SMALL["subs"][0]["subs"][0]["subs"]
    assert C._getTreeSub(SMALL, ["a", "x"], retData=True) is SMALL["subs"][0]["subs"][0]
    assert C._getTreeSub(SMALL, "a/reboot") is SMALL["subs"][0]["subs"][1]
    assert C._getTreeSub(SMALL, "") is SMALL["subs"]


def test_value_information():
    info = C._getTreeValueInfo(SMALL, "b")
    assert info == ({0: "off", 1: "on"}, "enum", {"valuelist": {"0": "off", "1": "on"}})
    assert C._getTreeValueInfo(SMALL, "/b/getdata") == info
    assert C._getTreeValueInfo(SMALL, "b/setdata") == info
    assert C._getTreeValueList(SMALL, "b") == {0: "off", 1: "on"}
    assert C._getTreeType(SMALL, "a/x", raiseException=False) == "string"
    assert C._getTreeType(SMALL, "a/reboot", raiseException=False) == "service"
    assert C._getTreeType(SMALL, "a", raiseException=False) == "structure"
    assert C._getTreeValueInfo(SMALL, "a/x", raiseException=False) == (None, "string", None)
    with pytest.raises(TypeError, match="^ifm: cannot get enum list: /a/x is not an enum$"):
        C._getTreeType(SMALL, "/a/x/getdata")


# ---------------------------------------------------------------------------
# Reads built on the tree.
# ---------------------------------------------------------------------------
INFO_KEYS = ["Address", "Product Name", "Product Code", "Serial Number", "Firmware Version",
             "Bootloader Revision", "Fieldbus Type", "Hardware Revision", "Vendor Name",
             "Device Family", "Application Tag", "Application Group", "Machine Code", "Tenant"]


def test_master_info(form, stat):
    fake = FormedMaster(form)
    info = C._getMasterInfo(A, fake.tree, {}, fake, stat)
    assert list(info) == INFO_KEYS
    assert info["Address"] == A
    assert info["Product Name"] == info["Product Code"] == "AL1350"
    assert info["Serial Number"] == "000201234567"
    assert info["Fieldbus Type"] == "PROFINET"
    assert info["Application Group"] == ""
    assert [r["adr"] for r in fake.requests] == ["/getdatamulti", "/getdatamulti"]
    assert fake.requests[0]["cid"] == -1
    assert stat.receiveDuration.count == 2


def test_master_info_without_product_code_and_fieldbus_type(fake):
    deviceinfo = fake.tree["subs"][0]
    deviceinfo["subs"] = [p for p in deviceinfo["subs"]
                          if p["identifier"] not in ("productcode", "fieldbustype")]
    info = C._getMasterInfo(A, fake.tree, None, fake, None)
    assert "Product Name" not in info and "Product Code" not in info
    assert "Fieldbus Type" not in info
    assert info["Serial Number"] == "000201234567"


def test_tag_info(fake):
    assert C._getTagInfo(A, fake.tree, fake, None, noLock=True) == {
        "applicationtag": "line 4", "applicationgroup": "", "machinecode": "M-17",
        "tenant": "hall B"}
    assert fake.calls[-1][4] is True


# ---------------------------------------------------------------------------
# The tree kept per master address.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("cid", [-1, 99])
def test_tree_read_once_per_address(fake, stat, cid):
    base = IfmBaseDriver()
    tree = base._getTree(A, fake, stat, cid=cid, noLock=True)
    assert tree == fake.tree
    assert fake.calls[-1][1] == '{"code":"request","cid":7317,"adr":"gettree"}'
    assert fake.calls[-1][4:] == (True, 5.0)
    assert base._getTree(A, fake, stat) is tree
    assert len(fake.calls) == 1
    base._getTree(B, fake, stat)
    assert [c[0] for c in fake.calls] == [A, B]
    assert base._tree == {A: tree, B: fake.tree}


def test_a_failed_tree_read_keeps_nothing(fake):
    base = IfmBaseDriver()
    fake.once("gettree", {"code": 503})
    fake.once("gettree", {"code": 200, "data": {"identifier": "r", "subs": []}})
    with pytest.raises(Brandolt.RequestException):
        base._getTree(A, fake, None)
    assert base._tree == {}
    assert base._getTree(A, fake, None) == {"identifier": "r", "subs": []}


def test_subscribed_ports():
    base = IfmBaseDriver()
    assert base._getSubscribedPorts(A) == []
    base._eventSubscribedPorts[A] = [0, 3]
    assert base._getSubscribedPorts(A) is base._eventSubscribedPorts[A]


def test_master_tree_notes_the_timers_with_an_interval(fake, stat):
    ports = []
    master = SimpleNamespace(baseDrv=IfmBaseDriver(), address=A, _sendRcv=fake,
                             _getStat=lambda port: ports.append(port) or stat,
                             _timerWithIntervals=[])
    tree = IfmMasterDriver._getTree(master)
    assert tree == fake.tree and master._timerWithIntervals == [1, 2]
    assert ports == [-1] and fake.calls[-1][2] is stat
    IfmMasterDriver._getTree(master, cid=5)
    assert master._timerWithIntervals == [1, 2] and len(fake.calls) == 1


def test_a_strip_that_is_no_text_is_refused():
    with pytest.raises(TypeError):
        C._getServices(SMALL, "a", strip=3)
