"""Process data and digital I/O of the simulated master core: the inputs read
from the simulated devices at its ports, the outputs it keeps per port, the
SIO output as one byte, and the simulated inputs it hands to its devices, with
one value for all selected ports or one per port."""

import pytest

from fakes.hostile import shifting

from fakes.device_driver import make_sim
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

Mode = K.IoddMasterDriver.Mode
B = bytes.fromhex
ZERO = bytearray(1)
Z2 = bytearray(2)  # the output memory of a port with a device (2 bytes out)


@pytest.fixture
def m4(sim):
    """A master of 4 ports, devices (2 bytes in and out) at ports 1 and 2."""
    master = sim.createSimMasterDriver("m4", 4)
    for port in (1, 2):
        make_sim(master, port)
    return master


@pytest.fixture
def core(m4):
    return m4.core


def device(core, port):
    return core._simDevices[port]._dev


# -- inputs ----------------------------------------------------------------------------


def test_reads_of_the_device_inputs(core):
    device(core, 1).setReadProcessData([B("0a0b"), B("0c0d")])
    device(core, 1).setReadDigitalInput(1)
    device(core, 2).setReadSioInput(0x42)
    assert core.readProcessData(None, None) == [ZERO, B("0a0b"), B("42"), ZERO]
    assert core.readProcessData(1, None) == B("0c0d")
    assert core.readProcessData([1], None) == [B("0c0d")]
    assert core.readProcessData(3, None) == ZERO and core.readProcessData([3], None) == [ZERO]
    assert core.readProcessData(-3, None) == B("0c0d")  # counted from the end
    assert core.readDigitalInput(None, None) == [0, 1, 0, 0]
    assert core.readSioInput([2, 3], None) == [0x42, 0]
    assert core.readDigitalInput(0, None) == 0 and core.readSioInput([], None) == []


@pytest.mark.parametrize("ports, pdIn, invalid, expected", [
    # a list of numbers is one value for every port
    ([1, 2], [18, 52], False, [(B("1234"), False), (B("1234"), False)]),
    ([1, 2], [B("01"), B("02")], [False, True], [(B("01"), False), (B("02"), True)]),
    (None, [B("00"), B("01"), B("02")], True, [(B("01"), True), (B("02"), True)]),
    # a single port takes the list whole: a series of readings
    (1, [B("01"), B("02")], [True, False], [(B("01"), True), (bytes(2), True)]),
])
def test_simulated_process_data_in_per_port(core, ports, pdIn, invalid, expected):
    core.setReadProcessData(ports, pdIn, invalid)
    got = []
    for port in (1, 2):
        data = core.readProcessData(port, None)
        got.append((bytes(data), core.getStatusPdInvalid(port)))
    assert got == expected


def test_simulated_pin_inputs_per_port(core):
    core.setReadDigitalInput(1, [1, 0, 1])
    assert [core.readDigitalInput(1, None) for _ in range(4)] == [1, 0, 1, 1]
    # no device at port 0: port 1 still gets the second entry
    core.setReadDigitalInput([0, 1, 2], [7, [1, 0], 3])
    assert core.readDigitalInput([1, 2], None) == [1, 3]
    assert core.readDigitalInput([1, 2], None) == [0, 3]
    core.setReadSioInput(None, [1, 2, 3, 4])
    assert core.readSioInput(None, None) == [0, 2, 3, 0]


# -- outputs ---------------------------------------------------------------------------


def test_write_process_data_touches_only_the_ports_of_its_list(core):
    a, b = B("aa"), B("bb")
    assert core.writeProcessData(None, [a, b], None) == [0, 0]
    assert core.pdOut == [a, b, Z2, ZERO]
    assert core.writeProcessData([1, 2, 3], [a, b], None) == [0, 0, 0]
    assert core.pdOut == [a, a, b, b]


@pytest.mark.parametrize("ports, pdOut, expected, result", [
    (None, (B("aa"), B("bb")), [B("aa")] + [B("bb")] * 3, [0, 0, 0, 0]),  # a tuple: all ports
    (0, B("aa"), [B("aa"), Z2, Z2, ZERO], 0),
    (-1, [B("aa"), B("bb")], [ZERO, Z2, Z2, B("aa")], 0),
    ([], B("aa"), [ZERO, Z2, Z2, ZERO], []),
])
def test_write_process_data_forms(core, ports, pdOut, expected, result):
    assert core.writeProcessData(ports, pdOut, None) == result
    assert core.pdOut == expected


