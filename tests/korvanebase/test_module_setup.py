"""Import of _KorvaneBase: the optional packages (BLE, plotting, serial
ports) with their fallbacks, the required ones, the platform flags, the
module namespace in its order and the class tree."""

import builtins
import importlib
import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

import velmora.base
from fakes import surface
from fakes.child import WHOLE_LIMIT
from fakes.surface import TOOLKIT_TYPES
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K

# Where the package under test lives, for the child interpreters.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(velmora.base.__file__)))

# Child interpreter: `block` is run first (it hides or breaks packages), the
# packages the module imports are loaded with warnings ignored where they
# load, then the module is imported with every warning recorded; the result
# is printed as JSON.
CHILD = """
import importlib, importlib.abc, json, sys, warnings

class Broken(importlib.abc.MetaPathFinder):
    '''A package that is present but fails to load.'''
    def __init__(self, name, text):
        self.name, self.text = name, text
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise ImportError(self.text)

def absent(name):
    sys.modules[name] = None

def broken(name, text):
    sys.meta_path.insert(0, Broken(name, text))

{block}

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    for name in ("velmora.base.Brandolt", "isodate", "psutil", "bitstring", "urllib3",
                 "getmac", "icmplib.ping", "bleak", "bleak.exc", "matplotlib.pyplot",
                 "matplotlib.animation", "matplotlib.figure", "matplotlib.ticker",
                 "serial.tools.list_ports"):
        try:
            importlib.import_module(name)
        except ImportError:
            pass

{before}

out = {{}}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import velmora.base._KorvaneBase as K
    except ImportError as e:
        # the error and the errors it was raised from
        out["error"] = []
        while e is not None:
            out["error"].append([type(e).__name__, getattr(e, "name", None)])
            e = e.__cause__ or e.__context__
        K = None
out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]

# Each optional name: absent, None, or the package's own object.
REAL = {{
    "BleakScanner": ("bleak", "BleakScanner"), "BleakClient": ("bleak", "BleakClient"),
    "BleakError": ("bleak.exc", "BleakError"),
    "BleakBluetoothNotAvailableError": ("bleak.exc", "BleakBluetoothNotAvailableError"),
    "matplotlib": ("matplotlib", None), "plt": ("matplotlib.pyplot", None),
    "FuncAnimation": ("matplotlib.animation", "FuncAnimation"),
    "Figure": ("matplotlib.figure", "Figure"),
    "FuncFormatter": ("matplotlib.ticker", "FuncFormatter"),
    "serial": ("serial", None),
}}
if K is not None:
    for name, (module, attr) in REAL.items():
        if not hasattr(K, name):
            out[name] = "absent"
        elif getattr(K, name) is None:
            out[name] = None
        else:
            real = sys.modules[module]
            if attr:
                real = getattr(real, attr, None)
            out[name] = "real" if getattr(K, name) is real else "other"
    {after}
print(json.dumps(out))
"""

OPTIONAL = ["BleakScanner", "BleakClient", "BleakError", "BleakBluetoothNotAvailableError",
            "matplotlib", "plt", "FuncAnimation", "Figure", "FuncFormatter", "serial"]


def run_child(block="", before="", after=""):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    code = CHILD.format(block=block, before=before, after=textwrap.indent(after, "    ").strip())
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, timeout=WHOLE_LIMIT)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def states(**changed):
    """The state of every optional name: 'real' unless stated."""
    s = {name: "real" for name in OPTIONAL}
    s.update(changed)
    return s


BLEAK_EXC_WITHOUT_ADAPTER_ERROR = """
import bleak.exc
del bleak.exc.BleakBluetoothNotAvailableError
"""
BLEAK_EXC_FAILING = """
import bleak
absent("bleak.exc")
"""
TICKER_WITHOUT_FORMATTER = """
import matplotlib.pyplot, matplotlib.ticker
del matplotlib.ticker.FuncFormatter
"""


