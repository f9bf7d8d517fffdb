"""The command sets of REST masters: API addresses, value access and
services, the description tags, the Balluff login and the SICK extras."""

import json

import pytest

from peers.rest_master import GATEWAY, ROOT, document, error
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import RestMasterDriver as RM

A = "127.0.0.2"  # the fake masters' address (conftest)
Commands = RM.RestMasterCommands


def commands_of(parts_peer, masters, mac="00:02:72:10:20:30"):
    peer = parts_peer(gateway=dict(GATEWAY, macAddress=mac))
    m = masters()
    m.peer = peer
    return m.commands


@pytest.fixture
def generic(parts_peer, masters):
    return commands_of(parts_peer, masters)


@pytest.fixture
def balluff(parts_peer, masters):
    return commands_of(parts_peer, masters, "00:19:31:01:02:03")


@pytest.fixture
def sick(parts_peer, masters):
    return commands_of(parts_peer, masters, "00:06:77:01:02:03")


def wire(cmds, before):
    return [(m, p, h, json.loads(b) if b else None)
            for m, p, h, b, _ in cmds._master.peer.requests[before:]]


def count(cmds):
    return len(cmds._master.peer.requests)


NAMES = ("configNames", "discoveryBlink", "execService", "getTree", "getTreeInfo", "getTreeTags",
         "getValue", "helpTree", "reboot", "reset", "setValue")


@pytest.mark.parametrize("mac, more", [
    ("00:02:72:10:20:30", ()),
    ("00:19:31:01:02:03", ("login",)),
    ("00:06:77:01:02:03", ("findMe", "getDataValue", "getPortOwner", "setDataValue",
                           "setPortOwner")),
])
def test_command_names(parts_peer, masters, mac, more):
    cmds = commands_of(parts_peer, masters, mac)
    assert cmds.getNames() == tuple(sorted(NAMES + more))
    assert cmds._stat is cmds._master._getStat(-1)


@pytest.mark.parametrize("args, path", [
    ((None, None, False, "gateway/configuration"), "/iolink/v1/gateway/configuration"),
    ((None, None, False, "/gateway/capabilities"), "/iolink/v1/gateway/capabilities"),
    ((None, 1, False, "identification"), "/iolink/v1/masters/1/identification"),
    ((None, 1, True, "identification"), "/iolink/v1/masters/1/identification"),
    ((1, 1, True, "identification"), "/iolink/v1/devices/master1port2/identification"),
    ((1, 1, False, "status"), "/iolink/v1/masters/1/ports/2/status"),
    ((1, None, False, "status"), "/iolink/v1/masters/1/ports/2/status"),
    ((1, None, True, "identification"), "/iolink/v1/devices/master1port2/identification"),
    ((None, None, "sensor34", "identification"), "/iolink/v1/devices/sensor34/identification"),
    ((None, None, False, "x", "api"), "/api/x"),
    ((None, None, False, "x", "/api/"), "/api/x"),
    (("{portNumber}", "{masterNumber}", False, "status"),
     "/iolink/v1/masters/{masterNumber}/ports/{portNumber}/status"),
    (("{portNumber}", "{masterNumber}", "{deviceAlias}", "events"),
     "/iolink/v1/devices/{deviceAlias}/events"),
    ((None, None, False), "/iolink/v1/"),
])
def test_addresses(args, path):
    assert Commands._getAdr(*args) == path


@pytest.mark.parametrize("adr, split", [
    ("/gateway/identification/get", ("/gateway/identification", "get")),
    ("/gateway/configuration/set", ("/gateway/configuration", "post")),
    ("a/set", ("a", "post")),
    ("gateway/reboot/delete", ("gateway/reboot", "delete")),
    ("/gateway/events", ("/gateway/events", None)),
    ("/get", ("/get", None)),
    ("abcd", ("abcd", None)),
])
def test_request_mode_split(adr, split):
    assert Commands._isAdrSpec(adr) == split


def test_get_and_set_value(generic):
    m = generic._master
    before = count(generic)
    assert generic.getValue("status", port=1, masterNumber=1) == m.peer.status(1)
    generic.setValue("configuration", {"iqConfiguration": "DIGITAL_OUTPUT"}, port=0)
    (m1, p1, _, _), (m2, p2, _, b2) = wire(generic, before)
    assert (m1, p1) == ("GET", ROOT + "masters/1/ports/2/status")
    assert (m2, p2, b2) == ("POST", ROOT + "masters/1/ports/1/configuration",
                            {"iqConfiguration": "DIGITAL_OUTPUT"})
    assert m.peer.config(0)["iqConfiguration"] == "DIGITAL_OUTPUT"
    assert m._getStat(1).receiveDuration.count >= 1


