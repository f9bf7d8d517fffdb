"""The README's commands as a user runs them, in a shell, with pip and
python standing in that note each call and the compiler it was given
(``CXX``). Each ``pip install`` chooses its compiler anew from ``CXX``
(pip builds in a new environment each time, and the build folder's CMake
settings are made again there), so the build with clang must give it to the
install and to the test command alike: the commands of "Try it" and "Test",
after one ``export``."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from fakes.child import WHOLE_LIMIT
from fakes.documents import code_blocks, section

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def commands(title):
    """The shell commands of the README's section ``## <title>``."""
    return code_blocks(section(README.read_text(encoding="utf-8"), title), "sh")


def run_noting_calls(script, folder):
    """Runs ``script`` in bash (stopping at the first failure) in a new
    ``folder``, with pip and python standing in; their calls as ``(command
    line, CXX)``, in order."""
    bash = shutil.which("bash")
    if bash is None:
        pytest.skip("bash is not installed")
    stubs = folder / "bin"
    stubs.mkdir(parents=True)
    calls = folder / "calls"
    for name in ("pip", "python"):
        stub = stubs / name
        stub.write_text('#!/bin/sh\nprintf "%%s|%%s\\n" "%s $*" "${CXX-}" >> "%s"\n'
                        % (name, calls))
        stub.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "CXX"}
    env["PATH"] = str(stubs) + os.pathsep + env["PATH"]
    subprocess.run([bash, "-e", "-c", script], env=env, cwd=folder, check=True, timeout=WHOLE_LIMIT)
    return [tuple(line.split("|")) for line in calls.read_text().splitlines()]


def test_the_build_with_clang_installs_and_tests_with_clang(tmp_path):
    clang = [block for block in commands("Build") if "clang" in block]
    assert len(clang) == 1, "one shell block of the Build section builds with clang"
    calls = run_noting_calls(clang[0], tmp_path / "clang")
    installs = [cxx for line, cxx in calls if line.startswith("pip install")]
    assert len(installs) == 2 and set(installs) == {"clang++"}, calls
    # the commands of a new user, and nothing else
    plain = run_noting_calls("\n".join(commands("Try it") + commands("Test")), tmp_path / "plain")
    assert [line for line, _ in calls] == [line for line, _ in plain]
