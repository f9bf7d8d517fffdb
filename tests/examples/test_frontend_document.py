"""docs/FRONTEND.md is enough to write a front end: the code blocks of its
sections "A minimal front end" and "Two sessions", taken as they stand and
run as one module, drive the simulator end to end and an ifm master over
IP (the project's fake ifm master behind HTTP), events included, and answer
every call the document lists for masters and devices; the members it
leaves out are those the document names for the few further calls.

Nothing of the test suite's stand-ins is used by that front end: only the
fake master (and the address it listens at) comes from the test."""

import re
import threading
import time

import pytest

from fakes.documents import FRONTEND_DOCUMENT as DOCUMENT
from fakes.documents import code_blocks, column_names, front_end, section
from fakes.master_driver import stream_ticks_held
from peers.ifm_http import IfmHttpMaster
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver


def test_every_code_block_of_the_document_is_python():
    blocks = code_blocks(DOCUMENT.read_text(encoding="utf-8"))
    assert len(blocks) > 5
    for block in blocks:
        compile(block, DOCUMENT.name, "exec")


@pytest.fixture
def document(monkeypatch, driver_registry):
    """The document's front end, with the process state it installs (the
    main object, the statistics) and the registry restored after the test."""
    monkeypatch.setattr(Brandolt.CommonDriverManager, "iodd", None)
    monkeypatch.setattr(IoddBaseDriver, "globalStat", IoddBaseDriver.globalStat)
    yield front_end()
    assert Brandolt.CommonDriverManager.iodd is None


@pytest.fixture
def doc(document, no_leaks):
    """``document``; fails the test when a thread it started is left running
    or a file left open (``no_leaks``)."""
    return document


def test_the_simulator_end_to_end(doc, tmp_path, capsys, driver_registry):
    path = tmp_path / "stream.tsv"
    got = doc.simulatorSession(doc.THERMOMETER, str(path), logLevel=3)
    out = capsys.readouterr().out

    ident = got["identification"]
    assert (ident["vendorName"], ident["productName"], ident["serialNumber"]) == \
        ("Velmora", "TS-100", "TS1000042")
    assert (got["threshold"], got["written"]) == (600, 250)
    assert got["processData"] == [{"Temperature": 215, "Status": 1},
                                  {"Temperature": 216, "Status": 1}]
    event = got["event"]
    assert isinstance(event, Brandolt.IoddEvent)
    assert (event.address, event.port, event.code, event.name, event.description) == \
        ("sim", 0, 0x4000, "Temperature fault", "Temperature above the threshold")
    assert (event.type, event.mode, event.source) == ("WARNING", "APPEARED", "DEVICE")
    # the master's own log names the event through the object filed for the port
    assert "Read event ('Temperature fault', 16384, 'WARNING', 'APPEARED', 'DEVICE'" in out

    assert len(got["stream"]) == 5
    # the source's last sample stands for every read after it
    assert [row[1:] for row in got["stream"]] == [[216, 1]] * 5
    lines = path.read_text(encoding="utf-8").splitlines()
    assert lines[0].split("\t") == ["time", "Temperature (IntegerT)", "Status (UIntegerT)"]
    assert all(re.fullmatch(r"\d\d:\d\d:\d\d\.\d{6}\t21[56]\t1", line) for line in lines[1:])
    assert len(lines) == 6
    assert driver_registry.getConnectedDevs() == []


def test_the_simulator_asks_the_document_front_end_nothing_it_cannot_answer(doc,
                                                                            driver_registry):
    """A subindex a record lacks and a description without "bitLen" are
    refused by the simulator before the front end's code is asked for a
    default or an encoding (which would fail in that code: its defaults
    know no item 9, its encoder needs the length), and alike whether the
    index was written or not."""
    gain = doc.variable(66, "Gain", "UIntegerT", 16, default=3)
    del gain["bitLen"]
    model = doc.Model("Velmora-RL-1-IODD1.1.xml", 0x7A31, 0x000102, {},
                      [doc.variable(64, "Offset", "UIntegerT", 16),
                       doc.record(65, "Limits", [("Low", "UIntegerT", 8, 1),
                                                 ("High", "UIntegerT", 8, 2),
                                                 ("Mode", "UIntegerT", 8, 0)]), gain],
                      [("Value", "UIntegerT", 16, 0)], {})
    with doc.FrontEnd() as front:
        base = front.openBaseDriver("Sim")
        master = base.getMaster(base.discover()[0])
        master.connect()
        device = doc.Device(model, front._logger)
        front.connectDevice(device, master.createSimDevice(master.getSimNewPort(), device))
        for written in (False, True):
            if written:
                device.driver.write(65, 0, b"\x05\x06\x07")
                device.driver.core.data[66] = b"\x00\x03"
            with pytest.raises(Brandolt.IOLinkException, match="^Subindex not available$"):
                device.driver.read(65, 9)
            with pytest.raises(Brandolt.DriverException,
                               match=r"^_getVariableEx\(66, 0, True\) of the device object gave "
                                     r"a description of the variable without 'bitLen'"):
                device.driver.read(66)
        assert device.driver.read(65, 2) == b"\x06"
        device.disconnect()
        master.disconnect()
    assert driver_registry.getConnectedDevs() == []


