"""The class-building toolkit: classes made from C++ behave like classes
written in Python (MRO across modules, overriding, rebinding, signatures,
docstrings, argument binding, pickling)."""

import gc
import inspect
import pickle
import pydoc
import weakref

import pytest

from fakes.surface import MODULES, members
from velmora.base import Brandolt, _KorvaneBase, _Pellune, _Korvane


def test_import_order_and_cross_module_bases():
    assert _KorvaneBase.Brandolt is Brandolt
    assert _Pellune._KorvaneBase is _KorvaneBase
    assert _Korvane._Pellune is _Pellune and _Korvane.Brandolt is Brandolt
    assert issubclass(_KorvaneBase._ModuleLink, Brandolt.Logger)
    assert issubclass(_Pellune._ModuleLink, _KorvaneBase._ModuleLink)


def test_mro_with_bases_from_two_modules_is_pythons():
    class Twin(_Pellune._ModuleLink, Brandolt.ErrorHandler):
        pass

    assert _Korvane._ModuleLink.__mro__[1:] == Twin.__mro__[1:]
    assert _Korvane._ModuleLink.__bases__ == (_Pellune._ModuleLink, Brandolt.ErrorHandler)


def test_cpp_method_calls_python_override_on_self():
    seen = []

    class Link(_Korvane._ModuleLink):
        def info(self, msg, *args):
            seen.append((msg, args))

    Link(3).probe("hello")
    assert seen == [("hello", ())]


def test_cpp_method_of_base_calls_override_from_another_module(capsys):
    # Logger.info is C++ in Brandolt; log is overridden two modules further on.
    class Link(_Pellune._ModuleLink):
        def log(self, level, head, msg, *args):
            print("custom", level, head + msg % args)

    Link(3).probe("hello")
    assert capsys.readouterr().out == "custom 3 INFO: hello\n"


def test_rebinding_a_class_attribute_is_seen_by_cpp(capsys):
    key = b"\x1cK"
    old = Brandolt.Logger._dev
    logger = Brandolt.Logger(11)
    try:
        logger._dev = key  # an instance attribute has no effect
        logger.debug("hidden")
        assert capsys.readouterr().out == ""
        Brandolt.Logger._dev = key  # the class attribute opens the debug levels
        logger.debug("shown")
        assert "DEBUG: shown" in capsys.readouterr().out
    finally:
        Brandolt.Logger._dev = old


def test_help_shows_docstrings_and_argument_names():
    text = pydoc.render_doc(Brandolt.Logger, renderer=pydoc.plaintext)
    assert "Quenlix Logger class." in text
    assert "info(self, msg, *args)" in text
    assert "log(self, level, head, msg, *args)" in text
    assert "enableDbg(pwd)" in text
    assert str(inspect.signature(Brandolt.Logger)) == "(logLevel, prefix='')"
    # a default that is an object (the shared default logger)
    sig = inspect.signature(Brandolt.ErrorHandler)
    assert list(sig.parameters) == ["mode", "logger"]
    assert sig.parameters["mode"].default == "raise"


def test_function_identity_attributes():
    f = Brandolt.Logger.info
    assert f.__name__ == "info"
    assert f.__qualname__ == "Logger.info"
    assert f.__module__ == "velmora.base.Brandolt"
    assert Brandolt.Logger.__module__ == "velmora.base.Brandolt"
    assert Brandolt.Logger.__qualname__ == "Logger"
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(Brandolt.Logger.log)) is Brandolt.Logger.log


def package_functions():
    """Every public callable of the four modules that is a function of the
    package's own type."""
    return [m for m in members() if type(m.func).__name__ == "velmora_function"]


def test_the_function_type_and_each_function_name_their_module():
    functions = package_functions()
    assert functions
    for m in functions:
        kind = type(m.func)
        # as for Python's own function types: the type's module and text are
        # its own, each function's its own
        assert isinstance(kind.__module__, str) and isinstance(kind.__doc__, str), m
        assert m.func.__module__ in ["velmora.base." + name for name in MODULES], m
        # and it is where its module and qualified name find it (pickle by
        # reference; a class method's name finds the bound method, as for a
        # Python class method)
        if m.kind in ("function", "method", "static"):
            assert pickle.loads(pickle.dumps(m.func)) is m.func, m


@pytest.mark.parametrize("name", ["__module__", "__doc__"])
def test_a_functions_module_and_text_are_its_own_to_change(name):
    f, other = Brandolt.Logger.rwd, Brandolt.Logger.rwr
    kept, type_value = getattr(other, name), getattr(type(f), name)
    old = getattr(f, name)
    try:
        # a name made at run time is the same attribute as the written one
        setattr(f, "".join(["__", name.strip("_"), "__"]), "changed")
        assert getattr(f, name) == "changed"
        delattr(f, name)
        assert getattr(f, name) is None
        assert name not in vars(f)
    finally:
        setattr(f, name, old)
    assert getattr(f, name) == old
    assert getattr(other, name) == kept and getattr(type(f), name) == type_value


