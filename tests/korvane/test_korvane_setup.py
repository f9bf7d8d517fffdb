"""Import of _Korvane: the namespace in its fixed order, the names taken from
the sibling modules, getModuleVersions, the optional BLE package, the
once-only set-up and a failed set-up that a later import runs again."""

import asyncio
import base64
import collections
import datetime
import enum
import functools
import io
import json
import os
import platform
import pprint
import re
import socket
import struct
import sys
import textwrap
import time
import urllib.parse

import case_insensitive_dict
import packaging.version
import pytest
import serial
import urllib3
import yaml

from fakes.child import run_python
from fakes.surface import TOOLKIT_TYPES
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base import _KorvaneBase as KB
from velmora.base import _Pellune as P

LIBRARIES = {
    "urlencode": urllib.parse.urlencode, "OrderedDict": collections.OrderedDict,
    "IntEnum": enum.IntEnum, "textwrap": textwrap, "struct": struct, "re": re,
    "socket": socket, "asyncio": asyncio, "functools": functools, "json": json, "time": time,
    "datetime": datetime, "os": os, "io": io, "platform": platform, "base64": base64,
    "packaging": packaging, "pprint": pprint, "case_insensitive_dict": case_insensitive_dict,
    "yaml": yaml, "urllib3": urllib3, "serial": serial,
}
TAKEN = ["Brandolt", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver",
         "UdpBaseDriver", "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver",
         "SerialBaseDriver", "CommDriver", "IpCommDriver", "UsbCommDriver", "CommonMasterDriver",
         "IoddMasterDriver", "IpMasterDriver", "TcpMasterDriver", "UsbSerialMasterDriver",
         "CommonDrv", "UsbSerial", "Korvane", "IoddMasterBridge", "hybrid_method",
         "BleBaseDriver", "BleMasterDriver"]
CLASSES = [
    "TmgMasterDriver", "TmgCommDriver", "TmgIpCommDriver", "TmgIpBaseDriver",
    "TmgIpMasterDriver", "BalluffMasterDriver", "TmgIp", "RestCommDriver", "RestBaseDriver",
    "RestIpCommDriver", "RestIpBaseDriver", "RestMasterDriver", "RestIpMasterDriver", "RestIp",
    "IfmCommDriver", "IfmBaseDriver", "IfmIpCommDriver", "IfmIpBaseDriver", "IfmMasterDriver",
    "IfmIpMasterDriver", "IfmIp", "TmgUsbSerialBaseDriver", "TmgUsbCommDriver",
    "TmgUsbSerialMasterDriver", "TmgUsbSerial", "IfmUsbSerialBaseDriver", "IfmUsbCommDriver",
    "IfmUsbSerialMasterDriver", "IfmUsbSerial", "TurckIpBaseDriver", "TurckIpMasterDriver",
    "TurckIp", "Iq2CommDriver", "Iq2BaseDriver", "Iq2IpCommDriver", "Iq2IpBaseDriver",
    "Iq2MasterDriver", "Iq2IpMasterDriver", "Iq2Ip", "Iq2UsbSerialBaseDriver",
    "Iq2UsbCommDriver", "Iq2UsbSerialMasterDriver", "Iq2UsbSerial", "IoFlyBaseDriver",
    "IoFlyIpCommDriver", "IoFlyIpBaseDriver", "IoFlyMasterDriver", "IoFlyIpMasterDriver",
    "IoFlyIp", "IoFlyBleBaseDriver", "IoFlyBleMasterDriver", "IoFlyBle",
]
PUBLIC = [*TOOLKIT_TYPES, *LIBRARIES, "bleak", *TAKEN, "Sim", "getModuleVersions", *CLASSES, "driverlist"]


