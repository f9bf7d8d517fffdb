"""The toolkit's declarations, in small modules built for the test: every
kind of member behaves as its Python counterpart, parameters reach the body
under their own names, and faults of a declaration fail the import with a
message that says what is wrong."""

import enum
import importlib
import inspect
import sys

import pytest


def test_members_behave_like_python_ones(probe):
    b = probe.Base(1, (5, 6))
    assert (b.a, b.second, b._b, probe.Base.kind) == (1, 6, (5, 6), "base")
    assert probe.Base.twice(4) == 8 and probe.Base.name() == "Base"
    assert probe.Derived.name() == "Derived"
    assert b.value == 0
    b.value = 7
    assert b.value == 7 and probe.Base.value.fget(b) == 7
    with pytest.raises(TypeError, match="value must be int, not 'x'"):
        b.value = "x"
    with pytest.raises(AttributeError, match="has no setter"):
        b.a = 2
    for name in ("a", "second", "value"):
        assert isinstance(inspect.getattr_static(probe.Base, name), property)
    assert probe.Base.a.__doc__ == "The first value."
    assert probe.Base.value.__doc__ == "A stored value."


def test_parameters_reach_the_body_by_name(probe):
    b = probe.Base(0)
    assert b.every(1, k=2) == (1, 1, (), 2, 3, {})
    assert b.every(1, 9, 8, 7, k=2, m=4, z=5) == (1, 9, (8, 7), 2, 4, {"z": 5})
    assert str(inspect.signature(probe.Base.every)) == "(self, p, q=1, *rest, k, m=3, **opts)"
    assert probe.total(1, 2, 3) == 6 and probe.ANSWER == 42
    with pytest.raises(TypeError, match=r"missing 1 required keyword-only argument: 'k'"):
        b.every(1)


def test_parameter_named_after_a_cpp_keyword(probe):
    assert probe.Base.swap(1, new=2) == (2, 1)
    assert str(inspect.signature(probe.Base.swap)) == "(old, new)"


def test_overriding_nesting_and_bases(probe):
    class Sub(probe.Base):
        def hook(self, x):
            return "sub"

    assert probe.Base(0).describe(3) == "3: 3" and Sub(0).describe(3) == "sub: 3"
    assert issubclass(probe.Base.Inner, enum.IntEnum)
    assert probe.Base.Inner.__qualname__ == "Base.Inner"
    assert probe.Base.Inner(2) is probe.Base.Inner.TWO and str(probe.Base.Inner.ONE) == "ONE"
    assert probe.Derived.__mro__[1:] == (probe.Base, Exception, BaseException, object)
    assert probe.Derived(1).pick() == (1, 2)
    # the toolkit's types first, then the module's order
    assert [name for name in vars(probe) if not name.startswith("__")] == [
        "velmora_function", "velmora_property", "velmora_coroutine", "velmora_indexed_iterator",
        "ANSWER", "total", "read_attr", "read_attr_opt", "read_class_attr", "call_attr",
        "store_attr", "Base", "Derived"]


def test_nested_classes_placed_among_the_members(probe):
    # Unplaced nested classes come before the members; placed ones stand
    # where they are placed, whatever the order of their declarations.
    names = [n for n in vars(probe.Base) if n in ("Inner", "kind", "Later", "between", "Earlier")]
    assert names == ["Inner", "kind", "Later", "between", "Earlier"]
    assert probe.Base.Later.__qualname__ == "Base.Later"
    assert probe.Base.Earlier.__doc__ == "Declared first, placed last."
    # a base named as the class body sees it: the sibling made before it
    assert probe.Base.Earlier.__bases__ == (probe.Base.Later,)


def test_item_property_subscripts_as_python_does(probe):
    assert probe.Base(0, {1: "from a mapping"}).second == "from a mapping"
    with pytest.raises(KeyError):
        probe.Base(0, {0: "no key 1"}).second
    with pytest.raises(IndexError):
        probe.Base(0, (5,)).second


def test_lazy_iteration_reads_the_sequence_at_each_step(probe):
    b = probe.Base(0, ("a", "b", "c"))
    it = iter(b)
    assert next(it) == "a"
    b._b = ("x", "y")
    assert list(it) == ["y"]
    assert tuple(probe.Base(0, ["p", "q"])) == ("p", "q")

    broken = iter(probe.Base(0, ("only one",)))
    assert next(broken) == "only one"
    with pytest.raises(IndexError):
        next(broken)
    with pytest.raises(StopIteration):  # finished after the error, as a generator
        next(broken)


