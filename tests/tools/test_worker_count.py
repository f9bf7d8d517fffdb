"""How many processes a test run takes (tests/conftest.py). The pytest
configuration asks for ``-n auto``: the whole suite gets the pool; any
other selection as many processes as its expected time can use, from what
earlier runs recorded in pytest's cache and, unless the files named are
known to be light, a collection in a child process; ``-n N`` and the
variable PYTEST_XDIST_AUTO_NUM_WORKERS say their own number.

Each case runs pytest's command line in this process, on a cache folder
holding the record the case gives, up to the point where pytest-xdist has
chosen its processes, and ends it there: no test runs and no worker
starts. A record is made of a real run's too."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
POOL = max(2, 2 * len(os.sched_getaffinity(0)))
FILE = "tests/master/test_event_timer.py"  # 52 tests
OTHER = "tests/tools/test_kinds_listed.py"  # 5 tests
GROUPED = "tests/korvane/test_close_bound.py"  # 3 tests, one xdist group
SOME = ["-k", "arrival or assigning"]  # 5 tests of FILE


class ChosenWorkers:
    """Ends the command line's run once pytest-xdist has chosen its worker
    processes (its own step of the same hook runs first) and keeps how
    many it chose."""

    count = None

    def pytest_cmdline_main(self, config):
        self.count = len(config.option.tx or ())
        return 0


class Listed:
    """Keeps the node ids a collection selects."""

    ids = ()

    def pytest_collection_finish(self, session):
        self.ids = [item.nodeid for item in session.items]


@pytest.fixture
def node_ids():
    """The node ids of the tests of FILE, OTHER and GROUPED."""
    listed = Listed()
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.chdir(ROOT)
        assert pytest.main([FILE, OTHER, GROUPED, "--collect-only", "-q", "-n", "0",
                            "-p", "no:cacheprovider"], plugins=[listed]) == 0
    return listed.ids


def pool(count):
    return min(POOL, count)


# (arguments, seconds each test of a file took, files known whole, processes, collected)
@pytest.mark.parametrize("args, took, whole, count, collects", [
    ([], {}, (), POOL, False),
    ([], {FILE: 0.05}, (FILE,), POOL, False),
    (["tests/examples"], {}, (), 0, True),
    ([FILE], {}, (), 0, True),
    ([FILE], {FILE: 0.05}, (FILE,), 0, False),
    ([FILE, OTHER], {FILE: 0.05, OTHER: 0.5}, (FILE, OTHER), 0, False),
    ([FILE], {FILE: 0.05}, (), 0, True),
    ([FILE], {FILE: 1.0}, (FILE,), pool(5), True),
    ([FILE], {FILE: 10.0}, (FILE,), POOL, True),
    ([FILE + "::test_arrival_order_of_buffered_events", FILE + "::test_assigning_the_period"],
     {FILE: 1.0}, (FILE,), 0, True),
    ([FILE, *SOME], {FILE: 1.0}, (FILE,), 0, True),
    (["-o", "testpaths=tests/examples", "-k", "document"], {}, (), 0, True),
    ([FILE, OTHER], {FILE: 1.0, OTHER: 1.0}, (FILE, OTHER), pool(5), True),
    ([GROUPED], {GROUPED: 30.0}, (GROUPED,), 0, True),
    ([FILE, GROUPED], {FILE: 1.0, GROUPED: 5.0}, (FILE, GROUPED), pool(4), True),
    ([FILE, "--collect-only"], {}, (), 0, False),
    (["-n", "3", FILE], {}, (), 3, False),
    (["-n", "3"], {}, (), 3, False),
    (["-n", "0"], {}, (), 0, False),
], ids=["whole suite", "whole suite, files recorded light", "directory",
        "file never run", "light file", "two light files", "light file, never collected whole",
        "heavy file", "very heavy file", "two tests of a heavy file", "-k in a heavy file",
        "-k over the suite", "two heavy files",
        "one heavy group", "heavy file and a group", "--collect-only", "-n 3 and a file",
        "-n 3", "-n 0"])
def test_the_selection_chooses_the_number_of_processes(
        monkeypatch, tmp_path, node_ids, args, took, whole, count, collects):
    write_record(tmp_path, record(node_ids, took, whole))
    collections = watch_collections(monkeypatch)
    monkeypatch.delenv("PYTEST_XDIST_AUTO_NUM_WORKERS", raising=False)
    assert chosen_workers(monkeypatch, tmp_path, args) == count
    assert bool(collections) == collects


def test_a_file_in_part_recorded_counts_the_others_as_unknown(monkeypatch, tmp_path, node_ids):
    """20 of FILE's 52 tests recorded at 0.9 s: 18 s, and the 32 others at
    the mean assumed for a test never run, which lifts the file above two
    processes' share: a child collection decides (two processes)."""
    made = record(node_ids, {FILE: 0.9}, (FILE,))
    made["tests"] = dict(list(made["tests"].items())[:20])
    write_record(tmp_path, made)
    collections = watch_collections(monkeypatch)
    monkeypatch.delenv("PYTEST_XDIST_AUTO_NUM_WORKERS", raising=False)
    assert chosen_workers(monkeypatch, tmp_path, [FILE]) == pool(2)
    assert collections