def test_the_public_names_in_their_order():
    names = [n for n in vars(K) if not n.startswith("__")]
    assert [n for n in names if not n.startswith("_")] == PUBLIC
    # the rest is private: the sibling handles, the engines' faces, the link check
    assert [n for n in names if n.startswith("_")] == \
        ["_KorvaneBase", "_Pellune", "_tmgFrames", "_ifmTelegrams", "_ifmPushes", "_ifmUsbFrames",
         "_turckFrames", "_turckPortBlocks", "_turckOutputs", "_turckHistory", "_ioFlyFrames",
         "_iq2Telegrams",
         "_ModuleLink"]


def test_the_names_are_those_of_the_libraries_and_the_sibling_modules():
    for name, obj in LIBRARIES.items():
        assert getattr(K, name) is obj, name
    assert K.packaging.version is packaging.version
    import bleak

    assert K.bleak is bleak
    for name in TAKEN:
        assert getattr(K, name) is getattr(KB, name), name
    assert K.Brandolt is Brandolt and K.Sim is P.Sim
    assert (K._KorvaneBase, K._Pellune) == (KB, P)


def test_every_class_is_made_here_after_its_bases():
    made = {}
    for position, name in enumerate(CLASSES):
        cls = getattr(K, name)
        assert (cls.__module__, cls.__qualname__) == ("velmora.base._Korvane", name)
        for base in cls.__bases__:
            if base.__module__ == K.__name__:
                assert made[base.__name__] < position, (name, base.__name__)
        made[name] = position


def test_module_versions():
    text = K.getModuleVersions()
    assert text == Brandolt.getModuleVersions((yaml, case_insensitive_dict))
    assert [line.split(" = ")[0] for line in text.splitlines()] == \
        ["yaml", "case_insensitive_dict"]
    with pytest.raises(TypeError):
        K.getModuleVersions(1)
    with pytest.raises(TypeError):
        K.getModuleVersions(modules=(yaml,))


def test_module_versions_reads_the_packages_as_the_module_binds_them(monkeypatch):
    # the names are looked up when called: a substitute is what is reported
    monkeypatch.setattr(K, "yaml", serial)
    assert K.getModuleVersions() == Brandolt.getModuleVersions((serial, case_insensitive_dict))


# ---------------------------------------------------------------------------
# Child interpreters: imports from an empty module table.
# ---------------------------------------------------------------------------
ALL_CLASSES = f"""
out["classes"] = all(isinstance(getattr(K, n, None), type) and
                     getattr(K, n).__module__ == "velmora.base._Korvane" for n in {CLASSES!r})
"""


@pytest.mark.parametrize("block", [
    'sys.modules["bleak"] = None',
    'fail_to_load("bleak", ImportError("no backend"))',
], ids=["absent", "failing to load"])
def test_without_the_ble_package(block):
    out = run_python(block + """
out = {}
import velmora.base._Korvane as K
out["bleak"] = K.bleak
""" + ALL_CLASSES + "print(json.dumps(out))")
    assert out == {"bleak": None, "classes": True}


# How a set-up fails (the siblings are loaded first), what the import then
# raises, and how the failure is mended before the next import.
FAILURES = {
    "a required package missing": (
        'sys.modules["yaml"] = None',
        ["ModuleNotFoundError", "import of yaml halted; None in sys.modules"],
        'del sys.modules["yaml"]'),
    "the serial-port package missing": (
        'saved = sys.modules["serial"]; sys.modules["serial"] = None',
        ["ModuleNotFoundError", "import of serial halted; None in sys.modules"],
        'sys.modules["serial"] = saved'),
    "another error of the BLE package": (
        """
saved = {n: m for n, m in sys.modules.items() if n == "bleak" or n.startswith("bleak.")}
for n in saved:
    del sys.modules[n]
fail_to_load("bleak", RuntimeError("adapter broken"))""",
        ["RuntimeError", "adapter broken"],
        'sys.meta_path.pop(0); sys.modules.update(saved)'),
    "a name missing from _KorvaneBase": (
        'import velmora.base._KorvaneBase as KB; saved = KB.hybrid_method; del KB.hybrid_method',
        ["ImportError", "cannot import name 'hybrid_method' from 'velmora.base._KorvaneBase' ("],
        'KB.hybrid_method = saved'),
    "Sim missing from _Pellune": (
        'saved = P.Sim; del P.Sim',
        ["ImportError", "cannot import name 'Sim' from 'velmora.base._Pellune' ("],
        'P.Sim = saved'),
    "a class statement failing": (
        'import velmora.base._KorvaneBase as KB\n'
        'saved = KB.IoddMasterDriver.IpMasterCommands\n'
        'del KB.IoddMasterDriver.IpMasterCommands',
        ["AttributeError", "type object 'IoddMasterDriver' has no attribute 'IpMasterCommands'"],
        'KB.IoddMasterDriver.IpMasterCommands = saved'),
}


