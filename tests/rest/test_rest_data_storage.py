"""Data storage and block parametrization of a REST master."""

import base64
import json
import threading

import pytest

from peers.rest_master import RestMaster, document, error
from peers.scripted import HANG_LIMIT
from velmora.base import Brandolt
from velmora.base._Korvane import IoddMasterDriver, MultiDataFunc as Func
from velmora.base._Korvane import RestMasterDriver as RM

A = "127.0.0.2"  # the fake masters' address (conftest)
Cmd, Caps = IoddMasterDriver.DataStorageCmd, IoddMasterDriver.MultiDataCapabilities
READ, WRITE = Func.READ, Func.WRITE


@pytest.fixture
def master(parts_master):
    return parts_master


def sent_since(m, before):
    return [(method, path, json.loads(body) if body else None)
            for method, path, _, body, _ in m.peer.requests[before:]]


# ---------------------------------------------------------------------------
# Data storage.
# ---------------------------------------------------------------------------
def test_set_data_storage(master):
    before = len(master.peer.requests)
    master.setDataStorage(1, 888, 4321, 42, [(16, 0), (64, 2)], {16: {0: b"\x01\x02"},
                                                                  64: {2: b""}}, None)
    (method, path, body), = sent_since(master, before)
    assert (method, path) == ("POST", RestMaster.port_path(1) + "datastorage")
    assert body == {"header": {"vendorId": 888, "deviceId": 4321, "iolinkRevision": "1.1"},
                    "content": "EAAAAgECQAACAA=="}
    assert list(body["header"]) == ["vendorId", "deviceId", "iolinkRevision"]
    assert base64.b64decode(body["content"]) == bytes.fromhex("10 00 00 02 01 02 40 00 02 00")


def test_a_record_that_cannot_be_encoded_sends_nothing(master):
    before = len(master.peer.requests)
    with pytest.raises(Exception):
        master.setDataStorage(0, 1, 2, 0, [(70000, 0)], {70000: {0: b"\x01"}}, None)
    assert len(master.peer.requests) == before
    assert not master._commThreadLock.locked()


def test_data_storage_round_trip(master):
    record = (888, 4321, 0, [(16, 0), (24, 3)], {16: {0: b"\x01\x02"}, 24: {3: b"xyz"}}, None)
    master.setDataStorage(2, *record)
    assert master.getDataStorage(2) == record[:2] + (42,) + record[3:]
    assert RM._genDataStorageData(1, 2, 0, [], {}, None)["content"] == ""


@pytest.mark.parametrize("stored, record", [
    ({"header": {"vendorId": 888, "deviceId": 4321}, "content": "EAAAAgEC"},
     (888, 4321, 42, [(16, 0)], {16: {0: b"\x01\x02"}}, None)),
    ({"header": {"vendorId": 1, "deviceId": 2},
      "content": base64.b64encode(bytes.fromhex("10 00 00 01 AA 00 00 05 05")).decode()},
     (1, 2, 42, [(16, 0)], {16: {0: b"\xaa"}}, None)),
    ({"header": None}, (0, 0, 0, None, None, None)),
    ({}, (0, 0, 0, None, None, None)),
])
def test_get_data_storage(master, stored, record):
    master.peer.once(RestMaster.port_path(0) + "datastorage", document(stored))
    before = len(master.peer.requests)
    assert master.getDataStorage(0) == record
    paths = [p for _, p, _ in sent_since(master, before)]
    assert paths[1].startswith(RestMaster.device_path(0) + "parameters/3/subindices/4/value")


def test_entries_past_the_end(master):
    master.peer.once(RestMaster.port_path(0) + "datastorage", document(
        {"header": {"vendorId": 1, "deviceId": 2},
         "content": base64.b64encode(bytes.fromhex("10 00 00 05 01")).decode()}))
    with pytest.raises(Brandolt.DriverException, match="^Data storage too short: "):
        master.getDataStorage(0)


def test_a_failing_transfer_releases_the_lock_and_the_event_checking(master):
    calls = []
    master.disableEventChecking = lambda: calls.append("off")
    master.enableEventChecking = lambda: calls.append("on")
    master.peer.once(RestMaster.device_path(0) + "parameters/3/subindices/4/value",
                     error(400, "no checksum"))
    with pytest.raises(Brandolt.RequestException):
        master.getDataStorage(0)
    assert calls == ["off", "on"]
    assert not master._commThreadLock.locked()
    master.peer.once(RestMaster.port_path(0) + "datastorage", error(150, "locked"))
    with pytest.raises(Brandolt.PermissionDeniedException):
        master.setDataStorage(0, 1, 2, 0, [], {}, None)
    assert calls == ["off", "on"] * 2 and not master._commThreadLock.locked()


