"""The Balluff master driver against a fake TMG master over loopback UDP and
its web server over loopback HTTP: the class, construction and the choice
of command set, the web server's information of the three page
generations, the merged master information, and the page and form
access."""

import base64
import collections
import inspect
import json

import pytest

from fakes.hostile import CountedList, asked
from peers.balluff_web import (FIELDS, PRODUCT, bni_data, home_page, log_page, root_page,
                               svn_rev)
from peers.tmg_udp import hexframe
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base._Korvane import BalluffMasterDriver, TmgIpMasterDriver

A = "127.0.0.2"  # the master (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}
V1 = BalluffMasterDriver.BalluffMasterCommandsV1
V2 = BalluffMasterDriver.BalluffMasterCommandsV2

CONNECT = hexframe("1A 00 02 99 00 FF") + b"velmora.base-driver" + b"\x00"
INFO = hexframe("05 00 02 67 00")
DISCONNECT = hexframe("05 00 02 9A 00")

V1_NAMES = ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus",
            "login", "logout", "reboot", "setRTC")


def test_classes():
    assert BalluffMasterDriver.__mro__[1:-1] == (
        TmgIpMasterDriver, KB.IpMasterDriver, K.TmgMasterDriver, KB.CommonMasterDriver,
        KB.IoddMasterDriver)
    assert BalluffMasterDriver.__doc__ == "Balluff webserver master."
    assert (V1.__qualname__, V2.__qualname__) == (
        "BalluffMasterDriver.BalluffMasterCommandsV1", "BalluffMasterDriver.BalluffMasterCommandsV2")
    assert V1.__bases__ == (TmgIpMasterDriver.TmgIpMasterCommands,) and V2.__bases__ == (V1,)
    assert V2.__doc__ == "Balluff V2 master commands additionally to V1."
    assert BalluffMasterDriver.driverName() == "Balluff"
    assert str(inspect.signature(BalluffMasterDriver.__init__)) == (
        "(self, baseDrv, address=None, options=None, connect=False)")
    assert isinstance(inspect.getattr_static(BalluffMasterDriver, "_findLineData"), staticmethod)


# ---------------------------------------------------------------------------
# Construction and the command set.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("webVersion, version, commands", [
    ("1.3.34", 1.3, V1),
    ("2.0.1", 2.0, V2),
    ("2.1.7", 2.1, V2),
])
def test_web_version_chooses_the_command_set(base, model, web, driver_registry, webVersion,
                                             version, commands):
    fake = model(A, vendorId=888)
    site = web(2016, webVersion)
    m = base.getMaster(A, {"TMG-IP": NO_EVENTS})
    assert type(m) is BalluffMasterDriver
    assert (m.webVersion, type(m.commands)) == (version, commands)
    assert m._masterInfo["Web Version"] == webVersion
    names = V1_NAMES if commands is V1 else tuple(sorted(V1_NAMES + ("getRTC",)))
    assert m.commands.getNames() == names and m.commands._stat is m._getStat(-1)
    # a check connection, closed again; the driver registered, not connected
    assert fake.peer.requests == [INFO, CONNECT, INFO, DISCONNECT]
    assert driver_registry.getMasterDriver(A) is m and not m.connected()
    assert "/log.htm" in site.paths()
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005",
                                 "date": "2021/10/13"}


@pytest.mark.parametrize("logPage, warning", [
    (None, "WARNING: Balluff 127.0.0.2: the web server tells no web version; "
           "using the V1 command set"),
    (log_page("n/a"), "WARNING: Balluff 127.0.0.2: web version 'n/a' is not a number; "
                      "using the V1 command set"),
])
def test_master_without_a_web_version_gets_the_first_command_set(
        base, model, web, driver_registry, frontend, logPage, warning):
    model(A, vendorId=888)
    site = web(2016)
    if logPage is None:
        del site.pages["/log.htm"]  # answered 404
    else:
        site.serve("/log.htm", logPage)
    m = BalluffMasterDriver(base, A, NO_EVENTS)
    assert (m.webVersion, type(m.commands)) == (0.0, V1)
    assert driver_registry.getMasterDriver(A) is m
    assert warning in frontend._logger.lines()


def test_second_driver_for_a_connected_master(master, base, driver_registry):
    requests = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.DriverException, match="^Master already active for 127.0.0.2$"):
        BalluffMasterDriver(base, A)
    assert len(master.fake.peer.requests) == requests
    assert driver_registry.getActiveMasterDriver(A) is master


def test_connected_master(master):
    assert master.connected() and master.numPorts == 2
    assert master._FwMode == 2016 and master.commands.__class__ is V2
    # the web fields replace the TMG ones of the same name
    assert master._masterInfo["Product Name"] == PRODUCT[2016]
    assert master._masterInfo["Product Code"] == FIELDS[2016]["Order Code"]
    assert master._masterInfo["Vendor ID"] == 888