# The fake ifm master's device on port 0 (peers.ifm_iotcore): vendor 310,
# device 1025, its identification texts, two octets of process data in
# ("0A1B") and, in its event data point, one event: a warning appearing,
# code 0x5018 (the code's octets come last, low octet first).
IFM_EVENT = "00C02000001850"
IFM_EVENT_POINT = "/iolinkmaster/port[1]/iolinkdevice/iolinkevent"


@pytest.fixture
def ifm_master():
    fake = IfmHttpMaster()
    yield fake
    fake.close()


def test_an_ifm_master_over_ip(doc, ifm_master, capsys, driver_registry):
    model = doc.Model("ifm-TV7105-IODD1.1.xml", 310, 1025, {},
                      [doc.variable(64, "Setpoint", "UIntegerT", 16, default=100)],
                      [("Value", "UIntegerT", 16, 0)],
                      {0x5018: ("Overtemperature", "Clear the source of heat")})
    ifm_master.core.values[IFM_EVENT_POINT] = IFM_EVENT
    # the base driver on the loopback; no push receiver (it would listen on a
    # fixed port): the master polls the events of the ports with a device
    baseOptions = {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"},
                   "eventListenerPort": 0}
    got = doc.ipSession("ifm-IP", ifm_master.address, 0, model, baseOptions,
                        parameter=("Setpoint", 1234), logLevel=3)
    out = capsys.readouterr().out

    ident = got["identification"]
    assert (ident["vendorName"], ident["vendorText"], ident["serialNumber"]) == \
        ("ifm electronic gmbh", "TV7105", "000123")
    assert got["written"] == 1234
    assert got["processData"] == {"Value": 0x0A1B}
    event = got["event"]
    assert (event.address, event.port, event.code, event.name, event.type, event.source) == \
        (ifm_master.address, 0, 0x5018, "Overtemperature", "WARNING", "DEVICE")
    assert "port 0: Read event ('Overtemperature', 20504, 'WARNING'" in out
    assert driver_registry.getConnectedDevs() == []


def test_a_session_that_fails_is_ended_by_the_with_statement(doc, driver_registry):
    """The event and stream threads take the daemon flag of the thread that
    starts them (here the test's, not a daemon), so they would keep a script
    alive; the front end's with statement ends them when the session raises
    (the fixture fails the test for a thread left)."""
    class Failed(Exception):
        pass

    with pytest.raises(Failed):
        with doc.FrontEnd() as front:
            base = front.openBaseDriver("Sim")
            master = base.getMaster(base.discover()[0])
            master.connect()
            device = doc.Device(doc.THERMOMETER, front._logger)
            front.connectDevice(device, master.createSimDevice(master.getSimNewPort(), device))
            device.driver.streamProcessDataStart(sampleTimeMs=10, iodd=device)
            timers = [t for t in threading.enumerate()
                      if t.name.startswith(("EventTimer (Sim: sim)", "StreamTimer (Sim: 'sim'"))]
            assert len(timers) == 2 and not any(t.daemon for t in timers)
            raise Failed
    assert driver_registry.getConnectedDevs() == []


def simulated_thermometer(doc, front):
    """The document's thermometer on a connected simulated master, through
    the document's front end ``front``: (master, port, device)."""
    base = front.openBaseDriver("Sim")
    master = base.getMaster(base.discover()[0])
    master.connect()
    port = master.getSimNewPort()
    device = doc.Device(doc.THERMOMETER, front._logger)
    front.connectDevice(device, master.createSimDevice(port, device))
    return master, port, device


