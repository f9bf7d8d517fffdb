"""The ifm command set over the fake IoT-core master: administration
(description tags, access rights, status, port power control, timers,
reboot) and tree browsing (listing, help, values, services)."""

import json
import re

import pytest

from peers.ifm_iotcore import IfmIotCoreMaster, ports_values
from velmora.base import Brandolt
from velmora.base import _Korvane as K


def requests(fake):
    return [json.loads(call[1]) for call in fake.calls]


def setdata(fake):
    return [(r["adr"], r["data"]["newvalue"]) for r in requests(fake)
            if r["adr"].endswith("/setdata")]


@pytest.fixture
def commands(master, fake):
    c = K.IfmMasterDriver.IfmMasterCommands(master)
    fake.calls.clear()
    return c


def test_the_command_set(commands, master):
    assert commands._master is master and commands._stat is master._getStat(-1)
    assert commands.has("helpTree") and not commands.has("_rawGetTree")
    assert len(commands.getNames()) == 19


# The help texts: a command's first line is its own text; the commands a
# master type may lack say beneath it that they raise "Not supported" then.
FIRST_LINES = {
    "getIotSetup": "Get IoT setup (dict)",
    "getIotSecurity": "Get IoT security setup (dict)",
    "getFieldbusSetup": "Get fieldbus setup (dict)",
    "getAccessRights": "Get access rights",
    "setAccessRights": "Set access rights",
    "reboot": "Reboot master",
    "factoryReset": "Factory reset",
    "configNames": "Configure master description tags.",
    "getStatus": "Get status and diagnostic information",
    "getPortPowerControl": "Get port power control settings",
    "getTimerSubscriptionInfo": "Get timer subscription info",
    "unsubscribeTimer": "Unsubscribe timer",
    "getTree": "Get ifm parameter/command tree for tree access",
    "helpTree": "Help for ifm parameters/commands tree access",
    "_rawGetTree": "Internal get tree",
    "getTreeValue": "Get ifm parameter value(s)",
    "getTreeValueRaw": "Get ifm parameter raw value(s)",
    "setTreeValue": "Set ifm parameter value(s)",
    "execTreeService": "Execute ifm service",
}
MAY_BE_MISSING = ("getStatus", "getIotSecurity", "getFieldbusSetup", "getPortPowerControl")


@pytest.mark.parametrize("name", list(FIRST_LINES))
def test_help_texts(name):
    doc = getattr(K.IfmMasterDriver.IfmMasterCommands, name).__doc__
    assert doc.split("\n")[0] == FIRST_LINES[name]
    assert ('"Not supported"' in doc) == (name in MAY_BE_MISSING)


# ---------------------------------------------------------------------------
# Description tags.
# ---------------------------------------------------------------------------
TAGS = {"applicationtag": "line 4", "applicationgroup": "", "machinecode": "M-17",
        "tenant": "hall B"}


@pytest.mark.parametrize("call", [lambda c: c.configNames(), lambda c: c.configNames({})])
def test_tags_are_read(commands, fake, call):
    assert call(commands) == TAGS
    assert [r["adr"] for r in requests(fake)] == ["gettree", "/getdatamulti"]


def test_a_tag_given_both_ways_is_written_once_with_the_keyword(commands, fake):
    names = {"tenant": "from dict", "machinecode": "M-18"}
    assert commands.configNames(names, tenant="from keyword") is None
    assert sorted(setdata(fake)) == [("/devicetag/machinecode/setdata", "M-18"),
                                     ("/devicetag/tenant/setdata", "from keyword")]
    assert names == {"tenant": "from dict", "machinecode": "M-18"}


@pytest.mark.parametrize("names", [None, {}])
def test_keywords_alone_are_written(commands, fake, names):
    assert commands.configNames(names, tenant="x") is None
    assert setdata(fake) == [("/devicetag/tenant/setdata", "x")]


def test_a_write_asking_for_a_restart_answers_the_status_text(commands, fake):
    fake.reboot.add("/devicetag/tenant")
    assert commands.configNames(tenant="x", machinecode="y") == \
        K.IfmIpBaseDriver._getCodeText(230)


# ---------------------------------------------------------------------------
# Access rights, setup, status.
# ---------------------------------------------------------------------------
def test_access_rights(commands, fake, capsys):
    assert commands.getAccessRights() == "Fieldbus + IoT"
    assert commands.setAccessRights() is None
    assert capsys.readouterr().out.splitlines() == [
        "Access Rights", "  value 0 : Fieldbus + IoT", "  value 1 : Fieldbus + IoT (read-only)",
        "  value 2 : IoT only"]
    assert setdata(fake) == []
    commands.setAccessRights("iot only")
    assert setdata(fake) == [("iotsetup/accessrights/setdata", 2)]


def test_setup_values(commands):
    assert commands.getIotSetup()["accessrights"] == "Fieldbus + IoT"
    assert commands.getIotSecurity()["securitymode"] == "on"
    assert commands.getFieldbusSetup() == {"fieldbusfirmware": "1.4"}


def test_status(commands, master, fake):
    master._getTree()
    fake.calls.clear()
    assert commands.getStatus() == {"temperature": 37, "voltage": 23.9}
    assert [r["adr"] for r in requests(fake)] == ["/getdatamulti"]


def test_status_of_a_master_without_it(make_master):
    fake = IfmIotCoreMaster()
    fake.tree["subs"] = [s for s in fake.tree["subs"] if s["identifier"] != "processdatamaster"]
    c = K.IfmMasterDriver.IfmMasterCommands(make_master(fake))
    fake.calls.clear()
    with pytest.raises(Brandolt.NotSupportedError, match="Status"):
        c.getStatus()
    assert not [r for r in requests(fake) if r["adr"] == "/getdatamulti"]


