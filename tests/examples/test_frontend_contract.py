"""The contract between a front end and the drivers (docs/FRONTEND.md), held
against the example's front end (examples/frontend.py).

The example's front end runs through the simulator as a host program runs
it: connect, identification, read, write, a refused write, process data,
the device status, events with call-backs, data storage, a stream, a forced
disconnect.
Meanwhile a spy records each name the drivers ask of the per-device objects
(asked from C++, not by the front end's own Python code). Every name asked
must be one the document lists, and every name the document lists must be
on the example's objects, so that the document, the example and the
drivers cannot drift apart."""

import bisect
import dis
import importlib.util
import re
import sys
import threading
from pathlib import Path
from types import SimpleNamespace

import pytest

from fakes.documents import column_names, section
from fakes.logger import RecordingLogger
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver, Korvane

ROOT = Path(__file__).resolve().parents[2]


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


frontend = load("example_frontend", ROOT / "examples" / "frontend.py")


def documented(title):
    """The names the first column of the tables under the heading
    ``## <title>`` of docs/FRONTEND.md lists (down to the next such
    heading)."""
    text = (ROOT / "docs" / "FRONTEND.md").read_text(encoding="utf-8")
    return column_names(section(text, title))


# -- the spy ----------------------------------------------------------------------
# An attribute asked by Python code is asked by an attribute instruction for
# that name in the asking frame; one asked by a driver (C++) finds the
# innermost Python frame at another instruction: a call, or the attribute
# instruction of another object's property that the driver implements.
PYTHON_ACCESS = {"LOAD_ATTR", "LOAD_METHOD", "STORE_ATTR", "DELETE_ATTR", "LOAD_SUPER_ATTR"}
_instructions = {}


def asked_by_python(name, depth):
    frame = sys._getframe(depth + 1)
    code = frame.f_code
    ops = _instructions.get(code)
    if ops is None:
        ops = _instructions[code] = [(i.offset, i.opname, i.argval)
                                     for i in dis.get_instructions(code)]
    # The instruction that holds the frame's last offset: 3.12 gives the
    # offset of the last inline cache entry of an attribute instruction
    # specialised for an overridden __getattribute__, not its own.
    at = bisect.bisect_right(ops, frame.f_lasti, key=lambda op: op[0]) - 1
    _, opname, argval = ops[at] if at >= 0 else (None, None, None)
    return opname in PYTHON_ACCESS and argval == name


class WatchedDevice(frontend.Device):
    """The example's per-device object, keeping in ``asked`` the names the
    drivers ask of it and write into it."""

    def __init__(self, model, logger):
        object.__setattr__(self, "asked", set())
        super().__init__(model, logger)

    def _note(self, name):
        if not name.startswith("__") and not asked_by_python(name, 2):
            object.__getattribute__(self, "asked").add(name)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_note")(name)
        return super().__getattribute__(name)

    def __setattr__(self, name, value):
        self._note(name)
        super().__setattr__(name, value)


class Received:
    """An event call-back of ``parameters`` parameters: keeps the arguments
    of each call and sets ``called``."""

    def __init__(self, parameters):
        self.calls = []
        self.called = threading.Event()
        names = ", ".join("a%d" % i for i in range(parameters))
        scope = {}
        exec("def callback(%s):\n    keep((%s,))\n" % (names, names), {"keep": self._keep}, scope)
        self.callback = scope["callback"]

    def _keep(self, args):
        self.calls.append(args)
        self.called.set()


# -- the run --------------------------------------------------------------------
def simulated_devices(front):
    """The "Sim" base driver opened by the front end ``front``, its master
    connected, and the thermometer and the pressure sensor plugged in and
    connected through their (watched) device objects."""
    base = front.openBaseDriver("Sim")
    master = base.getMaster(base.discover()[0])
    master.connect({"activatePorts": "off"})
    devices = []
    for model in (frontend.TEMPERATURE_SENSOR, frontend.PRESSURE_SENSOR):
        device = WatchedDevice(model, front._logger)
        device.attach(master.createSimDevice(master.getSimNewPort(), device))
        device.connect()
        devices.append(device)
    return base, master, devices


@pytest.fixture
def installed(monkeypatch, driver_registry):
    """The process state the example's front end installs, restored after
    the test."""
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    monkeypatch.setattr(IoddBaseDriver, "globalStat", None)


