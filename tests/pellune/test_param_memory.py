"""The parameter memory of a simulated device and its reset: Direct Parameter
page 1 with the cycle-time octet, the identification texts of a device
without IODD, the Data Storage object with its chained index list and its
CRC-32 checksum, the process-data lengths, and a reset that fails."""

import zlib

import pytest
from bitstring import BitArray

from fakes.frontend import FakeSimIodd
from fakes.iodd_model import ARRAY_INDEX, FIRST_PARAMETER, SmallModel
from fakes.master_driver import FakeSimMaster
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P


class ReadingCore(P.SimCore):
    """A core whose ISDU read answers as the device's would for the tests:
    the stored bytes of an index, else its encoded default; an item of a
    record as a bit array. Each read is kept in ``reads``."""

    def read(self, index, subIdx=0):
        self.__dict__.setdefault("reads", []).append((index, subIdx))
        model = self.iodd.model
        if subIdx:
            return BitArray(model.encode(index, subIdx, model.default(index, subIdx)))
        stored = self.data.get(index)
        return stored if stored is not None else model.encode(index, 0, model.default(index))


def parameters(n):
    """A device with IODD whose data-storage list names n 16-bit parameters."""
    return FakeSimIodd.described(model=SmallModel(parameters=n),
                                 dsIndexes=[(FIRST_PARAMETER + k, 0) for k in range(n)])


def index_list(entries, end=b"\x00\x00"):
    return b"".join(i.to_bytes(2, "big") + bytes([s]) for i, s in entries) + end


@pytest.fixture
def make(base):
    def make(iodd, cls=P.SimCore):
        return cls(None, None, iodd, base)
    return make


# ---------------------------------------------------------------------------
# Page 1 and identification
# ---------------------------------------------------------------------------

def test_page_1_of_a_device_without_iodd(make):
    iodd = FakeSimIodd()
    core = make(iodd)
    assert core.data[0] == bytes([0x00, 0x18, 0x18, 0x01, 0x11, 0x50, 0x10,
                                  0x7A, 0x31, 0x00, 0x00, 0x03, 0, 0, 0, 0])
    page, pdIn, pdOut, cycleMs = K.Korvane.parseDirectParameterPage(core.data[0])
    assert (page["Vendor ID"], page["Device ID"]) == (0x7A31, 3)
    assert (pdIn, pdOut, cycleMs) == (2, 2, pytest.approx(2.4))
    assert (core.vendorId, core.deviceId, core._isduSupport) == (31281, 3, True)
    assert (iodd._pdInLen, iodd._pdOutLen, iodd._msequencecap) == (16, 16, 1)
    write = iodd.calls.of("_getWriteData")[0]
    assert write[1:3] == (0, 0) and write[4:] == ((True,), {"doLog": False,
                                                            "allowUndefinedValues": False})


def test_identification_texts_of_a_device_without_iodd_file(make):
    core = make(FakeSimIodd())
    assert list(core.data) == [0, *range(16, 25)]
    assert [core.data[i] for i in range(16, 25)] == [
        b"Velmora", b"ulvatri", b"IODD-less Simulator", b"simNoIODD",
        b"Simulation without IODD", b"12345678", b"N001", b"1.2.3", b"sim"]


def test_a_device_with_iodd_has_no_identification_entries(make):
    iodd = FakeSimIodd.described()
    core = make(iodd)
    assert list(core.data) == [0]
    assert core.data[0][:12] == bytes([0x00, 0x17, 0x17, 0x11, 0x11, 0x50, 0x08,
                                       0x01, 0x38, 0x12, 0x34, 0x56])
    assert (core.vendorId, core.deviceId) == (0x0138, 0x123456)
    assert (core.pdInByteLength, core.pdOutByteLength) == (2, 1)


def test_without_communication_profile_the_cycle_times_keep_their_defaults(make):
    core = make(FakeSimIodd.described(minCycleTime=None))
    assert core.data[0][1:3] == bytes([0x64, 0x64])
    assert core.data[0][5] == 0x10  # no SIO flag


def test_identity_and_file_are_separate_questions(make):
    # an IODD file without identity: the simulator's identity, no texts
    iodd = FakeSimIodd(ioddFile="/iodd/device.xml")
    core = make(iodd)
    assert list(core.data) == [0] and core.vendorId == 31281