@pytest.mark.parametrize("ports, pdOut", [(0, [1, 2]), (-1, "any"), (None, [B("aa"), 5])])
def test_write_process_data_refuses_what_is_no_octets(core, ports, pdOut):
    # an int or a text stored as a port's output would be read back as no octets
    before = list(core.pdOut)
    with pytest.raises(TypeError, match="pdOut"):
        core.writeProcessData(ports, pdOut, None)
    assert core.pdOut == before


def test_transfer_repeats_the_last_entry_of_a_short_list(core):
    for port in (1, 2):
        device(core, port).setReadProcessData(bytes([port, port]))
    assert core.transferProcessData([0, 1, 2], [B("0102"), B("0304")], None) == [
        ZERO, B("0101"), B("0202")]
    assert core.pdOut[:3] == [ZERO, B("0304"), B("0304")]  # nothing stored at port 0
    assert core.transferProcessData(2, B("0506"), None) == B("0202")


def test_a_refused_transfer_stops_at_its_port(core):
    with pytest.raises(Brandolt.DriverException, match="expects 16 bit, data is 8 bit"):
        core.transferProcessData([1, 2], [B("0102"), B("03")], None)
    assert core.pdOut[1:3] == [B("0102"), Z2]


@pytest.mark.parametrize("mode, outBytes, stored, expected", [
    (Mode.SIO_INPUT, 32, B("0102"), B("00")),
    (Mode.SIO_OUTPUT, 32, B("0102"), B("01")),
    (Mode.OPERATE, 2, B("01020304"), B("0102")),
    (Mode.OPERATE, 2, bytearray(B("01")), bytearray(B("01"))),
    (Mode.SIO_INVERTED_INPUT, 0, B("0102"), B("00")),
])
def test_process_data_out_as_the_port_mode_sends_it(core, mode, outBytes, stored, expected):
    core._cfgPortMode[0], core._cfgPdOutBytes[0] = mode, outBytes
    core.pdOut[0] = stored
    got = core.getWriteProcessData(0, None)
    assert (got, type(got)) == (expected, type(expected))
    assert core.getWriteProcessData([0], None) == [expected]


def test_digital_output(core):
    assert core.writeDigitalOutput(None, [0, 1], None) == 0
    assert core._digitalOutput == [0, 1, 1, 1]
    core.writeDigitalOutput(0, True, None)
    core.writeDigitalOutput(1, [5, 6], None)
    core.writeDigitalOutput(2, "7", None)
    core.writeDigitalOutput(3, 2.9, None)
    assert core.getWriteDigitalOutput(None, None) == [1, 5, 7, 2]
    assert core.getWriteDigitalOutput(1, None) == 5
    with pytest.raises(ValueError):
        core.writeDigitalOutput(0, "high", None)


@pytest.mark.parametrize("value, error", [
    (None, TypeError), ("high", ValueError), ([1, None], TypeError), ([object()], TypeError),
], ids=["None", "text", "list holding None", "list holding an object"])
def test_a_digital_output_that_is_no_number_is_refused_by_name_and_nothing_is_stored(
        core, value, error):
    core.writeDigitalOutput(None, 1, None)
    with pytest.raises(error, match=r"^value .* is not an integer$"):
        core.writeDigitalOutput([0, 1], value, None)
    assert core.getWriteDigitalOutput(None, None) == [1, 1, 1, 1]


@pytest.mark.parametrize("value", [shifting(1, 300), [shifting(1, 300)]],
                         ids=["one", "listed"])
def test_a_digital_output_is_asked_once(core, value):
    """The value checked is the value stored: one that answers another
    integer when asked again is stored as its first answer."""
    core.writeDigitalOutput(1, value, None)
    assert core.getWriteDigitalOutput(1, None) == 1


@pytest.mark.parametrize("value", [0, 1, 0x7F, 255])
def test_the_sio_output_is_one_byte_and_reads_back_as_written(core, value):
    assert core.writeSioOutput(1, value, None) == 0
    assert core.pdOut[1] == bytes([value])
    assert core.getWriteSioOutput(1, None) == value
    core._cfgPortMode[1] = Mode.SIO_OUTPUT
    assert core.getWriteProcessData(1, None) == bytes([value])


