"""docs/FAKES.md tells a user how to run a family's driver against its fake
master: its example runs as written, from the root of the source tree, and
prints what the document says; its table names a fake and a behaviour-suite
row that exist for every family the README lists."""

import os
import re
import subprocess
import sys
from pathlib import Path

from fakes.child import PACKAGE_ROOT
from fakes.documents import code_blocks

ROOT = Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "docs" / "FAKES.md"


def test_the_example_runs_as_written_and_prints_what_the_document_says():
    text = DOCUMENT.read_text(encoding="utf-8")
    [example] = code_blocks(text)
    [printed] = code_blocks(text, "text")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", example], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == printed


def test_every_family_has_a_fake_and_a_row_that_exist():
    text = DOCUMENT.read_text(encoding="utf-8")
    # the README's table of the masters it drives: the base driver's name
    masters = (ROOT / "README.md").read_text(encoding="utf-8").split("## Set-up")[0]
    families = set(re.findall(r'^\|[^|]*\|[^|]*\| `("[\w-]+")`', masters, re.M))
    rows = [line for line in text.splitlines() if line.startswith('| `"')]
    documented = {re.match(r'\| `("[\w-]+")`', line).group(1) for line in rows}
    assert families and families <= documented
    for line in rows:
        cells = [c.strip() for c in line.split("|")[1:-1]]
        fake = re.match(r"`([\w.]+\.py)`", cells[1])
        if fake:
            assert (ROOT / "tests" / "peers" / fake.group(1)).is_file(), line
        row = re.match(r"`(row_\w+\.py)`", cells[4]).group(1)
        assert (ROOT / "tests" / "conformance" / row).is_file(), line
