"""The bounds of the tests' child processes (``fakes.child``): a child's run
is bounded from its first statement, not from its spawn, whose start is the
machine's; a child that does not start fails naming the start's bound, not
a case's."""

import subprocess

import pytest

from fakes import child

# A start that takes longer than the bound given to the run: a site module
# of the child's own that sleeps before its first statement, as a loaded
# machine makes an interpreter's start take many seconds.
SLOW_SITE = "import time\ntime.sleep(%r)\n"


@pytest.fixture
def slow_start(tmp_path):
    def folder(seconds):
        (tmp_path / "sitecustomize.py").write_text(SLOW_SITE % seconds)
        return str(tmp_path)
    return folder


def test_a_run_is_bounded_from_its_first_statement(slow_start):
    # the start takes longer than the bound: counted from the spawn, the run
    # would have run out before its first statement
    bound = 10.0
    out = child.run_python('print(json.dumps("ran"))', timeout=bound,
                           PYTHONPATH=slow_start(bound + 1))
    assert out == "ran"


def test_a_run_that_does_not_start_names_the_start_limit(slow_start, monkeypatch):
    monkeypatch.setattr(child, "START_LIMIT", 1.0)
    with pytest.raises(AssertionError) as failed:
        child.run_python('print(json.dumps("ran"))', PYTHONPATH=slow_start(600))
    assert str(failed.value).startswith(
        "the child process did not start: it did not say it runs within 1.0 s (START_LIMIT)")


def test_a_run_that_hangs_is_ended_at_its_bound():
    with pytest.raises(subprocess.TimeoutExpired) as ended:
        child.run_to_end("import time\ntime.sleep(600)", end_pause=0, timeout=1)
    assert ended.value.timeout == 1


def test_a_batched_child_that_does_not_start_names_the_start_limit():
    # silent before its first case: the start's bound ran out, not a case's
    with pytest.raises(AssertionError) as failed:
        list(child.run_batched("import time\ntime.sleep(600)\n", limit=20.0, start_limit=1.0))
    assert str(failed.value) == (
        "the batched child stopped before case 0: no line within 1.0 s (the start limit)")
