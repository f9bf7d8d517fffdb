"""A wrong argument is named whether the receiver is connected or not:
every family's master and device driver, disconnected, are given the
values their declared converters refuse (``fakes.unconnected_values``),
and each call ends in its converter's error, not in the receiver's
NotConnectedException: the arguments are converted before the state is
looked at."""

import pytest


@pytest.fixture(scope="module")
def report():
    from fakes import sweep

    return sweep.run(tables=("fakes.unconnected_values:UNCONNECTED",))


def test_a_receiver_not_connected_names_a_wrong_argument(report):
    assert report.cases > 0
    assert not report.troubles, "\n".join("%s: %s" % t for t in sorted(report.troubles.items()))
    assert not report.faults, "\n".join("%s: %s" % f for f in sorted(report.faults.items()))
