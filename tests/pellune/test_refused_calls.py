"""Bad calls to the public operations of a connected simulated master (16
ports, a device on port 0) and of its device: streaming, process data,
events, ISDU, durations and device creation. Each is refused with an error
that names the bad argument, before anything changes: no stream thread, no
value stored or handed to a device, no event raised, no registration, no
description of the subindex asked of the front end."""

import re
import threading

import pytest

from fakes.device_driver import make_sim
from fakes.hostile import Counted
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import RECORD_INDEX
from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddBaseDriver, IoddMasterDriver, Korvane


def f(*args):
    pass


@pytest.fixture
def sim16(master):
    """The master "sim" (16 ports), connected, with a simulated device on
    port 0 (``.device``, its per-device object ``.iodd``) that answers the
    process data 01 02, then 03 04; disconnected after the test."""
    master.iodd = FakeSimIodd()
    master.device = make_sim(master, 0, master.iodd)
    master.device.core.setReadProcessData([b"\x01\x02", b"\x03\x04"])
    master.connect(check=True)
    yield master
    if master.connected():
        master.disconnect()


def state(m):
    """What a refused call must leave as it was (the device's process data
    in is read at the end of the test)."""
    return (list(m.core.pdOut), list(m.core._digitalOutput), m._eventCallback,
            m._eventCallbacks and list(m._eventCallbacks), m._eventCollectionSizes,
            m._eventCheckPeriod, list(m.eventCounters), m._pdTimer, dict(m.device.core.data),
            m.device.core._blobChunkDuration, list(m.core._simDeviceDrivers),
            len(m.baseDrv._simUnassignedDeviceDrivers),
            [c for c in m.iodd.calls if c[0] == "_getVariableEx"],
            sorted(t.name for t in threading.enumerate()))


def set_period(m, value):
    m.eventCheckPeriod = value


EVENT = (0x8C10, Korvane.EventType.WARNING, Korvane.EventMode.APPEARED,
         Korvane.EventSource.DEVICE)
NOT_A_NUMBER = "{} is not a number"
NOT_FINITE = "{} is not a finite number"


OUT_OF_RANGE = r"out of range \(ports 0 to 15\)"
NO_SUBINDEX = (Brandolt.IOLinkException, "Subindex not available")