@pytest.mark.parametrize("block, expected, warned", [
    ("", states(), []),
    # BLE: the scanner is the name tested for BLE support; the adapter
    # error is looked up on its own.
    ('absent("bleak")',
     states(BleakScanner=None, BleakClient="absent", BleakError="absent",
            BleakBluetoothNotAvailableError=None), []),
    ('broken("bleak", "no backend")',
     states(BleakScanner=None, BleakClient="absent", BleakError="absent",
            BleakBluetoothNotAvailableError=None), []),
    (BLEAK_EXC_WITHOUT_ADAPTER_ERROR, states(BleakBluetoothNotAvailableError=None), []),
    (BLEAK_EXC_FAILING,
     states(BleakScanner=None, BleakError="absent", BleakBluetoothNotAvailableError=None), []),
    # Plotting: absent is silent, a package failing to load warns once;
    # names bound before the failure stay bound.
    ('absent("matplotlib")',
     states(matplotlib=None, plt=None, FuncAnimation="absent", Figure="absent",
            FuncFormatter="absent"), []),
    ('absent("matplotlib.animation")',
     states(matplotlib=None, plt=None, FuncAnimation="absent", Figure="absent",
            FuncFormatter="absent"), []),
    ('broken("matplotlib", "libfreetype.so.6: cannot open shared object file")',
     states(matplotlib=None, plt=None, FuncAnimation="absent", Figure="absent",
            FuncFormatter="absent"),
     [["UserWarning",
       "Failed to import matplotlib: libfreetype.so.6: cannot open shared object file"]]),
    (TICKER_WITHOUT_FORMATTER,
     states(matplotlib=None, plt=None, FuncFormatter="absent"),
     [["UserWarning", "Failed to import matplotlib: cannot import name 'FuncFormatter' "
                      "from 'matplotlib.ticker' ("]]),
    # Serial ports: silently absent.
    ('absent("serial")', states(serial="absent"), []),
    ('absent("serial.tools.list_ports")', states(serial="absent"), []),
    ('broken("serial", "no termios")', states(serial="absent"), []),
    ('absent("bleak"); absent("matplotlib"); absent("serial")',
     states(BleakScanner=None, BleakClient="absent", BleakError="absent",
            BleakBluetoothNotAvailableError=None, matplotlib=None, plt=None,
            FuncAnimation="absent", Figure="absent", FuncFormatter="absent", serial="absent"),
     []),
], ids=["all present", "bleak absent", "bleak broken", "bleak.exc without adapter error",
        "bleak.exc failing", "matplotlib absent", "matplotlib submodule absent",
        "matplotlib broken", "matplotlib name missing", "serial absent",
        "serial port list absent", "serial broken", "all three absent"])
def test_optional_packages_fall_back(block, expected, warned):
    out = run_child(block)
    assert "error" not in out
    assert {name: out[name] for name in OPTIONAL} == expected
    assert len(out["warnings"]) == len(warned)
    for (category, text), (want_category, want_text) in zip(out["warnings"], warned):
        assert category == want_category and text.startswith(want_text)


@pytest.mark.parametrize("package", ["isodate", "psutil", "bitstring", "urllib3", "getmac",
                                     "icmplib"])
def test_a_missing_required_package_fails_the_import(package):
    # urllib3 is also Brandolt's: the child loads Brandolt before the block.
    # The module's init reports an ImportError raised from the missing one.
    out = run_child(before=f'sys.modules["{package}"] = None')
    assert out["error"][0][0] == "ImportError"
    assert ["ModuleNotFoundError", package] in out["error"]


@pytest.mark.parametrize("system, coinit, darwin", [
    ("Windows", 0, False),
    ("Darwin", None, True),
    ("Linux", None, False),
])
def test_platform_flags(system, coinit, darwin):
    out = run_child(before=f'import platform; platform.system = lambda: "{system}"',
                    after='out["coinit"] = getattr(sys, "coinit_flags", None)\n'
                          'out["darwin"] = K.IS_DARWIN')
    assert (out["coinit"], out["darwin"]) == (coinit, darwin)


def test_windows_com_flag_is_set_before_the_ble_package_is_looked_up():
    # The BLE package is loaded again, through a finder that notes the flag.
    before = """
import platform
platform.system = lambda: "Windows"
for name in [n for n in sys.modules if n == "bleak" or n.startswith("bleak.")]:
    del sys.modules[name]
class Watch(importlib.abc.MetaPathFinder):
    seen = []
    def find_spec(self, fullname, path=None, target=None):
        if fullname == "bleak":
            self.seen.append(getattr(sys, "coinit_flags", None))
            raise ModuleNotFoundError(fullname)
watch = Watch()
sys.meta_path.insert(0, watch)
"""
    out = run_child(before=before, after='out["seen"] = watch.seen')
    assert out["seen"] and set(out["seen"]) == {0}


def test_is_darwin_is_a_plain_truth_value():
    import platform

    assert K.IS_DARWIN is (platform.system() == "Darwin")


# ---------------------------------------------------------------------------
# The namespace and the class tree.
# ---------------------------------------------------------------------------
LIBRARY_NAMES = [
    "sys", "platform", "IntEnum", "Enum", "deque", "ElementTree", "math", "ctypes", "inspect",
    "types", "socket", "os", "json", "time", "datetime", "threading", "ipaddress", "shutil",
    "tempfile", "csv", "traceback", "warnings", "struct", "queue", "asyncio", "functools",
    "BleakScanner", "BleakClient", "BleakError", "BleakBluetoothNotAvailableError",
    "isodate", "psutil", "bitstring", "urllib3", "getmac", "icmplib",
    "matplotlib", "plt", "FuncAnimation", "Figure", "FuncFormatter", "serial",
    "Brandolt", "IS_DARWIN", "hybrid_method",
]