@pytest.fixture
def run(installed, tmp_path, capsys, driver_registry):
    """The example's front end through the simulator, its two devices
    watched; what it saw, by name (its log lines in "log")."""
    seen = {}
    threads = set(threading.enumerate())
    with frontend.FrontEnd(logLevel=3) as front:
        assert Brandolt.CommonDriverManager.iodd is front
        base, master, devices = simulated_devices(front)
        thermo, pressure = devices
        seen["devices"] = devices
        seen["filed"] = [driver_registry.getConnectedDev((master.address, d.driver.port))
                         for d in devices]
        seen["listed"] = master.getDevices()

        seen["ident"] = thermo.readIdentification()
        seen["threshold"] = thermo.read("AlarmThreshold")
        thermo.write("AlarmThreshold", 31.5)
        seen["written"] = thermo.read("AlarmThreshold")
        with pytest.raises(Brandolt.IOLinkException) as refused:
            thermo.write("vendorName", "Someone else")
        seen["refused"] = refused.value

        thermo.driver.setReadProcessData(
            [thermo.encodeProcessDataIn({"Temperature": t, "Humidity": 40, "Alarm": t > 25})
             for t in (24.0, 25.5, -3.2)])
        seen["pd"] = [thermo.readProcessData() for _ in range(3)]
        status = thermo.status
        seen["status"] = (status.connected, status.lost, status.preoperate,
                          status.wrongDevice, status.pdValid, status.connectionError)

        # call-backs of one and of seven parameters for the pressure sensor's
        # port; one registered for every port with the object of a device
        # that is not connected, which is skipped
        one, seven = Received(1), Received(7)
        pressure.setEventCallback(one.callback)
        skipped = Received(1)
        offline = WatchedDevice(frontend.PRESSURE_SENSOR, front._logger)
        master.setEventCallback(None, skipped.callback, offline)
        pressure.driver.triggerEvent(0x8C10, Korvane.EventType.WARNING,
                                     Korvane.EventMode.APPEARED, Korvane.EventSource.DEVICE)
        assert one.called.wait(HANG_LIMIT)
        master.setEventCallback(pressure.driver.port, seven.callback, pressure)
        pressure.driver.triggerEvent(0x8C10, Korvane.EventType.WARNING,
                                     Korvane.EventMode.DISAPPEARED, Korvane.EventSource.DEVICE)
        assert seven.called.wait(HANG_LIMIT)
        seen["one"], seen["seven"], seen["skipped"] = one.calls, seven.calls, skipped.calls

        # the master keeps the thermometer's parameter set and writes it back
        # into the device (the parameters its IODD would list for data storage)
        port = thermo.driver.port
        thermo._dsIndexes = [(64, 0), (65, 0)]
        master.core.setPortConfig(port, dsCfg=master.DataStorageCfg.UPLOAD_DOWNLOAD)
        master.dataStorageCommand(port, master.DataStorageCmd.UPLOAD)
        thermo.write("AlarmThreshold", 12.5)
        master.dataStorageCommand(port, master.DataStorageCmd.DOWNLOAD)
        seen["restored"] = thermo.read("AlarmThreshold")

        thermo.driver.setReadProcessData(
            lambda n: (thermo.encodeProcessDataIn(
                {"Temperature": n / 10, "Humidity": n % 100, "Alarm": False}), False))
        path = tmp_path / "stream.tsv"
        thermo.driver.streamProcessDataStart(str(path), sampleTimeMs=5, iodd=thermo)
        seen["table"] = thermo.driver.streamProcessDataStop(maxNumber=20)
        seen["file"] = path.read_text(encoding="utf-8").splitlines()

        # a forced disconnect of the master disconnects the devices through
        # the front end's objects
        master.disconnect(force=True)
        seen["connected after"] = [device.connected for device in devices]
        seen["filed after"] = driver_registry.getConnectedDevs()
        base.close()
    seen["installed after"] = Brandolt.CommonDriverManager.iodd
    # a cancelled timer's thread ends after its current wait
    for t in set(threading.enumerate()) - threads:
        t.join(HANG_LIMIT)
    seen["threads left"] = [t.name for t in set(threading.enumerate()) - threads]
    seen["asked"] = thermo.asked | pressure.asked | offline.asked
    seen["log"] = capsys.readouterr().out
    return seen


# -- what the front end got ---------------------------------------------------------
def test_reads_and_writes_in_units(run):
    assert run["ident"]["serialNumber"] == "TS1000042"
    assert (run["threshold"], run["written"]) == (60.0, 31.5)
    assert run["pd"] == [{"Temperature": 24.0, "Humidity": 40, "Alarm": False},
                         {"Temperature": 25.5, "Humidity": 40, "Alarm": True},
                         {"Temperature": -3.2, "Humidity": 40, "Alarm": False}]
    assert [(port, ident["productName"]) for _, _, port, _, _, ident, _ in run["listed"]] == \
        [(0, "TS-100"), (1, "PS-200")]