@pytest.mark.parametrize("call, error, text", [
    # streaming: refused at the start, not later in the stream thread
    (lambda m: m.streamProcessDataStart(99), IndexError, "port 99 " + OUT_OF_RANGE),
    (lambda m: m.streamProcessDataStart(16), IndexError, "port 16 " + OUT_OF_RANGE),
    (lambda m: m.streamProcessDataStart(-17), IndexError, "port -17 " + OUT_OF_RANGE),
    (lambda m: m.streamProcessDataStart(None), TypeError, "port None is not an integer"),
    (lambda m: m.streamProcessDataStart("0"), TypeError, "port '0' is not an integer"),
    (lambda m: m.streamProcessDataStart(0, callback=5), TypeError, "callback 5 is not callable"),
    (lambda m: m.streamProcessDataStart(0, format=b"%H"), TypeError,
     r"format b'%H' is not a text"),
    # a stream names its port as given: -1 is no port of it
    (lambda m: m.streamProcessDataStart(-1), IndexError, "port -1 " + OUT_OF_RANGE),
    # a port without a device would stream one zero byte per sample, which
    # a device object given to decode them cannot decode
    (lambda m: m.streamProcessDataStart(3, iodd=m.iodd), Brandolt.DriverException,
     "No simulation device available at port 3"),
    (lambda m: m.streamProcessDataStart(0, sampleTimeMs=None), TypeError,
     NOT_A_NUMBER.format("sampleTimeMs None")),
    (lambda m: m.streamProcessDataStart(0, sampleTimeMs="10"), TypeError,
     NOT_A_NUMBER.format("sampleTimeMs '10'")),
    (lambda m: m.streamProcessDataStart(0, sampleTimeMs=float("inf")), ValueError,
     NOT_FINITE.format("sampleTimeMs inf")),
    (lambda m: m.streamProcessDataStart(0, sampleTimeMs=float("nan")), ValueError,
     NOT_FINITE.format("sampleTimeMs nan")),
    # a number is no file name; a figure number is given as plot
    (lambda m: m.streamProcessDataStart(0, 3), TypeError,
     r"filename 3 is not a file name \(a text or path; a figure number is given as plot\)"),
    (lambda m: m.streamProcessDataStart(0, 3, plot="value"), TypeError, "filename 3 .*"),
    # process data out of ports the master does not have (the device reads
    # answer such a port as one without a device)
    (lambda m: m.writeProcessData([99], b"\x01", None), IndexError, "port 99 " + OUT_OF_RANGE),
    (lambda m: m.writeProcessData([0, 99], b"\x01", None), IndexError,
     "port 99 " + OUT_OF_RANGE),
    (lambda m: m.writeDigitalOutput(16, 1, None), IndexError, "port 16 " + OUT_OF_RANGE),
    # events
    # the call-back table counts ports from the end as a list does
    (lambda m: m.setEventCallback(-17, f), IndexError,
     r"event call-back port -17 out of range \(ports 0 to 15, or -16 to -1 from the end\)"),
    (lambda m: m.setEventCallback(99, f), IndexError,
     r"event call-back port 99 out of range \(ports 0 to 15, or -16 to -1 from the end\)"),
    (lambda m: m.setEventCollectionSize(0, -5), ValueError,
     "event collection size -5 is negative"),
    (lambda m: m.setEventCollectionSize(None, [3, -1]), ValueError,
     "event collection size -1 is negative"),
    (lambda m: m.setEventCollectionSize(0, "ten"), ValueError,
     "event collection size 'ten' is not an integer"),
    (lambda m: m.setEventCollectionSize(0, None), TypeError,
     NOT_A_NUMBER.format("event collection size None")),
    (lambda m: m.setEventCollectionSize(0, float("nan")), ValueError,
     NOT_FINITE.format("event collection size nan")),
    (lambda m: m.updateEventSettings(0, 0.2, "ten", None, None), ValueError,
     "event collection size 'ten' is not an integer"),
    (lambda m: set_period(m, "1"), TypeError, NOT_A_NUMBER.format("event check period '1'")),
    (lambda m: set_period(m, float("nan")), ValueError,
     NOT_FINITE.format("event check period nan")),
    (lambda m: m.updateEventSettings(0, float("inf"), 5, None, None), ValueError,
     NOT_FINITE.format("event check period inf")),
    # events no master can report: a code beyond 16 bits or negative, an
    # unknown type, mode or source
    (lambda m: m.triggerEvent(0, 0x1FFFF, *EVENT[1:]), ValueError,
     r"event code 131071 does not fit its field \(0 to 65535\)"),
    (lambda m: m.device.triggerEvent(-0x5, *EVENT[1:]), ValueError,
     r"event code -5 does not fit its field \(0 to 65535\)"),
    (lambda m: m.device.triggerEvent("16", *EVENT[1:]), TypeError,
     "event code '16' is not an integer"),
    (lambda m: m.device.triggerEvent(EVENT[0], "99", *EVENT[2:]), ValueError,
     "'99' is not a valid Korvane.EventType"),
    (lambda m: m.triggerEvent(0, EVENT[0], EVENT[1], 9, EVENT[3]), ValueError,
     "9 is not a valid Korvane.EventMode"),
    (lambda m: m.device.triggerEvent(*EVENT[:3], 7, delay=0.01), ValueError,
     "7 is not a valid Korvane.EventSource"),
    # delays and durations
    (lambda m: m.triggerEvent(0, *EVENT, delay="1"), TypeError, NOT_A_NUMBER.format("delay '1'")),
    (lambda m: m.triggerEvent(0, *EVENT, delay=None), TypeError,
     NOT_A_NUMBER.format("delay None")),
    (lambda m: m.device.triggerEvent(*EVENT, delay=float("nan")), ValueError,
     NOT_FINITE.format("delay nan")),
    (lambda m: m.device.triggerEvent(*EVENT, delay=float("inf")), ValueError,
     NOT_FINITE.format("delay inf")),
    (lambda m: m.device.setChunkDuration(float("inf")), ValueError,
     NOT_FINITE.format("BLOB chunk duration inf")),
    (lambda m: IoddBaseDriver.sleep("1"), TypeError, NOT_A_NUMBER.format("secs '1'")),
    (lambda m: IoddBaseDriver.sleep(-1), ValueError, "secs -1 is negative"),
    # a simulated device's port is an integer
    (lambda m: m.createSimDevice("0", FakeSimIodd()), TypeError, "port '0' is not an integer"),
    (lambda m: m.createSimDevice(None, FakeSimIodd()), TypeError, "port None is not an integer"),
    (lambda m: m.createSimDevice(1.0, FakeSimIodd()), TypeError, "port 1.0 is not an integer"),
    # a simulated device is made from the front end's object of the device
    (lambda m: m.createSimDevice(5, None), TypeError,
     "iodd is None: a simulated device is made from the front end's per-device object of "
     "the device"),
    # ISDU: a subindex that is no octet, whichever side it lies on
    (lambda m: m.read(0, RECORD_INDEX, -1), *NO_SUBINDEX),
    (lambda m: m.read(0, RECORD_INDEX, 256), *NO_SUBINDEX),
    (lambda m: m.write(0, RECORD_INDEX, -1, b"\x01", None), *NO_SUBINDEX),
    (lambda m: m.read(0, RECORD_INDEX, 2 ** 64), *NO_SUBINDEX),
    # ISDU: an index is a 16-bit field
    (lambda m: m.read(0, 70000), ValueError, r"index 70000 does not fit its field \(0 to 65535\)"),
    (lambda m: m.device.core.read(-1), ValueError, r"index -1 does not fit its field \(0 to 65535\)"),
    (lambda m: m.write(0, 2 ** 16, 0, b"\x01", None), ValueError,
     r"index 65536 does not fit its field \(0 to 65535\)"),
    (lambda m: m.read(0, 2 ** 64), (OverflowError, ValueError), ".*"),
])
def test_a_bad_call_is_refused_before_anything_changes(sim16, call, error, text):
    before = state(sim16)
    with pytest.raises(error) as e:
        call(sim16)
    shown = e.value.message if error is Brandolt.IOLinkException else str(e.value)
    assert re.fullmatch(text, shown)
    assert state(sim16) == before
    assert not sim16.isStreamingActive()
    # the device still answers its first sample: nothing was read or handed to it
    assert sim16.device.core.readProcessData() == b"\x01\x02"



