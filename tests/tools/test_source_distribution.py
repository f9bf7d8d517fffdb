"""What the source distribution and git take from a tree where the package
has been built: the wheels of `pip wheel . -w dist`, the build folder,
the modules that tools/devbuild compiles into the package, object files.
None of that; every source. The tree is made of the project's own
pyproject.toml, .gitignore and README.md and a few files of each kind."""

import shutil
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROJECT_FILES = ["pyproject.toml", ".gitignore", "README.md"]

BUILT = [
    "dist/velmora_base-0.1.0-cp311-cp311-linux_x86_64.whl",
    "dist/numpy-2.3.0-cp311-cp311-manylinux_2_28_x86_64.whl",
    "velmora_base-0.1.0-cp313-cp313-linux_x86_64.whl",
    "build/cp311-cp311-linux_x86_64/CMakeCache.txt",
    "build/dev/modules/CMakeFiles/_Korvane.dir/batch_1.cpp.o",
    "python/velmora/base/_Korvane.cpython-311-x86_64-linux-gnu.so",
    "tests/toolkit/probe/probe.cpython-311-x86_64-linux-gnu.so",
    "base/Brandolt/values.o",
]
SOURCES = [
    "CMakeLists.txt",
    "base/Brandolt/values.cpp",
    "python/velmora/base/__init__.py",
    "tests/conftest.py",
    "tools/devbuild",
]


@pytest.fixture
def built_tree(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in PROJECT_FILES:
        shutil.copy(ROOT / name, tree / name)
    for name in BUILT + SOURCES:
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(b"\0")
    return tree


def test_the_source_distribution_takes_every_source_and_nothing_built(built_tree, tmp_path,
                                                                       monkeypatch):
    backend = pytest.importorskip("scikit_build_core.build")
    monkeypatch.chdir(built_tree)
    out = tmp_path / "out"
    name = backend.build_sdist(str(out))
    with tarfile.open(out / name) as sdist:
        taken = {m.name.split("/", 1)[1] for m in sdist.getmembers() if m.isfile()}
    assert taken == set(PROJECT_FILES + SOURCES + ["PKG-INFO"])


def test_git_sees_every_source_and_nothing_built(built_tree):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    subprocess.run(["git", "init", "-q"], cwd=built_tree, check=True)
    seen = subprocess.run(["git", "ls-files", "--others", "--exclude-standard"], cwd=built_tree,
                          check=True, capture_output=True, text=True).stdout.split()
    assert set(seen) == set(PROJECT_FILES + SOURCES)
