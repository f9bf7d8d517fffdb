"""The simulator example, run as a new user runs it: in a process of its
own, without the test suite's stand-ins on its path, it ends with exit code
0 after printing what each of its steps did, and leaves nothing behind."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "simulator.py"

LANDMARKS = [
    "found master 'sim': Velmora Simulator",
    "port 0: TS-100 plugged in and connected",
    "port 1: PS-200 plugged in and connected",
    "port 0: Velmora TS-100, Temperature sensor, serial number TS1000042",
    "port 1: Velmora PS-200, Pressure sensor, serial number PS2000007",
    "written 250, read back: 250",
    "writing the read-only vendorName is refused: Access denied",
    "port 1: {'Pressure': 2510, 'Switch1': True, 'Switch2': False}",
    "port 1: event 0x8C10 Process variable range overrun",
    "stopped: 200 samples, 0 failed reads",
    "| time | Temperature (IntegerT) | Humidity (UIntegerT) | Alarm (BooleanT) |",
    "the file has 201 lines",
    "200 samples over",
    "devices and master disconnected, base driver closed",
]


def test_the_simulator_example_runs_end_to_end(tmp_path):
    tests = ROOT / "tests"
    path = [p for p in sys.path if p and not Path(p).resolve().is_relative_to(tests)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                          timeout=120, env=env, cwd=tmp_path)
    out = done.stdout
    assert done.returncode == 0, out + done.stderr
    assert done.stderr == ""
    flat = re.sub(r" +", " ", out)
    assert [mark for mark in LANDMARKS if mark not in flat] == []
    # steps in order, no log line of a failure, the stream file's folder removed
    assert re.findall(r"^(\d+)\. ", out, re.M) == [str(n) for n in range(1, 11)]
    assert "] ERROR: " not in out and "] WARNING: " not in out
    stream = re.search(r"sampling every 10 ms into (\S+)", out).group(1)
    assert not os.path.exists(os.path.dirname(stream))
    assert out.rstrip().endswith("Done.")