def test_every_call_of_masters_and_devices_on_the_document_front_end(doc, driver_registry):
    """The calls the document lists for masters and devices, made with its
    minimal front end on the simulator: each asks that front end only what
    it answers (the port scan its identification reads, data storage its
    data-storage set)."""
    with doc.FrontEnd() as front:
        master, port, device = simulated_thermometer(doc, front)
        driver = device.driver

        [(_, address, scanned, _, _, ident, page1)] = master.getDevices()
        assert (address, scanned, ident["productName"]) == ("sim", port, "TS-100")
        assert (page1["Vendor ID"], page1["Device ID"]) == (0x7A31, 0x000101)
        assert master.getDeviceInfo(port)["serialNumber"] == "TS1000042"
        assert driver.hasIolink() == 2

        # the master keeps the device's parameter set and writes it back
        master.setPortConfig(port, dsCfg=master.DataStorageCfg.UPLOAD_DOWNLOAD)
        master.dataStorageCommand(port, master.DataStorageCmd.UPLOAD)
        device.write("AlarmThreshold", 250)
        master.dataStorageCommand(port, master.DataStorageCmd.DOWNLOAD)
        assert device.read("AlarmThreshold") == 600

        status = Brandolt.DeviceStatus(device)
        assert (status.connected, status.lost, status.preoperate, status.wrongDevice,
                status.connectionError) == (True, False, False, False, False)

        master.removeSimDevice(driver, force=True)
        assert not device.connected
        master.disconnect()
    assert driver_registry.getConnectedDevs() == []


def test_after_a_cable_pull_the_document_front_end_decodes_no_process_data(doc,
                                                                          driver_registry):
    """The one zero octet a device pulled out of its port answers is refused
    by the document's front end, not decoded into values never read."""
    with doc.FrontEnd() as front:
        master, port, device = simulated_thermometer(doc, front)
        device.driver.unplug(force=True)
        assert device.driver.readProcessData() == b"\0"
        with pytest.raises(ValueError) as e:
            device.readProcessData()
        assert str(e.value) == "Process data in: 8 bits, shorter than its description (24 bits)"
        device.disconnect()
        master.disconnect()
    assert driver_registry.getConnectedDevs() == []


# (each tick whose read failed reports it as a warning of its own)
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_stream_stopped_after_a_cable_pull_raises_the_refusal_and_keeps_its_table(
        doc, driver_registry):
    """A stream of a port whose device was pulled out: each tick that reads
    the one zero octet counts a failed read and the stream goes on; the
    stop ends the stream, then raises the front end's refusal of what its
    final read took, and the table of the rows read before is the driver's
    ``getStreamTable()``, as the document says."""
    text = DOCUMENT.read_text(encoding="utf-8").split("\n### After a cable pull\n")[1]
    text = text.split("\n### ")[0]
    refusal = "Process data in: 8 bits, shorter than its description (24 bits)"
    with doc.FrontEnd() as front:
        master, port, device = simulated_thermometer(doc, front)
        driver = device.driver
        driver.streamProcessDataStart(sampleTimeMs=20, iodd=device)
        table = driver.getStreamTable()
        wait_until(lambda: len(table.rows) > 0)
        driver.unplug(force=True)
        wait_until(lambda: driver.streamProcessDataGetNumErrors() > 0)
        assert driver.isStreamingActive()
        # the master keeps what it samples now for the stop's final read
        stream_ticks_held(master)
        wait_until(lambda: master._hasData()[0])
        rows = len(table.rows)
        with pytest.raises(ValueError) as e:
            driver.streamProcessDataStop()
        assert str(e.value) == refusal
        assert not driver.isStreamingActive()
        assert driver.getStreamTable() is table and len(table.rows) == rows > 0
        with pytest.raises(Brandolt.QuenlixException):
            driver.streamProcessDataStop()
        driver.plugin()
        device.disconnect()
        master.disconnect()
    assert driver_registry.getConnectedDevs() == []
    said = [line for line in text.split("\n- ") if "streamProcessDataStop()`" in line
            and "ValueError" in line]
    assert said and "getStreamTable()" in said[0], text


def wait_until(condition):
    deadline = time.monotonic() + HANG_LIMIT
    while not condition():
        assert time.monotonic() < deadline, "the stream did not get there"
        time.sleep(0.005)


