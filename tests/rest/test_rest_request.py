"""The REST request core: answers and error objects mapped to results and
exceptions (on a send stand-in), and what goes out on the wire (through the
base driver's send function to a fake master)."""

import json
from types import SimpleNamespace

import pytest

from fakes.network import route_http
from fakes.send import SendStandIn
from peers.rest_master import RestMaster
from velmora.base import Brandolt
from velmora.base._Korvane import HttpBaseDriver, RestCommDriver

A = "127.0.0.2"  # the fake master (conftest)
Req = HttpBaseDriver.ReqMode
ADR = "/iolink/v1/devices/master1port1/parameters/16/value"


def stat():
    return SimpleNamespace(receiveDuration=Brandolt.StatMs())


def get(answer, iodd=None, st=None):
    return RestCommDriver._getTlg(A, SendStandIn(answer), ADR, st, iodd=iodd)


@pytest.mark.parametrize("answer, exc, message, code", [
    ({"code": 150, "text": "Access refused"}, "PermissionDeniedException",
     "Access refused for 127.0.0.2 (150)", 150),
    ({"code": 150, "message": "Access refused"}, "PermissionDeniedException",
     "Access refused for 127.0.0.2 (150)", 150),
    ({"code": 400, "text": "Bad value"}, "RequestException",
     "Request failed for 127.0.0.2: Bad value (400)", 400),
    ({"code": 400, "message": "Bad value"}, "RequestException",
     "Request failed for 127.0.0.2: Bad value (400)", 400),
    ({"code": 400}, "RequestException", "Request failed for 127.0.0.2: None (400)", 400),
    ({"code": 311, "text": "x", "iolinkError": {"code": 0x8011, "text": ""}},
     "IOLinkException", "IO-Link error code 0x8011", 0x8011),
    ({"code": 311, "message": "x", "iolinkError": {"code": 0x8023, "message": "Access denied"}},
     "IOLinkException", "Access denied", 0x8023),
], ids=["150 text", "150 message", "400 text", "400 message", "no text", "iolink no text",
        "iolink message"])
def test_an_error_object_raises_its_exception(answer, exc, message, code):
    with pytest.raises(getattr(Brandolt, exc)) as e:
        get(json.dumps(answer))
    assert type(e.value) is getattr(Brandolt, exc)
    assert (str(e.value), e.value.code) == (message, code)


def test_an_io_link_error_without_text_is_worded_by_the_device(journal):
    class Iodd:
        def _getErrorText(self, code):
            return "device says %#x" % code

    with pytest.raises(Brandolt.IOLinkException) as e:
        get(json.dumps({"code": 311, "iolinkError": {"code": 0x8030}}), iodd=Iodd())
    assert (str(e.value), e.value.code) == ("device says 0x8030", 0x8030)


@pytest.mark.parametrize("text, result", [
    ('{"code": 0, "value": [1, 2]}', {"code": 0, "value": [1, 2]}),
    ('{"value": 5}', {"value": 5}),
    ("[1, 2]", [1, 2]),
    ("", None),
    (None, None),
    ("true", True),
])
def test_an_ordinary_answer_is_returned_with_one_sample(text, result):
    st = stat()
    assert get(text, st=st) == result
    assert st.receiveDuration.count == 1


# Nested deeper than the host's JSON reader follows.
DEEP = "[" * 100000


@pytest.mark.parametrize("text", ["<html>busy</html>", DEEP, DEEP + "]" * 100000],
                         ids=["html", "deep", "deep and closed"])
def test_an_answer_that_is_no_json_raises_and_records_nothing(text):
    st = stat()
    with pytest.raises(Brandolt.RequestException) as e:
        get(text, st=st)
    assert (str(e.value), e.value.code) == ("Request failed for 127.0.0.2: Invalid JSON data", 0)
    assert st.receiveDuration.count == 0


def test_a_failing_send_passes_unchanged_without_a_sample():
    st = stat()
    failure = Brandolt.DriverException("Failed to read request for 127.0.0.2: 500")
    with pytest.raises(Brandolt.DriverException) as e:
        RestCommDriver._getTlg(A, SendStandIn(failure), ADR, st)
    assert e.value is failure
    assert st.receiveDuration.count == 0


