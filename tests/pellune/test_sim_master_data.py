"""Data access of the simulation master driver: each operation checks the
connection where a real master would have to answer (not connected:
MasterNotConnectedException; unplugged: CommunicationFailedError) and then
hands its arguments to the master core unchanged; the set-up of the simulated
inputs, the BLOB test data and the stream limits need no connection."""

import queue

import pytest

from fakes.device_driver import make_sim
from fakes.iodd_model import STRING_INDEX
from fakes.statistics import record
from velmora.base import Brandolt

B = bytes.fromhex


class CoreSpy:
    """Stands in front of a master core: the operations named in ``answers``
    are journalled in ``calls`` as (name, arguments) and answer from there;
    everything else is the real core's."""

    def __init__(self, core, answers):
        object.__setattr__(self, "_core", core)
        object.__setattr__(self, "answers", answers)
        object.__setattr__(self, "calls", [])

    def __getattr__(self, name):
        if name not in self.answers:
            return getattr(self._core, name)

        def call(*args):
            self.calls.append((name, args))
            return self.answers[name]
        return call

    def __setattr__(self, name, value):
        setattr(self._core, name, value)


# A statistics record the operations hand on unchanged.
STAT = record()

# operation, its arguments, the core's call they make, guarded (None: the
# operation answers None whatever the core answers)
OPERATIONS = [
    ("read", (0, 16), (0, 16, 0, None, None, False), True),
    ("read", (0, 16, 2, STAT, "iodd", True), (0, 16, 2, STAT, "iodd", True), True),
    ("write", (0, 16, 0, B("01"), STAT), (0, 16, 0, B("01"), STAT, None), True),
    ("readProcessData", (0, STAT), (0, STAT, False), True),
    ("writeProcessData", (None, [B("01")], STAT), (None, [B("01")], STAT), True),
    ("transferProcessData", (1, B("01"), STAT), (1, B("01"), STAT), True),
    ("getWriteProcessData", ([0, 1], STAT), ([0, 1], STAT), True),
    ("getStatusPdInvalid", (2,), (2,), True),
    ("readDigitalInput", (0, STAT), (0, STAT), True),
    ("writeDigitalOutput", (0, 1, STAT), (0, 1, STAT), True),
    ("getWriteDigitalOutput", (0, STAT), (0, STAT), True),
    ("readSioInput", (0, STAT), (0, STAT), True),
    ("writeSioOutput", (0, 7, STAT), (0, 7, STAT), True),
    ("getWriteSioOutput", (0, STAT), (0, STAT), True),
    ("streamProcessDataStartCmd", (3,), (3, 100, None), True),
    ("parseStreamProcessDataCmd", ("data", True), ("data", True), True),
    ("streamProcessDataStopCmd", (), (), None),
    # no connection needed
    ("setReadProcessData", (0, B("01")), (0, B("01"), False), False),
    ("setReadDigitalInput", (0, 1), (0, 1), False),
    ("setReadSioInput", (0, 1), (0, 1), False),
    ("setBlobRead", (0, 7, B("01")), (0, 7, B("01")), False),
    ("getBlobWritten", (0, 7), (0, 7), False),
    ("getStreamingSpec", (), (), False),
]
NONE_ANSWERS = {"setReadProcessData", "setReadDigitalInput", "setReadSioInput", "setBlobRead",
                "streamProcessDataStopCmd"}


def connected(master):
    master.connect(check=True)


def unplugged(master):
    master.connect(check=True)
    master.unplug(True)


@pytest.mark.parametrize("name, args, core_args, guarded", OPERATIONS,
                         ids=[op[0] for op in OPERATIONS])
@pytest.mark.parametrize("state, refusal", [
    (lambda m: None, Brandolt.MasterNotConnectedException),
    (unplugged, Brandolt.CommunicationFailedError),
    (connected, None),
], ids=["disconnected", "unplugged", "working"])
def test_the_communication_guard(master, name, args, core_args, guarded, state, refusal):
    state(master)
    real = master.core
    real._pdStreamData = queue.Queue()  # a stream has run: its queue exists
    answer = object()
    spy = master.core = CoreSpy(real, {name: answer})
    try:
        if guarded is not False and refusal is not None:
            with pytest.raises(refusal):
                getattr(master, name)(*args)
            assert spy.calls == []
        else:
            result = getattr(master, name)(*args)
            assert spy.calls == [(name, core_args)]
            assert result is (None if name in NONE_ANSWERS else answer)
    finally:
        master.core = real
    if master.connected():
        master.pluggedin() or master.plugin()
        master.disconnect()


def test_reading_and_writing_through_a_working_master(master):
    device = make_sim(master, 3)
    master.connect(check=True)
    device.core.setReadProcessData([B("0a0b"), B("0c0d")], [False, True])
    assert master.read(3, 16) == b"Velmora"
    assert master.write(3, STRING_INDEX, 0, b"lab 2", None) == 0
    assert master.read(3, STRING_INDEX) == b"lab 2".ljust(16, b"\0")
    assert master.readProcessData(3, None) == B("0a0b")
    assert master.getStatusPdInvalid(3) is False
    assert master.readProcessData([3, 4], None) == [B("0c0d"), bytearray(1)]
    assert master.getStatusPdInvalid(3) is True and master.getStatusPdInvalid(4) is True
    assert master.writeProcessData(3, B("0102"), None) == 0
    assert master.getWriteProcessData(3, None) == B("0102")
    assert master.transferProcessData(3, B("0304"), None) == B("0c0d")
    master.writeSioOutput(5, 200, None)
    assert master.getWriteSioOutput(5, None) == 200
    master.writeDigitalOutput(None, [0, 1], None)
    assert master.getWriteDigitalOutput([0, 1, 15], None) == [0, 1, 1]
    master.setReadDigitalInput(3, [1, 0])
    master.setReadSioInput([3, 4], 0x33)
    assert master.readDigitalInput(3, None) == 1 and master.readSioInput(3, None) == 0x33
    with pytest.raises(Brandolt.IOLinkException) as e:
        master.read(4, 16)  # no device at port 4
    assert e.value.code == 1
    master.disconnect()


def test_the_simulated_inputs_need_no_connection(master):
    device = make_sim(master, 3)
    master.setReadProcessData(3, B("0102"))
    master.setReadDigitalInput(3, 1)
    master.setReadSioInput(4, 1)  # no device there: skipped
    assert (device.core.pdIn, device.core._digitalInput) == ([bytearray(B("0102"))], 1)
    with pytest.raises(Brandolt.DriverException,
                       match="^No simulation device available at port 4$"):
        master.setBlobRead(4, 1, b"")


def test_the_stream_queue_before_and_after_the_first_start(master):
    master.connect(check=True)
    assert master.core._pdStreamData is None
    assert master._hasData() == (False, None)
    assert master.parseStreamProcessDataCmd(None, True) is None
    assert master.parseStreamProcessDataCmd(None, False) is None
    master.core._pdStreamData = samples = queue.Queue()
    assert master._hasData() == (False, None)
    samples.put(B("0102"))
    assert master._hasData() == (True, None)
    master.disconnect()
