"""Import of _Pellune: the module namespace in its order (the interpreter's
facilities, the bit-array library, the names taken from _KorvaneBase, the
eight classes, the link check), the classes with their bases, texts and
class attributes, and what the import leaves untouched."""

import collections
import enum
import json
import os
import queue
import re
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import bitstring
import pytest

from fakes.child import WHOLE_LIMIT
from fakes.surface import TOOLKIT_TYPES
import velmora.base
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(velmora.base.__file__)))

FACILITIES = {"IntEnum": enum.IntEnum, "deque": collections.deque, "re": re,
              "crc32": zlib.crc32, "Queue": queue.Queue, "time": time, "json": json,
              "threading": threading, "struct": struct, "path": os.path}
TAKEN = ["Brandolt", "MultiDataFunc", "SubAccMode", "IoddBaseDriver", "CommonMasterDriver",
         "IoddMasterDriver", "Korvane"]
CLASSES = [
    ("SimBaseDriver", "IoddBaseDriver", "IODD simulation base driver."),
    ("SimMasterCommon", "IoddMasterDriver", "Simulation master common"),
    ("SimMasterCore", "SimMasterCommon", "IODD simulation master core."),
    ("SimMasterDriver", "SimMasterCommon", "IODD simulation master."),
    ("SimData", None, "Simulation data reader."),
    ("SimCommon", "Korvane", "Simulation device common"),
    ("SimCore", "SimCommon", "IODD Read / write simulation core"),
    ("Sim", "SimCommon", "IODD Read / write simulation class"),
]


def test_the_namespace_in_its_order():
    names = [n for n in vars(P) if not n.startswith("__")]
    assert names == (list(TOOLKIT_TYPES) + list(FACILITIES) + ["bitstring", "_KorvaneBase"] +
                     TAKEN + [c[0] for c in CLASSES] + ["_ModuleLink"])
    for name, obj in FACILITIES.items():
        assert getattr(P, name) is obj
    assert P.bitstring is bitstring
    for name in TAKEN:
        assert getattr(P, name) is getattr(K, name)


@pytest.mark.parametrize("name, base, doc", CLASSES)
def test_the_classes(name, base, doc):
    cls = getattr(P, name)
    assert cls.__doc__ == doc and cls.__module__ == P.__name__ and cls.__qualname__ == name
    assert cls.__bases__ == ((getattr(P, base),) if base else (object,))


def test_the_families_do_not_derive_from_each_other():
    for a, b, common, root in [(P.SimMasterCore, P.SimMasterDriver, P.SimMasterCommon,
                                K.IoddMasterDriver),
                               (P.SimCore, P.Sim, P.SimCommon, K.Korvane)]:
        assert issubclass(a, common) and issubclass(b, common) and issubclass(a, root)
        assert not issubclass(a, b) and not issubclass(b, a)


def test_the_class_attributes():
    table = K.CommonMasterDriver._isduErrors["STD"]
    assert P.SimMasterCommon.__dict__["isduErrorsDef"] is table
    assert P.SimMasterCore.isduErrorsDef is table and P.SimMasterDriver.isduErrorsDef is table
    state = P.SimCore.ParamState
    assert issubclass(state, enum.IntEnum) and state.__doc__ == "Block parameter/data storage state."
    assert [(m.name, m.value) for m in state] == [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
    assert state.UPLOAD == 1
    assert [n for n in P.SimCore.__dict__ if not n.startswith("__")][0] == "ParamState"
    assert [n for n in P.SimData.__dict__ if not n.startswith("__")] == ["read", "readRaw", "help"]


def test_the_family_answers_without_an_instance():
    assert P.SimBaseDriver.driverName() == "Sim"
    assert P.SimBaseDriver.getMasterDriverType() is P.SimMasterDriver
    assert P.SimMasterCommon.getDriverType() is P.Sim
    assert P.SimCommon.getBaseDriverType() is P.SimBaseDriver


def test_the_identification_indexes_are_one_object(master):
    master.connect({"activatePorts": "off"}, check=True)
    seen = []
    master.core.getDeviceInfo = lambda ports, identIndexes: seen.append(identIndexes)
    try:
        master.getDeviceInfo()
        master.getDeviceInfo(1)
    finally:
        master.disconnect()
    assert seen[0] is seen[1] and seen[0] == range(16, 25)


def test_the_import_starts_nothing():
    code = textwrap.dedent("""
        import json, threading
        before = threading.active_count()
        import velmora.base._Pellune as P
        print(json.dumps([P.SimBaseDriver._masterSerial, threading.active_count() - before]))
    """)
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=WHOLE_LIMIT)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [0, 0]