def test_the_data_storage_of_a_product_keeps_its_own_parameters(doc, driver_registry):
    """A product whose data storage keeps a parameter other than the
    thermometer's index 64: the document's data-storage set is the one the
    product's model names, so an upload and a download keep and restore it
    instead of reading an index the product does not have; a product
    without data storage has an empty set."""
    plain = doc.Model("Velmora-PL-1-IODD1.1.xml", 0x7A31, 0x000104, {},
                      [doc.variable(70, "Gain", "UIntegerT", 16)], [], {})
    assert plain.dsIndexes == []
    model = doc.Model("Velmora-GN-1-IODD1.1.xml", 0x7A31, 0x000103, {},
                      [doc.variable(70, "Gain", "UIntegerT", 16, default=3)],
                      [("Value", "UIntegerT", 16, 0)], {}, dataStorage=[70])
    with doc.FrontEnd() as front:
        base = front.openBaseDriver("Sim")
        master = base.getMaster(base.discover()[0])
        master.connect()
        port = master.getSimNewPort()
        device = doc.Device(model, front._logger)
        front.connectDevice(device, master.createSimDevice(port, device))
        assert device._dsIndexes == [(70, 0)]
        master.setPortConfig(port, dsCfg=master.DataStorageCfg.UPLOAD_DOWNLOAD)
        master.dataStorageCommand(port, master.DataStorageCmd.UPLOAD)
        device.write("Gain", 9)
        master.dataStorageCommand(port, master.DataStorageCmd.DOWNLOAD)
        assert device.read("Gain") == 3
        master.removeSimDevice(device.driver, force=True)
        master.disconnect()
    assert driver_registry.getConnectedDevs() == []


def test_a_live_plot_with_the_document_front_end(qt_plots, document, driver_registry):
    """plot=True with the document's front end: one axes per item of the
    process data, named as its definition names them. (Qt's offscreen
    platform keeps descriptors of its own from its first window on: this
    test counts threads alone.)"""
    import matplotlib.pyplot as plt

    threads = set(threading.enumerate())
    with document.FrontEnd() as front:
        master, port, device = simulated_thermometer(document, front)
        device.driver.setReadProcessData(
            [document.encode(document.THERMOMETER.pdIn, {"Temperature": 215, "Status": 1})])
        device.driver.streamProcessDataStart(sampleTimeMs=10, iodd=device, plot=True)
        assert len(device.driver.streamProcessDataStop(maxNumber=5).rows) == 5
        assert [ax.get_title() for ax in plt.gcf().axes] == ["Temperature", "Status"]
    for t in set(threading.enumerate()) - threads:
        t.join(HANG_LIMIT)
    assert [t.name for t in set(threading.enumerate()) - threads] == []
    assert driver_registry.getConnectedDevs() == []


def test_the_document_names_every_member_its_front_end_leaves_out():
    """What the contract's tables list for a per-device object and the
    minimal front end's does not have are the further members the document
    names for the few calls that ask them, and no others."""
    text = DOCUMENT.read_text(encoding="utf-8")
    module = front_end()
    device = module.Device(module.THERMOMETER, None)
    left_out = {name for name in column_names(section(text, "The per-device object"))
                if not hasattr(device, name)}
    further = section(text, "A minimal front end").split("**Further calls.**")[1]
    assert left_out == column_names(further, 1)


def test_the_logger_lines_are_as_the_document_shows(capsys):
    # "[<time><prefix>] HEAD: text": the examples the document gives, made
    # and printed; the time is the only part that differs
    text = DOCUMENT.read_text(encoding="utf-8")
    paragraph = text.split("**The logger.**")[1].split("\n\n")[0]
    examples = re.findall(r"`((?:Logger|setPrefix)\([^`]*\))`[^`]*`(\[[^`]*)`", paragraph)
    assert [call.split("(")[0] for call, _ in examples] == ["Logger", "setPrefix"]
    for call, shown in examples:
        if call.startswith("Logger"):
            logger = eval(call, vars(Brandolt))
        else:
            logger = Brandolt.Logger(3)
            eval("logger." + call)
        logger.info("text")
        line = capsys.readouterr().out.rstrip("\n")
        time = re.escape("15:24:41.9")
        pattern = re.escape(shown).replace(time, r"\d\d:\d\d:\d\d\.\d")
        assert re.fullmatch(pattern, line), (call, line)
