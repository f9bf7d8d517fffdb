"""The set-up check that the masters' start hooks share: the sampling way
chosen, the sample time in the master's units, and the limits refused."""

import pytest

from velmora.base import Brandolt
from velmora.base._KorvaneBase import IoddMasterDriver

from fakes.master_driver import FrameworkMaster

ADDRESS = "192.168.0.20"

# (sampleTimeMs, scale, minDt, maxDt, minDtTimedMs[, timedSampling]) -> answer
ANSWERS = [
    ((100, 1, 2147483647, -1, 10), (1000, 0.1, True)),    # no master-side: timed
    ((300, 1, 1, 255, 10), (3000, 0.1, True)),            # longer than the master's longest
    ((100, 1, 1, 255, 10), (100, 1, False)),              # master-side in units of 1 ms
    ((100, 1, 1, 255, 10, False), (100, 1, False)),
    ((100, 1, 0, 0, 10, True), (1000, 0.1, True)),
    ((100, 1, 5, 5, 10), (1000, 0.1, True)),
    ((50, 1, 1, 255, 10, "yes"), (500, 0.1, "yes")),      # a given value passes through
    # the quotient is whole although 0.3 / 0.1 is not in binary floating point
    ((0.3, 1, 1, 255, 0.3, True), (3, 0.1, True)),
    ((0.3, 0.1, 1, 255, 10), (3, 0.1, False)),
    ((0.7, 0.1, 1, 255, 10), (7, 0.1, False)),
    ((12.5, 0.5, 1, 255, 10), (25, 0.5, False)),
    ((0.35, 0.1, 1, 255, 10), (3, 0.1, False)),           # still truncated
]

REFUSALS = [
    ((5, 1, 2147483647, -1, 10), Brandolt.NotSupportedError,
     "Hardware streaming not available: " + ADDRESS),
    ((100, 1, 0, 0, 10), Brandolt.DriverException,
     "Hardware streaming not implemented yet: " + ADDRESS),
    ((5, 1, 2147483647, -1, 10, True), Brandolt.DriverException,
     "Too low sample time (min. is 10.0 ms, hw=False): " + ADDRESS),
    ((70000, 1, 1, 255, 10, True), Brandolt.DriverException,
     "Too high sample time (max. is 60000.0 ms, hw=False): " + ADDRESS),
    ((0.5, 1, 1, 255, 10), Brandolt.DriverException,
     "Too low sample time (min. is 1 ms, hw=True): " + ADDRESS),
    ((300, 1, 1, 255, 10, False), Brandolt.DriverException,
     "Too high sample time (max. is 255 ms, hw=True): " + ADDRESS),
]


@pytest.fixture
def m():
    return FrameworkMaster(address=ADDRESS)


@pytest.mark.parametrize("args, answer", ANSWERS)
def test_answers(m, args, answer):
    got = m._checkStreamSetup(*args)
    assert got == answer
    assert [type(v) for v in got] == [type(v) for v in answer]


@pytest.mark.parametrize("args, error, text", REFUSALS)
def test_refusals(m, args, error, text):
    with pytest.raises(error) as err:
        m._checkStreamSetup(*args)
    assert type(err.value) is error
    assert str(err.value) == text


def test_zero_for_false_chooses_master_side(m):
    assert m._checkStreamSetup(100, 1, 1, 255, 10, 0) == (100, 1, False)


def test_master_without_drain_period_of_its_own():
    assert IoddMasterDriver.getStreamPdInterval() == 0