@pytest.mark.parametrize("value", [None, ""])
def test_set_value_without_a_value_sends_nothing(generic, value):
    before = count(generic)
    with pytest.raises(ValueError):
        generic.setValue("gateway/configuration", value)
    assert count(generic) == before


@pytest.mark.parametrize("number", [1.5, [1], True], ids=["float", "list", "bool"])
@pytest.mark.parametrize("call", [lambda c, n: c.getValue("status", port=0, masterNumber=n),
                                  lambda c, n: c.setValue("status", {"x": 1}, masterNumber=n)],
                         ids=["getValue", "setValue"])
def test_a_master_number_of_another_kind_sends_nothing(generic, call, number):
    # written into the path as it is, it would ask the master for a path
    # such as "masters/[1]/..."
    before = count(generic)
    with pytest.raises(TypeError, match=r"^masterNumber .* is neither an integer nor a text$"):
        call(generic, number)
    assert count(generic) == before


NO_CONTENT = (204, b"")


def test_services(generic):
    peer = generic._master.peer
    for path in ("gateway/reboot", "gateway/reset", "mqtt/topics/1"):
        peer.on(ROOT + path, NO_CONTENT)
    before = count(generic)
    assert generic.reboot() is None and generic.reset() is None
    peer.once("/api/crown/ac/FindMe", document({"header": {"status": 0}, "data": {"On": 1}}))
    assert generic.execService("FindMe/post", {"Start": True}, base="api/crown/ac") == {"On": 1}
    assert generic.execService("mqtt/topics/1/delete") is None
    sent = [(m, p, b) for m, p, _, b in wire(generic, before)]
    assert sent == [("POST", ROOT + "gateway/reboot", None), ("POST", ROOT + "gateway/reset", None),
                    ("POST", "/api/crown/ac/FindMe", {"Start": True}),
                    ("DELETE", ROOT + "mqtt/topics/1", None)]


@pytest.mark.parametrize("adr, data, text", [
    ("gateway/reboot/get", None, "^Invalid request mode: get. Valid are: post, delete$"),
    ("gateway/reboot", None, "^Invalid request mode: reboot. Valid are: post, delete$"),
    ("mqtt/topics/1/delete", {"x": 1}, "a delete request carries no data"),
])
def test_refused_services_send_nothing(generic, adr, data, text):
    before = count(generic)
    with pytest.raises(ValueError, match=text):
        generic.execService(adr, data)
    assert count(generic) == before


def test_description_tags(generic):
    peer = generic._master.peer
    ident = ROOT + "masters/1/identification"
    peer.resources[ident] = {"vendorName": "V", "locationTag": "hall", "functionTag": "f"}
    assert generic.configNames() == {"locationTag": "hall", "functionTag": "f"}
    names = {"locationTag": "a"}
    before = count(generic)
    generic.configNames(names, locationTag="b")
    assert names == {"locationTag": "b"}
    generic.configNames(functionTag="g")
    assert [(m, p, b) for m, p, _, b in wire(generic, before)] == [
        ("POST", ident, {"locationTag": "b"}), ("POST", ident, {"functionTag": "g"})]


# ---------------------------------------------------------------------------
# Balluff.
# ---------------------------------------------------------------------------
def test_balluff_login_authorises_posts_and_deletes(balluff):
    peer = balluff._master.peer
    login = "/api/balluff/v1/users/login"
    peer.once(login, document({"JSESSIONID": "J"}))
    for path in ("gateway/configuration", "mqtt/topics/1"):
        peer.on(ROOT + path, NO_CONTENT)
    before = count(balluff)
    balluff.login("pw")
    assert balluff._master._auth == "Bearer J"
    balluff.getValue("gateway/identification")
    balluff.setValue("gateway/configuration", {"a": 1})
    balluff.execService("mqtt/topics/1/delete")
    (m0, p0, _, b0), get, post, delete = wire(balluff, before)
    assert (m0, p0, b0) == ("POST", login, {"username": "admin", "password": "pw"})
    assert "Authorization" not in get[2]
    assert post[2]["Authorization"] == delete[2]["Authorization"] == "Bearer J"
    peer.once(login, document({"result": "denied"}))
    balluff.login("wrong", "user")
    assert balluff._master._auth is None
    assert wire(balluff, count(balluff) - 1)[0][3] == {"username": "user", "password": "wrong"}


# ---------------------------------------------------------------------------
# SICK.
# ---------------------------------------------------------------------------
def owner_page(port, number, status=0, message=""):
    key = "PortOwner%d_Fieldbus" % (port + 1)
    return document({"header": {"status": status, "message": message}, "data": {key: number}})


