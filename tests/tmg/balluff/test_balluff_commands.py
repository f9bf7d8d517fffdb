"""The Balluff command sets against the master's web server (loopback HTTP)
and, for the clock, its TMG side (loopback UDP): description names, log in
and out, reboot, the log, the LED status and the clock."""

import datetime
import json
from urllib.parse import parse_qsl

import pytest

from peers.balluff_web import login_answer
from peers.tmg_udp import frame, hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import BalluffMasterDriver

INFO = hexframe("05 00 02 67 00")
CLOCK = hexframe("05 00 02 B6 00")


def form(body):
    return dict(parse_qsl(body.decode(), keep_blank_values=True))


# ---------------------------------------------------------------------------
# Description names.
# ---------------------------------------------------------------------------
CURRENT = {"Name": "Conveyor", "Location": "Hall 2", "Contact": "Shift lead"}


@pytest.mark.parametrize("args, kwargs, posted, reads", [
    # nothing to set: the current names, read once, nothing posted
    ((), {}, None, 1),
    # a dictionary in any letter case: the names not given keep their values
    (({"location": "x"},), {}, {"ModuleDesc": "Conveyor", "ModuleLoca": "x",
                                "ModuleCont": "Shift lead"}, 1),
    (({"NAME": "n", "Contact": "c"}, "ignored"), {}, {"ModuleDesc": "n", "ModuleLoca": "Hall 2",
                                                      "ModuleCont": "c"}, 1),
    # all three given: posted without reading the master
    (("n", "l", "c"), {}, {"ModuleDesc": "n", "ModuleLoca": "l", "ModuleCont": "c"}, 0),
    ((), {"contact": "c"}, {"ModuleDesc": "Conveyor", "ModuleLoca": "Hall 2",
                            "ModuleCont": "c"}, 1),
])
def test_config_names(master, args, kwargs, posted, reads):
    tmg, web = len(master.fake.peer.requests), len(master.web.requests)
    result = master.commands.configNames(*args, **kwargs)
    assert master.fake.peer.requests[tmg:] == [INFO] * reads
    assert master.web.paths()[web:].count("/") == reads  # the pages read again
    posts = master.web.posts("/config.htm")
    if posted is None:
        assert result == CURRENT and posts == []
    else:
        assert result is None and [form(b) for _, b in posts] == [posted]


@pytest.mark.parametrize("args, kwargs, text", [
    (({"Name": 5},), {}, "^name 5 is not a text$"),
    (({"contact": ["x"]},), {}, r"^contact \['x'\] is not a text$"),
    (("a",), {"location": 7}, "^location 7 is not a text$"),
], ids=["dict name", "dict contact", "keyword"])
def test_config_names_of_another_kind_are_refused_before_anything_is_read(master, args, kwargs,
                                                                          text):
    tmg, web = len(master.fake.peer.requests), len(master.web.requests)
    with pytest.raises(TypeError, match=text):
        master.commands.configNames(*args, **kwargs)
    assert len(master.fake.peer.requests) == tmg and len(master.web.requests) == web


def test_config_names_of_the_oldest_pages_cannot_be_read(connect):
    """The 2013 pages name the fields otherwise: a missing name cannot be
    completed, and nothing is posted."""
    m = connect(2013)
    with pytest.raises(KeyError, match="Name"):
        m.commands.configNames(location="x")
    assert m.web.posts() == []


# ---------------------------------------------------------------------------
# Log in and out, reboot, clear the log.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("answer, error", [
    (login_answer("1"), None),
    (login_answer("2"), "^Login failed: Wrong password.$"),
    (login_answer("12"), "^Login failed: unknown result$"),
    (login_answer("3"), '^Identifier "case "3"" not found$'),
    (b"<html>no dialog</html>", '^Identifier "chkDialog\\(\\)" not found$'),
], ids=["success", "wrong password", "long code", "no such case", "no dialog"])
def test_login(master, answer, error):
    master.web.serve("/user.htm", answer)
    if error is None:
        assert master.commands.login("secret") is None
    else:
        with pytest.raises(Brandolt.DriverException, match=error):
            master.commands.login("secret")
    assert [form(b) for _, b in master.web.posts()] == [{"Password": "secret"}]


