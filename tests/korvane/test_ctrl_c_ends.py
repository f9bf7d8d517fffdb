"""A Ctrl-C that comes while a disconnect or a close of a streaming master
runs ends the program: the KeyboardInterrupt reaches the caller (it is never
logged as a failed step, "Stopping the stream failed: KeyboardInterrupt",
and the call never returns as if nothing had happened), and the program,
which does not catch it, ends with it, since no timer of the master is left
running to keep the interpreter waiting.

Each case is a program of its own (a child process) that connects a master
of a family to its fake master (``conformance.live.open_live``), starts a
stream, and disconnects the master or closes its base driver. A real SIGINT
is sent to the program from inside the step under way: when the front end's
logger gets the step's line (the disconnect's first step, "Disconnecting
while streaming active. Stopping it.", the stream stop's "Stopping PD stream
timer..."), or when the stop tells a master that streams on its side to stop
and reads what it still buffers (the last read's exchanges). The program
leaves everything as the interruption leaves it: nothing but the
interruption may end the master's timers."""

import concurrent.futures
import signal
import subprocess

import pytest

from fakes.child import RUN_LIMIT, run_to_end

SCRIPT = """
import signal, sys, threading, warnings
from conformance.live import open_live
from fakes.logger import RecordingLogger
from velmora.base import Brandolt

warnings.simplefilter("ignore")
family, operation, step = sys.argv[1:4]
main = threading.main_thread()
fired = []


def ctrl_c(where):
    # once, in the program's main thread, where the step runs
    if fired or threading.current_thread() is not main:
        return
    fired.append(where)
    print("Ctrl-C at " + where, flush=True)
    signal.raise_signal(signal.SIGINT)


class Printing(RecordingLogger):
    # each line as it comes; the Ctrl-C at the step's line
    def log(self, level, head, msg, *args):
        line = head + msg % args
        print(line, flush=True)
        if step in line:
            ctrl_c(step)


subject, end = open_live(family)   # never ended: the program ends as it is
master, port = subject.master, subject.port
base = master.baseDrv
Brandolt.CommonDriverManager.iodd._logger = Printing(0)


def trapped(name):
    # the master's operation `name`, which the stop calls by name: the Ctrl-C
    # comes as it starts (for the last read: the read of the stop)
    real = getattr(master, name)

    def call(*args, **kwargs):
        if name != "readStreamProcessData" or (args and args[0] is True):
            ctrl_c(name)
        return real(*args, **kwargs)

    setattr(master, name, call)


if step in ("streamProcessDataStopCmd", "readStreamProcessData"):
    trapped(step)

# a stream that the master sends on its side, where the family has one
sampleTime = 250 if family == "ioFly-IP" else 100
timed = None if step.startswith(("Disconnecting", "Stopping")) else False
master.streamProcessDataStart(port, sampleTimeMs=sampleTime, timedSampling=timed)
if operation == "disconnect":
    master.disconnect(force=True)
else:
    base.close()
print("returned", flush=True)
"""

FIRST_STEP = "Disconnecting while streaming active. Stopping it."
TIMER_STEP = "Stopping PD stream timer..."
STOP_COMMAND = "streamProcessDataStopCmd"
LAST_READ = "readStreamProcessData"

# The families whose masters stream on their side (a stop tells them and
# reads what they still buffer); the others stream by timed reads only.
MASTER_SIDE = {"Sim", "TMG-IP", "ifm-IP", "ioFly-IP"}
FAMILIES = ["Sim", "TMG-IP", "Turck-IP", "IQ2-IP", "ifm-IP", "ioFly-IP"]

CASES = [(family, operation, step)
         for family in FAMILIES
         for operation, step in [("disconnect", FIRST_STEP), ("disconnect", TIMER_STEP),
                                 ("close", TIMER_STEP), ("disconnect", STOP_COMMAND),
                                 ("disconnect", LAST_READ), ("close", LAST_READ)]
         if family in MASTER_SIDE or step in (FIRST_STEP, TIMER_STEP)]

def run(case):
    """How the program of ``case`` ended: its exit code and output, or None
    where it did not end within RUN_LIMIT seconds of its first statement (it
    is killed then: only a program that hangs takes that long)."""
    try:
        return run_to_end(SCRIPT, end_pause=0, args=case)
    except subprocess.TimeoutExpired:
        return None


@pytest.fixture(scope="module")
def endings():
    # the programs wait for their masters most of the time: the families at
    # once, each family's one after the other (a fake master may take a
    # fixed TCP port)
    def run_family(family):
        return [(case, run(case)) for case in CASES if case[0] == family]

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(FAMILIES)) as pool:
        return dict(ending for endings in pool.map(run_family, FAMILIES) for ending in endings)


@pytest.mark.parametrize("family, operation, step", CASES)
def test_a_ctrl_c_in_a_disconnect_or_close_ends_the_program(endings, family, operation, step):
    done = endings[(family, operation, step)]
    assert done is not None, "the program did not end within %s s of its start" % RUN_LIMIT
    lines = done.stdout.splitlines()
    assert "Ctrl-C at " + step in lines, (done.stdout, done.stderr)
    assert not [line for line in lines if "KeyboardInterrupt" in line], done.stdout
    assert "returned" not in lines, done.stdout
    # the interruption went on to the program, which ended with it
    assert done.returncode == -signal.SIGINT, (done.returncode, done.stderr)
    assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr
