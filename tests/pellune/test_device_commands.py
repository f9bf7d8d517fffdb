"""System and data-storage commands of a simulated device: block
parameterisation with its held-back writes, the check call-back and its
reader, the data-storage transfer state, and the upload request to the
master."""

import pytest

from fakes.device_driver import make_sim
from fakes.frontend import FakeSimIodd
from fakes.iodd_model import ARRAY_INDEX, STRING_INDEX
from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from velmora.base import _Pellune as P

NOT_AVAILABLE, TEMPORARILY_UNAVAILABLE = 0x8035, 0x8036
ParamState = P.SimCore.ParamState
DsCfg = K.IoddMasterDriver.DataStorageCfg
OLD, NEW = b"\x01\x02\x03\x04", b"\x09\x08\x07\x06"


def system_commands(iodd, *codes):
    """The description of iodd lists the system commands `codes` besides its own."""
    iodd.model.variables[2]["values"].update({c: "command %d" % c for c in codes})
    return iodd


@pytest.fixture
def core(base):
    """A device core whose description lists every block-parameter command
    and the upload request; index 65 holds OLD."""
    iodd = system_commands(FakeSimIodd(), 1, 2, 3, 4, 5, 6, 129)
    device = P.SimCore(None, None, iodd, base)
    device.data[ARRAY_INDEX] = OLD
    return device


def command(device, code):
    device.write(2, 0, bytes([code]))


def refused(call):
    with pytest.raises(Brandolt.IOLinkException) as e:
        call()
    return e.value.code


def download(device, *codes_after):
    """A block download holding back NEW for index 65 and "x" for index 66,
    then the commands codes_after."""
    command(device, 3)
    device.write(ARRAY_INDEX, 0, NEW)
    device.write(STRING_INDEX, 0, b"x")
    assert device.data[ARRAY_INDEX] == OLD and STRING_INDEX not in device.data
    for code in codes_after:
        command(device, code)


# -- block parameterisation -------------------------------------------------------------

@pytest.mark.parametrize("check, committed", [
    (None, True),
    (lambda reader: True, True),
    (lambda reader: 1, True),
    (lambda reader: False, False),
    (lambda reader: None, False),
])
def test_the_end_of_a_download_commits_unless_the_check_rejects(core, check, committed):
    core.setBlockParamWriteCheckDataCallback(check)
    download(core, 4)
    assert core._blockparamState == ParamState.INACTIVE and core._blockWriteData == {}
    if committed:
        assert core.data[ARRAY_INDEX] == NEW and core.data[STRING_INDEX] == b"x" + bytes(15)
    else:
        assert core.data[ARRAY_INDEX] == OLD and STRING_INDEX not in core.data


def test_the_check_reads_the_held_back_writes(core):
    seen = {}

    def check(reader):
        seen["reader"] = reader
        seen["state"] = core._blockparamState
        seen["memory"] = core.data[ARRAY_INDEX]
        seen["read"] = reader.read(ARRAY_INDEX), reader.readRaw(STRING_INDEX, 0)
        seen["help"] = reader.help("Curve", 0, False)
        return True

    core.setBlockParamWriteCheckDataCallback(check)
    download(core, 4)
    reader = seen["reader"]
    assert type(reader) is P.SimData and reader._ioc is core.iodd
    assert reader._blockdata is core._blockWriteData            # the dict itself
    assert seen["state"] == ParamState.INACTIVE and seen["memory"] == OLD
    assert seen["read"] == (NEW, b"x" + bytes(15)) and seen["help"] == "help of Curve"
    calls = core.iodd.calls
    assert calls.of("_readEx")[-1][3] is core._blockWriteData
    assert calls.of("help") == [("help", "Curve", 0, False)]
    # once committed the reader reads as if nothing were held back
    assert reader.read(ARRAY_INDEX) is None and reader.readRaw() is None
    assert calls.of("_readRawEx")[-1][1:3] == ("??", 0)


def test_a_check_that_raises_leaves_nothing_held_back(core):
    error = RuntimeError("check failed")

    def check(reader):
        raise error

    core.setBlockParamWriteCheckDataCallback(check)
    with pytest.raises(RuntimeError) as e:
        download(core, 4)
    assert e.value is error
    assert core._blockparamState == ParamState.INACTIVE and core._blockWriteData == {}
    assert core.data[ARRAY_INDEX] == OLD
    # a later item write merges into the memory, not into stale held-back data
    core.write(ARRAY_INDEX, 2, b"\x55")
    assert core.data[ARRAY_INDEX] == b"\x01\x55\x03\x04"


@pytest.mark.parametrize("end", [2, 6])
def test_upload_end_and_break_discard_a_download(core, end):
    core.setBlockParamWriteCheckDataCallback(lambda reader: pytest.fail("no check"))
    download(core, end)
    assert core._blockparamState == ParamState.INACTIVE and core._blockWriteData == {}
    assert core.data[ARRAY_INDEX] == OLD


