"""Browsing the API description with the REST command set: paths, tags,
schema look-ups and the help texts, on a small fixture description
(``api_fixture.yaml``) and on the packaged official one."""

import io
import os
import pprint
import sys
import textwrap
from types import SimpleNamespace

import pytest
import yaml

from velmora.base import Brandolt
from velmora.base._Korvane import RestMasterDriver as RM

Commands = RM.RestMasterCommands
FIXTURE = os.path.join(os.path.dirname(__file__), "api_fixture.yaml")


def load_fixture():
    with open(FIXTURE, encoding="utf-8") as f:
        return yaml.safe_load(f)


def commands(own=None, file_tree=None):
    """A generic command set of a master stand-in: ``own`` its own
    description, ``file_tree`` its base driver's (the description file's)."""
    master = SimpleNamespace(_tree=own, baseDrv=SimpleNamespace(_tree=file_tree),
                             _getStat=lambda port: None)
    return Commands(master)


@pytest.fixture
def fixture_cmds():
    return commands(own=load_fixture())


@pytest.fixture
def official_cmds(official_tables):
    return commands(file_tree=official_tables[0])


# ---------------------------------------------------------------------------
# Paths, tags, information.
# ---------------------------------------------------------------------------
def test_paths(fixture_cmds, official_cmds, official_tables):
    official = official_tables[0]
    assert official_cmds.getTree() == list(official["paths"])
    assert fixture_cmds.getTree() == list(load_fixture()["paths"])
    assert official_cmds.getTree("status", port=True) == [
        p for p in official["paths"]
        if p.startswith("/masters/{masterNumber}/ports/{portNumber}/status")]
    devices = official_cmds.getTree("capabilities", port=True, device=True)
    assert devices == ["/devices/{deviceAlias}/capabilities"]
    assert "/masters" in official_cmds.getTree("masters")
    assert official_cmds.getTree("/masters") == official_cmds.getTree("masters")
    with pytest.raises(ValueError, match="^Not found: /x/get$"):
        official_cmds.getTree("/x/get")


@pytest.mark.parametrize("args, prefix", [
    (("", False, False, False), "/"),
    (("masters", False, False, False), "/masters"),
    (("/masters", False, False, False), "/masters"),
    (("", False, True, False), "/masters/{masterNumber}/"),
    (("status", True, False, False), "/masters/{masterNumber}/ports/{portNumber}/status"),
    (("status", True, True, False), "/masters/{masterNumber}/ports/{portNumber}/status"),
    (("capabilities", False, False, True), "/devices/{deviceAlias}/capabilities"),
    (("capabilities", True, False, True), "/devices/{deviceAlias}/capabilities"),
])
def test_tree_prefix(args, prefix):
    assert Commands._getHelpAdr(*args) == prefix


def test_tags_and_information(fixture_cmds, official_cmds):
    assert list(official_cmds.getTreeTags()) == ["gateway", "mqtt", "iodds", "masters", "ports",
                                                 "devices"]
    assert official_cmds.getTreeInfo() == "Generic IO-Link Master REST API, Version 1.0.0"
    assert fixture_cmds.getTreeTags() == {"gateway": "The gateway", "ports": "Ports of a master"}
    # the master's own description shows its own title
    assert fixture_cmds.getTreeInfo() == "Fixture gateway REST API, Version 2.1.0"


def test_a_sick_master_browses_the_file_after_a_refused_download(official_cmds):
    calls = []
    official_cmds._master._tree = None

    def download():
        calls.append(1)
        official_cmds._master._tree = 0

    official_cmds._chkDlTree = download
    assert official_cmds.getTreeInfo().startswith("Generic IO-Link Master REST API")
    assert official_cmds.getTree()[0] == "/gateway/identification"
    assert calls == [1, 1]   # the hook runs first each time; the SICK one asks once


# ---------------------------------------------------------------------------
# The address lister.
# ---------------------------------------------------------------------------
def test_raw_tree_modes(fixture_cmds):
    one = fixture_cmds._rawGetTree("/gateway", False, False, False, None, None, 1, False)
    assert one == (["/gateway/identification", "/gateway/configuration"], None, None, None, None)
    two = fixture_cmds._rawGetTree("/gateway", False, False, False, None, None, 2, True)
    addresses, summaries, params, reqs, rets = two
    assert addresses == ["/gateway/identification/get", "/gateway/configuration/get",
                         "/gateway/configuration/post"]
    assert len({len(s) for s in two}) == 1
    assert summaries[2] == ("Write the configuration", None)
    assert (reqs[2][0], rets[2]) == ("object", None)
    # a method suffix the path lacks
    assert fixture_cmds._rawGetTree("/x/post", False, False, False, None, None, 2, True) == (
        [], [], [], [], [])


