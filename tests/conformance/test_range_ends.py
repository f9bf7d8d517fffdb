"""What a parameter declares it takes, the call takes: every declared range
(an octet, a field, a ranged integer) is tried at its low and its high end
on every family (``fakes.range_ends``), and no call refuses an end of its
own declaration as a wrong argument (a port declared "0 to 255" of a master
with 4 ports did)."""

import pytest


@pytest.fixture(scope="module")
def report():
    from fakes import sweep

    return sweep.run(tables=("fakes.range_ends:ENDS",))


def test_no_call_refuses_an_end_of_its_declared_range(report):
    assert report.cases > 0
    assert not report.troubles, "\n".join("%s: %s" % t for t in sorted(report.troubles.items()))
    assert not report.faults, "\n".join("%s: %s" % f for f in sorted(report.faults.items()))
