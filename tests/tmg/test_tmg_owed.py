"""The answers a TMG master still owes, on both links (UDP, the USB serial
line): a frame is late only where a request the master owes may have it
(a TMG confirmation names its code and port only); any other frame is the
answer, judged as the request's answer is judged."""

import pytest
import serial

from fakes.lifetime import disconnect
from peers.scripted import ANSWER_LIMIT
from peers.tmg_udp import frame, hexframe
from velmora.base import Brandolt
from velmora.base._Korvane import TmgIpMasterDriver

A = "127.0.0.2"  # the fake master (conftest)
NO_EVENTS = {"eventCheckPeriod": 0}
READ_0 = hexframe("08 00 02 02 00 10 00 00")    # index 16 of port 0
# the master's error answer for port 0 (its error code 5)
MASTER_ERROR_0 = hexframe("06 00 02 02 00 05")
# the time-out of the requests a test leaves unanswered
SHORT = 0.3


@pytest.fixture(params=["TMG-IP", "TMG-USB"])
def tmg(request):
    """A connected master on either link, its fake as ``.fake``;
    ``.short()`` and ``.long()`` set how long its receives wait, and
    ``.TIMED_OUT`` is the error of one that waits in vain."""
    if request.param == "TMG-IP":
        base = request.getfixturevalue("base")
        fake = request.getfixturevalue("model")(A)
        m = TmgIpMasterDriver(base, A, NO_EVENTS, True)
        m.short = lambda: base.refreshOptions({"timeout": SHORT})
        m.long = lambda: base.refreshOptions({"timeout": ANSWER_LIMIT})
        m.TIMED_OUT = TimeoutError
        m.fake = fake
        yield m
        disconnect(m)
    else:
        m = request.getfixturevalue("usb_master")()
        m.short = lambda: m.refreshOptions({"timeout": SHORT})
        m.long = lambda: m.refreshOptions({"timeout": ANSWER_LIMIT})
        m.TIMED_OUT = serial.SerialTimeoutException
        yield m


def test_a_master_error_behind_owed_master_information_is_reported_at_once(tmg):
    """The master information goes unanswered (each sending of it owed);
    the master then answers an ISDU read of port 0 with its error answer for
    that port: the read raises it after its one sending. Taken for the late
    answer of the master information, it leaves the read waiting out its
    whole bound, every sending of it answered by an error it drops."""
    peer = tmg.fake.peer
    peer.on(0x67)   # no answer
    tmg.short()
    with pytest.raises(tmg.TIMED_OUT):
        tmg.getMasterInfo()
    assert peer.settle()
    tmg.long()
    peer.on(0x02, MASTER_ERROR_0)
    count = len(peer.requests)
    with pytest.raises(Brandolt.DriverException) as e:
        tmg.read(0, 16)
    assert str(e.value) == "Unexpected master error code %s: 5" % tmg.address
    assert peer.settle()
    assert peer.requests[count:] == [READ_0]


def test_a_usb_connect_behind_a_burst_of_late_answers(usb_master):
    """A read and the master information give up on a busy master; the
    program disconnects it and connects it again, and the master sends what
    it owed right before its answer to the connect's master information, in
    one piece: the read's answer, then the master information twice. The
    first is late (the read's), and the master information taken is
    followed by the other, which the record drops as late in turn (the
    answer of the request it was taken in place of): the connect works, and
    a read after it answers its value. The check of a master information
    behind the answer taken, made before it knew that, failed the connect
    with "Receive failed"."""
    m = usb_master()
    peer = m.fake.peer
    peer.once(0x02)  # no answer
    peer.once(0x67)
    m.refreshOptions({"timeout": SHORT})
    with pytest.raises(serial.SerialTimeoutException):
        m.read(1, 16)
    with pytest.raises(serial.SerialTimeoutException):
        m.getMasterInfo()
    assert peer.settle()
    m.refreshOptions({"timeout": ANSWER_LIMIT})
    m.disconnect(check=True)
    info = frame(0x67, 0, m.fake.info_payload())
    peer.once(0x67, frame(0x09, 1, "01 2A") + info + info)
    m.connect()
    assert m._masterInfo["Firmware Version"] == "1.0.4"
    assert m.read(1, 16) == b"Fake Vendor"
