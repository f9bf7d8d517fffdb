"""The IoT-core telegram layer: the request texts, the answers by their
code, value writes and multi-reads, against the fake master's send/receive
function."""

import json

import pytest

from peers.ifm_iotcore import FormedMaster
from velmora.base import Brandolt
from velmora.base import _Korvane as K
from velmora.base._Korvane import IfmCommDriver as C

A = "192.168.0.10"
SERIAL = "/deviceinfo/serialnumber/getdata"


def sent(fake):
    return fake.calls[-1][1]


# ---------------------------------------------------------------------------
# Requests.
# ---------------------------------------------------------------------------
def test_master_bound_read_sends_the_exact_request(fake):
    assert C._getTlgValue(A, fake, SERIAL, None, cid=7317) == "000201234567"
    assert sent(fake) == '{"code":"request","cid":7317,"adr":"/deviceinfo/serialnumber/getdata"}'


def test_the_send_receive_function_gets_six_arguments(fake, stat):
    C._getTlg(A, fake, SERIAL, stat, auth=("u", "p"), noLock=True, timeout=2.5)
    address, request, got_stat, auth, no_lock, timeout = fake.calls[-1]
    assert (address, got_stat, auth, no_lock, timeout) == (A, stat, ("u", "p"), True, 2.5)
    assert stat.receiveDuration.count == 1


@pytest.mark.parametrize("data, member", [
    (None, None),
    ({}, None),
    ("", None),
    ({"index": 2, "subindex": 0}, '"data":{"index":2,"subindex":0}'),
    ('"index":2,"subindex":0', '"data":{"index":2,"subindex":0}'),
    ({"text": "Gr\u00fc\u00dfe \U0001F600"}, r'"data":{"text":"Gr\u00fc\u00dfe \ud83d\ude00"}'),
])
def test_data_member(fake, data, member):
    fake.on("/x", {"code": 200})
    C._getTlg(A, fake, "/x", None, data=data)
    text = sent(fake)
    assert text.startswith('{"code":"request","cid":-1,"adr":"/x"')
    if member is None:
        assert '"data"' not in text
    else:
        assert text == '{"code":"request","cid":-1,"adr":"/x",%s}' % member
        assert text.isascii()


@pytest.mark.parametrize("auth, member", [
    (None, None),
    ((), None),
    (("admin", "s\u00e9cret"), '"auth":{"user":"YWRtaW4=","passwd":"c8OpY3JldA=="}'),
    ((b"admin", b"\xff\x00"), '"auth":{"user":"YWRtaW4=","passwd":"/wA="}'),
])
def test_auth_member(fake, auth, member):
    C._getTlg(A, fake, SERIAL, None, data={"a": 1}, auth=auth)
    text = sent(fake)
    if member is None:
        assert '"auth"' not in text
    else:
        assert text.endswith(',"data":{"a":1},%s}' % member)


@pytest.mark.parametrize("adr", ['/x"y', "/back\\slash", "/tab\there", "/na\u00efve",
                                 "/emoji\U0001F600"])
def test_an_address_is_escaped_into_valid_json(fake, adr):
    fake.on(adr, {"code": 200})
    C._getTlg(A, fake, adr, None)
    assert fake.requests[-1]["adr"] == adr
    assert sent(fake).isascii()


# ---------------------------------------------------------------------------
# Answers.
# ---------------------------------------------------------------------------
REPLIES = [
    # (answer, _getTlg result or exception, its text, its code)
    ({"code": 200, "data": {"value": 5}}, {"code": 200, "data": {"value": 5}}, None, None),
    ({"code": 230}, "OK but needs reboot (230)", None, None),
    ({"code": 531, "error": "8011"}, Brandolt.IOLinkException, "IO-Link error code 0x8011",
     0x8011),
    ({"code": 531, "error": "0x8030"}, Brandolt.IOLinkException, None, 0x8030),
    ({"code": 531}, Brandolt.RequestException,
     "Request failed for %s: IO-Link error (531)" % A, 531),
    ({"code": 531, "error": ""}, Brandolt.RequestException,
     "Request failed for %s: IO-Link error (531)" % A, 531),
    ({"code": 404}, Brandolt.RequestException,
     "Request failed for %s: Service not found (404)" % A, 404),
    ({"error": "8011", "code": 503}, Brandolt.RequestException,
     "Request failed for %s: Service Unavailable (503)" % A, 503),
    ({"code": 999}, Brandolt.RequestException, "Request failed for %s: code 999" % A, 999),
]