# ---------------------------------------------------------------------------
# The web server's information.
# ---------------------------------------------------------------------------
EXPECTED = {
    2013: {
        "Product Name": "", "Product Code": "BNI00AA", "Module Description": "Press line",
        "Module Location": "Hall 1", "Firmware Revision": "1.8", "Hardware Revision": "2",
        "Device name": "bni-press", "IP Address": "127.0.0.2", "Subnet Mask": "255.0.0.0",
        "Gateway Address": "0.0.0.0", "MAC Address": "00:19:31:00:00:01",
        "Link Speed Port 1": "100 MBit/s FD", "Link Speed Port 2": "No Link",
        "PLC Connection": "connected",
    },
    2016: {
        "Product Name": "BNI Fake-Conveyor-16", "Product Code": "BNI00BB", "Name": "Conveyor",
        "Location": "Hall 2", "Contact": "Shift lead", "Firmware Revision": "2.3",
        "Hardware Revision": "3", "Station name": "bni-conveyor", "IP Address": "127.0.0.2",
        "Subnet Mask": "255.0.0.0", "Gateway Address": "0.0.0.0",
        "MAC Address": "00:19:31:00:00:02", "Link Speed Port 1": "100 MBit/s FD",
        "Link Speed Port 2": "100 MBit/s FD", "PLC Connection": "connected",
    },
    2017: {
        "Product Name": "BNI Fake-Pallet-17", "Product Code": "BNI00CC", "Name": "Palletizer",
        "Location": "Hall 3", "Contact": "Maintenance", "Firmware Revision": "3.1",
        "Hardware Revision": "4", "Station name": "bni-pallet", "IP Address": "127.0.0.2",
        "Subnet Mask": "255.0.0.0", "Gateway Address": "0.0.0.0",
        "MAC Address": "00:19:31:00:00:03", "Link Speed Port 1": "1 GBit/s FD",
        "Link Speed Port 2": "No Link", "PLC Connection": "connected",
    },
}
CAPITALISED = ("EventFlag", "Event", "Status", "ApplTag", "VendorName", "System Uptime")
LOWER_CASE = ("eventFlag", "event", "status", "applicationSpecificTag", "vendorName",
              "System uptime")


def labels(m):
    return (m._strEventFlag, m._strEvent, m._strStatus, m._strApplTag, m._strVendorName,
            m._strSysUptime)


@pytest.mark.parametrize("mode, pages, fieldNames", [
    (2013, ["/", "/home.htm"], CAPITALISED),
    (2016, ["/"], CAPITALISED),
    (2017, ["/", "/js/BniData.js"], LOWER_CASE),
])
def test_web_server_information_of_each_page_generation(connect, mode, pages, fieldNames):
    m = connect(mode)
    count = len(m.web.requests)
    info = m.getMasterWebServerInfo()
    assert list(info.items()) == list(EXPECTED[mode].items())
    assert m._FwMode == mode and labels(m) == fieldNames
    assert m.web.paths()[count:] == pages


def test_merged_master_information_keeps_what_the_pages_leave_empty(connect):
    """The 2013 root page shows no product name: the master's own (from its
    device ID) stays; the log page's figures are added."""
    m = connect(2013, "1.3.34")
    info = m.getMasterInfo()
    assert info["Product Name"] == "BNI PNT-508-105-Z015" and info["Vendor ID"] == 888
    assert info["Product Code"] == "BNI00AA" and info["Module Location"] == "Hall 1"
    assert (info["Web Version"], info["System uptime secs"], info["Free flash space"]) == (
        "1.3.34", 123.456, "12345 kB")
    assert m._masterInfo == info
    assert (m.webVersion, type(m.commands)) == (1.3, V1)


def test_web_version_from_the_revision_script(master):
    master.web.serve("/log.htm", log_page(svnHead="2.1."))
    master.web.serve("/js/SvnRev.js", svn_rev("4711"))
    info = master.getMasterInfo()
    assert info["Web Version"] == "2.1.4711"
    assert info["System uptime secs"] == 123.456


@pytest.mark.parametrize("logPage", [
    None,  # not served: 404
    log_page(uptimeMs="soon"),  # the version is kept, the rest is left out
])
def test_master_information_without_the_log_figures(master, logPage):
    if logPage is None:
        del master.web.pages["/log.htm"]
    else:
        master.web.serve("/log.htm", logPage)
    info = master.getMasterInfo()
    assert "System uptime secs" not in info and "Free flash space" not in info
    assert ("Web Version" in info) == (logPage is not None)
    assert info["Product Name"] == PRODUCT[2016] and master._masterInfo is info


@pytest.mark.parametrize("path, body", [
    ("/", root_page(2016, fields={k: v for k, v in FIELDS[2016].items() if k != "Contact"})),
    ("/home.htm", home_page({k: v for k, v in FIELDS[2013].items() if k != "Subnet Mask"})),
    ("/js/BniData.js", b"var Bni = {};\n"),
    ("/", root_page(2016)[:root_page(2016).index(b"PLC Connection")]),
], ids=["label", "2013 label", "script", "PLC connection"])
def test_any_field_missing_gives_none(connect, path, body):
    mode = 2013 if path == "/home.htm" else 2017 if path.endswith(".js") else 2016
    m = connect(mode)
    before = labels(m)
    m.web.serve(path, body)
    assert m.getMasterWebServerInfo() is None
    assert labels(m) == before  # the labels of the last good reading stay


