"""The cyclic side of a simulated device core: the process-data-in source
played in order (a list holding its last entry, a callable asked with the read
count, one constant value), its invalid flags, the digital and SIO inputs,
process data out into the master's memory, and the events of the device. Two
threads reading one source never get the same sample twice nor skip one."""

import re
import threading
import time

import pytest

from fakes.frontend import FakeSimIodd
from fakes.hostile import shifting
from fakes.threads import run_together
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

B = bytes.fromhex


@pytest.fixture
def core(make_device, master):
    """A device with 2 bytes of process data in and out, plugged into port 1
    of the (unconnected) master "sim"."""
    return make_device(master=master, port=1)


def reads(core, n):
    """n process-data reads, each with the status right after it."""
    out = []
    for _ in range(n):
        data = core.readProcessData()
        out.append((bytes(data), core.getStatusPdInvalid()))
    return out


# -- process data in ---------------------------------------------------------------


def test_a_fresh_device_sends_zero_bytes_flagged_invalid(core):
    assert core.getStatusPdInvalid() is True
    data = core.readProcessData()
    assert (data, type(data)) == (bytearray(2), bytearray)
    assert core.getStatusPdInvalid() is True


@pytest.mark.parametrize("source, invalid, expected", [
    ([B("01"), B("02"), B("03")], False, [False] * 5),
    ((B("01"), B("02"), B("03")), False, [False] * 5),
    ([B("01"), B("02"), B("03")], [True, False, True], [True, False, True, True, True]),
    ([bytearray(B("01")), [2], (3,)], [False, True], [False, True, True, True, True]),
])
def test_a_list_source_plays_in_order_and_holds_its_last_entry(core, source, invalid,
                                                               expected):
    core.setReadProcessData(source, invalid)
    assert core.getStatusPdInvalid() is True  # nothing read yet
    assert reads(core, 5) == list(zip([B("01"), B("02"), B("03"), B("03"), B("03")],
                                      expected))


def test_one_value_with_a_single_flag(core):
    core.setReadProcessData(B("0a0b"), True)
    assert reads(core, 3) == [(B("0a0b"), True)] * 3


def test_a_new_source_starts_from_its_first_entry(core):
    core.setReadProcessData([B("01"), B("02")])
    reads(core, 3)
    core.setReadProcessData([B("07"), B("08")], [False, True])
    assert reads(core, 2) == [(B("07"), False), (B("08"), True)]


def test_none_restores_the_power_on_source(core):
    core.setReadProcessData([B("01"), B("02")])
    reads(core, 1)
    core.setReadProcessData(None, True)
    assert (core.pdIn, core.pdIndex, core.pdInInvalid) == ([bytearray(2)], -1, [True])
    assert reads(core, 2) == [(bytes(2), True)] * 2


def test_a_callable_source_is_asked_with_the_read_count(core):
    asked = []

    def source(n):
        asked.append(n)
        return bytes([n]), [n % 2 == 1]

    core.setReadProcessData(source, invalid=[True])  # the flags come from the callable
    assert core.getStatusPdInvalid() is True
    assert reads(core, 3) == [(B("00"), False), (B("01"), True), (B("02"), False)]
    assert asked == [0, 1, 2]


@pytest.mark.parametrize("flag", [True, False])
def test_a_single_flag_from_a_callable_is_the_flag(core, flag):
    core.setReadProcessData(lambda n: (B("05"), flag))
    assert reads(core, 2) == [(B("05"), flag)] * 2


def test_a_failing_callable_does_not_advance_the_source(core):
    asked = []

    def source(n):
        asked.append(n)
        if len(asked) == 2:
            raise RuntimeError("sensor gone")
        return bytes([n]), False

    core.setReadProcessData(source)
    core.readProcessData()
    with pytest.raises(RuntimeError, match="sensor gone"):
        core.readProcessData()
    assert core.readProcessData() == B("01")
    assert asked == [0, 1, 1]


@pytest.mark.parametrize("answer, why", [
    (B("0102"), "a pair"), (5, "a pair"), ((B("0102"), False, 3), "a pair"),
    ([B("0102")], "a pair"), (("ab", False), "octets"), ((None, False), "octets"),
])
def test_a_callable_answering_no_pair_of_octets_and_flags_is_refused(core, answer, why):
    """The answer is refused naming it: bare octets are not split into data
    and flags, and nothing of the answer is kept."""
    core.setReadProcessData([B("0a0b")], [True])
    reads(core, 1)
    core.setReadProcessData(lambda n: answer)
    expected = ("a pair (data, invalid flags) is expected" if why == "a pair"
                else "its data is expected as octets")
    with pytest.raises(Brandolt.DriverException,
                       match=r"^The process-data-in source answered .* for read 0: %s"
                             % re.escape(expected)):
        core.readProcessData()
    assert core.pdInInvalid is False  # as the callable source set it: nothing of the answer