@pytest.mark.parametrize("fail, error, mend", FAILURES.values(), ids=list(FAILURES))
def test_a_failed_set_up_runs_again_at_the_next_import(fail, error, mend):
    out = run_python(f"""
import velmora.base._Pellune as P
{fail}
out = {{}}
try:
    import velmora.base._Korvane
except Exception as e:
    out["error"] = chain(e)
out["left"] = "velmora.base._Korvane" in sys.modules
{mend}
import velmora.base._Korvane as K
import velmora.base._KorvaneBase as KB
out["again"] = (K.Sim is P.Sim and K.hybrid_method is KB.hybrid_method and
                K.TmgIpMasterDriver.TmgIpMasterCommands.__bases__ ==
                (KB.IoddMasterDriver.IpMasterCommands,) and
                K.TmgMasterDriver._cqToRaw(KB.IoddMasterDriver.Mode.OPERATE) == (12, 0))
""" + ALL_CLASSES + "print(json.dumps(out))")
    assert not out["left"] and out["again"] and out["classes"]
    kind, text = error
    assert any(k == kind and t.startswith(text) for k, t in out["error"]), out["error"]


def test_loading_the_extension_again_under_another_name_is_refused():
    out = run_python("""
import importlib.machinery, importlib.util
import velmora.base._Korvane as K
before = dict(vars(K))
loader = importlib.machinery.ExtensionFileLoader("_Korvane", K.__file__)
spec = importlib.util.spec_from_file_location("_Korvane", K.__file__, loader=loader)
out = {}
try:
    again = importlib.util.module_from_spec(spec)
    loader.exec_module(again)
except Exception as e:
    out["error"] = chain(e)
out["unchanged"] = vars(K).keys() == before.keys() and \\
    all(vars(K)[n] is v for n, v in before.items())
# the module's operations still find their names in its own namespace
out["works"] = K.TmgMasterDriver._cqToRaw(K.IoddMasterDriver.Mode.OPERATE) == (12, 0)
print(json.dumps(out))
""")
    assert out["unchanged"] and out["works"]
    assert ["RuntimeError", "Module '_Korvane' has already been imported. "
                            "Re-initialisation is not supported."] in out["error"]


def test_running_the_set_up_again_for_the_same_module_does_nothing():
    out = run_python("""
import ctypes
import velmora.base._Korvane as K
before = dict(vars(K))
api = ctypes.pythonapi
api.PyModule_GetDef.restype = ctypes.c_void_p
api.PyModule_GetDef.argtypes = [ctypes.py_object]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
out = {"result": api.PyModule_ExecDef(K, api.PyModule_GetDef(K))}
out["unchanged"] = vars(K).keys() == before.keys() and \\
    all(vars(K)[n] is v for n, v in before.items())
print(json.dumps(out))
""")
    assert out == {"result": 0, "unchanged": True}


# ---------------------------------------------------------------------------
# The last steps: the driver list, the process's statistics over it and the
# TMG master events added to the Turck table.
# ---------------------------------------------------------------------------
DRIVER_LIST = ["Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp",
               "TurckIp", "RestIp", "Iq2Ip", "IoFlyIp", "IoFlyBle"]
DRIVER_NAMES = ["Sim", "TMG-USB", "ifm-USB", "IQ2-USB", "TMG-IP", "ifm-IP", "Turck-IP",
                "REST-IP", "IQ2-IP", "ioFly-IP", "ioFly-BLE"]