def test_logout_and_clear_log(master):
    master.commands.logout()
    master.commands.clearLog()
    assert master.web.posts() == [("/user.htm", b"Logout=Logout"),
                                  ("/intf.jsn", b"command=ClearLog")]


@pytest.mark.parametrize("status, error", [
    (200, None),
    (401, r"^Reboot failed: Unauthorized \(401\)$"),
    (500, r"^Reboot failed: Internal Server Error \(500\)$"),
])
def test_reboot(master, status, error):
    master.web.serve("/reset", b"", status)
    if error is None:
        assert master.commands.reboot("admin", "pw") is None
    else:
        with pytest.raises(Brandolt.DriverException, match=error):
            master.commands.reboot("admin", "pw")
    _, path, headers, body, _ = master.web.requests[-1]
    assert (path, body) == ("/reset", b"cnf=true")
    assert {k.lower(): v for k, v in headers.items()}["authorization"] == "Basic YWRtaW46cHc="


# ---------------------------------------------------------------------------
# The log.
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("log, rows", [
    ([[7, 3, "2024-01-02 10:00:00", 11, "Login failed"],
      [8, 0, "2024-01-02 10:01:00", 0, "Cable"],
      [9, 7, "2024-01-02 10:02:00", 9, "Restart"]],
     [[7, "Error", "2024-01-02 10:00:00", "WEB_IF", "Login failed"],
      [8, "Emergency", "2024-01-02 10:01:00", "ECT", "Cable"],
      [9, "Debug", "2024-01-02 10:02:00", "SYS", "Restart"]]),
    # codes beyond the tables stay as the master gave them
    ([[1, 8, "d", 12, "m"], [2, -1, "d", -1, "m"]], [[1, 8, "d", 12, "m"], [2, -1, "d", -1, "m"]]),
    (["No entries"], []),
    ([], []),
])
def test_log(master, log, rows):
    master.web.serve("/log.jsn", json.dumps(log).encode())
    assert master.commands.getLog() == rows


# ---------------------------------------------------------------------------
# LED status.
# ---------------------------------------------------------------------------
LEDS = {"p00Led": "gnst", "p01Led": "rdst", "p02Led": "gnfl", "p03Led": "yest",
        "p04Led": "bkst", "p05Led": "rdfl", "p06Led": "rdfl", "p07Led": "blue",
        "US": "gnst", "UA": "rdfl", "MODST": "bkst", "NETST": "rdst", "US2": "rdst",
        "UA2": "xxxx", "other": "gnst"}


@pytest.mark.parametrize("decode, expected", [
    (True, {"C/Q": ["IO-Link", "n.C.", "0", "wrong device or data management failed"],
            "DIO": ["> Imax", "1", "short circuit", "blue"],
            "US": "OK", "UA": "Low", "SF": "No Error", "BF": "No link or slow speed",
            "US2": "Error", "UA2": "xxxx"}),
    (False, {"C/Q": ["green", "green flashing", "off", "red flashing"],
             "DIO": ["red", "yellow", "red flashing", "blue"],
             "US": "green", "UA": "red flashing", "SF": "off", "BF": "red", "US2": "red",
             "UA2": "xxxx"}),
])
def test_status_of_a_four_port_master(connect, decode, expected):
    m = connect(ports=4)
    m.web.serve("/index.jsn", json.dumps([LEDS]).encode())
    status = m.commands.getStatus(decode)
    assert list(status.items()) == list(expected.items())


def test_status_done_when(master):
    """A C/Q LED that is green means an IO-Link device."""
    master.web.serve("/index.jsn", json.dumps([LEDS]).encode())
    assert master.commands.getStatus()["C/Q"] == ["IO-Link", "n.C."]


def test_status_needs_every_led(master):
    master.web.serve("/index.jsn", json.dumps([{k: v for k, v in LEDS.items()
                                                 if k != "NETST"}]).encode())
    with pytest.raises(KeyError, match="NETST"):
        master.commands.getStatus()


# ---------------------------------------------------------------------------
# Documents of another shape.
# ---------------------------------------------------------------------------
ROW = [7, 3, "2024-01-02 10:00:00", 11, "Login failed"]
STATUS = "^Expecting a list whose first element is an object"
LOG = r"^Expecting a list of log entries \[No\., Severity, Date, Origin, Message\]"