@pytest.mark.parametrize("us, octet", [
    (2400, 0x18), (6400, 0x40), (10000, 0x49), (32000, 0x80), (132800, 0xBF),
    (100, 0x01), (2450, 0x18),      # a half rounds to the even multiplier
    (133600, 0xBF),                 # still rounds to 132.8 ms
])
def test_cycle_time_octet(make, us, octet):
    iodd = FakeSimIodd.described(minCycleTime=us)
    core = make(iodd)
    assert core.data[0][1:3] == bytes([octet, octet])
    assert iodd._logger.lines() == []


@pytest.mark.parametrize("us", [133700, 236000, 10 ** 9, float("inf")])
def test_a_cycle_time_the_octet_cannot_state_is_0xFF_with_a_warning(make, us):
    iodd = FakeSimIodd.described(minCycleTime=us)
    core = make(iodd)
    assert core.data[0][1:3] == b"\xff\xff"
    assert iodd._logger.lines() == [
        "WARNING: Sim: minimum cycle time of %s ms is beyond the 132.8 ms page 1 can state; "
        "its cycle time octets are set to 0xFF" % (us / 1000)]


@pytest.mark.parametrize("us", [-1000, float("nan")])
def test_a_cycle_time_that_is_no_time_is_refused(make, us):
    with pytest.raises(Brandolt.DriverException,
                       match=r"^_commnetprofile of the device object gives the minimum cycle "
                             r"time (nan|-1\.0) ms"):
        make(FakeSimIodd.described(minCycleTime=us))


def test_a_zero_cycle_time_states_none(make):
    core = make(FakeSimIodd.described(minCycleTime=0))
    assert core.data[0][1:3] == bytes([0x64, 0x64])


@pytest.mark.parametrize("mseq, variables, isdu, octet", [
    (0, 2, False, 0), (0, 3, True, 1), (0x11, 2, True, 0x11), (0x10, 5, False, 0x10)])
def test_isdu_support(make, mseq, variables, isdu, octet):
    iodd = FakeSimIodd.described(msequencecap=mseq)
    iodd._variables = dict(list(iodd.model.variables.items())[:variables])
    core = make(iodd)
    assert core._isduSupport is isdu and core.data[0][3] == octet


@pytest.mark.parametrize("revision, octet", [("1.1", 0x11), ("1.0", 0x10), (1.1, 0x11), (1, 0x10)])
def test_revision_id(make, revision, octet):
    assert make(FakeSimIodd(revision=revision)).data[0][4] == octet


# ---------------------------------------------------------------------------
# Process data
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("pdDef, lengths", [
    ({"in": {"bitLen": 12}, "out": None}, (2, 0)),
    ({"in": None, "out": {"bitLen": 256}}, (0, 32)),
    ({"in": {"bitLen": 1}, "out": {"bitLen": 16}}, (1, 2)),
    ("selection 1", (4, 0)),
])
def test_process_data_lengths(make, base, pdDef, lengths):
    iodd = FakeSimIodd()
    core = make(iodd)
    if pdDef == "selection 1":
        pdDef = iodd._pdCondValues[1]
    master = FakeSimMaster(base)
    core.master, core.port, core._pluggedin = master, 2, True
    core.pdIndex = 5
    core._setPdLen(pdDef)
    inBytes, outBytes = lengths
    assert (core.pdInByteLength, core.pdOutByteLength, core.pdIndex) == (inBytes, outBytes, -1)
    assert core.pdIn == ([bytearray(inBytes)] if inBytes else [])
    assert master.core.pdOut[2] == (bytearray(outBytes) if outBytes else None)


def test_a_reset_while_plugged_in_clears_the_masters_process_data_out(make, base):
    core = make(FakeSimIodd.described(pdOutLen=24))
    master = FakeSimMaster(base)
    master.core.pdOut[1] = bytearray(b"\x01\x02\x03")
    core.master, core.port, core._pluggedin = master, 1, True
    core.pdIn = [b"\x05\x06"]
    core._reset()
    assert master.core.pdOut[1] == bytearray(3)
    assert core.pdIn == [bytearray(2)]
    core._pluggedin = False
    master.core.pdOut[1] = b"kept"
    core._reset()
    assert master.core.pdOut[1] == b"kept"


# ---------------------------------------------------------------------------
# Data Storage object
# ---------------------------------------------------------------------------