@pytest.mark.parametrize("setter, value", [
    ("setReadDigitalInput", ["1", "a"]), ("setReadDigitalInput", "a"),
    ("setReadSioInput", ["a"]), ("setReadDigitalInput", [None]),
    ("setReadDigitalInput", None), ("setReadSioInput", None),
])
def test_a_reading_that_is_no_number_is_refused_by_name(core, setter, value):
    core.setReadDigitalInput(3)
    with pytest.raises((ValueError, TypeError), match=r"^value .* is not an integer$"):
        getattr(core, setter)(value)
    assert core.readDigitalInput() == 3


@pytest.mark.parametrize("value", [shifting(1, 0), [shifting(1, 0)]], ids=["one", "listed"])
def test_a_reading_is_asked_once(core, value):
    """The reading checked is the reading played: one that answers another
    integer when asked again plays its first answer."""
    core.setReadDigitalInput(value)
    assert core.readDigitalInput() == 1


def test_an_sio_reading_of_a_callable_that_is_no_number_nor_octets(core):
    core.setReadSioInput(lambda n: "x")
    with pytest.raises(Brandolt.DriverException,
                       match=r"^The SIO-input source answered 'x' for read 0: an integer or "
                             r"octets are expected$"):
        core.readSioInput()


def test_a_constant_source_plays_again_and_again(core):
    core.setReadSioInput(0x12)  # one value, not a list
    assert core.pdIn == B("12")
    assert reads(core, 3) == [(B("12"), True)] * 3  # the flags stay as they were


@pytest.mark.parametrize("value, error, text", [
    (7, ValueError, "^Invalid raw data type: <class 'int'>$"),
    ([B("01"), 5], ValueError, "^Invalid raw data type: <class 'int'>$"),
    ([], IndexError, r"^pdIn \[\] holds no entry$"),
    ([[1, 256]], ValueError, "bytes must be in range"),
    (["ab"], ValueError, r"^pdIn 'ab' is not an octet value$"),
    ([[1, "x"]], ValueError, r"^pdIn 'x' is not an octet value$"),
])
def test_a_refused_source_leaves_the_old_one(core, value, error, text):
    core.setReadProcessData([B("01"), B("02")], [False, True])
    reads(core, 1)
    with pytest.raises(error, match=text):
        core.setReadProcessData(value)
    assert (core.pdIn, core.pdInInvalid, core.pdIndex) == (
        [bytearray(B("01")), bytearray(B("02"))], [False, True], 0)


def test_without_process_data_in(make_device, master):
    core = make_device(master=master, identity={"vendorId": 1, "deviceId": 2}, pdInLen=0,
                       pdOutLen=8)
    for call in [core.readProcessData, lambda: core.setReadProcessData(B("01"))]:
        with pytest.raises(Brandolt.DriverException, match="^Process data in is not available$"):
            call()


@pytest.mark.parametrize("given, expected", [
    (B("0102"), [bytearray(B("0102"))]),
    (bytearray(B("01")), [bytearray(B("01"))]),
    ([1, 2], [B("0102")]),
    ([B("01"), [2, 3]], [bytearray(B("01")), B("0203")]),
    ((B("01"), (True, 255)), [bytearray(B("01")), B("01ff")]),
    (memoryview(B("0102")), [B("0102")]),
])
def test_convert_pd_in_raw(given, expected):
    before = list(given) if isinstance(given, list) else None
    out = P.SimCommon.convertPdInRaw(given)
    assert out == expected and [type(e) for e in out] == [type(e) for e in expected]
    assert out is not given
    if before is not None:
        assert given == before and [type(e) for e in given] == [type(e) for e in before]


def test_convert_pd_in_raw_keeps_a_bytearray_entry():
    entry = bytearray(B("01"))
    assert P.SimCommon.convertPdInRaw([entry, B("02")])[0] is entry


# -- digital and SIO input -------------------------------------------------------------


@pytest.mark.parametrize("value, expected", [
    ([1, 0, 1], [1, 0, 1, 1]),
    ((True, "0"), [1, 0, 0, 0]),
    (True, [1, 1, 1, 1]),
    (2.9, [2, 2, 2, 2]),
    (lambda n: n * 10, [0, 10, 20, 30]),
])
def test_digital_input_sources(core, value, expected):
    core.setReadDigitalInput(value)
    assert [core.readDigitalInput() for _ in expected] == expected


def test_the_sio_input_shares_the_process_data_source(core):
    core.setReadSioInput([0x12, 0x34])
    assert [core.readSioInput() for _ in range(3)] == [0x12, 0x34, 0x34]
    assert core.readProcessData() == B("34")
    core.setReadProcessData([B("0102"), B("ff")])
    assert core.readSioInput() == 258
    assert core.readProcessData() == B("ff")


@pytest.mark.parametrize("value", [256, -1, [1, 300]])
def test_an_sio_input_beyond_one_byte_is_refused(core, value):
    core.setReadSioInput(7)
    with pytest.raises(OverflowError):
        core.setReadSioInput(value)
    assert core.readSioInput() == 7


def test_a_reset_restores_the_sources_and_keeps_the_flags(core):
    core.setReadProcessData([B("01")], False)
    core.setReadDigitalInput([5, 6])
    core.readDigitalInput()
    core._reset()
    assert (core.pdIn, core.pdIndex, core.pdInInvalid) == ([bytearray(2)], -1, [False])
    assert (core._digitalInput, core.readDigitalInput()) == (0, 0)


