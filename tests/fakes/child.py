"""A child interpreter for import scenarios: it starts with an empty module
table, imports the package under test (the one this process imported), runs
a script and answers what the script prints as JSON on its last line.

``run_to_end`` runs a script to the interpreter's own end instead and hands
back how the process ended (exit code, what it wrote), for the tests of a
program that ends while threads are still inside the package. Each of the
two gives its child a bound counted from the moment the child says it runs
(its first statement), not from its spawn: the start of an interpreter is
the machine's, and takes many seconds on a loaded one.

``run_cases`` runs many cases in one child interpreter, one after the
other, and tells how each ended: a case that crashes or hangs the child is
named, and the cases after it go on in a new child.

``Running`` runs a script in the background and reads its lines as they
come, for what must not take the test's own process down with it (a
listener fed what could crash the process); ``Child`` does so for any
program (a virtual X server). Each waits for its child's start with a bound
that a loaded machine meets, and a child that does not start fails the
case that started it, naming why.

The bounds here only end a hang: they are minutes long. A test that checks
a bound of the package (a close that ends within its time-out) has the
child measure it by its own clock and report it."""

import json
import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import velmora.base

from peers.scripted import HANG_LIMIT

# The folder that holds the package ``velmora`` under test.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(velmora.base.__file__)))

# The folder of the tests' own packages (``fakes``, ``peers``), which a script
# run to its end may import.
TESTS_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The variable that hands a child interpreter the descriptor on which it
# says that it runs (PRELUDE does, first; see _run).
READY_VARIABLE = "FAKES_CHILD_READY_FD"

# Helpers a script may use: ``chain(e)``, an error and the errors it was
# raised from, as [type name, text] pairs; ``fail_to_load(name, error)``, a
# package that fails to load with ``error`` from now on (until the finder
# is taken off ``sys.meta_path``, where it stands first).
PRELUDE = '''
import os as _os

# The child runs: said at once on the descriptor its parent gave it for
# that, so that the parent's bound counts from here.
_ready = _os.environ.pop("%s", None)
if _ready is not None:
    _os.write(int(_ready), b"+")
    _os.close(int(_ready))
del _os, _ready

import importlib.abc, json, sys

def chain(e):
    found = []
    while e is not None:
        found.append([type(e).__name__, str(e)])
        e = e.__cause__ or e.__context__
    return found

class FailToLoad(importlib.abc.MetaPathFinder):
    def __init__(self, name, error):
        self.name, self.error = name, error
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error

def fail_to_load(name, error):
    sys.meta_path.insert(0, FailToLoad(name, error))
''' % READY_VARIABLE


# What a script run to its end has besides PRELUDE:
# ``SlowEnd(seconds)``: an object that, released at the interpreter's end,
# sleeps that long there without the interpreter lock. Kept in a global of
# ``__main__`` (as ``run_to_end`` keeps one), it is released after the exit
# functions, once the interpreter has begun to tear itself down, so that
# every daemon thread whose wait ends within that time comes back to the
# interpreter lock during the end: where such a thread stands inside the
# package, the end meets it there in every run, not only when the threads
# happen to be timed so.
# ``Arrivals()``: ``arrive(key)`` tells that one (a thread, a timer) has
# come; ``wait(count)`` waits until ``count`` different ones have, and says
# whether they did within ``ARRIVAL_LIMIT`` seconds (a bound that only ends
# a hang: the threads of a loaded machine may take many seconds to come).
END_PRELUDE = '''
import signal as _signal
import threading as _threading
import time as _time

# Ctrl-C raises KeyboardInterrupt, as in a program started from a terminal,
# also where the suite runs with SIGINT ignored (started in the background),
# which the child inherits.
_signal.signal(_signal.SIGINT, _signal.default_int_handler)

ARRIVAL_LIMIT = 120.0

class SlowEnd:
    def __init__(self, seconds):
        self.sleep, self.seconds = _time.sleep, seconds

    def __del__(self):
        self.sleep(self.seconds)

class Arrivals:
    def __init__(self):
        self._keys, self._came = set(), _threading.Condition()

    def arrive(self, key):
        with self._came:
            self._keys.add(key)
            self._came.notify_all()

    def wait(self, count):
        with self._came:
            return self._came.wait_for(lambda: len(self._keys) >= count, ARRIVAL_LIMIT)
'''