INT_ENUM = ["enum.IntEnum", "int", "enum.ReprEnum", "enum.Enum", "object"]
DRV_ENUM = ["DrvEnum", *INT_ENUM]

# Every class of the module in creation order (nested ones after their
# outer class, in their own order): the MRO after the class itself, and
# the first line of its docstring.
CLASSES = [
    ("SubAccMode", ["enum.Enum", "object"], "Sub index access mode."),
    ("MultiDataFunc", ["object"], "Multi data function"),
    ("DrvEnum", INT_ENUM, "Base driver enum class"),
    ("DrvStrEnum", ["enum.Enum", "object"], "Base driver str enum class"),
    ("PlotBackendEnum", ["DrvStrEnum", "enum.Enum", "object"], None),
    ("DbgThreadingLock", ["object"], "Debug threading lock"),
    ("IoddBaseDriver", ["object"], "Abstract IODD base driver."),
    ("IoddMasterBridge", ["object"], "IODD master bridge class."),
    ("IoddMasterDriver", ["object"], "Abstract master driver class."),
    ("IoddMasterDriver.IpMasterCommands", ["Brandolt.MasterCommands", "object"],
     "Base IP master commands."),
    ("IoddMasterDriver.MultiDataCapabilities", INT_ENUM, "Multi data capabilities"),
    ("IoddMasterDriver.MultiDataWriteMode", INT_ENUM, "Multi data write error mode"),
    ("IoddMasterDriver.BaudRate", DRV_ENUM, "Baud rate."),
    ("IoddMasterDriver.Mode", DRV_ENUM, "IO-Link port mode."),
    ("IoddMasterDriver.DioMode", DRV_ENUM, "Digital input/output mode."),
    ("IoddMasterDriver.DataStorageCfg", DRV_ENUM, "Data Storage port config."),
    ("IoddMasterDriver.DataStorageCmd", DRV_ENUM, "Data Storage command."),
    ("IoddMasterDriver.IolVersion", DRV_ENUM, "IO-Link revision."),
    ("IoddMasterDriver.InspectionLevel", DRV_ENUM, "Inspection level (validation)."),
    ("Korvane", ["object"], "Abstract IODD device class."),
    ("Korvane.EventInstance", DRV_ENUM, "Event instance"),
    ("Korvane.EventType", DRV_ENUM, "Event type (severity)"),
    ("Korvane.EventMode", DRV_ENUM, "Event mode."),
    ("Korvane.EventSource", DRV_ENUM, "Event source."),
    ("BaseMaster", ["IoddMasterDriver", "object"], "Base master driver."),
    ("CommonMasterDriver", ["IoddMasterDriver", "object"], "Common master communication driver."),
    ("CommonDrv", ["Korvane", "object"], "Common driver."),
    ("TcpListenerBaseDriver", ["IoddBaseDriver", "object"], "TCP listener base driver"),
    ("EthBaseDriver", ["object"], "Ethernet base driver"),
    ("HttpBaseDriver", ["EthBaseDriver", "IoddBaseDriver", "object"], "Http base driver."),
    ("HttpBaseDriver.ReqMode", INT_ENUM, "Request mode"),
    ("HttpBaseDriver._GatedRetry", ["urllib3.util.Retry", "object"],
     "urllib3's retry policy whose every repeat of a request first passes the gate of the master "
     "the request is for (the master whose exchange holds the request's link): a request of a "
     "master disconnected, or of a closed base driver, since its call began is not repeated but "
     "refused as the gate refuses (MasterNotConnectedException, or DriverException \"No driver "
     "registered for <driver>.\"). The gate is asked when urllib3 counts the repeat (increment) "
     "and again once its wait before the repeat (sleep: a Retry-After answer's, the backoff) is "
     "over, right before the repeat goes out. A request of a base driver's own (a discovery's) "
     "asks no master's gate."),
    ("UdpBaseDriver", ["EthBaseDriver", "object"], "UDP base driver"),
    ("BleBaseDriver", ["IoddBaseDriver", "object"], "Bluetooth LE base driver"),
    ("BleMasterDriver", ["object"], "Bluetooth LE master driver"),
    ("CommDriver", ["object"], "Generic communication driver."),
    ("UsbCommDriver", ["CommDriver", "object"], "Generic USB communication driver."),
    ("IpCommDriver", ["CommDriver", "object"], "Generic IP communication driver."),
    ("IpMasterDriver", ["object"], "IP master driver."),
    ("TcpMasterDriver", ["IpMasterDriver", "IoddMasterDriver", "object"], "TCP master driver"),
    ("SerialBaseDriver", ["IoddBaseDriver", "object"], "USB serial base driver."),
    ("UsbSerialMasterDriver", ["object"], "USB master driver."),
    ("UsbSerial", ["CommonDrv", "Korvane", "object"], "USB IO-Link driver."),
    # the link check between the modules
    ("_ModuleLink", ["Brandolt.Logger", "object"], "Logger subclass defined by _KorvaneBase."),
    ("_ModuleLink.Level", INT_ENUM, "Log levels of the link check."),
]