def test_sick_port_owner(sick):
    peer = sick._master.peer
    peer.once("/api/PortOwner1_Fieldbus", owner_page(0, 1))
    before = count(sick)
    assert sick.getPortOwner(0) == "REST"
    assert wire(sick, before)[0][:2] == ("GET", "/api/PortOwner1_Fieldbus")
    for p, n in enumerate([0, 1, 2, 0]):
        peer.once("/api/PortOwner%d_Fieldbus" % (p + 1), owner_page(p, n))
    assert sick.getPortOwner() == ["Fieldbus", "REST", "Logic Editor", "Fieldbus"]


def test_sick_set_port_owner(sick):
    peer = sick._master.peer
    ok = document({"header": {"status": 0, "message": ""}, "data": {}})
    peer.on("/api/PortOwner2_Fieldbus", ok)
    before = count(sick)
    sick.setPortOwner("logic editor", 1)
    assert wire(sick, before) and wire(sick, before)[0][1:2] == ("/api/PortOwner2_Fieldbus",)
    assert wire(sick, before)[0][3] == {"data": {"PortOwner2_Fieldbus": 2}}
    for p in range(4):
        peer.on("/api/PortOwner%d_Fieldbus" % (p + 1), ok)
    before = count(sick)
    assert len(sick.setPortOwner("REST")) == 4
    assert [b["data"] for _, _, _, b in wire(sick, before)] == [
        {"PortOwner%d_Fieldbus" % (p + 1): 1} for p in range(4)]


def test_sick_unknown_owner_sends_nothing(sick):
    before = count(sick)
    with pytest.raises(ValueError, match="^Invalid port owner value$"):
        sick.setPortOwner("PLC", 0)
    with pytest.raises(ValueError, match="^Invalid port owner value$"):
        sick.setPortOwner("nobody")
    assert count(sick) == before


def test_sick_status_is_checked(sick):
    sick._master.peer.once("/api/PortOwner1_Fieldbus", owner_page(0, 1, 5, "m"))
    with pytest.raises(Brandolt.DriverException, match=r"^m \(status 5\)$"):
        sick.getPortOwner(0)


def test_sick_find_me(sick):
    peer = sick._master.peer
    peer.on("/api/crown/ac/FindMe", document({"header": {"status": 0, "message": ""},
                                              "data": None}))
    before = count(sick)
    assert sick.findMe() is None
    sick.findMe(0)
    assert [(m, p, b) for m, p, _, b in wire(sick, before)] == [
        ("POST", "/api/crown/ac/FindMe", {"data": {"Start": True}}),
        ("POST", "/api/crown/ac/FindMe", {"data": {"Start": False}})]


@pytest.mark.parametrize("answer, tree", [
    (error(301, "no such resource", 404), 0),
    (document({"openapi": "3.0.0", "paths": {}}), {"openapi": "3.0.0", "paths": {}}),
])
def test_sick_downloads_its_description_once(sick, answer, tree):
    sick._master.peer.once(ROOT + "openapi", answer)
    before = count(sick)
    sick._chkDlTree()
    sick._chkDlTree()
    assert sick._master._tree == tree
    assert [p for _, p, _, _ in wire(sick, before)] == [ROOT + "openapi"]


def test_sick_description_download_fails_otherwise(sick, monkeypatch):
    def refused(*args, **kw):
        raise Brandolt.DriverException("Failed to read request for A: 500")

    monkeypatch.setattr(sick, "getValue", refused)
    with pytest.raises(Brandolt.DriverException):
        sick._chkDlTree()
    assert sick._master._tree is None


@pytest.mark.parametrize("member, text", [
    (Commands.configNames, "Configure master description tags."),
    (Commands.getTreeInfo, "Get REST API information and version (string)"),
    (Commands.helpTree, "Help for REST parameters/commands tree access"),
    (Commands.getValue, "Get parameter value"),
    (Commands.setValue, "Set parameter value"),
    (Commands.reboot, "Reboot the Gateway including all Masters"),
    (Commands.reset, "Reset the Gateway including all Masters"),
    (RM.SickRestMasterCommands.getPortOwner, "Get port owner"),
    (RM.SickRestMasterCommands.setPortOwner, "Set port owner"),
    (RM._setTlgValueStr, "Set new value"),
    (RM._setTlgValue, "Set new value"),
    (RM._getTlg, "Request data and return result"),
    (RM._getTlgWithNoneCode, "Return data or None if code is noneCode"),
    (RM.__repr__, "Returns the object data in JSON format"),
    (K.RestCommDriver._getTlg, "Request data and return result"),
    (K.RestIpBaseDriver.driverName, "Returns driver name"),
    (K.RestIp.__repr__, "Returns the object data in JSON format"),
])
def test_help_texts(member, text):
    assert member.__doc__ == text