@pytest.mark.parametrize("args", [[], [FILE], [FILE, OTHER]],
                         ids=["whole suite", "one file", "two files"])
def test_the_variable_says_the_number_whatever_the_selection(monkeypatch, tmp_path, args):
    collections = watch_collections(monkeypatch)
    monkeypatch.setenv("PYTEST_XDIST_AUTO_NUM_WORKERS", "5")
    assert chosen_workers(monkeypatch, tmp_path, args) == 5
    assert not collections


@pytest.mark.parametrize("args, whole", [
    ([OTHER, "-n", "2"], True),
    ([OTHER, "-n", "0"], True),
    ([OTHER + "::test_no_kind_is_declared_twice", "-n", "0"], False),
    ([OTHER, "-n", "0", "-k", "twice"], False),
], ids=["pool", "one process", "a test named", "-k"])
def test_a_run_records_what_its_tests_took(tmp_path, args, whole):
    """The run's own process records each test that ran (with -n 2 from
    the workers' reports) and, where it collected its files whole, how many
    tests each held."""
    done = subprocess.run([sys.executable, "-m", "pytest", *args, "-q", "-p", "no:randomly",
                           "-o", f"cache_dir={tmp_path}"], cwd=ROOT,
                          capture_output=True, text=True, timeout=600, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    record = json.loads((tmp_path / "v/tests/durations").read_text())
    listed = Listed()
    with pytest.MonkeyPatch.context() as monkeypatch:
        monkeypatch.chdir(ROOT)
        assert pytest.main([*args, "--collect-only", "-n", "0", "-p", "no:cacheprovider"],
                           plugins=[listed]) == 0
    assert sorted(record["tests"]) == sorted(listed.ids)
    assert all(seconds >= 0 for seconds in record["tests"].values())
    assert record["files"] == ({OTHER: 5} if whole else {})


def record(node_ids, took, whole):
    """A record as earlier runs leave it: each test of a file of ``took``
    taking its seconds, the files of ``whole`` collected whole."""
    tests = {test: seconds for file, seconds in took.items()
             for test in node_ids if test.startswith(file + "::")}
    files = {file: sum(test.startswith(file + "::") for test in node_ids) for file in whole}
    return {"tests": tests, "files": files}


def write_record(folder, made):
    """Puts a record where pytest's cache in this folder holds it."""
    path = folder / "v" / "tests" / "durations"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(made))


def watch_collections(monkeypatch):
    """The child collections the choice runs, as a list that grows."""
    runs = []
    run = subprocess.run

    def watched(command, *args, **kwargs):
        if "--collect-only" in command:
            runs.append(command)
        return run(command, *args, **kwargs)

    monkeypatch.setattr(subprocess, "run", watched)
    return runs


def chosen_workers(monkeypatch, cache, args):
    """The number of worker processes ``python -m pytest <args>`` started
    in the project's folder, with this cache folder, would take."""
    monkeypatch.chdir(ROOT)
    chosen = ChosenWorkers()
    assert pytest.main([*args, "-s", "-o", f"cache_dir={cache}"], plugins=[chosen]) == 0
    return chosen.count
