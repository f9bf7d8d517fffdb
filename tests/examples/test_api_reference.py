"""docs/API.md, the API reference, is what tools/apiref makes of the modules
as built: regenerated in a process of its own (so that nothing a test
changed in this one shows), it must equal the file."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOL = ROOT / "tools" / "apiref"
COMMAND = "PYTHONPATH=python python tools/apiref"


def run_tool(prelude="", call="sys.stdout.write(tool.render())"):
    """The tool loaded in a fresh interpreter, after ``prelude``, and
    ``call`` made of it there: the finished process."""
    code = (prelude + "\nimport sys\nfrom importlib.machinery import SourceFileLoader\n"
            "tool = SourceFileLoader('apiref', %r).load_module()\n" % str(TOOL) + call + "\n")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, encoding="utf-8",
                          timeout=120, env=dict(os.environ, PYTHONHASHSEED="0"), cwd=ROOT)


def generated(prelude=""):
    """The reference as the tool makes it, in a fresh interpreter; prelude
    runs first (in that interpreter)."""
    done = run_tool(prelude)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_reference_is_in_step_with_the_modules():
    current = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    assert generated() == current, (
        "docs/API.md is out of step with the modules: run `%s` and commit the file" % COMMAND)


# A prelude that changes the text of one class.
CHANGED = "from velmora.base import Brandolt\nBrandolt.Logger.__doc__ = 'A changed text.'\n"


def test_the_reference_follows_a_changed_text_and_names_the_command():
    # the check mode compares with the file and names the command to run
    assert "class Logger(object)\n    A changed text.\n" in generated(CHANGED)
    done = run_tool(CHANGED, "sys.exit(tool.main(['apiref', '--check']))")
    assert done.returncode == 1
    assert "out of step with the modules: run %s" % COMMAND in done.stdout


def test_members_stand_with_the_class_that_defines_them():
    text = (ROOT / "docs" / "API.md").read_text(encoding="utf-8")
    # the device-driver operations a front end calls, each once, where defined
    sim = text.split("### `_Pellune.Sim`\n")[1].split("\n### ")[0]
    for signature in ["read(index, subIdx=0, simAccessRightsCheck=True, data=None)",
                      "setReadProcessData(pdIn, invalid=False)",
                      "triggerEvent(event, evtype, mode, source, delay=0)"]:
        assert "\n    %s\n" % signature in sim
    # an inherited operation is not repeated in the subclass
    assert "\n    streamProcessDataStart(" not in sim
    assert text.count("\n    streamProcessDataStart(filename=") == 1
