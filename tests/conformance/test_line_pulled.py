"""A serial line that fails under the driver, for every row whose link is a
serial line: the cable pulled while the line is idle, or while a read waits
for its answer, and a write the system refuses. Whichever step of the
exchange meets the failure (the check of what waits before the request, the
write, a read of the answer), the read fails with the serial package's
error, not its time-out, and the master reports its connection faulty until
a good exchange."""

import errno

import pytest
import serial

from conformance.table import rows
from peers.scripted import GONE

SERIAL_ROWS = [row for row in rows() if row.SERIAL_LINE]


def pulled_while_idle(row, subject):
    """The fake's terminal closed between two reads."""
    assert row.wire(subject).close()


def pulled_while_waiting(row, subject):
    """The fake closes its terminal once the read's request has come, the
    answer not sent."""
    row.wire(subject).misbehave(GONE)


def write_refused(row, subject):
    """The line's write fails with the system's error, as a port that went
    away makes it (a line that passes the error on as it is); undone by the
    function answered."""
    line = subject.master.handle

    def write(data):
        raise OSError(errno.EIO, "Input/output error")

    line.write = write
    return lambda: delattr(line, "write")


@pytest.mark.parametrize("row", SERIAL_ROWS, ids=repr)
@pytest.mark.parametrize("pull, text", [
    (pulled_while_idle, None),
    (pulled_while_waiting, None),
    (write_refused, "write failed: .*Input/output error"),
], ids=["idle", "waiting", "write"])
def test_a_line_that_fails_is_reported_as_gone(row, subject, pull, text):
    """The read fails with the serial package's error (not the system's
    OSError of the check of what waits before the request, nor the serial
    time-out) and hasConnectionError() is True, whether the terminal closed
    before the read or while it waited, or the write failed; a good exchange
    clears it."""
    m, port = subject.master, subject.port
    index, data = row.RW
    assert m.write(port, index, 0, data, None) == 0
    assert m.hasConnectionError() is False
    undo = pull(row, subject)
    with pytest.raises(serial.SerialException, match=text) as failed:
        m.read(port, index)
    assert not isinstance(failed.value, serial.SerialTimeoutException)
    assert m.hasConnectionError() is True
    if undo is not None:
        # a good exchange clears the mark
        undo()
        assert m.read(port, index) == data
        assert m.hasConnectionError() is False