def _environment(unset, variables, *paths):
    """This process's environment without the variables ``unset``, with
    ``variables`` added and ``paths`` first on PYTHONPATH."""
    env = {name: value for name, value in os.environ.items() if name not in unset}
    env.update(variables)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (*paths, env.get("PYTHONPATH")) if p)
    return env


# The longest a child process is waited for to start (to say it runs, or its
# first line): the start of an interpreter takes many seconds on a loaded
# machine (35 to 56 s seen while other runs of the suite shared it), and
# twice as long under a sanitizer. Only a child that hangs reaches it.
START_LIMIT = 300.0

# The longest a child interpreter of run_python or run_to_end runs once it
# has said it runs (its first statement): the import of the package and the
# script, on a loaded machine. Only a child that hangs reaches it.
RUN_LIMIT = 300.0

# The longest close() waits for a child to end once its input is closed,
# before it kills it.
END_LIMIT = 300.0

# The longest a test waits for a child it runs by itself from its spawn to
# its end (``subprocess.run``): its start and its run, each as long as above.
# Only a child that hangs reaches it.
WHOLE_LIMIT = START_LIMIT + RUN_LIMIT

# The longest a case of run_cases or run_batched is waited for once the
# child has started it (a case that hangs the child is named after this):
# it only ends a hang, and is minutes long, as a test's wait for a child's
# line is (``peers.scripted.HANG_LIMIT``). What a case checks of a bound of
# the package, the child measures by its own clock.
CASE_LIMIT = HANG_LIMIT


def _run(argv, env, cwd, limit):
    """Runs ``argv`` (a child interpreter whose script begins with PRELUDE)
    to its end: the ``subprocess.CompletedProcess`` (``returncode``,
    ``stdout``, ``stderr``). ``limit`` counts from the moment the child says
    it runs, within START_LIMIT of its spawn: a child that runs longer is
    killed and ``subprocess.TimeoutExpired`` raised (with what it wrote); one
    that does not say so in time is killed and fails with an AssertionError
    naming START_LIMIT. A child that ends before it said so (its
    interpreter failed) is answered as it ended."""
    readable, writable = os.pipe()
    try:
        with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
            try:
                process = subprocess.Popen(argv, stdout=out, stderr=err, cwd=cwd,
                                           env={**env, READY_VARIABLE: str(writable)},
                                           pass_fds=(writable,))
            finally:
                os.close(writable)
                writable = None

            def written():
                out.seek(0)
                err.seek(0)
                return out.read(), err.read()

            try:
                # the mark, or the end of the pipe where the child ended first
                # (poll: a worker of the suite may hold descriptors past select's
                # reach)
                said = select.poll()
                said.register(readable, select.POLLIN)
                if not said.poll(START_LIMIT * 1000):
                    process.kill()
                    process.wait()
                    raise AssertionError("the child process did not start: it did not say it "
                                         "runs within %s s (START_LIMIT); it wrote %r" % (
                                             START_LIMIT, written()))
                os.read(readable, 1)
                try:
                    process.wait(limit)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    raise subprocess.TimeoutExpired(
                        "the child interpreter (counted from its first statement)", limit,
                        *written()) from None
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            return subprocess.CompletedProcess(argv, process.returncode, *written())
    finally:
        os.close(readable)
        if writable is not None:
            os.close(writable)


