"""Qt's widgets (PySide6) for the plot tests, or the test skipped with the
reason. PySide6 installs from its wheel on any Linux host, but its widgets
load system libraries the wheel does not bring (OpenGL first): on a slim host
(a minimal Debian, as a slim container image of Python is) the import fails
with the library that is missing, and the tests that need Qt skip, naming it
and the Debian packages that bring Qt's libraries."""

import importlib
import re

import pytest

# The Debian packages of the system libraries that Qt's widgets load on the
# offscreen platform (tools/debian-python installs them for the tests).
QT_SYSTEM_PACKAGES = ("libgl1", "libegl1", "libxkbcommon0", "libfontconfig1", "libglib2.0-0",
                      "libdbus-1-3")

_NO_LIBRARY = re.compile(r"^(\S+): cannot open shared object file")


def missing_library(error):
    """The system library that an import error says could not be loaded, or
    None when it says something else."""
    found = _NO_LIBRARY.match(str(error))
    return found.group(1) if found else None


def qt_load_error():
    """Why Qt's widgets cannot be imported here (the ImportError), or None
    when they can."""
    try:
        importlib.import_module("PySide6.QtWidgets")
    except ImportError as e:
        return e
    return None


def qt_widgets():
    """``PySide6.QtWidgets``; the test skips when PySide6 is not installed or
    Qt cannot load a system library. Any other import error passes on."""
    try:
        return importlib.import_module("PySide6.QtWidgets")
    except ModuleNotFoundError as e:
        if not (e.name or "").startswith("PySide6"):
            raise
        pytest.skip("PySide6 is not installed: %s" % e)
    except ImportError as e:
        library = missing_library(e)
        if library is None:
            raise
        pytest.skip("Qt cannot load the system library %s (a slim host): the Debian packages "
                    "%s bring the libraries Qt needs" % (library, " ".join(QT_SYSTEM_PACKAGES)))