@pytest.mark.parametrize("answer, result, text, code", REPLIES)
def test_answers_by_code(form, answer, result, text, code):
    fake = FormedMaster(form)
    fake.on("/x", answer)
    if isinstance(result, type):
        with pytest.raises(result) as info:
            C._getTlg(A, fake, "/x", None)
        if text is not None:
            assert str(info.value) == text
        assert info.value.code == code
    else:
        got = C._getTlg(A, fake, "/x", None)
        if isinstance(got, dict):
            got.pop("note", None)
        assert got == result


def test_an_iolink_error_takes_its_text_from_the_device(fake):
    class Device:
        def _getErrorText(self, code):
            return "device says %#x" % code

    fake.on("/x", {"code": 531, "error": "8011"})
    with pytest.raises(Brandolt.IOLinkException, match="device says 0x8011"):
        C._getTlg(A, fake, "/x", None, iodd=Device())


@pytest.mark.parametrize("answer, data, value", [
    ({"code": 200, "data": {"value": 7}}, {"value": 7}, 7),
    ({"code": 230, "data": {"value": 7}}, {"value": 7}, 7),
    ({"code": 230}, None, None),
    ({"code": 230, "data": {"other": 1}}, {"other": 1}, None),
])
def test_a_reboot_answer_is_a_success_for_data_and_value(form, answer, data, value):
    fake = FormedMaster(form)
    fake.on("/x", answer)
    assert C._getTlgData(A, fake, "/x", None) == data
    assert C._getTlgValue(A, fake, "/x", None) == value


# Nested deeper than the host's JSON reader follows.
DEEP = "[" * 100000


@pytest.mark.parametrize("answer, error", [
    ("not json", json.JSONDecodeError),
    ('{"data": {}}', KeyError),
    ('{"code": 200}', KeyError),          # _getTlgData: no data
    ('{"code": 200, "data": 1} x', json.JSONDecodeError),
    ('{"code": 200, "data": NaN}', None),  # the host's reader takes it
    # valid JSON, but no answer object
    ("[200]", json.JSONDecodeError),
    ("[1, 2, 3]", json.JSONDecodeError),
    ("7", json.JSONDecodeError),
    ('"text"', json.JSONDecodeError),
    ("null", json.JSONDecodeError),
    # deeper than the reader goes: at the top, closed, or inside the data
    pytest.param(DEEP, json.JSONDecodeError, id="deep"),
    pytest.param(DEEP + "]" * 100000, json.JSONDecodeError, id="deep and closed"),
    pytest.param('{"code": 200, "data": %s}' % (DEEP + "]" * 100000), json.JSONDecodeError,
                 id="deep data"),
    pytest.param(DEEP.encode(), json.JSONDecodeError, id="deep octets"),
])
def test_answers_the_host_reader_judges(fake, answer, error):
    fake.on("/x", answer)
    if error is None:
        assert C._getTlgData(A, fake, "/x", None) != 0
    else:
        with pytest.raises(error):
            C._getTlgData(A, fake, "/x", None)


def test_a_failing_exchange_passes_through_and_records_nothing(stat):
    class Gone(Exception):
        pass

    def down(*args):
        raise Gone()

    with pytest.raises(Gone):
        C._getTlg(A, down, SERIAL, stat)
    assert stat.receiveDuration.count == 0


def test_the_recorded_master_forms(form):
    fake = FormedMaster(form, answer_cid=4711)
    reply = C._getTlg(A, fake, SERIAL, None, cid=7317)
    reply.pop("note", None)
    assert reply == {"cid": 4711, "data": {"value": "000201234567"}, "adr": SERIAL, "code": 200}
    assert list(reply)[-1] == "code"