def test_generation_2017_when_the_product_name_is_only_in_the_script(master):
    """The same master's root page loses its product-name line."""
    master.web.serve("/", root_page(2016, product=""))
    master.web.serve("/js/BniData.js", bni_data("BNI Scripted"))
    info = master.getMasterWebServerInfo()
    assert master._FwMode == 2017 and labels(master) == LOWER_CASE
    assert info["Product Name"] == "BNI Scripted"


# ---------------------------------------------------------------------------
# Lines, pages and forms.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("lines, args, found", [
    (["<td>Web Version</td>", "<td>1.3.34</td>"], ("Web Version", 1, ">", "</td>"), "1.3.34"),
    # the value reaches over into the next line
    (["x = RunTimeManip(12", "34);"], ("x", 0, "RunTimeManip(", ")"), "1234"),
    # the value's line would lie past the end of the page
    (["<td>Web Version</td>"], ("Web Version", 1, ">", "</td>"), None),
    (["<td>other</td>", "<td>1</td>"], ("Web Version", 1, ">", "</td>"), None),
])
def test_find_line_data(lines, args, found):
    if found is None:
        with pytest.raises(Brandolt.DriverException,
                           match='^Identifier "%s" not found$' % args[0]):
            BalluffMasterDriver._findLineData(lines, *args)
    else:
        assert BalluffMasterDriver._findLineData(lines, *args) == found


def test_pages_are_read_as_lines_without_regard_to_the_status(master):
    master.web.serve("/a.htm", "one\r\ntwo\nthreeä".encode(), 500)
    assert master._getHtml("/a.htm") == ["one", "two", "threeä"]
    master.web.serve("/b.htm", "caf\u00e9".encode("latin-1"))
    with pytest.raises(UnicodeDecodeError):
        master._getHtml("/b.htm")
    assert master._getHtml("/b.htm", "ascii", "ignore") == ["caf"]


def test_json_keeps_the_key_order(master):
    master.web.serve("/x.jsn", b'[{"b": 1, "a": {"d": 2, "c": 3}}]')
    doc = master._getJson("/x.jsn")
    assert list(doc[0]) == ["b", "a"] and list(doc[0]["a"]) == ["d", "c"]
    assert isinstance(doc[0], collections.OrderedDict)


@pytest.mark.parametrize("body", [b"<html>", b"[" * 100000], ids=["html", "too deep"])
def test_a_document_that_is_no_json(master, body):
    master.web.serve("/x.jsn", body)
    with pytest.raises(json.JSONDecodeError):
        master._getJson("/x.jsn")


def posted(master):
    method, path, headers, body, _ = master.web.requests[-1]
    return method, path, {k.lower(): v for k, v in headers.items()}, body


@pytest.mark.parametrize("auth", [
    ("admin",), ("admin", "1234", "x"), "admin:1234", 5, {"admin": "1234"},
], ids=["one item", "three items", "text", "number", "dict"])
def test_credentials_that_are_no_pair_are_refused_before_the_post(master, auth):
    asked = len(master.web.requests)
    with pytest.raises(TypeError, match=r"^auth .* is not a \(user, password\) pair$"):
        master._postHtmlRaw("/f.htm", b"cnf=true", auth)
    assert len(master.web.requests) == asked


@pytest.mark.parametrize("post", ["_postHtmlRaw", "_postHtml"])
def test_credentials_are_read_once(master, post):
    master.web.serve("/f.htm", b"done\r\n", 201)
    auth = CountedList(["admin", 1234])
    getattr(master, post)("/f.htm", b"cnf=true", auth)
    assert asked(auth) == 1
    assert posted(master)[2]["authorization"] == (
        "Basic " + base64.b64encode(b"admin:1234").decode())


@pytest.mark.parametrize("data, auth, body, authorization", [
    ({"Name": "a b", "Other": "x&y=z"}, None, b"Name=a+b&Other=x%26y%3Dz", None),
    ("Stra\u00dfe=1", None, "Straße=1".encode("utf-8"), None),
    (b"cnf=true", ("admin", 1234), b"cnf=true", "Basic " + base64.b64encode(b"admin:1234").decode()),
])
def test_forms_are_posted_as_given(master, data, auth, body, authorization):
    master.web.serve("/f.htm", b"done\r\n", 201)
    response = master._postHtmlRaw("/f.htm", data, auth)
    assert (response.status, response.data) == (201, b"done\r\n")
    method, path, headers, sent = posted(master)
    assert (method, path, sent) == ("POST", "/f.htm", body)
    assert headers.get("authorization") == authorization
    assert "content-type" not in headers
    assert master._postHtml("/f.htm", data, auth) == ["done"]
