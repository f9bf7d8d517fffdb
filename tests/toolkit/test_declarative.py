"""Members that need no body, keyword calls that keep each name beside its
value, and parameter converters, in a small module built for the test
(probe/vbprobe_kit.cpp): each behaves as the Python it stands for."""

import importlib
import inspect

import pytest


@pytest.fixture
def front(kit):
    f = kit.Front()
    f.core = kit.Core()
    f.core.calls = []
    f.calls = []
    return f


def test_forward_hands_the_arguments_on_as_given(front):
    assert front.ask(1) == ("ask", 1, 2, None)
    assert front.ask(1, c=5) == ("ask", 1, 2, 5)
    assert front.ask(c=3, a=0, b=9) == ("ask", 0, 9, 3)
    assert front.core.calls == [("ask", 1, 2, None), ("ask", 1, 2, 5), ("ask", 0, 9, 3)]
    assert front.calls == []


def test_forward_keeps_signature_docstring_and_binding_errors(kit, front):
    ask = kit.Front.ask
    assert str(inspect.signature(ask)) == "(self, a, b=2, c=None)"
    assert (ask.__doc__, ask.__qualname__, ask.__module__) == (
        "The core's answer to (a, b, c).", "Front.ask", "vbprobe_kit")
    with pytest.raises(TypeError, match=r"^Front\.ask\(\) missing 1 required positional "
                                        r"argument: 'a'$"):
        front.ask()
    with pytest.raises(TypeError, match=r"^Front\.ask\(\) takes from 2 to 4 positional "
                                        r"arguments but 5 were given$"):
        front.ask(1, 2, 3, 4)


def test_forward_runs_its_guard_first(front):
    assert front.ping() == "pong"
    assert front.tell(7) == ("told", 7)
    assert front.calls == [("check", False), ("check", True)]

    def refuse(strict=False):
        raise RuntimeError("refused")

    front.check = refuse
    front.core = None  # never reached: the guard ends the call
    with pytest.raises(RuntimeError, match="refused"):
        front.ping()


def test_forward_answering_none_still_calls(front):
    assert front.store(3) is None
    assert front.core.calls == [3]


def test_forward_looks_the_attribute_and_method_up_at_each_call(kit, front):
    class Other:
        def ask(self, *args):
            return ("other",) + args

    front.core = Other()
    assert front.ask(1) == ("other", 1, 2, None)
    del front.core
    with pytest.raises(AttributeError, match="core"):
        front.ask(1)

    class Sub(kit.Front):
        def ask(self, a, b=2, c=None):
            return "overridden"

    assert Sub().ask(1) == "overridden"


def test_forward_with_a_signature_it_cannot_hand_on_fails_the_import(probe_dir):
    with pytest.raises(ImportError, match=r"Thing\.put: a forward's signature \(self, \*values\) "
                                          r"lists self and positional parameters only"):
        importlib.import_module("vbprobe_badforward")


def test_static_members_answer_globals_and_constants(kit, monkeypatch):
    assert kit.Front.coreType() is kit.Core
    assert kit.Front.name() == "named" and kit.Front().name() == "named"
    assert kit.Front.label() == "front"
    for name in ("coreType", "name", "label"):
        member = inspect.getattr_static(kit.Front, name)
        assert isinstance(member, staticmethod)
        assert str(inspect.signature(getattr(kit.Front, name))) == "()"
    assert kit.Front.coreType.__doc__ == "The core class."
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        kit.Front.label(1)
    # The global is read at each call: a rebinding is seen.
    monkeypatch.setattr(kit, "Core", int)
    monkeypatch.setattr(kit.Named, "name", staticmethod(lambda: "renamed"))
    assert kit.Front.coreType() is int and kit.Front.name() == "renamed"


def test_keyword_calls_pass_each_name_with_its_value(kit):
    assert kit.call_keywords(lambda *a, **kw: (a, kw), 5, 6) == ((5, 1), {"x": 6, "y": "why"})

    class Runner:
        def run(self, *args, **kwargs):
            return args, kwargs

    assert kit.call_method_keywords(Runner(), 3) == ((3,), {"flag": True})
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        kit.call_keywords(lambda a, b: None, 5, 6)


