"""Multi-port access of TMG masters: collections prepared entry by entry and
run in one frame, against a fake TMG master with four ports on loopback UDP;
the values of a write reach their own ports whatever the order of the
collection."""

import pytest

from fakes.frontend import FakePdIodd
from fakes.tmg_link import ScriptedTmgMaster
from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver, TmgMasterDriver
from velmora.base._KorvaneBase import IoddMasterDriver, MultiDataFunc as F

A = "127.0.0.2"  # the fake master (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}
Caps = IoddMasterDriver.MultiDataCapabilities
Modes = IoddMasterDriver.MultiDataWriteMode
READ_ALL = hexframe("05 00 02 0A FF")


def since(peer, count):
    return peer.requests[count:]


@pytest.fixture
def master(no_leaks, make_base, model, driver_registry):
    """A connected TMG-IP master on a fake master with four ports whose
    inputs are set (process data of ports 0 to 3; DIO pins: port 1 on,
    port 3 off, port 0 empty); its fake as ``.fake``. The base driver's
    receives wait up to ANSWER_LIMIT for an answer the fake sends, which a
    loaded machine meets."""
    fake = model(A, ports=4)
    fake.pdIn = {0: b"\x10\x11", 1: b"\x20", 2: b"\x30\x31\x32", 3: b"\x40",
                 5: b"\x01", 7: b"\x00"}
    m = TmgIpMasterDriver(make_base(timeout=ANSWER_LIMIT), A, NO_EVENTS, True)
    m.fake = fake
    yield m
    m.disconnect(force=True)


def collect(m, *entries):
    """The collection and global collection of (func, argument) entries."""
    coll, g = [], None
    for func, arg in entries:
        prepared, g = m.prepareMultiData(func, g, arg)
        coll.append((func, prepared, arg))
    return coll, g


def test_capabilities():
    assert TmgMasterDriver.multiDataCapabilities() == (
        Caps.READ_PROCESSDATA, Caps.READ_DIGITAL_INPUT, Caps.WRITE_PROCESSDATA,
        Caps.WRITE_DIGITAL_OUTPUT, Caps.MULTI_PORT)


@pytest.mark.parametrize("func, arg, groups", [
    (F.READ_PROCESS_DATA, None, ({0, 1, 2, 3}, set(), set())),
    (F.WRITE_PROCESS_DATA, [1, -1], ({1, 3}, set(), set())),
    (F.READ_DIGITAL_INPUT, -1, (set(), set(), {3})),
    (F.WRITE_DIGITAL_OUTPUT | F.DEVICE, FakePdIodd(port=2), (set(), set(), {2})),
    (F.PROCESS_DATA | F.DIGITAL_IO, 0, ({0}, set(), set())),
])
def test_prepare(func, arg, groups):
    m = ScriptedTmgMaster(numPorts=4)
    assert m.prepareMultiData(func, None, arg) == ([], groups)
    assert m.sent == []


def test_prepare_refuses_parameters():
    m = ScriptedTmgMaster(numPorts=4)
    g = ({1}, set(), set())
    with pytest.raises(Brandolt.DriverException,
                       match="^Function not supported for multi data by this master$"):
        m.prepareMultiData(F.READ, g, 1, 16, 0)
    assert g == ({1}, set(), set())


def test_read_collection_in_one_frame(master):
    dev = FakePdIodd(address=A, port=3)
    coll, g = collect(master, (F.READ_PROCESS_DATA, [0, 1]), (F.READ_PROCESS_DATA, 2),
                      (F.READ_DIGITAL_INPUT, [1, 3, 0]), (F.READ_PROCESS_DATA | F.DEVICE, dev),
                      (F.READ_PROCESS_DATA | F.DEVICE | F.RAW, dev))
    assert g == ({0, 1, 2, 3}, set(), {0, 1, 3})
    peer = master.fake.peer
    count = len(peer.requests)
    got = master.readMultiData(coll, g)
    assert since(peer, count) == [READ_ALL]
    assert got == {"processData": [[b"\x10\x11", b"\x20"], [b"\x30\x31\x32"], {"in": ["40"]},
                                   [b"\x40"]],
                   "digitalInput": [True, False, False]}
    assert dev.calls == [("_readProcessData", [b"\x40"])]


def test_read_of_every_port_in_one_entry(master):
    coll, g = collect(master, (F.READ_PROCESS_DATA, None))
    assert master.readMultiData(coll, g) == {
        "processData": [b"\x10\x11", b"\x20", b"\x30\x31\x32", b"\x40"]}