# -- process data out and the master side ----------------------------------------------


@pytest.mark.parametrize("value", [B("0102"), bytearray(B("0102")), memoryview(B("0102"))])
def test_process_data_out_goes_to_the_master(core, master, value):
    assert core.writeProcessData(value) == 0
    stored = master.core.pdOut[1]
    assert (stored, type(stored)) == (B("0102"), bytes)


@pytest.mark.parametrize("value, text", [
    ("ab", "^Process data out requires bytes data$"),
    ([1, 2], "^Process data out requires bytes data$"),
    (B("01"), "^Process data out expects 16 bit, data is 8 bit$"),
    (B("010203"), "^Process data out expects 16 bit, data is 24 bit$"),
])
def test_refused_process_data_out(core, master, value, text):
    with pytest.raises(Brandolt.DriverException, match=text):
        core.writeProcessData(value)
    assert master.core.pdOut[1] == bytearray(1)


def test_without_process_data_out(make_device, master):
    core = make_device(master=master, identity={"vendorId": 1, "deviceId": 2}, pdInLen=8,
                       pdOutLen=0)
    for call in [lambda: core.writeProcessData(b""), core.getWriteProcessData]:
        with pytest.raises(Brandolt.DriverException,
                           match="^Process data out is not available$"):
            call()


def test_transfer_writes_then_reads(core, master):
    core.setReadProcessData([B("0a"), B("0b")])
    assert core.transferProcessData(B("0102")) == B("0a")
    assert master.core.pdOut[1] == B("0102")
    with pytest.raises(Brandolt.DriverException, match="expects 16 bit"):
        core.transferProcessData(B("01"))
    assert core.readProcessData() == B("0b")  # the refused transfer read nothing


def test_transfer_uses_the_bodies_of_the_device_core(make_device, master):
    class Derived(type(make_device())):
        def readProcessData(self):
            raise AssertionError("not used")

        def writeProcessData(self, pdOut):
            raise AssertionError("not used")

    core = Derived(None, None, FakeSimIodd(), master.baseDrv)
    core.master, core.port, core._pluggedin = master, 2, True
    assert core.transferProcessData(B("0304")) == bytearray(2)
    assert master.core.pdOut[2] == B("0304")


def test_pd_out_valid_flag_and_the_master_queries(core, master):
    assert core.setWriteProcessDataValid(False) == 0
    assert master.core.evPdOutStatus[1] == [False, False]
    master.connect(check=True)
    core.writeProcessData(B("0102"))
    master.core._cfgPdOutBytes[1] = 2
    assert core.getWriteProcessData() == B("0102")
    assert core.getStatusEventAvailable() is False
    master.disconnect()


def test_an_invalid_device_refuses(core):
    core._valid = False
    for call in [core.readProcessData, lambda: core.writeProcessData(B("0102")),
                 lambda: core.setReadProcessData(B("01")), core.readDigitalInput,
                 core.readSioInput, lambda: core.setReadDigitalInput(1),
                 lambda: core.setWriteProcessDataValid(True)]:
        with pytest.raises(Brandolt.DriverException, match="^Simulation device is invalid$"):
            call()


def test_events_of_the_device(core, master):
    Ev = K.Korvane
    args = (0x1234, Ev.EventType.WARNING, Ev.EventMode.APPEARED, Ev.EventSource.DEVICE)
    core.triggerEvent(*args)
    assert [e[:5] for e in master.events[1]] == [(*args, 1)]
    master.core.unplug()
    with pytest.raises(Brandolt.SimNotPluggedinException):
        core.triggerEvent(*args)
    core.master = None
    with pytest.raises(Brandolt.SimNotPluggedinException):
        core.triggerEvent(*args)
    assert len(master.events[1]) == 1


# -- one source, several readers -----------------------------------------------------------


def read_in_threads(read, threads=4, each=300):
    got = [[] for _ in range(threads)]

    def run(out):
        for _ in range(each):
            out.append(read())

    workers = [threading.Thread(target=run, args=(out,)) for out in got]
    run_together(workers)
    assert not any(w.is_alive() for w in workers)
    return [x for out in got for x in out]


def test_threads_never_share_or_skip_a_callable_sample(core, busy_switching):
    def source(n):
        time.sleep(0)  # lets another reader run while this one is asked
        return n.to_bytes(2, "big"), False

    core.setReadProcessData(source)
    got = read_in_threads(lambda: int.from_bytes(core.readProcessData(), "big"))
    assert sorted(got) == list(range(1200))


def test_threads_never_share_or_skip_a_list_entry(core, busy_switching):
    entries = [n.to_bytes(2, "big") for n in range(1200)]
    core.setReadProcessData(entries)
    # process data and SIO reads take turns on the same source and position
    turn = iter(range(10 ** 6))

    def read():
        if next(turn) % 2:
            return core.readSioInput()
        return int.from_bytes(core.readProcessData(), "big")

    assert sorted(read_in_threads(read)) == list(range(1200))