# ---------------------------------------------------------------------------
# Value writes.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("adr, value, kw, data", [
    ("/iolinkmaster/port[1]/mode", 3, {}, '{"newvalue":3}'),
    ("/iolinkmaster/port[1]/mode/setdata", 3, {}, '{"newvalue":3}'),
    ("/iolinkmaster/port[1]/mode", 2.5, {}, '{"newvalue":2.5}'),
    ("/iolinkmaster/port[1]/mode", "on", {}, '{"newvalue":"on"}'),
    ("/iolinkmaster/port[1]/mode", 5, {"asStr": True}, '{"newvalue":"5"}'),
    ("/iolinkmaster/port[1]/mode", 3, {"duration": C.Duration.UPTIME},
     '{"newvalue":3,"duration":"uptime"}'),
    ("/iolinkmaster/port[1]/mode", 'say "hi"\n', {}, r'{"newvalue":"say \"hi\"\n"}'),
    ("/iolinkmaster/port[1]/mode", "\u00e9t\u00e9", {}, r'{"newvalue":"\u00e9t\u00e9"}'),
])
def test_value_write_request(fake, adr, value, kw, data):
    assert C._setTlgValue(A, fake, adr, None, value, **kw) is None
    assert sent(fake) == ('{"code":"request","cid":-1,'
                          '"adr":"/iolinkmaster/port[1]/mode/setdata","data":%s}' % data)
    json.loads(sent(fake))


def test_value_write_as_text_and_reboot(fake):
    fake.reboot.add("/iolinkmaster/port[2]/mode")
    assert C._setTlgValueStr(A, fake, "/iolinkmaster/port[2]/mode", None, 1) == \
        "OK but needs reboot (230)"
    assert fake.values["/iolinkmaster/port[2]/mode"] == "1"
    fake.on("/x/setdata", {"code": 503})
    with pytest.raises(Brandolt.RequestException, match=r"Service Unavailable \(503\)"):
        C._setTlgValue(A, fake, "/x", None, 1)


# ---------------------------------------------------------------------------
# Multi-reads.
# ---------------------------------------------------------------------------
BASE = "/iolinkmaster/port[1]/iolinkdevice/"


@pytest.mark.parametrize("slash_keys", [False, True])
def test_multi_read_below_a_base(form, slash_keys):
    fake = FormedMaster(form, slash_keys=slash_keys)
    fake.values[BASE + "pdout"] = 12
    got = C._getTlgMulti(A, fake, ["pdin/getdata", "pdout"], None, cid=7317, base=BASE)
    assert got == {"pdin": "0A1B", "pdout": 12}
    assert fake.calls[-1][1] == (
        '{"code":"request","cid":7317,"adr":"/getdatamulti","data":{"datatosend":'
        '["/iolinkmaster/port[1]/iolinkdevice/pdin", "/iolinkmaster/port[1]/iolinkdevice/pdout"]}}')


def test_multi_read_keys_strip_and_order(form):
    fake = FormedMaster(form)
    got = C._getTlgMulti(A, fake, ["/processdatamaster/temperature", "/deviceinfo/productcode",
                                   "/processdatamaster/voltage"], None, strip="/processdatamaster/")
    assert list(got.items()) == [("temperature", 37), ("/deviceinfo/productcode", "AL1350"),
                                 ("voltage", 23.9)]


def test_multi_read_of_nothing(fake):
    fake.on("/getdatamulti", {"code": 200, "data": {}})
    assert C._getTlgMulti(A, fake, [], None) == {}
    assert fake.requests[-1]["data"] == {"datatosend": []}


def test_multi_read_item_failure(form):
    fake = FormedMaster(form)
    with pytest.raises(Brandolt.DriverException) as info:
        C._getTlgMulti(A, fake, ["pdin", "nothing"], None, base=BASE)
    assert str(info.value) == "Failed to read nothing: Service not found"
    fake.on("/getdatamulti", {"code": 200, "data": {"a": {"code": 299, "data": None}}})
    with pytest.raises(Brandolt.DriverException, match="^Failed to read /a: code 299$"):
        C._getTlgMulti(A, fake, ["/a"], None)