# What a child reports of the set-up's published state.
PUBLISHED = """
def published(K=None):
    import velmora.base._KorvaneBase as KB
    stat = KB.IoddBaseDriver.globalStat
    out = {"stat": None if stat is None else [type(stat).__qualname__, stat._driverNames],
           "tmg": list(KB.CommonMasterDriver._masterEvents["TMG"])}
    if K is not None:
        own = K.TurckIpMasterDriver._masterEventsOwn
        out["turck"] = [list(own[0]), sorted(map(list, own[1]))]
    return out
"""


def test_the_driver_list():
    assert type(K.driverlist) is list
    assert K.driverlist == [getattr(K, name) for name in DRIVER_LIST]
    assert [cls.driverName() for cls in K.driverlist] == DRIVER_NAMES
    assert list(vars(K))[-1] == "driverlist"


def test_the_global_statistics_and_the_merged_event_table():
    out = run_python(PUBLISHED + """
import velmora.base._KorvaneBase as KB
out = {"before": published()}
import velmora.base._Korvane as K
out["after"] = published(K)
master = K.TurckIpMasterDriver.__new__(K.TurckIpMasterDriver)
tmg = KB.CommonMasterDriver._masterEvents["TMG"]
# each merged code reads as the TMG table gives it
out["names"] = [[master.getMasterEventName(code), KB.IoddMasterDriver.getMasterEventNameEx(tmg, code)]
                for code in tmg]
print(json.dumps(out))
""")
    tmg = list(KB.CommonMasterDriver._masterEvents["TMG"])
    assert out["before"] == {"stat": None, "tmg": tmg}
    turck_codes, ranges = out["after"]["turck"]
    assert out["after"]["stat"] == ["Statistics", DRIVER_NAMES]
    assert out["after"]["tmg"] == tmg and len(tmg) == 28
    # the 12 Turck codes first, then the TMG codes in their table's order;
    # the ranges are left as they were
    assert len(turck_codes) == 40 and turck_codes[12:] == tmg
    assert turck_codes[:12] == [0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE5, 0xFF21, 0xFF22, 0xFF23,
                                0xFF24, 0xFF25, 0xFF31, 0xFF91]
    assert ranges == [[0xC000, 0xF000], [0xD000, 0xF000]]
    assert all(name == text != "" for name, text in out["names"])
    assert out["names"][0][0] == "a frame with a CRC error has been received"


@pytest.mark.parametrize("fail, error", [
    ('del KB.CommonMasterDriver._masterEvents["TMG"]', ["KeyError", "'TMG'"]),
    ('KB.Brandolt.Statistics = lambda drivers: 1 / 0', ["ZeroDivisionError", "division by zero"]),
], ids=["no TMG master events", "the statistics failing"])
def test_a_failed_set_up_publishes_nothing(fail, error):
    # the statistics and the merged Turck table are made before anything is
    # published: globalStat stays what _KorvaneBase made, even when the
    # failure comes after the statistics object was made
    out = run_python(PUBLISHED + f"""
import velmora.base._KorvaneBase as KB
import velmora.base._Pellune as P
saved = dict(KB.CommonMasterDriver._masterEvents), KB.Brandolt.Statistics
{fail}
out = {{}}
try:
    import velmora.base._Korvane
except Exception as e:
    out["error"] = chain(e)
out["kept"] = KB.IoddBaseDriver.globalStat is None
out["left"] = "velmora.base._Korvane" in sys.modules
KB.CommonMasterDriver._masterEvents.update(saved[0])
KB.Brandolt.Statistics = saved[1]
import velmora.base._Korvane as K
out["again"] = published(K)["stat"]
print(json.dumps(out))
""")
    assert out["error"][0][0] == "ImportError" and out["error"][1] == error, out["error"]
    assert out["kept"] and not out["left"]
    assert out["again"] == ["Statistics", DRIVER_NAMES]