def test_a_refused_write_names_its_error_through_the_front_end(run):
    assert "Access denied" in str(run["refused"])
    assert run["refused"].code == 0x8023


def test_data_storage_writes_back_the_parameters_kept(run):
    assert run["restored"] == 31.5


def test_the_status_of_a_connected_device(run):
    # connected, not lost, in OPERATE, the right device, valid data, no link error
    assert run["status"] == (True, False, False, False, True, False)


def test_event_call_backs_get_the_front_ends_arguments(run):
    [(event,)] = run["one"][:1]
    assert isinstance(event, Brandolt.IoddEvent)
    assert (event.address, event.port, event.code, event.name, event.description) == \
        ("sim", 1, 0x8C10, "Process variable range overrun", "Pressure above the range")
    assert (event.type, event.mode, event.source) == ("WARNING", "APPEARED", "DEVICE")
    port, code, type_, mode, source, counter, time = run["seven"][0]
    assert (port, code, type_, mode, source) == (1, 0x8C10, "WARNING", "DISAPPEARED", "DEVICE")
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", time)
    assert run["skipped"] == []


def test_a_stream_decoded_by_the_front_end(run):
    table, lines = run["table"], run["file"]
    assert len(table) == 20 and len(lines) == 21
    assert lines[0].split("\t") == ["time", "Temperature (IntegerT)", "Humidity (UIntegerT)",
                                    "Alarm (BooleanT)"]
    temperatures = [row[1] for row in table.rows]
    assert all(isinstance(t, float) for t in temperatures)
    assert [round(b - a, 1) for a, b in zip(temperatures, temperatures[1:])] == [0.1] * 19


def test_connected_devices_are_filed_and_the_master_names_their_events(run):
    # the registry holds each device object while it is connected; the master
    # names the events it reads by the object filed for the port
    assert run["filed"] == list(run["devices"])
    assert ("Read event ('Process variable range overrun', 35856, 'WARNING', 'APPEARED', "
            "'DEVICE'") in run["log"]
    assert run["filed after"] == []


def test_ending_leaves_nothing_connected_or_installed(run):
    assert run["connected after"] == [False, False]
    assert run["installed after"] is None
    assert run["threads left"] == []


# -- the contract -------------------------------------------------------------------
def test_the_drivers_ask_only_what_the_contract_lists(run):
    assert run["asked"] - documented("The per-device object") == set()


def test_what_the_contract_lists_the_example_provides(installed):
    with frontend.FrontEnd() as front:
        base = front.openBaseDriver("Sim")
        master = base.getMaster(base.discover()[0])
        master.connect({"activatePorts": "off"})
        device = front.device(frontend.TEMPERATURE_SENSOR)
        device.attach(master.createSimDevice(master.getSimNewPort(), device))
        missing = {name for name in documented("The per-device object")
                   if not hasattr(device, name)}
        missing |= {name for name in documented("The main object") if not hasattr(front, name)}
        master.disconnect(force=True)
        base.close()
    assert missing == set()


def test_the_contract_test_sees_what_the_drivers_ask(run):
    """The spy is no blind one: the names of each part of the contract that
    the run takes through are among those it recorded."""
    assert {"connected", "_parseEvent", "_getEventNameDescr", "_getError",
            "_parseProcessDataIn", "_getProcessDataInfoEx", "disconnect", "_hasIolink",
            "_checkLostDev", "_master", "_dev", "_readDeviceIdentification"} <= run["asked"]


# -- the example's own duties and errors ------------------------------------------------
@pytest.fixture
def simulated(installed):
    """The example's front end (its logger recording every line) with the
    thermometer and the pressure sensor connected on a simulated master."""
    with frontend.FrontEnd() as front:
        front._logger = RecordingLogger(3)
        base, master, devices = simulated_devices(front)
        yield SimpleNamespace(front=front, master=master, devices=devices)
        master.disconnect(force=True)
        base.close()


