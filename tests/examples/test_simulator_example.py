"""The simulator example, run as a new user runs it: in a process of its
own, without the test suite's stand-ins on its path, it ends with exit code
0 after printing what each of its steps did (values in their units, the
event its call-back got), and leaves nothing behind unless asked to keep
the stream file."""

import os
import re
import shutil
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
    "AlarmThreshold of the TS-100: 60.0 °C",
    "written 25.0, read back: 25.0 °C",
    "writing the read-only vendorName is refused: Access denied",
    "port 0: Temperature 24.0 °C, Humidity 40 %, Alarm False",
    "port 1: Pressure 2510 mbar, Switch1 True, Switch2 False",
    "port 1: event 0x8C10 Process variable range overrun",
    "the call-back got: master 'sim' port 1: 0x8C10 Process variable range overrun "
    "(Pressure above the range), WARNING, APPEARED, from the DEVICE",
    "stopped: 200 samples, 0 failed reads",
    "| time | Temperature (IntegerT) | Humidity (UIntegerT) | Alarm (BooleanT) |",
    "the file has 201 lines",
    "200 samples over",
    "Temperature min 22.5 °C max 25.5 °C mean",
    "devices and master disconnected, base driver closed",
]


def run_example(cwd, *args):
    """The example's output, run in a process of its own, without the
    test suite's stand-ins on its path."""
    tests = ROOT / "tests"
    path = [p for p in sys.path if p and not Path(p).resolve().is_relative_to(tests)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, str(EXAMPLE), *args], capture_output=True,
                          encoding="utf-8", timeout=120, env=env, cwd=cwd)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    return done.stdout


def test_the_simulator_example_runs_end_to_end(tmp_path):
    out = run_example(tmp_path)
    flat = re.sub(r" +", " ", out)
    assert [mark for mark in LANDMARKS if mark not in flat] == []
    # steps in order, no log line of a failure, the stream file's folder removed
    assert re.findall(r"^(\d+)\. ", out, re.M) == [str(n) for n in range(1, 11)]
    assert "] ERROR: " not in out and "] WARNING: " not in out
    stream = re.search(r"sampling every 10 ms into the stream file (\S+)", out).group(1)
    assert f"The stream file {stream} is removed (--keep keeps it)." in out
    assert not os.path.exists(os.path.dirname(stream))
    assert out.rstrip().endswith("Done.")


def test_keep_leaves_the_stream_file_where_the_example_says(tmp_path):
    out = run_example(tmp_path, "--keep")
    stream = re.search(r"The stream file is kept: (\S+)", out).group(1)
    try:
        with open(stream, encoding="utf-8") as f:
            lines = f.read().splitlines()
        assert lines[0].split("\t") == ["time", "Temperature (IntegerT)",
                                        "Humidity (UIntegerT)", "Alarm (BooleanT)"]
        assert len(lines) == 201
    finally:
        shutil.rmtree(os.path.dirname(stream))