def test_a_new_start_clears_what_the_open_download_held_back(core):
    download(core, 3)
    assert core._blockparamState == ParamState.DOWNLOAD and core._blockWriteData == {}
    command(core, 1)
    assert core._blockparamState == ParamState.UPLOAD
    core.write(ARRAY_INDEX, 0, NEW)                    # not held back in an upload
    assert core.data[ARRAY_INDEX] == NEW
    command(core, 4)                                   # an upload ends with 4 as well
    assert core._blockparamState == ParamState.INACTIVE


@pytest.mark.parametrize("code", [2, 4, 6])
def test_ends_without_an_open_transfer_are_refused(core, code):
    core._blockWriteData[ARRAY_INDEX] = NEW             # left over, untouched
    assert refused(lambda: command(core, code)) == TEMPORARILY_UNAVAILABLE
    assert core._blockparamState == ParamState.INACTIVE
    assert core._blockWriteData == {ARRAY_INDEX: NEW} and core.data[ARRAY_INDEX] == OLD


def test_codes_the_description_does_not_list_or_the_device_does_not_know(base):
    core = P.SimCore(None, None, system_commands(FakeSimIodd(), 3), base)
    assert refused(lambda: core._execSysCmd(4)) == NOT_AVAILABLE
    command(core, 3)
    assert core._execSysCmd(130) is None               # listed, without a meaning
    assert core._blockparamState == ParamState.DOWNLOAD


def test_download_store_commits_and_asks_for_an_upload(core, monkeypatch):
    requests = []
    monkeypatch.setattr(P.SimCore, "_uploadRequest", lambda self: requests.append(self))
    download(core, 5)
    assert core.data[ARRAY_INDEX] == NEW and requests == [core]
    command(core, 5)                                   # nothing open: nothing to commit
    assert core._blockparamState == ParamState.INACTIVE and requests == [core, core]


# -- data-storage commands ----------------------------------------------------------------

# commands in order; each followed by the state after it, or the refusal
DS_SEQUENCES = [
    [(2, TEMPORARILY_UNAVAILABLE)],
    [(4, TEMPORARILY_UNAVAILABLE)],
    [(1, ParamState.UPLOAD), (2, ParamState.INACTIVE), (2, TEMPORARILY_UNAVAILABLE)],
    [(3, ParamState.DOWNLOAD), (4, ParamState.INACTIVE)],
    [(3, ParamState.DOWNLOAD), (1, ParamState.UPLOAD), (5, ParamState.INACTIVE),
     (5, ParamState.INACTIVE)],
    [(1, ParamState.UPLOAD), (7, NOT_AVAILABLE)],
]


@pytest.mark.parametrize("sequence", DS_SEQUENCES)
def test_data_storage_commands(base, sequence):
    iodd = FakeSimIodd()
    iodd.model.variables[3]["record"]["DS Command"]["values"][6] = "listed, no meaning"
    core = P.SimCore(None, None, iodd, base)
    state = core._dsState
    for code, after in sequence:
        if isinstance(after, ParamState):
            assert core._execDsCmd(code) is None
            state = after
        else:
            assert refused(lambda: core._execDsCmd(code)) == after
        assert core._dsState == state
    assert core._execDsCmd(6) is None and core._dsState == state


# -- the upload request -----------------------------------------------------------------

@pytest.mark.parametrize("cfg, stored, uploads", [
    (DsCfg.UPLOAD, False, True),
    (DsCfg.UPLOAD, True, True),
    (DsCfg.UPLOAD_DOWNLOAD, True, True),
    (DsCfg.DOWNLOAD, False, True),      # no set yet: it is made first
    (DsCfg.DOWNLOAD, True, False),
    (DsCfg.ENABLED, False, False),
    (DsCfg.DISABLED, False, False),
])
def test_the_upload_request_on_a_port(master, cfg, stored, uploads):
    sim = make_sim(master, 1, system_commands(FakeSimIodd(), 129))
    master.core.setPortConfig(1, dsCfg=cfg)
    old = (1, 2, 3, [], {}, 0)
    if stored:
        master.core._dataStorage[1] = old
    sim.core.write(2, 0, b"\x81")
    ds = sim.iodd.dataStorage
    if uploads:
        assert master.core._dataStorage[1] == (ds.vendorId, ds.deviceId, ds.checksum,
                                               ds.indexList, ds.data, ds.ds0)
        assert [r[0] for r in master.events[1]] == [51]
    else:
        assert master.core._dataStorage[1] == (old if stored else None)
        assert sim.iodd.calls.of("readDevice") == [] and not master.events[1]


def test_an_unplugged_device_asks_nobody(base):
    core = P.SimCore(None, None, system_commands(FakeSimIodd(), 129), base)
    command(core, 129)
    assert core.iodd.calls.of("readDevice") == []
