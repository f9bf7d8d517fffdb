"""How many processes a test run takes. Without "-n" the tests run in
pytest's own process: a file, a ``-k`` selection, one process and one
collection, as with "-n 0", and no pytest started beside it. The README's
command ("-n auto --dist loadgroup") runs the suite in a pool
(tests/conftest.py sizes it: two processes for each CPU, at least two; the
variable PYTEST_XDIST_AUTO_NUM_WORKERS says another number), the tests of
an xdist group in one of its processes; CI runs its tests with that
command.

Each case runs pytest in a child process, in the project's folder, with
``fakes.pytest_runs`` loaded into every pytest process of the run: what it
notes (the processes, their collections, the pool chosen) is what a run
cost."""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from fakes import pytest_runs
from fakes.child import WHOLE_LIMIT
from fakes.documents import code_blocks, section

ROOT = Path(__file__).resolve().parents[2]
FILE = "tests/tools/test_kinds_listed.py"
# the tests of two names, picked from the whole suite
PICKED = ["-k", "test_arrival_order_of_buffered_events or test_assigning_the_period"]
POOL = max(2, 2 * len(os.sched_getaffinity(0)))


def readme_test_command():
    """The arguments of the README's test command after ``python -m
    pytest``."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    lines = [line for block in code_blocks(section(text, "Test"), "sh")
             for line in block.splitlines()]
    commands = [c.strip() for line in lines for c in line.split("&&")
                if c.strip().startswith("python -m pytest")]
    assert len(commands) == 1, lines
    return shlex.split(commands[0])[3:]


def run_noted(tmp_path, args, end_at_pool=False, **variables):
    """Runs ``python -m pytest <args>`` in the project's folder and answers
    the notes of ``fakes.pytest_runs`` (each process, collection and pool),
    without their process ids, and the process ids of the run."""
    noted = tmp_path / ("noted-%d" % len(list(tmp_path.iterdir())))
    # (not the variables of this run: its options, its pool, its worker's)
    env = {name: value for name, value in os.environ.items()
           if name not in ("PYTEST_ADDOPTS", "PYTEST_CURRENT_TEST")
           and not name.startswith("PYTEST_XDIST_")}
    env.update(variables, PYTEST_PLUGINS="fakes.pytest_runs", **{pytest_runs.NOTED: str(noted)})
    if end_at_pool:
        env[pytest_runs.END] = "1"
    done = subprocess.run([sys.executable, "-m", "pytest", *args, "-q", "-p", "no:cacheprovider"],
                          cwd=ROOT, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=WHOLE_LIMIT, check=False)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    notes = pytest_runs.noted(noted)
    return ([{k: v for k, v in note.items() if k != "pid"} for note in notes],
            {note["pid"] for note in notes})


@pytest.mark.parametrize("args", [[FILE], PICKED], ids=["a file", "-k over the suite"])
def test_a_part_of_the_suite_runs_in_pytests_own_process(tmp_path, args):
    alone, processes = run_noted(tmp_path, args)
    assert [note["what"] for note in alone] == ["process", "collection"]
    assert alone[0]["worker"] is False and alone[1]["tests"] > 0
    assert len(processes) == 1
    assert run_noted(tmp_path, [*args, "-n", "0"])[0] == alone


def test_the_readme_command_runs_the_suite_in_a_pool(tmp_path):
    args = readme_test_command()
    notes, _ = run_noted(tmp_path, args, end_at_pool=True)
    assert notes == [{"what": "pool", "workers": POOL, "dist": "loadgroup"}]
    # the variable says another number
    notes, _ = run_noted(tmp_path, args, end_at_pool=True, PYTEST_XDIST_AUTO_NUM_WORKERS="3")
    assert notes == [{"what": "pool", "workers": 3, "dist": "loadgroup"}]


def test_ci_runs_the_readme_command():
    """Every pytest run of CI (the host's, the version tests', Debian's)
    asks for the README's pool: in one process the suite would take CI
    past its time."""
    options = readme_test_command()
    runs = []
    for script in (".ci/run", "tools/debian-python"):
        for line in (ROOT / script).read_text(encoding="utf-8").splitlines():
            code = line.split("#", 1)[0]
            if re.search(r"python\"? -m pytest\b", code):
                runs.append((script, code.strip()))
    assert len(runs) >= 4, runs
    assert [run for run in runs if " ".join(options) not in run[1]] == []