def test_a_transfer_holds_the_base_drivers_lock(master):
    entered, release = threading.Event(), threading.Event()

    def hold():
        with master._commThreadLock:
            entered.set()
            release.wait(HANG_LIMIT)

    t = threading.Thread(target=hold)
    t.start()
    entered.wait(HANG_LIMIT)
    before = len(master.peer.requests)
    done = threading.Event()
    w = threading.Thread(target=lambda: (master.getDataStorage(0), done.set()))
    w.start()
    assert not done.wait(0.2) and len(master.peer.requests) == before
    release.set()
    t.join(HANG_LIMIT)
    w.join(HANG_LIMIT)
    assert done.is_set()


def test_upload_command(master):
    before = len(master.peer.requests)
    assert master.dataStorageCommand(3, Cmd.UPLOAD) is None
    (method, path, body), = sent_since(master, before)
    assert (method, path, body) == ("POST", RestMaster.device_path(3) + "parameters/2/value",
                                    {"value": [5]})
    assert master.dataStorageCommand(3, 1) is None         # the value counts


def test_a_refused_upload_is_reported(master):
    master.peer.once(RestMaster.device_path(3) + "parameters/2/value", error(150, "locked"))
    with pytest.raises(Brandolt.DriverException, match=r"refused by the master \(code 150\)$"):
        master.dataStorageCommand(3, Cmd.UPLOAD)


@pytest.mark.parametrize("cmd", [Cmd.DOWNLOAD, Cmd.CLEAR, 7])
def test_other_commands_are_refused_unsent(master, cmd):
    before = len(master.peer.requests)
    with pytest.raises(Brandolt.NotSupportedError,
                       match="^Data Storage command not supported by REST masters$"):
        master.dataStorageCommand(3, cmd)
    assert len(master.peer.requests) == before


def test_no_chunks(master):
    with pytest.raises(NotImplementedError):
        master._readDsChunkSize(0, 0, None)


# ---------------------------------------------------------------------------
# Block parametrization.
# ---------------------------------------------------------------------------
def prepare(m, *entries, coll=None):
    for func, *args in entries:
        first, coll = m.prepareMultiData(func, coll, *args)
        assert first == []
    return coll


class Device:
    """A front-end device object on port 0 naming variable "Tag" index 24."""
    port = (A, 0)

    def _getVarEx(self, name, subIdx):
        assert name == "Tag"
        return {"index": 24}, 0

    def _readEx(self, index, subIndex, data):
        return "decoded %d/%d: %r" % (index, subIndex, bytes(data))

    def _getWriteData(self, index, subIndex, value, doLog=False):
        return value.encode(), None


def test_capabilities():
    caps = RM.multiDataCapabilities()
    assert caps == (Caps.READ, Caps.WRITE) and [int(c) for c in caps] == [1, 2]


def test_block_read(master):
    coll = prepare(master, (READ, 0, 16, 0), (READ, 0, 24, 2), (READ, 0, 64, 0))
    assert coll[1] == {"direction": "read", "parameters": [
        {"identifier": {"index": 16}}, {"identifier": {"index": 24, "subIndex": 2}},
        {"identifier": {"index": 64}}]}
    master.peer.resources[RestMaster.device_path(0) + "parameters/24/subindices/2/value"] = {
        "value": [9]}
    before = len(master.peer.requests)
    result = master.readMultiData([], coll)
    (method, path, body), = sent_since(master, before)
    assert (method, path) == ("POST", RestMaster.device_path(0)
                              + "blockparametrization?format=byteArray")
    assert body == coll[1]
    values = result["variable"]
    assert (values[16], values[(24, 2)]) == (bytearray(b"Gateway Works"), bytearray(b"\x09"))
    assert isinstance(values[64], Brandolt.IOLinkException)
    assert (values[64].code, values[64].message) == (0x8011, str(0x8011))


@pytest.mark.parametrize("name", ["text", "message"])
@pytest.mark.parametrize("wrapped", [False, True], ids=["list", "value member"])
def test_block_answer_forms(master, name, wrapped):
    items = [{"identifier": {"index": 16}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                      "content": {"value": [1]}}},
             {"identifier": {"index": 17}, "result": {
                 "parameterExchangeResult": "READ_FAILURE",
                 "iolinkError": {"code": 0x8023, name: "Access denied"}}},
             {"identifier": {"index": 99}, "result": {"parameterExchangeResult": "READ_SUCCESS",
                                                      "content": {"value": [2]}}}]
    coll = prepare(master, (READ, 0, 16, 0), (READ, 0, 17, 0))
    master.peer.once(RestMaster.device_path(0) + "blockparametrization",
                     document({"value": items} if wrapped else items))
    values = master.readMultiData([], coll)["variable"]
    assert set(values) == {16, 17}                        # index 99 matched nothing
    assert values[16] == bytearray(b"\x01")
    assert (values[17].code, values[17].message) == (0x8023, "Access denied")