# -- a port the master lacks, whatever the master's state -----------------------------

PORT_16 = r"^port 16 out of range \(ports 0 to 15\)$"
DsCmd = IoddMasterDriver.DataStorageCmd


@pytest.mark.parametrize("when", ["not connected", "closed"])
@pytest.mark.parametrize("call", [
    lambda m: m.dataStorageCommand(16, DsCmd.CLEAR),
    lambda m: m.core.streamProcessDataStartCmd(16),
    # a call that changes nothing still names a port the master lacks
    lambda m: m.updateEventSettings(16, None, None, None, None),
], ids=["dataStorageCommand", "core.streamProcessDataStartCmd", "updateEventSettings"])
def test_a_port_the_master_lacks_is_refused_before_its_state_is_looked_at(sim, master, call,
                                                                          when):
    """The port is checked against the master's 16 ports where it enters,
    before the call asks whether the master is connected or its base driver
    still open. (The guarded operations, readEvent, read, write ..., check
    the connection first, before anything else.)"""
    if when == "closed":
        sim.close()
    with pytest.raises(IndexError, match=PORT_16):
        call(master)


@pytest.mark.parametrize("call", [
    lambda m: m.getEventCollectionSize(16), lambda m: m.popEventFifo(16),
    lambda m: m.getEventCollection(16), lambda m: m.clearEventCollection(16),
], ids=["getEventCollectionSize", "popEventFifo", "getEventCollection", "clearEventCollection"])
def test_a_port_the_master_lacks_is_refused_without_waiting_for_the_masters_lock(sim16, call):
    errors = []

    def run():
        try:
            call(sim16)
        except Exception as e:
            errors.append(e)

    t = threading.Thread(target=run, daemon=True)
    with sim16._threadLock:
        t.start()
        t.join(20)
        refused_at_once = not t.is_alive()
    t.join(20)
    assert refused_at_once
    assert [type(e) for e in errors] == [IndexError]
    assert re.fullmatch(r"event collection port 16 out of range \(ports 0 to 15\)", str(errors[0]))


def test_a_port_is_asked_once_and_its_first_answer_is_the_one_checked(sim16):
    port = Counted(16, later=0)
    with pytest.raises(IndexError, match=PORT_16):
        sim16.dataStorageCommand(port, DsCmd.CLEAR)
    assert port.calls == 1
