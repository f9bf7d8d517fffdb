"""A pytest plugin that notes what a test run costs in processes: each
pytest process that starts (whether it is a worker of pytest-xdist), each
collection one makes (how many tests it selected), and the pool a run with
``-n`` chooses. Loaded into every pytest process of a run, the workers and
any pytest that the run itself starts, through the variable PYTEST_PLUGINS
("fakes.pytest_runs"); the notes go, one JSON object a line, to the file the
variable NOTED names, and nothing is noted without it.

With the variable END set, a run ends once pytest-xdist has chosen its
pool, before anything is collected: its note "pool" says how many workers
it would start and how it would hand them the tests."""

import json
import os

NOTED = "VELMORA_PYTEST_NOTED"
END = "VELMORA_PYTEST_END_AT_POOL"


def _note(what, **details):
    path = os.environ.get(NOTED)
    if path:
        # one write of a line, to a file opened for appending: the notes of
        # processes that run side by side do not mix
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"what": what, "pid": os.getpid(), **details}) + "\n")


def pytest_configure(config):
    _note("process", worker=hasattr(config, "workerinput"))


def pytest_cmdline_main(config):
    # runs after pytest-xdist's own step of this hook, which chooses the pool
    if os.environ.get(END):
        _note("pool", workers=len(config.getoption("tx", None) or ()),
              dist=config.getoption("dist", None))
        return 0
    return None


def pytest_collection_finish(session):
    _note("collection", tests=len(session.items))


def noted(path):
    """The notes written to ``path``, in order."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
