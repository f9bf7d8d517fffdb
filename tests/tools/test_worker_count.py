"""How many processes a test run takes (tests/conftest.py). The pytest
configuration asks for ``-n auto``: the whole suite and a directory get the
pool, test files named on the command line one process each, a single file
none (it runs in pytest's own process, as with ``-n 0``); ``-n N`` and the
variable PYTEST_XDIST_AUTO_NUM_WORKERS say their own number.

Each case runs pytest's command line in this process up to the point where
pytest-xdist has chosen its processes, and ends it there: nothing is
collected and no process started."""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
POOL = max(2, 2 * len(os.sched_getaffinity(0)))
FILE = "tests/master/test_event_timer.py"
OTHER = "tests/brandolt/test_driver_options.py"


class ChosenWorkers:
    """Ends the command line's run once pytest-xdist has chosen its worker
    processes (its own step of the same hook runs first) and keeps how
    many it chose."""

    count = None

    def pytest_cmdline_main(self, config):
        self.count = len(config.option.tx or ())
        return 0


@pytest.mark.parametrize("args, count", [
    ([], POOL),
    (["tests"], POOL),
    (["tests/master"], POOL),
    ([FILE, "tests/master"], POOL),
    ([FILE], 0),
    ([FILE + "::test_arrival_order_of_buffered_events"], 0),
    ([FILE + "::test_assigning_the_period", FILE + "::test_arrival_order_of_buffered_events"], 0),
    ([str(ROOT / FILE)], 0),
    ([FILE, OTHER], 2),
    ([FILE, OTHER, FILE + "::test_assigning_the_period"], 2),
    (["-n", "3", FILE], 3),
    (["-n", "3"], 3),
    (["-n", "0"], 0),
], ids=["whole suite", "tests", "directory", "file and directory", "one file", "one test",
        "two tests of one file", "absolute path", "two files", "two files and a test",
        "-n 3 and a file", "-n 3", "-n 0"])
def test_the_selection_chooses_the_number_of_processes(monkeypatch, args, count):
    monkeypatch.delenv("PYTEST_XDIST_AUTO_NUM_WORKERS", raising=False)
    assert chosen_workers(monkeypatch, args) == count


@pytest.mark.parametrize("args", [[], [FILE], [FILE, OTHER]],
                         ids=["whole suite", "one file", "two files"])
def test_the_variable_says_the_number_whatever_the_selection(monkeypatch, args):
    monkeypatch.setenv("PYTEST_XDIST_AUTO_NUM_WORKERS", "5")
    assert chosen_workers(monkeypatch, args) == 5


def chosen_workers(monkeypatch, args):
    """The number of worker processes ``python -m pytest <args>`` started
    in the project's folder would take."""
    monkeypatch.chdir(ROOT)
    chosen = ChosenWorkers()
    assert pytest.main([*args, "-s", "-p", "no:cacheprovider"], plugins=[chosen]) == 0
    return chosen.count