def test_read_all_groups(master):
    stat = master._getStat(-1)
    before = stat.sendReceiveDuration.count
    assert master.readAllPDin(stat, ({1}, {0, 2}, {1})) == [
        [None, b"\x20"], [True, None, True], [None, True]]
    assert stat.sendReceiveDuration.count == before + 2     # the link's and its own
    # a port the master does not have is refused before the request
    count = len(master.fake.peer.requests)
    with pytest.raises(IndexError, match=r"^pdPorts port 9 out of range \(ports 0 to 3\)$"):
        master.readAllPDin(None, ({9}, set(), set()))
    assert since(master.fake.peer, count) == []


def test_read_of_a_kind_it_does_not_run(master):
    coll, g = collect(master, (F.READ_PROCESS_DATA, 1))
    coll.append((F.READ, [], 1, 16, 0))
    count = len(master.fake.peer.requests)
    with pytest.raises(Brandolt.NotImplementedYet) as e:
        master.readMultiData(coll, g)
    assert str(e.value) == "Not implemented yet"
    assert since(master.fake.peer, count) == [READ_ALL]


def test_write_collection_in_one_frame_each_value_on_its_port(master):
    """Process-data entries for ports 2, then 0 and 1, then a device on port
    3; digital outputs for ports 3 and 1. Ports prepared only for reading
    are not written."""
    dev = FakePdIodd(address=A, port=3)
    coll, g = collect(master, (F.WRITE_PROCESS_DATA, 2), (F.WRITE_PROCESS_DATA, [0, 1]),
                      (F.WRITE_PROCESS_DATA | F.DEVICE, dev), (F.WRITE_DIGITAL_OUTPUT, [3, 1]))
    master.prepareMultiData(F.READ_DIGITAL_INPUT, g, 0)
    values = {"processData": [b"\x22", b"\x00", b"\x11", 0x1234], "digitalOutput": [1, 0]}
    peer = master.fake.peer
    count = len(peer.requests)
    got = master.writeMultiData(coll, g, values, Modes.MDW_ERR_RETURN)
    assert got == {"processData": [0, 0, 0], "digitalOutput": 0}
    # one entry per port, then per DIO pin: length octet and octets
    assert since(peer, count) == [hexframe(
        "14 00 02 0B FF  01 00  01 11  01 22  02 12 34  00  01 00  00  01 01")]
    assert master.fake.writes == [{0: b"\x00", 1: b"\x11", 2: b"\x22", 3: b"\x12\x34",
                                   5: b"\x00", 7: b"\x01"}]
    assert dev.calls == [("getProcessDataSelection",), ("selectProcessData",),
                         ("_parseProcessDataOut", 0x1234)]
    assert values["processData"][3] == 0x1234    # the caller's values stay as given


@pytest.mark.parametrize("mode", [Modes.MDW_ERR_RETURN, Modes.MDW_ERR_FAIL])
@pytest.mark.parametrize("ports, value, written", [
    (1, b"\x07", {1: b"\x07"}),                       # one value alone
    ([2, 0], b"\x05", {0: b"\x05", 2: b"\x05"}),      # one value for several ports
    ([2, 0, 1], [b"\x01", b"\x02"], {2: b"\x01", 0: b"\x02", 1: b"\x02"}),  # the last serves on
    ([3, 3], [b"\x01", b"\x02"], {3: b"\x02"}),       # named twice: the later value
])
def test_write_values(master, mode, ports, value, written):
    coll, g = collect(master, (F.WRITE_PROCESS_DATA, ports))
    assert master.writeMultiData(coll, g, {"processData": value}, mode) == {"processData": 0}
    assert master.fake.writes == [written]


@pytest.mark.parametrize("entry, values, error", [
    ((F.READ_PROCESS_DATA, [], 1), {"processData": b"\x01"}, Brandolt.NotImplementedYet),
    ((F.WRITE_PROCESS_DATA, [], 1), {}, ValueError),
    ((F.WRITE_DIGITAL_OUTPUT, [], 1), {"processData": b"\x01"}, ValueError),
])
def test_write_refused_before_anything_is_sent(master, entry, values, error):
    coll, g = collect(master, (F.WRITE_PROCESS_DATA, 0))
    count = len(master.fake.peer.requests)
    with pytest.raises(error):
        master.writeMultiData(coll + [entry], g, values, Modes.MDW_ERR_FAIL)
    assert since(master.fake.peer, count) == []
