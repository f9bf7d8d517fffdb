"""The package as the README installs it (`pip install .`, into a fresh
virtual environment) carries its type stubs as PEP 561 has it: the wheel
holds a `.pyi` beside each module and the marker `py.typed`, the stubs
tools/stubgen writes, and a type checker run in that environment finds the
package typed with no option naming the stubs. A build requires what its
stub step imports.

The build and the install are made once for the checks (a module fixture:
one process runs them). The build takes the project's build folder, as the
README's install does (`build/<wheel tag>`), so that after the README's
install it compiles nothing; the build requirements, the dependencies and
the checker are this environment's (the install runs offline), but not this
environment's own install of the package, if any."""

import importlib.util
import os
import re
import shutil
import site
import subprocess
import tomllib
import venv
import zipfile
from pathlib import Path
from types import SimpleNamespace

import pytest

from fakes.surface import MODULES
from fakes.typecheck import check, revealed

ROOT = Path(__file__).resolve().parents[2]

# Two tests here build the wheel in the project's one build folder: in a pool
# of processes they run in one of them, one after the other, or each would
# build with the other's environment (a stub step run by the other's Python).
pytestmark = pytest.mark.xdist_group("the project's build folder")
STUBGEN = ROOT / "tools" / "stubgen"
PACKAGE = "velmora"


def test_a_build_requires_the_dependencies_its_stub_step_imports():
    """The stub step imports the modules, and they import every dependency."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    requires = project["build-system"]["requires"]
    assert set(project["project"]["dependencies"]) <= set(requires)
    # the stub generator tools/stubgen needs
    assert "nanobind>=3.1" in requires


def site_folders():
    """This environment's folders of installed packages, in the order the
    interpreter searches them."""
    folders = site.getsitepackages() + ([site.getusersitepackages()]
                                        if site.ENABLE_USER_SITE else [])
    return [Path(f) for f in folders if os.path.isdir(f)]


def run(argv, env, cwd=None):
    done = subprocess.run(argv, env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=3600)
    assert done.returncode == 0, "%s\n%s\n%s" % (argv, done.stdout[-4000:], done.stderr[-4000:])
    return done


def fresh_environment(folder, hidden=()):
    """A fresh virtual environment in folder/venv that sees this
    environment's packages after its own, but the package itself and those
    ``hidden``: its interpreter and the environment to run it in."""
    pytest.importorskip("scikit_build_core")
    pytest.importorskip("nanobind")
    if shutil.which("cmake") is None and importlib.util.find_spec("cmake") is None:
        pytest.skip("CMake is not installed")
    others = folder / "others"
    others.mkdir()
    for site_folder in site_folders():
        for entry in site_folder.iterdir():
            if (not entry.name.lower().startswith((PACKAGE,) + hidden)
                    and not entry.name.endswith(".pth") and not (others / entry.name).exists()):
                (others / entry.name).symlink_to(entry)
    venv.create(folder / "venv", with_pip=True)
    python = str(folder / "venv" / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env["PYTHONNOUSERSITE"] = "1"
    purelib = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                  env).stdout.strip()
    Path(purelib, "others.pth").write_text(str(others) + "\n", encoding="utf-8")
    return python, env


def build_wheel(python, env, dist):
    """`pip wheel` of the tree into dist, offline, with the build
    requirements of the environment: the finished run."""
    return subprocess.run(
        [python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "--wheel-dir", str(dist), str(ROOT)],
        env=env, capture_output=True, text=True, timeout=3600)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A fresh virtual environment where the package's wheel, built from the
    tree, is installed: its interpreter, the environment to run it in, and
    the wheel."""
    pytest.importorskip("mypy")
    folder = tmp_path_factory.mktemp("install")
    python, env = fresh_environment(folder)
    built = build_wheel(python, env, folder / "dist")
    assert built.returncode == 0, built.stdout[-4000:] + built.stderr[-4000:]
    (wheel,) = (folder / "dist").glob("*.whl")
    run([python, "-m", "pip", "install", "--no-index", "--no-deps", str(wheel)], env)
    return SimpleNamespace(python=python, env=env, wheel=wheel, folder=folder)


def test_a_build_whose_stub_step_fails_fails_and_says_why(tmp_path):
    """A dependency the modules import is missing where the build runs: no
    wheel, and one line saying what to do."""
    python, env = fresh_environment(tmp_path, hidden=("prettytable",))
    built = build_wheel(python, env, tmp_path / "dist")
    assert built.returncode != 0
    assert list(tmp_path.glob("dist/*.whl")) == []
    said = built.stdout + built.stderr
    assert ("stubgen: the modules of velmora.base import prettytable, which is not installed"
            in said), said[-4000:]


def test_the_wheel_carries_the_stubs_and_the_marker_beside_the_modules(installed):
    with zipfile.ZipFile(installed.wheel) as wheel:
        names = wheel.namelist()
        stubs = {n: wheel.read("velmora/base/%s.pyi" % n).decode() for n in MODULES
                 if "velmora/base/%s.pyi" % n in names}
    assert "velmora/base/py.typed" in names
    for name in MODULES:
        assert any(re.fullmatch(r"velmora/base/%s\.[^/]*\.so" % re.escape(name), n)
                   for n in names), name
    # the stubs tools/stubgen writes of the modules built from the same tree
    assert sorted(stubs) == sorted(MODULES)
    written = installed.folder / "written"
    done = subprocess.run(
        [installed.python, str(STUBGEN), "-q", "-O", str(written)]
        + [a for n in MODULES for a in ("-m", "velmora.base." + n)],
        env=installed.env, cwd=installed.folder, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for name in MODULES:
        assert stubs[name] == (written / (name + ".pyi")).read_text(encoding="utf-8"), name


# A front end's typed lines: the checker reads the package's types (a text
# or None, not Any), and finds a slip.
TYPED = """\
from velmora.base import _KorvaneBase, _Pellune


def use(master: _KorvaneBase.IoddMasterDriver, sim: _Pellune.Sim) -> None:
    reveal_type(master.address)
    reveal_type(sim.core)
    master.numPorts.upper()
"""


def test_a_checker_in_the_environment_finds_the_package_typed(installed, tmp_path):
    front_end = tmp_path / "frontend.py"
    shutil.copy(ROOT / "examples" / "frontend.py", front_end)
    assert check(front_end, "--check-untyped-defs", python=installed.python,
                 env=installed.env) == []
    program = tmp_path / "typed.py"
    program.write_text(TYPED, encoding="utf-8")
    lines = check(program, python=installed.python, env=installed.env, notes=True)
    assert revealed(lines) == {5: "str | None", 6: "velmora.base._Pellune.SimCore"}, lines
    errors = [line for line in lines if ": error: " in line]
    assert len(errors) == 1 and errors[0].startswith("typed.py:7: ") and "upper" in errors[0], lines
