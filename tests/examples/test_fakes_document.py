"""docs/FAKES.md tells a user how to run a family's driver against its fake
master from a plain script, run from the root of the source tree in a
process of its own with no pytest object: its ifm example prints what the
document says; its script runs every family of its tables, finding the
fake master by discovery, reading the vendor name of the fake's device,
getting the event the device raises in a call-back where the table gives
the family events, and reading the master's data storage where the table
says the fake answers it; its tables name a fake that exists for every
family the README lists."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from fakes.child import PACKAGE_ROOT
from fakes.documents import code_blocks, section

ROOT = Path(__file__).resolve().parents[2]
DOCUMENT = ROOT / "docs" / "FAKES.md"
TEXT = DOCUMENT.read_text(encoding="utf-8")
SCRIPT_SECTION = "Every family from a script"

# The families of the tables, and what the device of each one's fake
# answers at index 16.
VENDOR_NAMES = {
    "Sim": b"Velmora", "TMG-IP": b"Fake Vendor", "Balluff": b"Fake Vendor",
    "TMG-USB": b"Fake Vendor", "Turck-IP": b"Turck", "REST-IP": b"Gateway Works",
    "IQ2-IP": b"IQ2 Fake Vendor", "IQ2-USB": b"IQ2 Fake Vendor",
    "ifm-IP": b"ifm electronic gmbh\0\0", "ifm-USB": b"ifm electronic gmbh\0\0",
    "ioFly-IP": b"ri-Zid Sensors", "ioFly-BLE": b"ri-Zid Sensors",
}


def table(title):
    """The rows of the table under the heading ``### <title>`` of the
    script's section: family name -> its other cells (read at each use, so
    that a document without the section fails the tests that need it)."""
    part = section(TEXT, SCRIPT_SECTION).split("\n### %s\n" % title)[1].split("\n### ")[0]
    rows = {}
    for line in part.splitlines():
        match = re.match(r'\| `"([\w-]+)"` \|', line)
        if match:
            rows[match.group(1)] = [c.strip() for c in line.split("|")[2:-1]]
    return rows


def places():
    return table("Where each fake runs")


def offered(family, column):
    """Whether the family has what the column of the table of discovery,
    events and data storage tells (its cell does not begin with "none");
    "as <family>" is that family's."""
    offers = table("Discovery, events and data storage")
    cell = offers[family][column]
    while cell.startswith("as "):
        cell = offers[cell[3:].strip()][column]
    return not cell.startswith("none")


def script():
    [code] = code_blocks(section(TEXT, SCRIPT_SECTION))
    return code


def run(code, *args):
    """What ``code`` prints, run as a script from the root of the source
    tree with the package under test on its path and nothing of the test
    suite's; it must end well and write nothing on stderr."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_ROOT
    done = subprocess.run([sys.executable, "-c", code, *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    return done.stdout


def test_the_example_runs_as_written_and_prints_what_the_document_says():
    before = TEXT.split("\n## ")[1]
    [example] = code_blocks(before)
    [printed] = code_blocks(before, "text")
    assert run(example) == printed


def test_every_family_has_a_fake_that_exists():
    # the README's table of the masters it drives: the base driver's name
    masters = (ROOT / "README.md").read_text(encoding="utf-8").split("## Set-up")[0]
    families = set(re.findall(r'^\|[^|]*\|[^|]*\| `"([\w-]+)"`', masters, re.M))
    rows = places()
    assert families and families <= set(rows)
    assert set(rows) == set(table("Discovery, events and data storage")) == set(VENDOR_NAMES)
    for family, cells in rows.items():
        for fake in re.findall(r"`([\w.]+\.py)`", cells[0]):
            assert (ROOT / "tests" / "peers" / fake).is_file(), family


def test_the_script_prints_what_the_document_says():
    [printed] = code_blocks(section(TEXT, SCRIPT_SECTION), "text")
    family = re.search(r"`python try_fake\.py ([\w-]+)` prints", TEXT).group(1)
    assert run(script(), family) == printed


@pytest.mark.parametrize("family", sorted(VENDOR_NAMES))
def test_the_script_runs_every_family(family):
    lines = run(script(), family).splitlines()
    expected = ["found: True", "index 16: %r" % VENDOR_NAMES[family]]
    if offered(family, 1):
        expected.append("event: 0x4000")
    if offered(family, 2):
        expected.append("data storage: (")
    assert len(lines) == len(expected), lines
    for line, start in zip(lines, expected):
        assert line.startswith(start), lines