def test_multi_read_addresses_are_escaped(fake):
    fake.on("/getdatamulti", {"code": 200, "data": {}})
    C._getTlgMulti(A, fake, ['/a"b', "/\u00e4"], None)
    assert fake.requests[-1]["data"] == {"datatosend": ['/a"b', "/\u00e4"]}


def test_port_status():
    S = C.PortStatus
    assert [s.active() for s in S] == [False, True, True, False]
    assert C.Duration("uptime") is C.Duration.UPTIME and str(C.Duration.ONCE) == "once"
    assert C()._checkUpdateEvents("x") is None


def test_engine_face_classifies_like_the_layer():
    replies = [b'{"code":200,"data":{"value":1}}', b'{"adr":"/x","code":230}',
               b'{"code":531,"error":"8011"}', b'{"code":404}', b'{"code":531}', b"oops"]
    octets, ok, reboot, iolink, failed, host = K._ifmTelegrams(["/a", '/"b'], replies)
    assert octets == len('{"code":"request","cid":7317,"adr":"/a"}') + \
        len('{"code":"request","cid":7317,"adr":"/\\"b"}')
    assert (ok, reboot, iolink, failed, host) == (1, 1, 1, 2, 1)



# ---------------------------------------------------------------------------
# The engine's reading against the host's.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("answer", [
    ' \r\n{ "code" : 200 ,\t"data" : { "value" : "a b" } } \n',
    '{"code":404,"data":{"value":1},"code":200}',                 # the last one counts
    '{"data":{"value":1},"data":{"value":2},"code":200}',
    '{"\\u0063ode":200,"data":{"value":1}}',                        # a key written with escapes
    '{"code":200,"data":{"value":"tab\\there \\"q\\" \\u00e4 \\ud83d\\ude00"}}',
    '{"code":200,"data":{"value":-0}}',
    '{"code":200,"data":{"value":1.5e3,"other":[1,{"x":null}],"t":true,"f":false}}',
    '{"code":200,"data":{"value":123456789012345678901234567890}}',
    '{"code":200,"data":{"value":{"deep":' + "[" * 300 + "]" * 300 + '}}}',
    '{"code":200.0,"data":{"value":1}}',
    '{"code":200,"data":{"a":1,"a":2,"b":3}}',
    '{"code":200,"data":[]}',
    '{"code":200,"data":"text"}',
])
def test_engine_and_host_read_alike(answer):
    fake = FormedMaster()
    fake.on("/x", answer.encode())
    assert C._getTlgData(A, fake, "/x", None) == json.loads(answer)["data"]
    assert C._getTlg(A, fake, "/x", None) == json.loads(answer)


@pytest.mark.parametrize("answer", [
    '{"code":200,"data":{"value":01}}', '{"code":200,"data":{"value":1.}}',
    '{"code":200,"data":{"value":"\\x"}}', '{"code":200,"data":{"value":"a\tb"}}',
    '{"code":200,"data":{"value":1},}', '{"code":200 "data":1}', '{"code":200',
])
def test_what_the_host_refuses_is_refused(answer):
    fake = FormedMaster()
    fake.on("/x", answer.encode())
    with pytest.raises(json.JSONDecodeError):
        C._getTlgData(A, fake, "/x", None)


def test_durations_and_status_texts_as_the_class_holds_them(monkeypatch, fake, stat):
    from velmora.base._Korvane import IfmIpBaseDriver

    monkeypatch.setattr(IfmIpBaseDriver, "_codes", {404: ("Nowhere", "")})
    fake.on("/x", {"code": 404})
    with pytest.raises(Brandolt.RequestException, match=r"^Request failed for .*: Nowhere \(404\)$"):
        C._getTlg(A, fake, "/x", stat)
    assert stat.receiveDuration.count == 1