@pytest.mark.parametrize("count", [1, 4])
def test_port_power_control(make_master, count):
    fake = IfmIotCoreMaster(values={**ports_values(count), "/processdatamaster/voltage": 24})
    c = K.IfmMasterDriver.IfmMasterCommands(make_master(fake))
    assert c.getPortPowerControl(0) == {"enable": 1, "current": 121}
    assert c.getPortPowerControl([0]) == {"enable": 1, "current": 121}
    assert c.getPortPowerControl([-1]) == {"enable": 1, "current": 120 + count}
    listed = c.getPortPowerControl()
    assert listed == [{"enable": 1, "current": 121 + p} for p in range(count)]


def test_timer_commands(commands, fake):
    assert commands.getTimerSubscriptionInfo(1) == {"subscription": False,
                                                    "callback": "http:///:41000/"}
    assert requests(fake)[-1]["cid"] == -1
    commands.unsubscribeTimer(2, "10.0.0.2", cid=9)
    assert requests(fake)[-1] == {"code": "request", "cid": 9,
                                  "adr": "/timer[2]/counter/datachanged/unsubscribe",
                                  "data": {"callback": "http://10.0.0.2:41000/"}}


@pytest.mark.parametrize("adr", [None, "/cb", ("10.0.0.2", 8080), ("10.0.0.2", 8080, "/cb")],
                         ids=["None", "path", "pair", "triple"])
def test_timer_commands_take_every_form_of_call_back_address(commands, fake, adr):
    commands.unsubscribeTimer(2, adr)
    assert requests(fake)[-1]["adr"] == "/timer[2]/counter/datachanged/unsubscribe"


@pytest.mark.parametrize("name, adr", [("reboot", "firmware/reboot"),
                                       ("factoryReset", "firmware/factoryreset")])
def test_reboot_and_reset_ignore_the_answer(commands, fake, name, adr):
    fake.on(adr, {"code": 230})
    assert getattr(commands, name)() is None
    assert requests(fake)[-1]["adr"] == adr


# ---------------------------------------------------------------------------
# Tree browsing.
# ---------------------------------------------------------------------------
def test_help_listing_with_types(commands):
    text = commands.helpTree("??", doPrint=False)
    lines = text.split("\n")
    assert "/iolinkmaster/port[x]/mode/getdata: enum" in lines
    assert "/deviceinfo/serialnumber/getdata: string" in lines
    assert not [line for line in lines if "port[2]" in line or "port[1]" in line]
    assert all(": " in line for line in lines)
    assert not text.endswith("\n")


@pytest.mark.parametrize("adr", ["", "?"])
def test_help_listing_without_types(commands, capsys, adr):
    assert commands.helpTree(adr) is None
    assert capsys.readouterr().out == "\n".join(commands.getTree()) + "\n"


@pytest.mark.parametrize("adr", [5, b"??", None, [], {}, 2.5],
                         ids=["int", "bytes", "None", "list", "dict", "float"])
def test_help_refuses_an_address_that_is_no_text(commands, fake, adr):
    with pytest.raises(TypeError, match=r"^adr %s is not a text$" % re.escape(repr(adr))):
        commands.helpTree(adr, doPrint=False)
    assert fake.calls == []


def test_help_listing_by_type(commands):
    lines = commands.helpTree("??", typeFilter="enum", doPrint=False).split("\n")
    assert lines and all(line.endswith(": enum") for line in lines)
    assert commands.helpTree(typeFilter="enum", doPrint=False).split("\n") == \
        [line[:-len(": enum")] for line in lines]


def test_tree_listings(commands):
    assert "mode/getdata" in commands.getTree(port=True)
    assert all(not a.startswith("/") for a in commands.getTree(port=True))
    assert commands.getTree(port=3) == commands.getTree(port=True)
    device = commands.getTree("iolinkdevice", port=True)
    assert device and all(a.startswith("iolinkdevice/") for a in device)
    assert commands.getTree("iolinkmaster/port[2]") == []
    with pytest.raises(Brandolt.NotSupportedError):
        commands.getTree("nowhere")


def test_tree_values(commands, fake):
    setup = commands.getTreeValue("iotsetup")
    assert isinstance(setup, dict) and setup["accessrights"] == "Fieldbus + IoT"
    fake.calls.clear()
    assert commands.getTreeValue("mode", port=0) == "IO-Link"
    assert commands.getTreeValueRaw("mode", port=0) == 3
    assert [r["adr"] for r in requests(fake)] == ["/iolinkmaster/port[1]/mode/getdata"] * 2
    commands.setTreeValue("mode", "digital input", port=1)
    assert setdata(fake) == [("/iolinkmaster/port[2]/mode/setdata", 1)]


def test_services(commands, fake):
    fake.on("firmware/signal", {"code": 200, "data": {"done": True}})
    assert commands.execTreeService("firmware/signal") == {"done": True}
    fake.calls.clear()
    with pytest.raises(Brandolt.NotSupportedError):
        commands.execTreeService("firmware/nothing")
    assert fake.calls == []
    with pytest.raises(Brandolt.RequestException):
        commands.execTreeService("firmware/nothing", check=False)
    assert [r["adr"] for r in requests(fake)] == ["firmware/nothing"]
    fake.on("firmware/reboot", {"code": 230})
    assert commands.execTreeService("firmware/reboot", data={"delay": 1}, cid=3) is None
    assert requests(fake)[-1] == {"code": "request", "cid": 7317, "adr": "firmware/reboot",
                                  "data": {"delay": 1}}