def test_the_first_method_decides_in_mode_1():
    op = {"responses": {"200": {"content": {"application/json": {"schema": {"type": "string"}}}}}}
    doc = {"paths": {"/a": {"get": dict(op, tags=["x"]), "post": dict(op, tags=["y"])}}}
    cmds = commands(own=doc)
    assert cmds._rawGetTree("", False, False, False, None, "y", 1, False)[0] == []
    assert cmds._rawGetTree("", False, False, False, None, "y", 2, False)[0] == ["/a/post"]


@pytest.mark.parametrize("kw, expected", [
    (dict(mode=2, typeFilter="object"), ["/gateway/identification/get",
                                         "/gateway/configuration/get",
                                         "/masters/{masterNumber}/ports/{portNumber}/status/get"]),
    (dict(tag="ports"), ["/masters/{masterNumber}/ports/{portNumber}/status", "/x"]),
    (dict(typeFilter="integer"), ["/x"]),
    (dict(typeFilter="object"), ["/gateway/identification", "/gateway/configuration",
                                 "/masters/{masterNumber}/ports/{portNumber}/status"]),
])
def test_raw_tree_filters(fixture_cmds, kw, expected):
    args = dict(adr="", port=False, masterNumber=False, device=False, typeFilter=None, tag=None,
                mode=1, descr=False)
    args.update(kw)
    assert fixture_cmds._rawGetTree(**args)[0] == expected


# ---------------------------------------------------------------------------
# Help texts on the fixture.
# ---------------------------------------------------------------------------
PATHS = ("/gateway/identification\n/gateway/configuration\n"
         "/masters/{masterNumber}/ports/{portNumber}/status\n/x")
HEADER = ("# REST API Version: 2.1.0\n# * = optional\n# tags:\n#   gateway: The gateway\n"
          "#   ports: Ports of a master\n")
SIGNATURES = ("/gateway/identification/get: object\n"
              "/gateway/configuration/get: object\n"
              "/gateway/configuration/post(object)\n"
              "/masters/{masterNumber}/ports/{portNumber}/status/get(format: enum_string): object\n"
              "/x/get: integer")
STATUS = ("/masters/{masterNumber}/ports/{portNumber}/status/get\n"
          "  Parameters:\n"
          "    masterNumber: integer\n"
          "    portNumber: integer\n"
          "    format: enum_string\n"
          "  Returns: object\n"
          "    statusInfo: enum_string\n"
          "    revision: object\n"
          "      oneOf:\n"
          "        `revisionText`: string\n"
          "        integer")
CONFIGURATION = ("/gateway/configuration/get\n"
                 "  Returns: object\n"
                 "    ipConfiguration: enum_string\n"
                 "    port: integer\n"
                 "    *Examples*:\n"
                 "      * static:\n"
                 "        {'value': {'ipConfiguration': 'STATIC', 'port': 80}}\n"
                 "      * dhcp:\n"
                 "        {'value': {'ipConfiguration': 'DHCP'}}")


@pytest.mark.parametrize("adr, kw, text", [
    ("", {}, PATHS),
    ("?", {}, PATHS),
    ("??", {}, HEADER + SIGNATURES),
    ("/gateway/identification??#", {},
     "/gateway/identification/get: object\n  # Read the gateway identification\n"
     "  # Identification of the gateway."),
    ("/x=??", {}, "/x/get\n  Returns: integer\n    min: 0, max: 255\n    *Example*:\n      17"),
    ("/foo??", {}, 'Error: Address "/foo" not found'),
    ("/x??=", {}, 'Error: Address "/x??" not found'),
    ("status???", dict(port=True), STATUS),
    ("status????", dict(port=True), STATUS),
    ("/gateway/configuration/get???", {}, CONFIGURATION),
    ("??", dict(tag="nothing"), HEADER[:-1]),
    ("/gateway#", {}, "/gateway/identification #   Read the gateway identification  \n"
                      "  # Identification of the gateway.\n"
                      "/gateway/configuration # Read the configuration\n"),
])
def test_help_texts(fixture_cmds, adr, kw, text):
    assert fixture_cmds.helpTree(adr, doPrint=False, **kw) == text


def test_examples_only_for_one_entry(fixture_cmds):
    both = fixture_cmds.helpTree("/gateway/configuration???", doPrint=False)
    assert "*Example" not in both
    assert both.startswith("/gateway/configuration/get\n")
    assert "/gateway/configuration/post\n  Arguments: object\n" in both