def test_block_write(master):
    coll = prepare(master, (WRITE, 1, 24, 0), (WRITE, 1, 25, 1))
    assert coll[1]["parameters"][0] == {"identifier": {"index": 24}, "content": {"value": None}}
    result = master.writeMultiData([], coll, {"variable": {24: b"\x01\x02", (25, 1): [3]}}, None)
    assert result == {"variable": {24: 0, (25, 1): 0}}
    assert coll[1]["parameters"][0]["content"] == {"value": [1, 2]}
    assert master.read(1, 24) == b"\x01\x02" and master.read(1, 25, 1) == b"\x03"


def test_block_write_reports_every_outcome(master):
    coll = prepare(master, (WRITE, 0, 24, 0), (WRITE, 0, 25, 0))
    master.peer.once(RestMaster.device_path(0) + "blockparametrization", document([
        {"identifier": {"index": 24}, "result": {"parameterExchangeResult": "WRITE_SUCCESS"}},
        {"identifier": {"index": 25, "subIndex": 0},
         "result": {"parameterExchangeResult": "WRITE_FAILURE",
                    "iolinkError": {"code": 0x8033, "text": "bad"}}}]))
    assert master.writeMultiData([], coll, {"variable": {24: b"a", 25: b"b"}}, None) == {
        "variable": {24: 0, 25: 0x8033}}


def test_block_by_variable_name(master):
    device = Device()
    coll = prepare(master, (WRITE | Func.DEVICE, device, "Tag", 0))
    assert coll[1]["parameters"] == [{"identifier": {"index": 24}, "content": {"value": None}}]
    assert master.writeMultiData([], coll, {"variable": {"Tag": "on"}}, None) == {
        "variable": {24: 0}}
    assert master.read(0, 24) == b"on"
    coll = prepare(master, (READ | Func.DEVICE, device, "Tag", 0),
                   (READ | Func.DEVICE | Func.RAW, device, 16, 0))
    values = master.readMultiData([], coll)["variable"]
    assert values == {"Tag": "decoded 24/0: b'on'", 16: bytearray(b"Gateway Works")}


@pytest.mark.parametrize("first, then, text", [
    ((WRITE, 0, 24, 0), (READ, 0, 16, 0), "^Mixing methods not allowed$"),
    ((READ, 0, 16, 0), (READ, 1, 16, 0), "^Multi port access not supported$"),
    ((READ, 0, 16, 0), (READ, None, 16, 0), "^Multi port access not supported$"),
    ((READ, 0, 16, 0), (20, 0, 16, 0), "^Function not supported for multi data by this master$"),
])
def test_refused_entries_leave_the_collection(master, first, then, text):
    coll = prepare(master, first)
    kept = json.dumps(coll[1])
    with pytest.raises(Brandolt.DriverException, match=text):
        prepare(master, then, coll=coll)
    assert json.dumps(coll[1]) == kept and len(coll[0]) == 1


def test_a_collection_of_the_other_direction(master):
    reads, writes = prepare(master, (READ, 0, 16, 0)), prepare(master, (WRITE, 0, 24, 0))
    with pytest.raises(Brandolt.DriverException, match="^Is not a write multi data collection$"):
        master.writeMultiData([], reads, {"variable": {}}, None)
    with pytest.raises(Brandolt.DriverException, match="^Is not a read multi data collection$"):
        master.readMultiData([], writes)
    assert prepare(master, (READ | Func.DEVICE, Device(), 16, 0))[1]["direction"] == "read"


def test_data_storage_and_values_on_both_fakes(rest_peer, masters):
    """The official fake's stored copy is its description's example, whose
    "content" is no base64 of entries; a copy written first is read back."""
    m = masters()
    m.setDataStorage(0, 888, 4321, 0, [(16, 0)], {16: {0: b"\x01\x02"}}, None)
    vid, did, checksum, *rest = m.getDataStorage(0)
    assert (vid, did, rest) == (888, 4321, [[(16, 0)], {16: {0: b"\x01\x02"}}, None])
    assert checksum == int.from_bytes(m.read(0, 3, 4), "big")
    assert m.commands.getValue("gateway/identification")["macAddress"]