def test_keyword_arguments_arrive_by_name(probe):
    class Sub(probe.Base):
        def answer(self, *args, **kwargs):
            return args, kwargs

    assert Sub(0).keyed(7) == ((7,), {"k": 7})


def test_this_class_is_the_class_as_built(probe, monkeypatch):
    class Sub(probe.Base):
        pass

    built = probe.Base
    monkeypatch.setattr(probe, "Base", None)
    assert Sub(0).home() is built


def test_signature_with_an_object_default_reads_back(probe):
    # A default made by an expression has no literal text form; inspect
    # still reads the signature.
    assert str(inspect.signature(probe.Base.window)) == "(self, idx=range(16, 25))"
    assert probe.Base(0).window() == range(16, 25)


def test_endless_recursion_between_bodies_is_a_recursion_error(probe):
    with pytest.raises(RecursionError):
        probe.Base(0).forever()


def test_calls_that_fail_give_their_depth_back(probe):
    # Each call counts against the recursion limit while it runs, also when
    # its body raises; far more failed calls than the limit leave the full
    # depth to the code after them.
    for _ in range(3 * sys.getrecursionlimit()):
        with pytest.raises(TypeError):
            probe.Base.twice(object())
    with pytest.raises(RecursionError):
        probe.Base(0).forever()

    def down(n):
        return n if n == 0 else down(n - 1)

    assert down(sys.getrecursionlimit() // 2) == 0 and probe.Base.twice(2) == 4


@pytest.mark.parametrize("args, kwargs", [
    ((1,), {}), ((1, 5), {}), ((1, 5, 6), {}), ((1,), {"c": 4}), ((), {"a": 1, "b": 5}),
    ((), {}), ((1, 2, 3, 4), {}), ((1, 2), {"b": 3}), ((1,), {"d": 4}),
])
def test_positional_calls_bind_as_python_does(probe, args, kwargs):
    # The same call of a Python function of that signature: the same
    # parameters, or the same error.
    def three(a, b=2, c=None):
        return (a, b, c)

    three.__qualname__ = "Base.three"
    try:
        expected = three(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as got:
            probe.Base.three(*args, **kwargs)
        assert str(got.value) == str(e)
    else:
        assert probe.Base.three(*args, **kwargs) == expected
    assert str(inspect.signature(probe.Base.three)) == "(a, b=2, c=None)"


def test_abstract_raises_the_named_exception(probe):
    from velmora.base import Brandolt

    with pytest.raises(Brandolt.NotImplementedAbstract):
        probe.Base(0).todo()
    # the static form, on the class and on an instance
    for owner in (probe.Base, probe.Base(0)):
        with pytest.raises(Brandolt.NotImplementedAbstract):
            owner.label()
    assert isinstance(inspect.getattr_static(probe.Base, "label"), staticmethod)


def test_default_naming_an_earlier_nested_class(probe):
    assert probe.Base(0).member() is probe.Base.Inner.TWO
    assert str(inspect.signature(probe.Base.member)) == "(self, m=<Inner.TWO: 2>)"


def test_members_of_the_class_file_come_before_those_of_extending_files(probe_dir):
    thing = importlib.import_module("vbprobe_split").Thing
    assert [n for n in vars(thing) if not n.startswith("__")] == [
        "first", "second", "third", "fourth"]


@pytest.mark.parametrize("module, message", [
    ("vbprobe_mismatch",
     r"Thing\.put: the C\+\+ parameters \(self, value, index\) do not match "
     r"the signature \(self, index, value\)"),
    ("vbprobe_unlisted", r"class 'Forgotten' is declared but missing from the module order"),
    ("vbprobe_undeclared", r"module order names 'Missing', which nothing declares"),
    ("vbprobe_unplaced", r"'Outer\.Ghost' is placed by VB_NESTED, but no VB_CLASS declares it"),
    ("vbprobe_twice", r"Thing\.read is declared twice"),
])
def test_faulty_declarations_fail_the_import(probe_dir, module, message):
    with pytest.raises(ImportError, match=message):
        importlib.import_module(module)
