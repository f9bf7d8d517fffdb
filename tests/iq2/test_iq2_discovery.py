"""Discovery of IQ2 masters over UDP (a fake answering at 127.0.0.2 on a
free port, set as the base driver's discovery port) and the blink request."""

import pytest

from peers.iq2_tcp import Iq2Discovery, discovery_answer
from velmora.base import Brandolt

A = "127.0.0.2"
REQUEST = bytes.fromhex("000100F6")


@pytest.fixture
def answering(base):
    peer = Iq2Discovery(A)
    base._udpport = peer.port
    base._udp.settimeout(0.2)
    base._discoverRetries = 1
    yield peer
    assert peer.close()


def test_an_answer_of_thirty_octets(base, answering):
    # one address asked and found: its record alone
    found = base.discover(A)
    assert answering.requests == [REQUEST]
    assert (found.address, found.mac, found.vendorId, found.deviceId, found.vendor,
            found.productName, found.serial, found.fwVersion) == \
        (A, "00:1a:2b:3c:4d:5e", 576, 0, "IQ2", "iqInterface", "unknown", None)


def test_a_short_answer_is_ignored(base, answering):
    answering.on(REQUEST, discovery_answer(bytes(5)))
    assert base.discover([A]) == []


def test_two_answers_of_one_address_give_one_record(base, answering):
    answer = discovery_answer(bytes.fromhex("001A2B3C4D5E"))
    answering.on(REQUEST, answer, answer)
    found = base.discover([A, "127.0.0.3"], match="anything")
    assert [(b.address, b.mac) for b in found] == [(A, "00:1a:2b:3c:4d:5e")]


@pytest.mark.parametrize("data, record", [
    (bytes(29), False),
    (bytes(30), True),
])
def test_answer_hooks(base, data, record):
    assert base._processDiscoverRet(data, A) == (data, record)
    assert (base._processDiscoverData(data, A) is not None) is record
    assert base._processDiscoverData(None, A) is None
    assert base._checkAndStopStreaming(None) is None


def test_blink_is_not_supported(base):
    with pytest.raises(Brandolt.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink(A)
