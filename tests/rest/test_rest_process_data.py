"""Process data, digital lines and streaming of a REST master, with the
companion cache of the parts a read brings along."""

import json
import platform

import pytest

from peers.rest_master import RestMaster, document, error
from velmora.base import Brandolt
from velmora.base._Korvane import IoddMasterDriver

A = "127.0.0.2"  # the fake masters' address (conftest)
Mode = IoddMasterDriver.Mode
GETDATA, SETDATA = "processdata/getdata/value", "processdata/setdata/value"


@pytest.fixture
def master(parts_master):
    return parts_master


def answer(m, port, value, side=GETDATA):
    m.peer.resources[RestMaster.device_path(port) + side] = value


def asked(m, since):
    """(method, path without the device's root, body) of the requests since."""
    out = []
    for method, path, _, body, _ in m.peer.requests[since:]:
        out.append((method, path.split("/devices/", 1)[1], json.loads(body) if body else None))
    return out


def test_one_read_serves_the_other_parts_once(master):
    answer(master, 0, {"iolink": {"valid": True, "value": [1, 2]}, "iqValue": False})
    before = len(master.peer.requests)
    assert master.readProcessData(0, None) == b"\x01\x02"
    assert master.readDigitalInput(0, None) == 0
    assert master.getStatusPdInvalid(0) is False
    assert asked(master, before) == [("GET", "master1port1/" + GETDATA + "?format=byteArray",
                                      None)]
    assert master.readDigitalInput(0, None) == 0
    assert len(master.peer.requests) == before + 2


@pytest.mark.parametrize("member", ["iolink", "ioLink"])
def test_io_link_data_in_either_spelling(master, member):
    answer(master, 1, {member: {"valid": False, "value": [7]}, "iqValue": True})
    assert master._readProcessData(1, None) == (bytearray(b"\x07"), 1, False)
    with pytest.raises(Brandolt.NotAvailableException,
                       match=f"^{A} port 1 SIO input not active$"):
        master.readSioInput(1, None)


@pytest.mark.parametrize("value, pd, sio, digital, invalid", [
    ({"cqValue": True, "iqValue": False}, b"\x01", 1, 0, True),
    ({"cqValue": 0, "iqValue": 1}, b"\x00", 0, 1, True),
    ({}, b"\x00", 0, 0, True),
    ({"iolink": None, "cqValue": None, "iqValue": None}, b"\x00", 0, 0, True),
    ({"iolink": {"valid": True, "value": []}}, b"", None, 0, False),
])
def test_port_readings(master, value, pd, sio, digital, invalid):
    answer(master, 2, value)
    assert master.readProcessData(2, None) == pd
    assert master.readDigitalInput(2, None) == digital
    assert master.getStatusPdInvalid(2) is invalid
    if sio is not None:
        assert master.readSioInput(2, None) == sio


def test_an_sio_read_answers_an_integer_also_from_the_cache(master):
    answer(master, 0, {"cqValue": True, "iqValue": False})
    before = len(master.peer.requests)
    assert master.readDigitalInput(0, None) == 0
    assert master.readSioInput(0, None) == 1          # cached, still an integer
    assert len(master.peer.requests) == before + 1
    assert master.readProcessData(0, None) == b"\x01"  # read again: the part was taken


def test_no_cached_part_older_than_a_second(master, monkeypatch):
    import time
    now = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])
    before = len(master.peer.requests)
    master.readProcessData(0, None)
    now[0] += 1.5
    master.readDigitalInput(0, None)
    assert len(master.peer.requests) == before + 2


def test_result_forms(master):
    assert master.readProcessData([0], None) == [b"\x00\x01"]
    assert master.readProcessData(None, None) == [b"\x00\x01", b"\x01\x02", b"\x02\x03",
                                                  b"\x03\x04"]
    assert master._readProcessData([1, 2], None, -1) == ([b"\x01\x02", b"\x02\x03"], [0, 0],
                                                         [True, True])


def test_output_side_read_back(master):
    answer(master, 0, {"iolink": {"valid": True, "value": [9, 8]}, "iqValue": True}, SETDATA)
    before = len(master.peer.requests)
    assert master.getWriteProcessData(0, None) == b"\x09\x08"
    assert master.getWriteDigitalOutput(0, None) == 1
    assert asked(master, before) == [("GET", "master1port1/" + SETDATA + "?format=byteArray",
                                      None)]
    answer(master, 0, {"cqValue": False}, SETDATA)
    assert master.getWriteSioOutput(0, None) == 0


