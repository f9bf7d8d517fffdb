"""Every public call refuses a wrong argument by name before anything
changes: the sweep of ``fakes.sweep`` over the whole public surface (every
callable of the four modules, as the API reference lists them), on live
receivers (the module objects, then for every row of the conformance table
its master connected to its fake, its base driver and a device driver),
with the wrong values of ``fakes.wrong_values`` chosen by each parameter's
role. A public call added later is swept without a row written for it: a
parameter whose role the sweep cannot tell, or a member no receiver
reaches, fails here until the tables say what it is.

The sweep runs once, in batched child processes (a crash or a hang names
its case and the next child goes on); the tests below read its report."""

import pytest

from fakes import sweep


@pytest.fixture(scope="module")
def report():
    return sweep.run()


def listing(lines, limit=200):
    shown = "\n".join(lines[:limit])
    more = len(lines) - limit
    return shown + ("\n... and %d more" % more if more > 0 else "")


def test_no_wrong_argument_crashes_or_hangs_the_process(report):
    assert report.cases > 0
    assert not report.troubles, listing(["%s: %s" % t for t in sorted(report.troubles.items())])


def test_every_parameter_has_a_role_and_every_member_is_reached(report):
    assert not report.unclassified, "parameters of no known role:\n" + listing(report.unclassified)
    assert not report.unreached, "members no receiver reaches:\n" + listing(report.unreached)


def test_every_wrong_argument_is_refused_by_name_before_anything_changes(report):
    faults = ["%s: %s" % f for f in sorted(report.faults.items())]
    assert not faults, "%d calls:\n%s" % (len(faults), listing(faults))