def resolve(dotted):
    head, *rest = dotted.split(".")
    if hasattr(K, head):
        obj = getattr(K, head)
    elif hasattr(builtins, head):
        obj = getattr(builtins, head)
    else:
        obj = importlib.import_module(head)
    for part in rest:
        obj = getattr(obj, part)
    return obj


def test_every_class_is_in_the_table_in_creation_order():
    # outer classes before their nested ones, private ones too
    assert [cls.__qualname__ for cls in surface.classes(K, private=True)] == \
        [qualname for qualname, _, _ in CLASSES]


@pytest.mark.parametrize("qualname, mro, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_mro_and_docstring(qualname, mro, doc):
    cls = resolve(qualname)
    assert cls.__qualname__ == qualname and cls.__module__ == "velmora.base._KorvaneBase"
    assert list(cls.__mro__[1:]) == [resolve(name) for name in mro]
    assert (cls.__doc__.splitlines()[0] if cls.__doc__ else None) == doc


# Private functions after the classes: the page-1 engine's own face.
PRIVATE_FUNCTIONS = ["_decodePage1"]


def test_namespace_order():
    names = [n for n in vars(K) if not n.startswith("__")]
    top = [q for q, _, _ in CLASSES if "." not in q]
    assert names == list(TOOLKIT_TYPES) + LIBRARY_NAMES + top + PRIVATE_FUNCTIONS


def test_master_driver_constants_precede_its_nested_classes():
    names = [n for n in vars(K.IoddMasterDriver) if not n.startswith("__")]
    assert names[:2] == ["_vendors", "_emptyCommands"]
    assert type(K.IoddMasterDriver._emptyCommands) is Brandolt.MasterCommands


def test_one_registry_for_every_driver_class():
    registry = K.IoddBaseDriver.commonDrivers
    assert type(registry) is Brandolt.CommonDriverManager

    class VendorBase(K.HttpBaseDriver):
        pass

    for cls in (K.HttpBaseDriver, K.SerialBaseDriver, K.BleBaseDriver, VendorBase):
        assert cls.commonDrivers is registry
    assert importlib.import_module("velmora.base._KorvaneBase") is K
    assert K.IoddBaseDriver.commonDrivers is registry


def test_shared_class_state_at_import():
    B = K.IoddBaseDriver
    # globalStat (None here) is replaced by the vendor module's set-up once that
    # is imported: tests/korvane/test_korvane_setup.py checks it before and after
    assert (B._basemaster, B._loop, B._thread, B.FigureCanvas, B.QtCore) == (None,) * 5
    assert (B._loop_uses, B._numPlotApps, B._numStreamingActive,
            B._numStreamPlottingActive) == (0, 0, 0, 0)
    assert B.dbgLocks is False and B._masterIps == {}
    assert B._plotBackend is K.PlotBackendEnum.AUTO
    assert (K.DbgThreadingLock._logFile, K.DbgThreadingLock._cnt) == (None, 0)


def test_ifm_event_table_answers_the_tmg_codes():
    tables = K.CommonMasterDriver._masterEvents
    tmg, ifm = tables["TMG"], tables["IFM"]
    assert tmg is not ifm
    assert all(code in ifm and ifm[code] == text for code, text in tmg.items())


def test_hybrid_method_keeps_the_identity_of_the_operation():
    async def reconnect(self, options=None, *, retries=0, delay=3.0):
        """Connect again."""

    class Driver:
        op = K.hybrid_method(reconnect)

    op = Driver.__dict__["op"]
    assert (op.__name__, op.__doc__, op.__wrapped__) == ("reconnect", "Connect again.", reconnect)
    assert op.__qualname__ == reconnect.__qualname__
    assert str(inspect.signature(op)) == "(self, options=None, *, retries=0, delay=3.0)"
    drv = Driver()
    assert drv.op.__self__ is drv
    # without a shared loop there is nothing to run the coroutine on
    with pytest.raises(AttributeError):
        drv.op()