def run_python(script, timeout=RUN_LIMIT, args=(), unset=(), cwd=None, **variables):
    """``args`` are the script's arguments (``sys.argv[1:]``); the child's
    environment is this one without the variables ``unset``, with
    ``variables`` added; ``cwd`` its working folder (default: this one's);
    ``timeout`` counts from the child's first statement (``_run``)."""
    done = _run([sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
                _environment(unset, variables, PACKAGE_ROOT), cwd, timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def run_to_end(script, end_pause=0.3, timeout=RUN_LIMIT, args=()):
    """Runs ``script`` (after PRELUDE and END_PRELUDE) in a child interpreter
    that imports the package under test and the tests' own packages, and
    lets it end by itself; answers the ``subprocess.CompletedProcess``
    (``returncode``, ``stdout``, ``stderr``), whatever the end was. With an
    ``end_pause`` (seconds), a ``SlowEnd`` of that pause is kept in the
    global ``_slow_end``. ``timeout`` counts from the child's first statement
    (``_run``: ``subprocess.TimeoutExpired`` past it)."""
    pause = "_slow_end = SlowEnd(%r)\n" % end_pause if end_pause else ""
    code = PRELUDE + END_PRELUDE + pause + textwrap.dedent(script)
    return _run([sys.executable, "-c", code, *args],
                _environment((), {}, PACKAGE_ROOT, TESTS_ROOT), None, timeout)


class Child:
    """A child process (``argv``) whose output is read line by line as it
    comes, each line handed to ``parse`` (the text without its line end by
    default); what it writes to stderr is kept for the report of its end.

    - ``start(test, limit, after)``: the first line that ``test`` takes,
      waited for while the process lives, at most ``limit`` seconds
      (``START_LIMIT``); with ``after``, ``limit`` counts from the first line
      that ``after`` takes (waited for within ``START_LIMIT``): a bound on
      what the child does once it has started, not on its start. A child
      that ends first or says nothing in time is ended and closed, and the
      AssertionError names the cause (its exit, its stderr), so that the
      case that started it fails with it and a later one may start
      another.
    - ``wait_for(test, limit)``: the next line that ``test`` takes, within
      ``limit`` seconds however many other lines come meanwhile; fails
      with how the process ended when its output ends first.
    - ``close()``: closes its input, which a child may wait for as its
      signal to end, and waits for the end (killing it after
      ``END_LIMIT``); ``stop()`` asks it to end (SIGTERM) first."""

    def __init__(self, argv, parse=lambda line: line.rstrip("\n"), env=None):
        self._parse = parse
        self._errors = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self._errors, text=True, env=env)
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, name="child output", daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def alive(self):
        return self.process.poll() is None

    def ended(self):
        """How the process ended: its exit code or signal, and its stderr."""
        code = self.process.wait()
        how = ("killed by %s" % signal.Signals(-code).name if code < 0
               else "exit code %d" % code)
        self._errors.seek(0)
        return "the child process ended (%s): %s" % (how, self._errors.read())

    def wait_for(self, test, limit):
        deadline = time.monotonic() + limit
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no line of the child process within %s s" % limit)
            if line is None:
                raise AssertionError(self.ended())
            found = self._parse(line)
            if test(found):
                return found

    def start(self, test, limit=START_LIMIT, after=None):
        if after is not None:
            self.start(after)
        deadline = time.monotonic() + limit
        try:
            while True:
                try:
                    line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
                except queue.Empty:
                    self.process.kill()
                    raise AssertionError("the child process did not start: no line within "
                                         "%s s; %s" % (limit, self.ended())) from None
                if line is None:
                    raise AssertionError("the child process did not start: %s" % self.ended())
                found = self._parse(line)
                if test(found):
                    return found
        except BaseException:
            self.process.kill()
            self.close()
            raise

    def stop(self):
        if self.alive():
            self.process.terminate()
        self.close()

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:  # it has ended already
            pass
        try:
            self.process.wait(END_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join()
        self.process.stdout.close()
        self._errors.close()


class Running(Child):
    """A child interpreter running ``script`` (after PRELUDE) in the
    background, with the package under test and the tests' own packages
    importable; each line of its output is JSON. With ``ready``, it has
    started once it printed a line that ``ready`` takes (``first``), within
    ``limit`` seconds (``Child.start``). The script may wait for its input
    to close (``sys.stdin.read()``) as its signal to end. ``after``: as
    ``Child.start`` has it."""

    def __init__(self, script, ready=None, limit=START_LIMIT, after=None):
        super().__init__([sys.executable, "-c", PRELUDE + textwrap.dedent(script)],
                         parse=json.loads, env=_environment((), {}, PACKAGE_ROOT, TESTS_ROOT))
        self.first = self.start(ready, limit, after) if ready is not None else None


# -- cases run in batches ----------------------------------------------------------

# The mark of a line a batched child writes for its parent; any other line
# (what the code under test prints) is passed over.
BATCH_MARK = "@batch "


def announce(payload):
    """In a batched child: hands ``payload`` (a JSON value) to the parent,
    at once."""
    sys.__stdout__.write(BATCH_MARK + json.dumps(payload) + "\n")
    sys.__stdout__.flush()


def _batch_line(line):
    return json.loads(line[len(BATCH_MARK):]) if line.startswith(BATCH_MARK) else None


def run_batched(script, args=(), limit=CASE_LIMIT, start_limit=START_LIMIT,
                variables=None):
    """Runs the cases of ``script`` in as few child interpreters as the
    cases let it, and yields what the children announce, in order.

    The script (after PRELUDE, with the package under test and the tests'
    own packages importable, ``variables`` added to its environment) is
    started with the number of the first case
    to run as its first argument and ``args`` after it. It announces
    (``announce``) ``{"start": n, ...}`` before case n and ``{"end": n,
    ...}`` after it, whatever else it likes between them, and ``{"finished":
    count}`` at its end. A case that does not end within ``limit`` seconds,
    or that ends the child (a crash), is yielded as ``{"trouble": n, "what":
    ...}`` (the child killed, or how it ended), and a new child goes on
    from case n + 1. A child that ends or falls silent before its first
    case starts (``start_limit`` from its start, ``limit`` after that) fails
    the run with an AssertionError naming why."""
    first = 0
    while True:
        child = Child([sys.executable, "-c", PRELUDE + textwrap.dedent(script), str(first),
                       *args], parse=_batch_line,
                      env=_environment((), variables or {}, PACKAGE_ROOT, TESTS_ROOT))
        current, started = None, False
        try:
            while True:
                wait = limit if started else start_limit
                try:
                    payload = child.wait_for(lambda p: p is not None, wait)
                except AssertionError as e:
                    hung = str(e).startswith("no line")
                    child.process.kill()
                    if current is None:
                        # the bound that ran out: the start's before the
                        # first case, a case's after it
                        raise AssertionError("the batched child stopped %s: %s" % (
                            "between cases" if started else "before case %d" % first,
                            ("no line within %s s (the limit of a case)" % limit if started
                             else "no line within %s s (the start limit)"
                             % start_limit)
                            if hung else "crashed: %s" % e)) from None
                    what = "hung: no end within %s s" % limit if hung else "crashed: %s" % e
                    yield {"trouble": current, "what": what}
                    first = current + 1
                    break
                if "start" in payload:
                    current, started = payload["start"], True
                elif "end" in payload:
                    current = None
                yield payload
                if "finished" in payload:
                    return
        finally:
            child.close()


# -- a list of cases run in children ---------------------------------------------

# What a script of run_cases ends with: the cases given as its argument (a
# JSON list), from the first the parent names on, each announced before it
# runs and answered after it.
_CASES_LOOP = """
from fakes.child import announce as _announce
_first, _cases = int(sys.argv[1]), json.loads(sys.argv[2])
for _at in range(_first, len(_cases)):
    _announce({"start": _at})
    _announce({"end": _at, "outcome": run(_cases[_at])})
_announce({"finished": len(_cases)})
"""


def run_cases(script, cases, limit=CASE_LIMIT, **variables):
    """Runs ``run(case)`` of ``script`` (after PRELUDE, with the package under
    test and the tests' own packages importable, ``variables`` added to its
    environment) for each of ``cases`` (JSON values) in a child interpreter,
    in their order (``run_batched``). Answers a list with one entry per
    case: what ``run`` answered (a JSON value), or, for a case that ended the
    child or gave no answer within ``limit`` seconds, the text "crashed:
    <how the child ended>" or "hung: ..."; the cases after such a case run
    in a new child."""
    outcomes = [None] * len(cases)
    for payload in run_batched(script + _CASES_LOOP, [json.dumps(cases)], limit,
                               variables=variables):
        if "end" in payload:
            outcomes[payload["end"]] = payload["outcome"]
        elif "trouble" in payload:
            outcomes[payload["trouble"]] = payload["what"]
    return outcomes