def test_the_master_names_a_device_event_by_the_object_connected_on_its_port(simulated):
    thermo, pressure = simulated.devices
    registry = IoddBaseDriver.commonDrivers
    assert registry.getConnectedDev(("sim", pressure.driver.port)) is pressure
    received = Received(1)
    pressure.setEventCallback(received.callback)
    pressure.driver.triggerEvent(0x8C10, Korvane.EventType.WARNING, Korvane.EventMode.APPEARED,
                                 Korvane.EventSource.DEVICE)
    assert received.called.wait(HANG_LIMIT)
    # the event's log line (written before the call-back is called) names it
    # through the device object the front end filed for the port
    logged = [line for line in simulated.front._logger.lines() if "Read event" in line]
    assert logged == ["INFO: sim port 1: Read event ('Process variable range overrun', 35856, "
                      "'WARNING', 'APPEARED', 'DEVICE', 1): Pressure above the range"]
    thermo.disconnect()
    assert registry.getConnectedDev(("sim", thermo.driver.port)) is None
    assert not thermo.connected


def test_after_a_cable_pull_the_device_is_lost_and_its_driver_ends_its_stream(simulated):
    thermo, _ = simulated.devices
    driver = thermo.driver
    driver.streamProcessDataStart(sampleTimeMs=10, iodd=thermo)
    driver.unplug(force=True)   # the cable pulled: the driver stays connected
    status = thermo.status
    assert (status.connected, status.lost, status.preoperate) == (True, True, False)
    assert driver.isStreamingActive() and simulated.master.isStreamingActive()
    driver.streamProcessDataStop()
    assert not driver.isStreamingActive() and not simulated.master.isStreamingActive()


def test_after_a_cable_pull_the_example_says_its_process_data_is_too_short(simulated):
    """The unplugged device's one zero octet is refused in the example's
    words, as its ISDU read is refused by the driver."""
    thermo = simulated.devices[0]
    thermo.driver.unplug(force=True)
    assert thermo.driver.readProcessData() == b"\0"
    with pytest.raises(Brandolt.CommunicationFailedError):
        thermo.read("vendorName")
    with pytest.raises(ValueError) as e:
        thermo.readProcessData()
    assert str(e.value) == "PDin of the TS-100: 8 bits of data, shorter than its description " \
                           "(24 bits)"


@pytest.mark.parametrize("sample, answer", [
    (b"\x00\x07", {"Pressure": 1, "Switch1": True, "Switch2": True}),
    (b"\x07", "PDin of the PS-200: 8 bits of data, shorter than its description (16 bits)"),
    (b"", "PDin of the PS-200: 0 bits of data, shorter than its description (16 bits)"),
], ids=["whole", "one octet short", "empty"])
def test_the_example_decodes_only_process_data_as_long_as_its_description(simulated, sample,
                                                                         answer):
    """Both ways the example decodes process data: its own read and the
    samples a master's multi-data read hands it."""
    pressure = simulated.devices[1]
    pressure.driver.setReadProcessData([sample])
    for decoded in (pressure.readProcessData, lambda: pressure._readProcessData([sample])):
        if isinstance(answer, dict):
            assert decoded() == answer
        else:
            with pytest.raises(ValueError) as e:
                decoded()
            assert str(e.value) == answer


@pytest.mark.parametrize("call, error, text", [
    (lambda d: d.read("NoSuchName"), ValueError, re.escape(
        "The TS-100 has no parameter 'NoSuchName' (it has: DirectParameterPage1, SystemCommand, "
        "vendorName, vendorText, productName, productId, productText, serialNumber, "
        "hardwareRevision, firmwareRevision, applicationSpecificTag, AlarmThreshold, "
        "FilterTime)")),
    (lambda d: d.write("NoSuchName", 1), ValueError, "The TS-100 has no parameter 'NoSuchName' .*"),
    (lambda d: d.text("NoSuchName", 1), ValueError, "The TS-100 has no parameter 'NoSuchName' .*"),
    (lambda d: d.write("AlarmThreshold", None), TypeError,
     "AlarmThreshold of the TS-100 takes a number, not None"),
    (lambda d: d.write("AlarmThreshold", "25"), TypeError,
     "AlarmThreshold of the TS-100 takes a number, not '25'"),
    (lambda d: d.write("FilterTime", True), TypeError,
     "FilterTime of the TS-100 takes a number, not True"),
    (lambda d: d.write("vendorName", 5), TypeError, "vendorName of the TS-100 takes a text, not 5"),
])
def test_the_example_refuses_a_bad_read_or_write_before_anything_is_written(simulated, call,
                                                                           error, text):
    thermo = simulated.devices[0]
    before = dict(thermo._dev.data)
    with pytest.raises(error) as e:
        call(thermo)
    assert re.fullmatch(text, str(e.value)), str(e.value)
    assert thermo._dev.data == before
