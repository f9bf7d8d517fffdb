"""The shape table of the vendor classes: every class of velmora.base._Korvane
against its row in ``tests/<family>/shapes.py`` (one file per family;
tests/tmg/shapes.py describes a row): bases, texts, constants, nested classes,
enumeration members, the kind and signature of each operation and the
defaults made once. Member order is not checked."""

import enum
import importlib.util
import inspect
import pathlib

import pytest

from fakes import surface
from velmora.base import Brandolt
from velmora.base import _Korvane as K

TESTS = pathlib.Path(__file__).resolve().parent.parent
ROW_KEYS = {"cls", "mro", "doc", "constants", "nested", "members", "ops", "at_definition",
            "commands", "kept"}
# What every class statement puts in the namespace besides the members.
CLASS_STATEMENT = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}


def load_rows():
    rows = []
    for path in sorted(TESTS.glob("*/shapes.py")):
        spec = importlib.util.spec_from_file_location("shapes_" + path.parent.name, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        rows += [pytest.param(row, id=row["cls"]) for row in module.ROWS]
    return rows


ROWS = load_rows()


def resolve(qualname):
    obj = K
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj


def ops_of(row):
    return row.get("ops", {})


def kind_of(value):
    if isinstance(value, staticmethod):
        return "static"
    if isinstance(value, classmethod):
        return "class"
    if isinstance(value, property):
        return "property"
    return "method" if callable(value) else None


def expected_signature(text):
    """The signature a ``def`` with this parameter text has, its defaults
    evaluated in the module's namespace."""
    namespace = dict(vars(K))
    exec(f"def shape({text}): pass", namespace)
    return inspect.signature(namespace["shape"])


def parameters(sig):
    return [(p.name, p.kind, type(p.default), p.default) for p in sig.parameters.values()]


def classes_made_by_the_module():
    return [cls.__qualname__ for cls in surface.classes(K)]


def test_every_class_has_one_row():
    named = [param.values[0]["cls"] for param in ROWS]
    assert sorted(named) == sorted(set(named))
    assert set(named) == set(classes_made_by_the_module())
    for param in ROWS:
        assert set(param.values[0]) <= ROW_KEYS, param.values[0]["cls"]


@pytest.mark.parametrize("row", ROWS)
def test_class(row):
    cls = resolve(row["cls"])
    assert (cls.__qualname__, cls.__module__) == (row["cls"], "velmora.base._Korvane")
    assert [c.__name__ for c in cls.__mro__[1:-1]] == row["mro"]
    assert cls.__doc__ == row["doc"]
    nested = row.get("nested", [])
    for name in nested:
        assert resolve(row["cls"] + "." + name).__qualname__ == row["cls"] + "." + name
    for name, value in row.get("constants", {}).items():
        actual = vars(cls)[name]
        assert (type(actual), actual) == (type(value), value), name
        if isinstance(value, dict):
            assert list(actual.items()) == list(value.items()), name
    if "members" in row:
        assert issubclass(cls, enum.Enum)
        assert [(m.name, m.value) for m in cls] == row["members"]
        # no other value converts into a member
        values = [v for _, v in row["members"]]
        others = range(min(values), max(values) + 1) \
            if all(isinstance(v, int) for v in values) else [v.upper() for v in values]
        for v in others:
            if v not in values:
                with pytest.raises(ValueError):
                    cls(v)
        own = set(cls.__members__) | set(ops_of(row))
        assert own <= set(vars(cls))
    else:
        own = set(vars(cls)) - CLASS_STATEMENT
        assert own == set(row.get("constants", {})) | set(nested) | set(ops_of(row))


@pytest.mark.parametrize("row", ROWS)
def test_operations(row):
    cls = resolve(row["cls"])
    ops = ops_of(row)
    for name, (kind, text) in ops.items():
        value = vars(cls)[name]
        assert kind_of(value) == kind, name
        if kind == "property":
            continue
        function = value.__func__ if kind in ("static", "class") else value
        prefix = "cls, " if kind == "class" else ""
        assert parameters(inspect.signature(function)) == \
            parameters(expected_signature(prefix + text)), name
    assert set(row.get("kept", {})) <= set(ops)


@pytest.mark.parametrize("row", [r for r in ROWS if "at_definition" in r.values[0]])
def test_defaults_made_once(row):
    cls = resolve(row["cls"])
    for name, params in row["at_definition"].items():
        expected = expected_signature(ops_of(row)[name][1]).parameters
        for p in params:
            first = inspect.signature(getattr(cls, name)).parameters[p].default
            again = inspect.signature(getattr(cls, name)).parameters[p].default
            assert first is again, (name, p)
            if isinstance(expected[p].default, enum.Enum):
                assert first is expected[p].default, (name, p)


@pytest.mark.parametrize("row", [r for r in ROWS if "commands" in r.values[0]])
def test_command_names(row):
    cls = resolve(row["cls"])
    commands = cls.__new__(cls)
    Brandolt.MasterCommands.__init__(commands, None)
    assert commands.getNames() == row["commands"]


def test_no_class_is_a_placeholder():
    # no class stands in for one not built yet (taking any arguments and
    # raising NotImplementedYet): every constructor has its own signature
    for qualname in classes_made_by_the_module():
        init = vars(resolve(qualname)).get("__init__")
        if init is not None:
            kinds = {p.kind for p in inspect.signature(init).parameters.values()}
            assert inspect.Parameter.VAR_POSITIONAL not in kinds, qualname