def test_two_data_storage_entries(make):
    iodd = FakeSimIodd(dsIndexes=[(64, 0), (65, 2)])
    core = make(iodd)
    assert index_list([(64, 0), (65, 2)]) == bytes.fromhex("0040 00 0041 02 0000")
    # DS Command, State Property, Data Storage Size (4 + 1), Parameter Checksum, Index List
    assert core.data[3] == bytes.fromhex("00 00 00000005 00000000 004000 004102 0000")
    write = iodd.calls.of("_getWriteData")[-1]
    assert write[1:3] == (3, 0)
    assert list(write[3]) == ["DS Command", "State Property", "Data Storage Size",
                              "Parameter Checksum", "Index List"]
    assert write[5] == {"doLog": False, "allowUndefinedValues": True}
    assert set(core.data) == {0, *range(16, 25), 3}


def long_array(model, index):
    """An array of 255 octets at index of model."""
    model.variables[index] = dict(model.variables[ARRAY_INDEX], index=index, bitLen=8 * 255,
                                  array={"type": "UIntegerT", "bitLen": 8, "count": 255})


def test_large_indexes_and_subindexes_are_packed_like_any_other(make):
    model = SmallModel()
    long_array(model, 40000)
    core = make(FakeSimIodd(model=model, dsIndexes=[(40000, 200), (40000, 255)]))
    assert core.data[3][10:] == bytes.fromhex("9c40 c8 9c40 ff 0000")


def test_70_entries_fit_the_data_storage_object(make):
    iodd = parameters(70)
    del iodd._simDsListIndexes  # not asked for
    core = make(iodd)
    assert core.data[3][10:] == index_list(iodd._dsIndexes)
    assert int.from_bytes(core.data[3][2:6], "big") == 2 * 70


def test_the_71st_entry_starts_a_second_part(make):
    iodd = parameters(71)
    iodd._simDsListIndexes = [0x4000, 0x4001]
    core = make(iodd)
    entries = iodd._dsIndexes
    assert core.data[3][10:] == index_list(entries[:70], end=b"\x40\x00")
    assert core.data[0x4000] == index_list(entries[70:])
    assert list(core.data)[-2:] == [3, 0x4000] and 0x4001 not in core.data
    assert int.from_bytes(core.data[3][2:6], "big") == 2 * 71


def test_parts_beyond_the_listed_indexes_take_the_following_ones(make):
    iodd = parameters(215)
    iodd._simDsListIndexes = [0x4000]
    core = make(iodd)
    entries = iodd._dsIndexes
    assert core.data[3][-2:] == b"\x40\x00"
    assert core.data[0x4000] == index_list(entries[70:140], end=b"\x40\x01")
    assert core.data[0x4001] == index_list(entries[140:210], end=b"\x40\x02")
    assert core.data[0x4002] == index_list(entries[210:])


def test_a_second_part_without_an_index_for_it_is_refused(make):
    core = make(parameters(70))
    with pytest.raises(Brandolt.DriverException,
                       match=r"^Data storage index list of 71 entries needs more than one part "
                             r"\(at most 70 entries each\), but the device names no index for "
                             r"a further part$"):
        make(parameters(71))
    assert core.data[3]  # the device made before is untouched


@pytest.mark.parametrize("entry, text", [
    ((70000, 0), r"\(70000, 0\): the index is not 0 to 65535"),
    ((64, 256), r"\(64, 256\): the subindex is not 0 to 255"),
    ((64, -1), r"\(64, -1\): the subindex is not 0 to 255"),
])
def test_an_entry_the_list_cannot_carry_is_refused(make, entry, text):
    model = SmallModel()
    long_array(model, 64)
    long_array(model, 70000)
    with pytest.raises(Brandolt.DriverException,
                       match="^_dsIndexes of the device object holds " + text):
        make(FakeSimIodd(model=model, dsIndexes=[entry]))


# ---------------------------------------------------------------------------
# Parameter Checksum
# ---------------------------------------------------------------------------

def test_the_checksum_is_the_crc32_of_the_data_storage_values(make):
    iodd = parameters(75)
    iodd._dsIndexes.append((64, 3))  # a record item, read as a bit array
    iodd._simDsListIndexes = [0x4000]
    core = make(iodd, ReadingCore)
    core.data[FIRST_PARAMETER + 3] = b"\xbe\xef"
    before = core.data[3]
    assert before[6:10] == b"\x00\x00\x00\x00"
    core._updateDSchecksum()
    values = [(k if k != 3 else 0xBEEF).to_bytes(2, "big") for k in range(75)] + [b"\x00\x00"]
    assert core.reads == iodd._dsIndexes
    assert core.data[3][-2:] == b"\x40\x00" and core.data[0x4000][-2:] == b"\x00\x00"
    assert core.data[3][6:10] == zlib.crc32(b"".join(values)).to_bytes(4, "big")
    assert core.data[3][:6] == before[:6] and core.data[3][10:] == before[10:]
    assert type(core.data[3]) is bytes