def test_help_is_printed_to_the_current_stdout(fixture_cmds, monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    assert fixture_cmds.helpTree() is None
    assert out.getvalue() == PATHS + "\n"


# ---------------------------------------------------------------------------
# Describers.
# ---------------------------------------------------------------------------
def test_simple_info_of_an_enum():
    text = Commands._getSimpleInfo("    ", "state", "enum_string", ["state"], None, True,
                                   {"enum": ["A", "B"], "default": "B"})
    assert text == "    state: enum_string\n      - A\n      - B (default)\n"


@pytest.mark.parametrize("adef, line", [
    ({"minimum": 0, "maximum": 255}, "  min: 0, max: 255\n"),
    ({"minimum": 0}, "  min: 0\n"),
    ({"maximum": 2.5}, "  max: 2.5\n"),
    ({}, ""),
])
def test_simple_info_of_a_range(adef, line):
    assert Commands._getSimpleInfo("", "n", "integer", None, None, True, adef) == "n: integer\n" + line


@pytest.mark.parametrize("req, allOf, name, marked", [
    (["a"], None, "b", True),
    (["a"], True, "b", True),
    (["a"], True, "", True),
    (["a"], False, "b", False),
    (["a"], None, "a", False),
    ([], None, "b", False),
    (None, None, "b", False),
])
def test_optional_mark(req, allOf, name, marked):
    line = Commands._getSimpleInfo("", name, "string", req, allOf)
    assert line.endswith(" *\n") is marked


def test_example_blocks_are_pprint_output():
    value = {"zeta": list(range(30)), "alpha": {"b": "it's", "a": None, "c": True}}
    one = Commands._getExampInfo("  ", value, False)
    expected = textwrap.indent(pprint.pformat(value, indent=2, width=80, sort_dicts=False),
                               "    ")
    assert one == "  *Example*:\n" + expected + "\n"
    assert one.index("zeta") < one.index("alpha")          # stored order
    named = Commands._getExampInfo("", {"first": {"value": 1}}, True)
    assert named == "*Examples*:\n  * first:\n    {'value': 1}\n"


def test_schema_look_ups():
    doc = load_fixture()
    definition, name = Commands._getDef(doc, {"$ref": "#/components/schemas/ipBase"})
    assert definition is doc["components"]["schemas"]["ipBase"] and name == "`ipBase`"
    doc["components"]["schemas"]["alias"] = {"$ref": "#/components/schemas/ipBase"}
    definition, name = Commands._getDef(doc, {"$ref": "#/components/schemas/alias"})
    assert definition is doc["components"]["schemas"]["ipBase"] and name == "`alias`"
    assert Commands._getDef(doc, {"$ref": "", "type": "x"}) == ({"$ref": "", "type": "x"}, "")
    assert Commands._getTypeName({"type": "string", "enum": []}) == "string"
    assert Commands._getTypeName({"type": "string", "enum": ["a"]}) == "enum_string"
    several = Commands._getSchema(doc, {"schema": {"type": "string"}, "examples": {"a": 1},
                                        "example": 2})
    assert several[3:] == ({"a": 1}, True)
    single = Commands._getSchema(doc, {"schema": {"type": "string"}, "examples": {},
                                       "example": 2})
    assert single[3:] == (2, False)
    assert Commands._getSchema(doc, {"schema": {"oneOf": [], "type": "string"}})[0] == "object"
    assert Commands._getTypeInfo(doc, "x", ("string", None, None, None, False), True, True,
                                 True) == ""


def cyclic(schemas):
    """A description whose path /c answers the schema "a"."""
    return {"info": {"version": "1"}, "tags": [], "components": {"schemas": schemas},
            "paths": {"/c": {"get": {"responses": {"200": {"content": {"application/json": {
                "schema": {"$ref": "#/components/schemas/a"}}}}}}}}}


@pytest.mark.parametrize("schemas, ref", [
    ({"a": {"$ref": "#/components/schemas/b"}, "b": {"$ref": "#/components/schemas/a"}},
     "#/components/schemas/a"),
    ({"a": {"type": "object", "properties": {"child": {"$ref": "#/components/schemas/a"}}}},
     "#/components/schemas/a"),
    ({"a": {"type": "array", "items": {"$ref": "#/components/schemas/b"}},
      "b": {"type": "object", "properties": {"more": {"$ref": "#/components/schemas/a"}}}},
     "#/components/schemas/"),
])
def test_a_cycle_ends_in_an_error(schemas, ref):
    cmds = commands(own=cyclic(schemas))
    with pytest.raises(Brandolt.DriverException, match="^REST API description: ") as e:
        cmds.helpTree("/c=???#", doPrint=False)
    assert ref in str(e.value)
    # the walk is over: the next help text of a sound description works
    assert commands(own=load_fixture()).helpTree("/x???", doPrint=False).startswith("/x/get")


def test_every_operation_of_the_official_description(official_cmds, official_tables):
    for path, item in official_tables[0]["paths"].items():
        for method in ("get", "post", "delete"):
            if method not in item:
                continue
            text = official_cmds.helpTree(path + "/" + method + "=???#", doPrint=False)
            assert text.startswith(path + "/" + method + "\n"), (path, method, text[:200])
