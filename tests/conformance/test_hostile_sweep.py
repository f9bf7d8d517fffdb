"""Every family's master, base driver and device driver called with
arguments that turn on them from their own code (``fakes.hostile_values``):
a conversion that disconnects the master or closes the base driver, octets
that move under a view or lie about their length. No call crashes or hangs
(a wait for a lock that its own thread holds is a hang), none ends in a
raw error from inside, and a call whose base driver its argument closed
ends with the package's error. A family added to the conformance table is
swept without a line here."""

import pytest

from conformance.table import rows


@pytest.fixture(scope="module")
def report():
    from fakes.sweep import run

    return run(tables=("fakes.hostile_values:LINK",))


def test_every_family_is_swept(report):
    # a body that families share is swept on the first that reaches it
    # (TMG-IP's on Balluff, its subclass), each family's own on it
    assert {row.name for row in rows()} <= report.groups
    assert report.cases > 0


def test_no_hostile_argument_crashes_or_hangs_a_call(report):
    assert not report.troubles, "\n".join("%s: %s" % t for t in sorted(report.troubles.items()))


def test_no_hostile_argument_ends_a_call_in_a_fault(report):
    assert not report.faults, "\n".join("%s: %s" % f for f in sorted(report.faults.items()))