def test_the_checksum_follows_the_values(make):
    core = make(parameters(3), ReadingCore)
    core._updateDSchecksum()
    first = core.data[3]
    core._updateDSchecksum()
    assert core.data[3] == first
    core.data[FIRST_PARAMETER] = b"\x00\x07"
    core._updateDSchecksum()
    assert core.data[3][6:10] != first[6:10]
    assert core.data[3][6:10] == zlib.crc32(b"\x00\x07\x00\x01\x00\x02").to_bytes(4, "big")


def test_a_parameter_without_value_adds_nothing_to_the_checksum(make):
    class Core(ReadingCore):
        def read(self, index, subIdx=0):
            return None if index == FIRST_PARAMETER else super().read(index, subIdx)

    core = make(parameters(2), Core)
    core._updateDSchecksum()
    assert core.data[3][6:10] == zlib.crc32(b"\x00\x01").to_bytes(4, "big")


@pytest.mark.parametrize("stored", ["absent", None, b"\x00" * 9])
def test_without_a_data_storage_record_the_refresh_is_skipped(make, stored):
    core = make(parameters(2), ReadingCore)
    if stored == "absent":
        del core.data[3]
    else:
        core.data[3] = stored
    before = dict(core.data)
    assert core._updateDSchecksum() is None
    assert core.data == before and "reads" not in vars(core)


def test_a_failing_read_leaves_the_checksum_as_it_was(make):
    class Core(ReadingCore):
        def read(self, index, subIdx=0):
            raise Brandolt.IOLinkException("Access denied", self.iodd)

    core = make(parameters(2), Core)
    before = core.data[3]
    with pytest.raises(Brandolt.IOLinkException):
        core._updateDSchecksum()
    assert core.data[3] is before


# ---------------------------------------------------------------------------
# Reset
# ---------------------------------------------------------------------------

def test_a_reset_forgets_written_parameters(make):
    core = make(FakeSimIodd(dsIndexes=[(64, 0)]))
    memory = core.data
    page1 = core.data[0]
    core.data[64] = b"\x01\x02\x03\x04"
    core._blockWriteData[65] = b"\x01"
    core._dsState = P.SimCore.ParamState.UPLOAD
    core._digitalInput = [1, 0]
    core._reset()
    assert core.data is memory and 64 not in core.data
    assert core.data[0] == page1 and set(core.data) == {0, *range(16, 25), 3}
    assert (core._blockWriteData, core._dsState, core._digitalInput) == (
        {}, P.SimCore.ParamState.INACTIVE, 0)


@pytest.mark.parametrize("failure, error", [
    ("encoder", Brandolt.DriverException),
    ("revision", Brandolt.DriverException),
    ("data storage", Brandolt.DriverException),
])
def test_a_failing_reset_leaves_the_device_as_it_was(make, failure, error):
    iodd = FakeSimIodd(dsIndexes=[(64, 0)])
    core = make(iodd)
    core.data[64] = b"\x01\x02\x03\x04"
    core._blockWriteData[65] = b"\x01"
    core.vendorId = 0x99
    memory = dict(core.data)
    iodd._identity = {"vendorId": 1, "deviceId": 2}
    iodd._pdInLen = 8
    if failure == "encoder":
        iodd.writeErrors[3] = Brandolt.DriverException("cannot encode")
    elif failure == "revision":
        iodd._revision = "12.5"  # RevisionID 0x125 does not fit its octet
    else:
        iodd._dsIndexes = [(64, 0)] * 71
    with pytest.raises(error):
        core._reset()
    assert core.data == memory and core._blockWriteData == {65: b"\x01"}
    assert (core.vendorId, core.pdInByteLength) == (0x99, 2)


def test_a_failing_reset_writes_nothing_into_the_front_ends_object(make):
    iodd = FakeSimIodd(writeErrors={0: ValueError("cannot encode")})
    with pytest.raises(Brandolt.DriverException) as e:
        make(iodd)
    assert isinstance(e.value.__cause__, ValueError)
    assert (iodd._pdInLen, iodd._pdOutLen, iodd._msequencecap) == (0, 0, 0)