def test_sio_output_of_several_ports(core):
    assert core.writeSioOutput(None, [1, 2], None) == 0
    assert core.getWriteSioOutput(None, None) == [1, 2, 2, 2]


@pytest.mark.parametrize("value", [256, -1, 2 ** 70])
def test_an_sio_output_beyond_one_byte_is_refused(core, value):
    core.writeSioOutput(0, 9, None)
    with pytest.raises(OverflowError):
        core.writeSioOutput(0, value, None)
    assert core.getWriteSioOutput(0, None) == 9


def test_the_conversions():
    assert P.SimMasterCore._intVal("7") == 7 and P.SimMasterCore._intVal(2.9) == 2
    assert type(P.SimMasterCore._intVal(True)) is int
    assert P.SimMasterCore._intBytesVal(1) == P.SimMasterCore._intBytesVal(True) == B("01")
    assert P.SimMasterCore._intBytesVal("255") == B("ff")
    for value in (256, -1):
        with pytest.raises(OverflowError):
            P.SimMasterCore._intBytesVal(value)


def test_device_reads_and_set_reads_treat_a_port_beyond_the_master_as_one_without_device(core):
    """The reads of the device inputs answer the no-device value for a port
    the master does not have, and the set-read operations pass it over as
    they pass over a free port; the device at a port beside it still gets
    its entry."""
    device(core, 1).setReadDigitalInput(5)
    assert core.readProcessData(7, None) == ZERO
    assert core.readProcessData([1, -9, 16], None) == [Z2, ZERO, ZERO]
    assert core.readSioInput([0, 4], None) == [0, 0]
    assert core.readDigitalInput([4, 1], None) == [0, 5]
    core.setReadDigitalInput(7, 1)
    core.setReadDigitalInput([7, 1], [3, 4])
    assert device(core, 1).readDigitalInput() == 4
    core.setReadProcessData([7, 1], [B("0102"), B("0304")])
    assert device(core, 1).readProcessData() == B("0304")
    core.setReadSioInput([9, 2], [1, 6])
    assert device(core, 2).readSioInput() == 6
    m4 = core._simDeviceDrivers[1].master
    m4.connect()
    assert m4.readProcessData([99], None) == [ZERO] and m4.readProcessData(16, None) == ZERO
    m4.setReadProcessData([0, 99], [B("0506")] * 2)


@pytest.mark.parametrize("call, port", [
    (lambda c: c.writeProcessData([0, 7], B("01"), None), 7),
    (lambda c: c.getWriteProcessData(7, None), 7),
    (lambda c: c.writeDigitalOutput(-5, 1, None), -5),
    (lambda c: c.getWriteSioOutput(7, None), 7),
    # a list longer than the ports selects ports the master does not have
    (lambda c: c.writeProcessData(None, [B("01")] * 5, None), 4),
])
def test_ports_outside_the_master_are_refused_before_anything_is_stored(core, call, port):
    before = (list(core.pdOut), list(core._digitalOutput))
    with pytest.raises(IndexError, match=r"^port %d out of range \(ports 0 to 3\)$" % port):
        call(core)
    assert (core.pdOut, core._digitalOutput) == before


def test_an_invalid_core_does_nothing(core):
    core._valid = False
    calls = [
        lambda: core.readProcessData(1, None), lambda: core.writeProcessData(1, B("01"), None),
        lambda: core.transferProcessData(1, B("0102"), None),
        lambda: core.getWriteProcessData(1, None), lambda: core.setReadProcessData(1, B("01")),
        lambda: core.readDigitalInput(1, None), lambda: core.readSioInput(1, None),
        lambda: core.writeDigitalOutput(1, 1, None), lambda: core.writeSioOutput(1, 1, None),
        lambda: core.getWriteDigitalOutput(1, None), lambda: core.getWriteSioOutput(1, None),
        lambda: core.setReadDigitalInput(1, 1), lambda: core.setReadSioInput(1, 1)]
    for call in calls:
        with pytest.raises(Brandolt.DriverException,
                           match="^Simulation master instance is invalid$"):
            call()
    assert core.pdOut == [ZERO, Z2, Z2, ZERO]
    assert core._digitalOutput == [0] * 4
    core._valid = True
