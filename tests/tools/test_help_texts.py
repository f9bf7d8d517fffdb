"""What help() and pydoc (text and HTML) show of the package's callables:
each one's own text with its signature, as for Python's own functions (an
editor's hover reads the same), of every kind the toolkit makes: a method,
a module function, a static and a class method, a method without a body of
its own (a forward), an operation serving coroutines, a property; and a
class's page lists each member with its text."""

import html
import inspect
import pydoc
import re

import pytest

from velmora.base import Brandolt, _Korvane, _KorvaneBase, _Pellune

CALLABLES = {
    "method": lambda: _Korvane.TmgIpMasterDriver.read,
    "module function": lambda: Brandolt.checkModuleVersion,
    "static method": lambda: Brandolt.Logger.enableDbg,
    "class method": lambda: _KorvaneBase.DrvEnum.fromStr,
    "forward": lambda: _Pellune.SimMasterDriver.readProcessData,
    "coroutine operation": lambda: _KorvaneBase.BleMasterDriver.reconnect,
    "property": lambda: Brandolt.DeviceStatus.connected,
    "property with a setter": lambda: vars(Brandolt.Logger)["logLevel"],
}


def first_line(obj):
    return inspect.getdoc(obj).splitlines()[0]


@pytest.mark.parametrize("kind", CALLABLES)
def test_help_shows_the_callables_own_text(kind):
    obj = CALLABLES[kind]()
    assert first_line(obj)
    text = pydoc.plain(pydoc.render_doc(obj))
    page = html.unescape(re.sub("<[^>]*>", "", pydoc.HTMLDoc().document(obj))).replace("\xa0", " ")
    assert first_line(obj) in text and first_line(obj) in page
    if not isinstance(obj, property):
        signature = obj.__name__ + str(inspect.signature(obj))
        assert signature in text and signature in page


@pytest.mark.parametrize("cls", [_Pellune.SimMasterDriver, Brandolt.Logger,
                                 _Korvane.TmgIpMasterDriver],
                         ids=lambda c: c.__qualname__)
def test_a_class_page_lists_each_member_with_its_text(cls):
    text = pydoc.plain(pydoc.render_doc(cls))
    # the members help lists: public ones (and __init__), of the package
    members = [getattr(v, "__func__", v) for n, v in vars(cls).items()
               if (not n.startswith("_") or n == "__init__") and not isinstance(v, type)]
    members = [m for m in members if isinstance(m, property) or callable(m)
               and (getattr(m, "__module__", None) or "").startswith("velmora.base.")]
    assert members
    missing = [m for m in members if first_line(m) not in text]
    assert missing == []