def _python_function():
    pass


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("change", [lambda f, a: setattr(f, a, 5), delattr],
                         ids=["set to int", "delete"])
def test_name_and_qualname_only_take_text(attr, change):
    f = Brandolt.Logger.rw
    with pytest.raises(TypeError) as expected:
        change(_python_function, attr)
    with pytest.raises(TypeError) as got:
        change(f, attr)
    assert str(got.value) == str(expected.value)
    # still usable where the name is written out
    assert (f.__name__, f.__qualname__, repr(f)) == ("rw", "Logger.rw", "<function Logger.rw>")
    with pytest.raises(TypeError, match=r"^Logger\.rw\(\) missing"):
        f()


@pytest.mark.parametrize("attr", ["__module__", "__doc__"])
def test_writable_attributes_are_seen_by_the_garbage_collector(attr):
    f = Brandolt.Logger.rwd
    old = getattr(f, attr)
    payload = [f]  # a cycle through the attribute
    try:
        setattr(f, attr, payload)
        assert any(r is payload for r in gc.get_referents(f))
    finally:
        setattr(f, attr, old)


def test_static_methods_properties_and_bound_methods():
    logger = Brandolt.Logger(2)
    assert logger.info.__self__ is logger and logger.info.__func__ is Brandolt.Logger.info
    assert isinstance(inspect.getattr_static(Brandolt.Logger, "enableDbg"), staticmethod)
    assert isinstance(inspect.getattr_static(Brandolt.Logger, "logLevel"), property)
    logger.logLevel = 4
    assert logger.logLevel == 4 and logger._logLevel == 4


def test_bound_methods_can_be_held_weakly():
    # as callback registries do with a listener's methods
    logger = Brandolt.Logger(2)
    ref = weakref.WeakMethod(logger.info)
    assert ref() == logger.info
    del logger
    assert ref() is None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Brandolt.Logger(), "Logger.__init__() missing 1 required positional argument: 'logLevel'"),
        (lambda: Brandolt.Logger(1, "p", 3), "Logger.__init__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: Brandolt.Logger(1, level=2), "Logger.__init__() got an unexpected keyword argument 'level'"),
        (lambda: Brandolt.Logger(1, logLevel=2), "Logger.__init__() got multiple values for argument 'logLevel'"),
        (lambda: Brandolt.Logger.enableDbg(), "Logger.enableDbg() missing 1 required positional argument: 'pwd'"),
    ],
)
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# (function, positional arguments, keyword arguments): calls that fail to
# bind, each checked against a Python function of the same signature.
BINDING_FAULTS = [
    ("Logger.log", (), {}),
    ("Logger.log", (None,), {"head": "h"}),
    ("Logger.info", (), {"x": 1}),
    ("Logger.__init__", (None, 1, "p", 3), {"level": 5}),
    ("Logger.__init__", (None, 1, "p", 3), {"logLevel": 5}),
    ("Logger.__init__", (None,), {"prefix": "p"}),
    ("Logger.enableDbg", (1, 2), {}),
    ("ErrorHandler.handleError", (None, 1, 2, 3, 4), {}),
    ("ErrorHandler.handleError", (), {"mode": 1}),
    ("ErrorHandler.getErrorMsg", (), {}),
    ("IoddDev._getType", (1,), {}),
    ("readUrl", ("u", "GET", 3), {}),
    ("readUrl", (), {"method": "GET"}),
    ("RepeatTimer.__init__", (None,), {"interval": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", BINDING_FAULTS)
def test_binding_errors_are_pythons(name, args, kwargs):
    f = Brandolt
    for part in name.split("."):
        f = inspect.getattr_static(f, part)
    f = getattr(f, "__func__", f)  # the function inside a staticmethod
    namespace = {}
    exec("def twin%s: pass" % f.__text_signature__, namespace)
    twin = namespace["twin"]
    twin.__qualname__ = f.__qualname__
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        f(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_arguments_by_keyword_and_defaults():
    logger = Brandolt.Logger(prefix="p", logLevel=5)
    assert (logger._logLevel, logger._prefix) == (5, "p")
    assert Brandolt.Logger(1)._prefix == ""


def test_nested_enumeration_with_cpp_method():
    Level = _KorvaneBase._ModuleLink.Level
    assert Level.__qualname__ == "_ModuleLink.Level"
    assert Level.__module__ == "velmora.base._KorvaneBase"
    assert [m.name for m in Level] == ["ERROR", "INFO"]
    assert Level.INFO == 3 and Level(1) is Level.ERROR
    assert str(Level.INFO) == "info"
    assert _Korvane._ModuleLink.Level is Level


def test_exception_classes_are_real_exceptions():
    err = Brandolt.DriverException("boom")
    with pytest.raises(Brandolt.QuenlixException) as info:
        raise err
    assert info.value is err and str(err) == "boom"
    assert pickle.loads(pickle.dumps(Brandolt.DriverException)) is Brandolt.DriverException