@pytest.mark.parametrize("command, path, doc, error", [
    ("getStatus", "/index.jsn", [[LEDS]], STATUS),
    ("getStatus", "/index.jsn", [], STATUS),
    ("getStatus", "/index.jsn", LEDS, STATUS),
    ("getStatus", "/index.jsn", ["gnst"], STATUS),
    ("getStatus", "/index.jsn", 7, STATUS),
    ("getStatus", "/index.jsn", "[{}]", STATUS),
    ("getStatus", "/index.jsn", None, STATUS),
    ("getLog", "/log.jsn", 7.5, LOG),
    ("getLog", "/log.jsn", {"0": ROW}, LOG),
    ("getLog", "/log.jsn", {}, LOG),
    ("getLog", "/log.jsn", "No entries", LOG),
    ("getLog", "/log.jsn", "", LOG),
    ("getLog", "/log.jsn", None, LOG),
    ("getLog", "/log.jsn", True, LOG),
    ("getLog", "/log.jsn", [7], LOG),
    ("getLog", "/log.jsn", [{"No.": 7}], LOG),
    ("getLog", "/log.jsn", [ROW, [8, 0, "d", 0]], LOG),
    ("getLog", "/log.jsn", [ROW, None], LOG),
], ids=["status: first element a list", "status: empty list", "status: object",
        "status: first element a text", "status: number", "status: text", "status: null",
        "log: number", "log: object", "log: empty object", "log: text", "log: empty text",
        "log: null", "log: true", "log: entry a number", "log: entry an object",
        "log: entry of four items", "log: entry null"])
def test_a_document_of_another_shape_is_no_answer(master, command, path, doc, error):
    """Valid JSON that is not the document the page holds is refused as a
    text that is not JSON is, whatever its shape."""
    master.web.serve(path, json.dumps(doc).encode())
    with pytest.raises(json.JSONDecodeError, match=error) as raised:
        getattr(master.commands, command)()
    assert json.loads(raised.value.doc) == doc


def test_a_log_refused_is_left_as_it_was(master, monkeypatch):
    """The codes of the entries are named only once every entry is known to
    be one: a refused log keeps the codes it was read with."""
    log = [list(ROW), [8, 0, "d", 0, "m"], "end"]
    monkeypatch.setattr(master, "_getJson", lambda path: log)
    with pytest.raises(json.JSONDecodeError, match=LOG):
        master.commands.getLog()
    assert log == [ROW, [8, 0, "d", 0, "m"], "end"]


# ---------------------------------------------------------------------------
# The clock (V2).
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("payload, fmt, expected", [
    ("00 00 00 00 00", "%Y-%m-%d %H:%M:%S", "1970-01-01 00:00:00"),
    ("00 00 00 00 00", None, datetime.datetime(1970, 1, 1)),
    ("65 92 00 80", "", datetime.datetime(2024, 1, 1, 0, 0)),
    ("00 65 92 00 80", "%d.%m.%Y %H:%M", "01.01.2024 00:00"),
])
def test_clock(master, payload, fmt, expected):
    master.fake.peer.on(0xB6, frame(0xB6, 0, payload))
    count = len(master.fake.peer.requests)
    rtc = master.commands.getRTC() if fmt == "%Y-%m-%d %H:%M:%S" else master.commands.getRTC(fmt)
    assert rtc == expected
    assert master.fake.peer.requests[count:] == [CLOCK]
    assert master.commands._stat.sendReceiveDuration.count >= 1


@pytest.mark.parametrize("answer, error", [
    (frame(0x02, 0, "05"), r"^Unexpected master error code 127\.0\.0\.2: 5$"),
    (frame(0xB7, 0, "00"), r"^Unexpected response 127\.0\.0\.2: B7\.00\.00$"),
    (frame(0xB6, 0, "FF" * 9), r"^127\.0\.0\.2: the master's clock \d+ s since 1970 is out of range$"),
])
def test_clock_error_answers_raise(master, answer, error):
    master.fake.peer.on(0xB6, answer)
    with pytest.raises(Brandolt.DriverException, match=error):
        master.commands.getRTC()


def test_first_command_set_has_no_clock_reading(connect):
    m = connect(webVersion="1.3.34")
    assert not m.commands.has("getRTC") and not hasattr(m.commands, "getRTC")
    assert isinstance(m.commands, BalluffMasterDriver.BalluffMasterCommandsV1)
