"""A type checker run on a program as a user runs it: in the program's
folder, where no configuration file of the project's is found.

``check`` runs mypy, with a cache of its own; the stubs of the package from a
folder named by MYPYPATH, or from where an install put them (none named). It
answers the checker's lines: its errors, and with ``notes`` its notes too
(``revealed`` reads the types ``reveal_type`` showed).

``check_pyright`` runs pyright (the PyPI package, which carries the checker
and, with its "nodejs" extra, the runtime it runs on, so that it asks the
network for nothing), the stubs from a folder named by ``stubPath`` in a
configuration file beside the program; it answers the errors in mypy's line
form, "<file>:<line>: error: <message>"."""

import json
import os
import re
import subprocess
import sys

import pytest


def check(program, *options, stubs=None, python=sys.executable, env=None, notes=False):
    """The checker's errors (with ``notes`` its notes too) on the file
    ``program``, run by ``python`` in the program's folder; ``stubs``, a
    folder the checker is told of through MYPYPATH (none: only where the
    interpreter's environment has them); ``env`` the environment (this
    process's without MYPYPATH unless given)."""
    if python == sys.executable:
        pytest.importorskip("mypy")
    folder = program.parent
    env = dict(os.environ if env is None else env)
    env.pop("MYPYPATH", None)
    if stubs is not None:
        env["MYPYPATH"] = str(stubs)
    checked = subprocess.run(
        [python, "-m", "mypy", "--cache-dir", str(folder / ".mypy_cache"),
         "--no-error-summary", "--hide-error-context", "--no-color-output", "--no-pretty",
         *options, program.name],
        cwd=folder, env=env, capture_output=True, text=True, timeout=600)
    assert checked.returncode in (0, 1), checked.stdout + checked.stderr
    kinds = (": error: ", ": note: ") if notes else (": error: ",)
    return [line for line in checked.stdout.splitlines() if any(k in line for k in kinds)]


def revealed(lines):
    """The types ``reveal_type`` showed, by line number; the built-in types
    by their names (``int``, as the checker shows them since version 2, not
    ``builtins.int``)."""
    found = {}
    for line in lines:
        shown = re.match(r"[^:]+:(\d+): note: Revealed type is \"(.*)\"$", line)
        if shown:
            found[int(shown.group(1))] = re.sub(r"\bbuiltins\.", "", shown.group(2))
    return found


# Why the pyright check is skipped where it is.
PYRIGHT_MISSING = "pyright is not installed (the test extra's pyright[nodejs])"


def check_pyright(program, stubs):
    """pyright's errors on the file ``program``, run by this interpreter in
    the program's folder, with the stubs of the folder ``stubs``. Its
    machine-readable output (--outputjson) also keeps it from asking the
    package index for a newer version."""
    pytest.importorskip("pyright", reason=PYRIGHT_MISSING)
    folder = program.parent
    (folder / "pyrightconfig.json").write_text(json.dumps({"stubPath": str(stubs)}),
                                               encoding="utf-8")
    env = dict(os.environ, PYRIGHT_PYTHON_IGNORE_WARNINGS="1")
    checked = subprocess.run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable,
         program.name],
        cwd=folder, env=env, capture_output=True, text=True, timeout=600)
    assert checked.returncode in (0, 1), checked.stdout + checked.stderr
    report = json.loads(checked.stdout)
    return ["%s:%d: error: %s" % (os.path.basename(d["file"]), d["range"]["start"]["line"] + 1,
                                  d["message"])
            for d in report["generalDiagnostics"] if d["severity"] == "error"]