@pytest.mark.parametrize("call, bodies, result", [
    (lambda m: m.writeProcessData(0, b"\x01\x02", None),
     [{"iolink": {"valid": True, "value": [1, 2]}}], 0),
    (lambda m: m.writeProcessData(0, bytearray(b"\x01"), None),
     [{"iolink": {"valid": True, "value": [1]}}], 0),
    (lambda m: m.writeDigitalOutput([0, 1, 2], [1, 0], None),
     [{"iqValue": True}, {"iqValue": False}, {"iqValue": False}], [0, 0, 0]),
    (lambda m: m.writeSioOutput(0, b"\x00", None), [{"cqValue": False}], 0),
    (lambda m: m.writeProcessData(None, [b"\x01", b"\x02"], None),
     [{"iolink": {"valid": True, "value": [1]}}, {"iolink": {"valid": True, "value": [2]}}],
     [0, 0]),
    # a level written to an IO-Link port is its one octet
    (lambda m: m.writeProcessData(0, 5, None), [{"iolink": {"valid": True, "value": [5]}}], 0),
])
def test_writes(master, call, bodies, result):
    before = len(master.peer.requests)
    assert call(master) == result
    sent = asked(master, before)
    assert [b for _, _, b in sent] == bodies
    assert all(m == "POST" and p.endswith("/processdata/value") for m, p, _ in sent)
    assert [p.split("/")[0] for _, p, _ in sent] == [
        "master1port%d" % (i + 1) for i in range(len(bodies))]


def test_a_port_outside_io_link_is_written_as_sio(master):
    master._portModes[0] = Mode.SIO_OUTPUT
    before = len(master.peer.requests)
    master.writeProcessData(0, b"\x01\x02", None)
    assert asked(master, before)[0][2] == {"cqValue": True}


def test_the_masters_valid_flag(master):
    master._pdOutValid = False
    before = len(master.peer.requests)
    master.writeProcessData(0, b"\x01", None)
    assert asked(master, before)[0][2] == {"iolink": {"valid": False, "value": [1]}}


def test_a_refused_port_gives_its_code_and_the_others_are_written(master):
    master.peer.once(RestMaster.device_path(0) + "processdata/value", error(400, "no"))
    before = len(master.peer.requests)
    assert master.writeProcessData([0, 1], [b"\x01", b"\x02"], None) == [400, 0]
    assert len(master.peer.requests) == before + 2


def test_a_write_empties_the_output_parts_it_changes(master):
    before = len(master.peer.requests)
    master.getWriteDigitalOutput(0, None)          # caches value and valid flag
    master.writeProcessData(0, b"\x05", None)
    assert master.getWriteProcessData(0, None) == b"\x05"
    assert len(master.peer.requests) == before + 3


def test_transfer_returns_what_was_read(master):
    assert master.transferProcessData(0, b"\x07", None) == b"\x00\x01"
    assert master.peer.resources[RestMaster.device_path(0) + SETDATA]["iolink"]["value"] == [7]


def test_no_invalid_status_while_the_connection_failed(master):
    master.baseDrv._hasConnErr[A] = True
    before = len(master.peer.requests)
    assert master.getStatusPdInvalid(0) is None
    assert len(master.peer.requests) == before


def test_streaming_is_software_only(master, monkeypatch):
    assert master.getStreamingSpec() == (2147483647, 1, -1, 3)
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    assert master.getStreamingSpec() == (2147483647, 1, -1, 50)
    monkeypatch.undo()
    before = len(master.peer.requests)
    assert master.streamProcessDataStartCmd(0, 100) == (-1, 100)
    assert master.streamProcessDataStartCmd(0)[0] == -1
    for call in (lambda: master.streamProcessDataStopCmd(),
                 lambda: master.parseStreamProcessDataCmd(b"", True)):
        with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
            call()
    # hardware sampling asked for: the set-up check refuses it
    with pytest.raises(Brandolt.NotSupportedError, match=f"^Hardware streaming not available: {A}$"):
        master.streamProcessDataStartCmd(0, 100, False)
    assert len(master.peer.requests) == before


def test_official_process_data(rest_peer, masters):
    m = masters()
    value = m.readProcessData(0, None)
    if type(rest_peer) is not RestMaster:
        assert value == bytes([12, 22, 216])
        assert m.readDigitalInput(0, None) == 1
    assert m.getStatusPdInvalid(0) is False
    assert m.writeProcessData(0, b"\x01\x02", None) == 0


def test_official_answer_document(parts_peer, masters):
    peer = parts_peer()
    m = masters()
    peer.once(RestMaster.device_path(3) + GETDATA, document({"ioLink": {"valid": True,
                                                                         "value": [1, 2]}}))
    assert m.readProcessData(3, None) == b"\x01\x02"