def test_converters_pass_the_checked_number_and_never_the_callers_object(kit):
    import enum

    class P(enum.IntEnum):
        THREE = 3

    class Counted:
        """An integer through __index__ only, counting its conversions."""
        calls = 0

        def __index__(self):
            Counted.calls += 1
            return 3

    got = kit.frame(P.THREE, True, 0xFFFF, 0xFFFFFF)
    assert got[:4] == (3, 1, 0xFFFF, 0xFFFFFF) and type(got[4]) is int and got[4] == 3
    assert kit.frame(0, 255) == (0, 255, 0, 0, 0)
    # converted once where it enters: the body hands on the exact int
    got = kit.frame(Counted(), 1)
    assert got[4] == 3 and type(got[4]) is int and Counted.calls == 1


def test_a_declared_converter_is_listed_with_what_it_takes(kit):
    assert kit.frame.__converters__ == {
        "port": "octet: port, 0 to 255", "cmd": "octet: command, 0 to 255",
        "index": "field: index, 0 to 65535", "vid": "field: vendor ID, 0 to 16777215"}
    assert not hasattr(kit.held_items, "__converters__")


# A number that does not fit: the package's one overflow error, made by
# Brandolt, raised by this module as by the package's own.
FIT = "does not fit"


@pytest.mark.parametrize("args, error, text", [
    ((256, 1), FIT, "port 256 does not fit in one octet (0 to 255)"),
    ((-1, 1), FIT, "port -1 does not fit in one octet (0 to 255)"),
    ((1, 300), FIT, "command 300 does not fit in one octet (0 to 255)"),
    ((1, 1, 70000), FIT, "index 70000 does not fit its field (0 to 65535)"),
    ((1, 1, 0, 2**24), FIT, "vendor ID 16777216 does not fit its field (0 to 16777215)"),
    # beyond 64 bits too, named as any other number
    ((2**70, 1), FIT, "port 1180591620717411303424 does not fit in one octet (0 to 255)"),
    ((1, 1, 2**64), FIT, "index 18446744073709551616 does not fit its field (0 to 65535)"),
    ((1, 1, -2**64), FIT, "index -18446744073709551616 does not fit its field (0 to 65535)"),
    (("1", 1), TypeError, "port '1' is not an integer"),
    ((1.0, 1), TypeError, "port 1.0 is not an integer"),
    # of two faulty arguments the first in the signature is reported
    ((-1, 300, 70000), FIT, "port -1 does not fit in one octet (0 to 255)"),
    ((1, 300, "x"), FIT, "command 300 does not fit in one octet (0 to 255)"),
])
def test_converters_refuse_as_the_frame_checks_do(kit, args, error, text):
    from velmora.base import Brandolt

    with pytest.raises(Exception) as caught:
        kit.frame(*args)
    assert str(caught.value) == text
    if error is FIT:
        # the host's overflow error and its value error at once
        assert type(caught.value) is Brandolt._FieldOverflowError
        assert isinstance(caught.value, OverflowError) and isinstance(caught.value, ValueError)
    else:
        assert type(caught.value) is error


@pytest.mark.parametrize("port", [256, -5, "x", 2**70])
def test_converter_texts_are_those_of_the_tmg_frame_checks(kit, port):
    from velmora.base import _Korvane

    with pytest.raises(Exception) as expected:
        _Korvane._tmgFrames(1, port, [])
    with pytest.raises(Exception) as got:
        kit.frame(port, 1)
    assert (type(got.value), str(got.value)) == (type(expected.value), str(expected.value))


def test_a_global_read_again_sees_every_change_of_the_namespace(kit, monkeypatch):
    name = "Core"
    assert kit.read_global(name) is kit.Core
    assert kit.read_global(name) is kit.Core  # read again, as a call does each time
    # Rebound, rebound again under another name's change, taken out, put back.
    monkeypatch.setattr(kit, "Core", int)
    assert kit.read_global(name) is int
    monkeypatch.setattr(kit, "Core", str)
    kit.__dict__["unrelated"] = 1
    assert kit.read_global(name) is str
    monkeypatch.delattr(kit, "Core")
    with pytest.raises(NameError, match="name 'Core' is not defined"):
        kit.read_global(name)
    monkeypatch.setattr(kit, "Core", float, raising=False)
    assert kit.read_global(name) is float
    # A name made anew (another string of the same text) finds the same global;
    # a name read, then freed, is not confused with a new string of another
    # text that the freed one's address may go to.
    assert kit.read_global("".join(["Co", "re"])) is float
    for i in range(200):
        front = "".join(["Fr", "ont"])
        assert kit.read_global(front) is kit.Front
        del front
        assert kit.read_global("".join(["Co", "re"])) is float
    del kit.__dict__["unrelated"]
