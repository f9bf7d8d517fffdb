"""The benches' documented commands (in bench/README.md and in each
script's own text) run against the package installed with a plain
`pip install .`: no `python` on their PYTHONPATH (the checkout's `python/`
holds the package without its compiled modules and would hide the installed
one), and `tests` there for each script that imports the tests' stand-ins
and does not put `tests/` on its path itself."""

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BENCH = ROOT / "bench"
COMMAND = re.compile(r"^(?:Run: *)?(?:PYTHONPATH=(\S*) +)?python bench/(bench_\w+\.py)", re.M)
SCRIPTS = sorted(BENCH.glob("bench_*.py"))


def documented():
    """(where, script, PYTHONPATH entries) of every documented command."""
    found = []
    for source in [BENCH / "README.md"] + SCRIPTS:
        text = source.read_text(encoding="utf-8")
        for line in text.splitlines():
            for path, script in COMMAND.findall(line.strip()):
                found.append((source.name, script, [p for p in path.split(":") if p]))
    return found


def imported(script):
    """The top-level names of the modules that a script imports."""
    names = set()
    for node in ast.walk(ast.parse(script.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module and not node.level:
            names.add(node.module.split(".")[0])
    return names


def uses_test_stand_ins(script, seen=()):
    """Whether the script imports the tests' packages, itself or through
    the scripts beside it that it imports, without putting tests/ on its
    path itself."""
    if re.search(r"sys\.path\.insert\(0, TESTS\)", script.read_text(encoding="utf-8")):
        return False
    names = imported(script)
    if names & {"fakes", "peers"}:
        return True
    return any(uses_test_stand_ins(BENCH / (name + ".py"), seen + (script,))
               for name in names
               if (BENCH / (name + ".py")).exists() and BENCH / (name + ".py") not in seen)


COMMANDS = documented()


def test_every_documented_bench_exists_and_each_script_is_documented():
    assert {script for _, script, _ in COMMANDS} <= {s.name for s in SCRIPTS}
    readme = {script for where, script, _ in COMMANDS if where == "README.md"}
    assert len(readme) > 20
    own = {script for where, script, _ in COMMANDS if where == script}
    # bench_binding.py prints its usage from argparse
    assert own | {"bench_binding.py"} >= {s.name for s in SCRIPTS}


@pytest.mark.parametrize("where, script, path", COMMANDS,
                         ids=["%s:%s" % (w, s) for w, s, _ in COMMANDS])
def test_a_documented_command_runs_against_the_installed_package(where, script, path):
    assert "python" not in path
    needs_tests = uses_test_stand_ins(BENCH / script)
    assert ("tests" in path) == needs_tests, \
        "tests on PYTHONPATH exactly when the script imports the tests' stand-ins"
