"""Arguments of the TMG family's operations, taken as they were when they
entered, on a live master of each TMG family (TMG-IP, TMG-USB and Balluff,
``conformance.live``):

- a port that is an integer through ``__index__`` only is the port it
  stands for: every port operation makes its exchange once and takes the
  master's answer from that port;
- the octets a write sends are the caller's octets as they were when the
  write took them, whatever the conversion of an argument after them (a
  statistics record) does to the caller's buffer; an index converted before
  them that moves the buffer leaves nothing freed to be read (cases in child
  processes: reading freed memory may end the interpreter);
- a member of another enumeration given as a port mode is taken by its
  integer, as every family takes it (the simulator too)."""

import pytest

from conformance.live import live
from fakes.child import run_cases
from fakes.hostile import IndexOnly
from velmora.base._KorvaneBase import IoddMasterDriver

FAMILIES = ("TMG-IP", "TMG-USB", "Balluff")
Mode, DioMode = IoddMasterDriver.Mode, IoddMasterDriver.DioMode


@pytest.fixture(scope="module", params=FAMILIES)
def subject(request):
    with live(request.param) as s:
        yield s


def codes(subject):
    return [request[3] for request in subject.row.sent(subject)]


# (name, the call with the port, the request code it sends once)
PORT_CALLS = [
    ("write", lambda m, p: m.write(p, 0x18, 0, b"tag", None), 0x03),
    ("read", lambda m, p: m.read(p, 0), 0x02),
    ("getMode", lambda m, p: m.getMode(p), 0x0E),
    ("getPortConfig", lambda m, p: m.getPortConfig(p, cqModeOnly=True), 0x10),
    ("getPortMode", lambda m, p: m.getPortMode(p), 0x10),
    ("setPortConfig", lambda m, p: m.setPortConfig(p, Mode.OPERATE, lastPort=False), 0x0F),
    ("setWriteProcessDataValid", lambda m, p: m.setWriteProcessDataValid(p, True), 0x01),
    ("readProcessData", lambda m, p: m.readProcessData(p, None), 0x0A),
    ("writeProcessData", lambda m, p: m.writeProcessData(p, b"\x01", None), 0x0B),
]


@pytest.mark.parametrize("name, call, code", PORT_CALLS, ids=[c[0] for c in PORT_CALLS])
def test_a_port_given_through_index_only_is_that_port(subject, name, call, code):
    before = codes(subject).count(code)
    call(subject.master, IndexOnly(subject.port))
    assert codes(subject).count(code) == before + 1


OCTETS_SCRIPT = """
import ctypes
from conformance.live import live
from fakes.hostile import ResizedBuffer, Resizing

ORIGINAL = b"ABCDEFGHIJKLMNOPQRST"

class Wiping:
    '''A statistics record whose truth wipes and moves the caller's buffer.'''
    def __init__(self, data):
        self.data = data
    def __bool__(self):
        ctypes.memset(self.data.buffer, 0, len(ORIGINAL))
        self.data.resize()
        return False

def run(case):
    family, how = case
    with live(family) as s:
        m, port, fake = s.master, s.port, s.fake
        data = ResizedBuffer(ORIGINAL)
        error = None
        try:
            if how == "write, index moves data":
                m.write(port, Resizing(0x18, data), 0, data.buffer, None)
            elif how == "write, stat wipes data":
                m.write(port, 0x18, 0, data.buffer, Wiping(data))
            elif how == "writeProcessData, stat wipes data":
                m.writeProcessData(port, data.buffer, Wiping(data))
        except Exception as e:
            error = [type(e).__name__, str(e)]
        stored = fake.devices[port].objects.get((0x18, 0))
        written = fake.pdOut.get(port)
        return {"error": error, "stored": stored.hex() if stored else None,
                "written": written.hex() if written else None}
"""

ORIGINAL = b"ABCDEFGHIJKLMNOPQRST".hex()
# (how, the error, what the device stores at 0x18, what the master's output
# holds)
OCTETS_CASES = [
    # the index came first: the write takes the moved buffer (4 MiB), which
    # is too long, and sends nothing
    ("write, index moves data", ["DriverException", "Parameter length exceeded"], None, None),
    ("write, stat wipes data", None, ORIGINAL, None),
    ("writeProcessData, stat wipes data", None, None, ORIGINAL),
]


@pytest.fixture(scope="module")
def octets_outcomes():
    cases = [[family, how] for family in FAMILIES for how, *_ in OCTETS_CASES]
    return {tuple(c): found for c, found in zip(cases, run_cases(OCTETS_SCRIPT, cases))}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("how, error, stored, written", OCTETS_CASES,
                         ids=[c[0] for c in OCTETS_CASES])
def test_the_octets_sent_are_those_the_write_took(octets_outcomes, family, how, error, stored,
                                                 written):
    assert octets_outcomes[family, how] == {"error": error, "stored": stored,
                                            "written": written}


@pytest.mark.parametrize("family", FAMILIES[:2] + ("Sim",))
def test_a_member_of_another_enumeration_is_taken_by_its_integer(family):
    # DioMode.OUTPUT is 2: the C/Q mode 2, SIO_INVERTED_INPUT, in every family
    with live(family) as s:
        s.master.setPortConfig(s.port, DioMode.OUTPUT, lastPort=False)
        assert s.master.getPortMode(s.port) is Mode.SIO_INVERTED_INPUT
        assert s.master._portModes[s.port] is Mode.SIO_INVERTED_INPUT