def test_the_send_function_gets_every_argument():
    send = SendStandIn('{"value": 1}')
    RestCommDriver._getTlg(A, send, ADR, None, data="[1]", auth="Basic x", noLock=True,
                           timeout=2.5, req=Req.REQ_POST)
    assert send.calls == [(A, ADR, "[1]", None, "Basic x", True, 2.5, Req.REQ_POST)]


@pytest.mark.parametrize("answer, outcome", [
    ({"code": 404, "text": "gone"}, None),
    ({"code": 400, "text": "bad"}, Brandolt.RequestException),
    ({"code": 404, "iolinkError": {"code": 0x8011, "text": "no index"}},
     Brandolt.IOLinkException),
])
def test_none_code_turns_only_that_request_error_into_none(answer, outcome):
    call = lambda: RestCommDriver._getTlgWithNoneCode(A, SendStandIn(json.dumps(answer)), ADR,
                                                      None, 404)
    if outcome is None:
        assert call() is None
    else:
        with pytest.raises(outcome):
            call()


@pytest.mark.parametrize("status, active", [("NOT_CONNECTED", False), ("PREOPERATE", True),
                                            ("OPERATE", True), ("COMM_ERROR", False)])
def test_port_status_active(status, active):
    assert RestCommDriver.PortStatus[status].active() is active


# On the wire: the base driver's send function to a fake master.

@pytest.fixture
def wire_peer(make_base, peers, monkeypatch):
    """A fake master at A answering every other path with an empty 200, and
    the base driver."""
    peer = peers(RestMaster)
    route_http(monkeypatch, {A: peer})
    peer.missing = (200, b"")
    return peer, make_base()


@pytest.fixture
def wire(wire_peer):
    """``wire(data, **kw)``: one request; what reached the master."""
    peer, base = wire_peer

    def send(data=None, **kw):
        RestCommDriver._getTlg(A, base._sendRcv, ADR, None, data=data, **kw)
        method, path, headers, body, _ = peer.requests[-1]
        return method, path, headers, body

    return send


@pytest.mark.parametrize("data, body", [
    (b"\x01\xff", b"[1,255]"),
    (bytearray(b"\x00\x10"), b"[0,16]"),
    ({"value": [1, 2], "name": "x"}, b'{"value":[1,2],"name":"x"}'),
    ({"text": "Ger\u00e4t"}, b'{"text":"Ger\\u00e4t"}'),
    ('{"value": 1}', b'{"value": 1}'),
    (7, b"7"),
])
def test_a_body_goes_out_as_compact_json(wire, data, body):
    method, path, headers, sent = wire(data)
    assert (method, path, sent) == ("POST", ADR, body)
    assert headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("data, req, method, authorised", [
    ("[1]", Req.REQ_DELETE, "POST", True),
    (None, None, "GET", False),
    (None, Req.REQ_DELETE, "DELETE", True),
    (None, Req.REQ_POST, "POST", True),
])
def test_the_request_mode_and_the_authorisation(wire, data, req, method, authorised):
    sent_method, _, headers, _ = wire(data, auth="Basic dXNlcg==", req=req)
    assert sent_method == method
    assert headers.get("Authorization") == ("Basic dXNlcg==" if authorised else None)


def test_set_value_posts_the_value_member():
    send = SendStandIn("")
    RestCommDriver._setTlgValue(A, send, ADR, None, b"\x01\xff")
    RestCommDriver._setTlgValueStr(A, send, ADR, None, "on")
    assert [c[2] for c in send.calls] == ['{"value":[1,255]}', '{"value":"on"}']


def test_a_deep_answer_over_http_is_no_json(wire_peer):
    peer, base = wire_peer
    peer.answers.append((200, DEEP.encode()))
    with pytest.raises(Brandolt.RequestException, match="^Request failed for 127.0.0.2: "
                                                        "Invalid JSON data$"):
        RestCommDriver._getTlg(A, base._sendRcv, ADR, None)


@pytest.mark.parametrize("answer, result", [((204, b""), None),
                                            ((400, b'{"code": 0, "value": 1}'),
                                             {"code": 0, "value": 1})])
def test_an_empty_204_and_a_code_0_are_answers(wire_peer, answer, result):
    peer, base = wire_peer
    peer.answers.append(answer)
    assert RestCommDriver._getTlg(A, base._sendRcv, ADR, None) == result
