"""An operation of the package's made a hook that records what it is
handed: ``hook_operation(monkeypatch, target, name, how)`` sets one on the
instance ``target`` (``how`` "instance"), on a subclass that ``target`` is
made an instance of ("subclass") or on its class ("class"), a static
method as a static method; each call's arguments (without self) are
appended to the list it returns, and the package's own operation is then
called with them, its answer the call's. A layer that hands converted
values to the operation's own step calls such a hook with them instead.

``rebind_operation(monkeypatch, target, name, how, function)`` binds any
function there the same way (one of the package's own among them);
``target`` may be a class, then bound on it ("class" only)."""

import inspect

HOWS = ("instance", "subclass", "class")


def rebind_operation(monkeypatch, target, name, how, function):
    owner = isinstance(target, type)
    cls = target if owner else type(target)
    assert how == "class" or not owner, "a class's operation is rebound on the class"
    static = isinstance(inspect.getattr_static(cls, name), staticmethod)
    made = staticmethod(function) if static else function
    if how == "instance":
        monkeypatch.setattr(target, name, function)
    elif how == "subclass":
        monkeypatch.setattr(target, "__class__", type("Sub", (cls,), {name: made}))
    else:
        monkeypatch.setattr(cls, name, made)


def hook_operation(monkeypatch, target, name, how):
    cls = type(target)
    static = isinstance(inspect.getattr_static(cls, name), staticmethod)
    own = getattr(cls, name)
    calls = []

    def hook(*a):
        if not static and how != "instance":
            a = a[1:]  # self
        calls.append(a)
        return own(*a) if static else own(target, *a)

    rebind_operation(monkeypatch, target, name, how, hook)
    return calls
