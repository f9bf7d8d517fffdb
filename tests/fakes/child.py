"""A child interpreter for import scenarios: it starts with an empty module
table, imports the package under test (the one this process imported), runs
a script and answers what the script prints as JSON on its last line."""

import json
import os
import subprocess
import sys
import textwrap

import velmora.base

# The folder that holds the package ``velmora`` under test.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(velmora.base.__file__)))

# Helpers a script may use: ``chain(e)``, an error and the errors it was
# raised from, as [type name, text] pairs; ``fail_to_load(name, error)``, a
# package that fails to load with ``error`` from now on (until the finder
# is taken off ``sys.meta_path``, where it stands first).
PRELUDE = '''
import importlib.abc, json, sys

def chain(e):
    found = []
    while e is not None:
        found.append([type(e).__name__, str(e)])
        e = e.__cause__ or e.__context__
    return found

class FailToLoad(importlib.abc.MetaPathFinder):
    def __init__(self, name, error):
        self.name, self.error = name, error
    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise self.error

def fail_to_load(name, error):
    sys.meta_path.insert(0, FailToLoad(name, error))
'''


def run_python(script, timeout=120, args=(), unset=(), **variables):
    """``args`` are the script's arguments (``sys.argv[1:]``); the child's
    environment is this one without the variables ``unset``, with
    ``variables`` added."""
    env = {name: value for name, value in os.environ.items() if name not in unset}
    env.update(variables)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(script), *args],
                          capture_output=True, text=True, env=env, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])
