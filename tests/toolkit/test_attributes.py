"""Instance attributes read and stored by C++ bodies (vb::getattr,
vb::getattr_opt, vb::setattr) behave as Python's own attribute access,
also after the class or the instance changed under a position the toolkit
remembered from earlier accesses."""

import gc
import sys
import types
import weakref

import pytest

X = sys.intern("x")
Y = sys.intern("y")
MISSING = object()


def outcome(fn):
    try:
        return ("value", fn())
    except Exception as e:  # the kind of error is what must agree
        return ("error", type(e))


class CppSide:
    """Attribute access through the probe module's C++ functions."""

    def __init__(self, probe):
        self.p = probe

    def get(self, o, name):
        return self.p.read_attr(o, name)

    def get_opt(self, o, name):
        return self.p.read_attr_opt(o, name, MISSING)

    def set(self, o, name, value):
        self.p.store_attr(o, name, value)


class PySide:
    """The same through Python's built-ins."""

    def get(self, o, name):
        return getattr(o, name)

    def get_opt(self, o, name):
        return getattr(o, name, MISSING)

    def set(self, o, name, value):
        setattr(o, name, value)


def make_classes():
    class Plain:
        def __init__(self):
            self.x = 1
            self.y = 2

    class Other(Plain):
        x = property(lambda self: "other's property")

    return Plain, Other


def warm(side, cls, obj):
    # Enough accesses of both names that a position is remembered.
    for _ in range(3):
        side.set(obj, X, side.get(obj, X))
        side.set(obj, Y, side.get(obj, Y))
        side.get_opt(obj, X)


# A class changed at run time has no version tag until something looks a
# name up in it; the first access after the change then goes the generic
# way. Where Python code has looked a name up meanwhile (any read of an
# attribute), the class has its new version already and what was remembered
# for its old one is worked out again before the access: each change is
# tried both ways.
RETAG = {
    "next access": lambda cls: None,
    "retagged first": lambda cls: getattr(cls, "unrelated", None),
}

# Each change is made the Python way on the class or the instance after the
# warm-up; the accesses after it must give what Python gives.
CHANGES = {
    "nothing": lambda cls, obj: None,
    "unrelated class attribute changed": lambda cls, obj: setattr(cls, "counter", 1),
    "data descriptor added to the class": lambda cls, obj: setattr(
        cls, "x", property(lambda self: "property")),
    "class attribute added": lambda cls, obj: setattr(cls, "y", "class value"),
    "__getattribute__ added": lambda cls, obj: setattr(
        cls, "__getattribute__", lambda self, name: ("hooked", name)),
    "__setattr__ added": lambda cls, obj: setattr(
        cls, "__setattr__", lambda self, name, value: object.__setattr__(
            self, name, ("via hook", value))),
    "__dict__ taken": lambda cls, obj: vars(obj).update(x="from the dict"),
    "attribute deleted": lambda cls, obj: delattr(obj, "x"),
    "__class__ changed": lambda cls, obj: setattr(obj, "__class__", make_classes()[1]),
}


@pytest.mark.parametrize("retag", RETAG)
@pytest.mark.parametrize("change", CHANGES)
def test_access_after_a_change_is_pythons(probe, change, retag):
    results = []
    for side in (CppSide(probe), PySide()):
        cls = make_classes()[0]
        obj = cls()
        warm(side, cls, obj)
        CHANGES[change](cls, obj)
        RETAG[retag](type(obj))
        steps = [outcome(lambda: side.get(obj, X)), outcome(lambda: side.get_opt(obj, X)),
                 outcome(lambda: side.get(obj, Y))]
        steps.append(outcome(lambda: side.set(obj, X, "stored")))
        steps.append(outcome(lambda: side.get(obj, X)))
        steps.append(outcome(lambda: side.set(obj, Y, "stored y")))
        steps.append(outcome(lambda: object.__getattribute__(obj, "__dict__")))
        results.append(steps)
    assert results[0] == results[1]


Z = sys.intern("z")


def make_lacking_classes():
    class Base:
        pass

    class Lacking(Base):
        def __init__(self):
            self.x = 1

    class Holding(Base):
        z = "class value of another class"

    return Base, Lacking, Holding


# Changes made after optional reads found the name missing (a miss the
# toolkit remembers, as it remembers where a value is): the reads after it
# must give what Python gives, on the instance and on a new one. With the
# key table that the class's instances share filled first (by another
# instance), a name the instance takes on later goes into a dict of its own,
# the table left as it was.
MISSING_CHANGES = {
    "nothing": lambda base, cls, other, obj: None,
    "set on the instance": lambda base, cls, other, obj: setattr(obj, "z", "instance value"),
    "set on another instance": lambda base, cls, other, obj: setattr(cls(), "z", "its value"),
    "class attribute added": lambda base, cls, other, obj: setattr(cls, "z", "class value"),
    "base class attribute added": lambda base, cls, other, obj: setattr(base, "z", "base value"),
    "__getattr__ added": lambda base, cls, other, obj: setattr(
        cls, "__getattr__", lambda self, name: ("hooked", name)),
    "__dict__ taken, the name set there": lambda base, cls, other, obj: vars(obj).update(
        z="from the dict"),
    "__class__ changed": lambda base, cls, other, obj: setattr(obj, "__class__", other),
}


@pytest.mark.parametrize("filled", [False, True], ids=["room", "filled"])
@pytest.mark.parametrize("retag", RETAG)
@pytest.mark.parametrize("change", MISSING_CHANGES)
def test_a_missing_name_read_after_a_change_is_pythons(probe, change, retag, filled):
    results = []
    for side in (CppSide(probe), PySide()):
        base, cls, other = make_lacking_classes()
        if filled:
            filler = cls()
            for i in range(40):
                setattr(filler, "f%d" % i, i)
        obj = cls()
        for _ in range(3):
            side.get_opt(obj, Z)
        MISSING_CHANGES[change](base, cls, other, obj)
        RETAG[retag](type(obj))
        results.append([outcome(lambda: side.get_opt(obj, Z)),
                        outcome(lambda: side.get_opt(cls(), Z)),
                        outcome(lambda: side.get_opt(obj, X))])
    assert results[0] == results[1]


def test_a_subclass_with_a_property_of_that_name_is_not_confused(probe):
    Plain, Other = make_classes()
    a, b = Plain(), Other.__new__(Other)
    object.__setattr__(b, "y", 5)
    for _ in range(3):
        assert probe.read_attr(a, X) == 1
        assert probe.read_attr(b, X) == "other's property"
        with pytest.raises(AttributeError):
            probe.store_attr(b, X, 3)


class Raising:
    """Attributes whose look-up ends in an error, by each way a class has."""

    lost = property(lambda self: self.nowhere)  # AttributeError from inside
    broken = property(lambda self: 1 / 0)

    def __getattr__(self, name):
        if name == "computed":
            return "from __getattr__"
        if name == "refused":
            raise KeyError(name)
        raise AttributeError(name)


class Touchy(str):
    """A name whose comparison raises: the class's look-up along the method
    resolution order meets the error, takes it for no entry, and Python
    goes on to the instance."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise RuntimeError("compared")


class TouchyKeyed(type("TouchyBase", (), {Touchy("x"): "class value"})):
    def __init__(self):
        self.x = "instance value"


class Slotted:
    __slots__ = ("kept", "unset")

    def __init__(self):
        self.kept = "slot"


# An optional read is missing only where Python's getattr(o, name, default)
# falls back to the default: an AttributeError, whoever raised it; any other
# error goes to the caller. The look-up that skips raising an AttributeError
# is a different function below CPython 3.13 than from it on.
@pytest.mark.parametrize("make, name", [
    (Raising, "lost"),
    (Raising, "broken"),
    (Raising, "computed"),
    (Raising, "refused"),
    (Raising, "absent"),
    (TouchyKeyed, "x"),
    (TouchyKeyed, "y"),
    (Slotted, "kept"),
    (Slotted, "unset"),
    (lambda: 7, "real"),
    (lambda: 7, "absent"),
    (lambda: Raising, "broken"),
])
def test_an_optional_read_misses_only_where_python_falls_back(probe, make, name):
    name = sys.intern(name)
    results = [outcome(lambda: side.get_opt(make(), name)) for side in (CppSide(probe), PySide())
               for _ in range(2)]
    assert results[0] == results[1] == results[2] == results[3]


@pytest.mark.parametrize("count", [3, 40])
def test_stores_keep_pythons_order_and_references(probe, count):
    # 40 names overflow the key table a class shares among its instances,
    # after which the instances keep their attributes in a dict.
    names = [sys.intern("a%d" % i) for i in range(count)]

    class Plain:
        pass

    class Value:
        pass

    # The first instance teaches the class its names; the later ones are
    # stored through the remembered positions.
    for _ in range(3):
        obj, twin = Plain(), Plain()
        for name in reversed(names):
            probe.store_attr(obj, name, name.upper())
            setattr(twin, name, name.upper())
        assert list(vars(obj).items()) == list(vars(twin).items())
    old = Value()
    gone = weakref.ref(old)
    probe.store_attr(obj, names[0], old)
    del old
    assert gone() is not None
    probe.store_attr(obj, names[0], "new")
    assert gone() is None and probe.read_attr(obj, names[0]) == "new"
    del obj.a0
    assert probe.read_attr_opt(obj, names[0], MISSING) is MISSING
    probe.store_attr(obj, names[0], "back")
    setattr(twin, names[0], "back")  # twin: delete and store again the Python way
    delattr(twin, names[0])
    setattr(twin, names[0], "back")
    assert list(vars(obj)) == list(vars(twin))


def first(a, b):
    return a


def second(a, b):
    return b


# Changes of a class whose static member C++ has read before; each read
# after it must give what Python's attribute read gives.
STATIC_CHANGES = {
    "nothing": lambda cls, meta: None,
    "unrelated class attribute changed": lambda cls, meta: setattr(cls, "counter", 1),
    "unrelated metaclass attribute changed": lambda cls, meta: setattr(meta, "counter", 1),
    "rebound to another static": lambda cls, meta: setattr(cls, "pick", staticmethod(second)),
    "rebound to a plain function": lambda cls, meta: setattr(cls, "pick", second),
    "deleted": lambda cls, meta: delattr(cls, "pick"),
    "metaclass gains a property": lambda cls, meta: setattr(
        meta, "pick", property(lambda c: "from the metaclass")),
}


@pytest.mark.parametrize("retag", RETAG)
@pytest.mark.parametrize("change", STATIC_CHANGES)
def test_static_member_after_a_change_is_pythons(probe, change, retag):
    class Meta(type):
        pass

    class Holder(metaclass=Meta):
        pick = staticmethod(first)

    name = sys.intern("pick")
    for _ in range(3):
        assert probe.read_class_attr(Holder, name) is first
    STATIC_CHANGES[change](Holder, Meta)
    RETAG[retag](Holder)
    want = outcome(lambda: getattr(Holder, name))
    assert outcome(lambda: probe.read_class_attr(Holder, name)) == want


HELLO = sys.intern("hello")

# Changes after C++ has called obj.hello() a few times; the calls after it
# must reach what Python's obj.hello() reaches. `wide` instances hold more
# names than a class's shared key table, so they keep them in a dict.
METHOD_CHANGES = {
    "nothing": lambda cls, obj: None,
    "unrelated class attribute changed": lambda cls, obj: setattr(cls, "counter", 1),
    "method rebound on the class": lambda cls, obj: setattr(cls, "hello", lambda self: "rebound"),
    "instance attribute shadows it": lambda cls, obj: setattr(obj, "hello", lambda: "own"),
    "another instance shadows it": lambda cls, obj: setattr(cls(), "hello", lambda: "other's"),
    "__dict__ taken, then shadowed": lambda cls, obj: vars(obj).update(hello=lambda: "dict"),
    "__dict__ replaced by one that has it": lambda cls, obj: setattr(
        obj, "__dict__", {**vars(obj), "hello": lambda: "new dict"}),
    "another attribute removed, then shadowed": lambda cls, obj: (
        delattr(obj, "a1"), setattr(obj, "hello", lambda: "after removal")),
    "turned into a static member": lambda cls, obj: setattr(
        cls, "hello", staticmethod(lambda: "static")),
    "__getattribute__ added": lambda cls, obj: setattr(
        cls, "__getattribute__", lambda self, name: lambda: "hooked"),
}


@pytest.mark.parametrize("retag", RETAG)
@pytest.mark.parametrize("wide", [False, True], ids=["values", "dict"])
@pytest.mark.parametrize("change", METHOD_CHANGES)
def test_method_call_after_a_change_is_pythons(probe, change, wide, retag):
    class Greeter:
        def __init__(self):
            for i in range(40 if wide else 2):
                setattr(self, "a%d" % i, i)

        def hello(self):
            return "method"

    obj = Greeter()
    for _ in range(3):
        assert probe.call_attr(obj, HELLO) == "method"
    METHOD_CHANGES[change](Greeter, obj)
    RETAG[retag](Greeter)
    want = outcome(lambda: obj.hello())
    assert outcome(lambda: probe.call_attr(obj, HELLO)) == want
    assert outcome(lambda: probe.call_attr(Greeter(), HELLO)) == outcome(lambda: Greeter().hello())


def _module_with_hooks():
    mod = types.ModuleType("made_here")
    mod.kept = "kept"
    mod.__dict__["__dict__"] = "a namespace entry named __dict__"

    def __getattr__(name):
        if name == "asked":
            return "from __getattr__"
        raise AttributeError(name)

    mod.__getattr__ = __getattr__
    return mod


def _module_of_a_subclass():
    class Shaped(types.ModuleType):
        kept = property(lambda self: "the subclass's property")

    mod = Shaped("shaped")
    mod.__dict__["kept"] = "shadowed by the property"
    return mod


# A module's attribute read from C++ finds what Python's look-up finds: the
# namespace's entry, the module's __getattr__ for a name it lacks, the module
# type's own attributes before the namespace, a subclass's property.
@pytest.mark.parametrize("make, name", [
    (_module_with_hooks, "kept"),
    (_module_with_hooks, "asked"),
    (_module_with_hooks, "absent"),
    (_module_with_hooks, "__dict__"),
    (_module_with_hooks, "__name__"),
    (_module_of_a_subclass, "kept"),
])
def test_a_module_attribute_is_what_python_reads(probe, make, name):
    name = sys.intern(name)
    for read in ("get", "get_opt"):
        mod = make()
        results = [outcome(lambda: getattr(side, read)(mod, name))
                   for side in (CppSide(probe), PySide()) for _ in range(2)]
        assert results[0] == results[1] == results[2] == results[3], read


def test_instances_with_a_dict_each_get_their_own_method(probe):
    # Instances with many attributes keep them in a dict each; what was found
    # about one instance's dict must not answer for another's, nor for the
    # same dict after it changed.
    class Wide:
        def __init__(self):
            for i in range(40):
                setattr(self, "a%d" % i, i)

        def hello(self):
            return "method"

    plain, shadowed = Wide(), Wide()
    shadowed.hello = lambda: "own"
    for _ in range(3):
        assert probe.call_attr(plain, HELLO) == "method"
        assert probe.call_attr(shadowed, HELLO) == "own"
    del shadowed.hello
    assert probe.call_attr(shadowed, HELLO) == "method"
    plain.hello = lambda: "own now"
    assert probe.call_attr(plain, HELLO) == "own now"
    assert probe.call_attr(shadowed, HELLO) == "method"


def test_a_name_freed_and_its_address_reused_is_not_taken_for_it(probe):
    # Names built at run time (keys of a record, attribute names of a table)
    # are freed after the call; a new string of the same size usually takes
    # the freed address. What was remembered for the old name must not answer
    # for the new one: a method call, a static read and an attribute read each
    # give the new name's own result.
    class Both:
        def hello(self):
            return "hello"

        def howdy(self):
            return "howdy"

        h1 = staticmethod(lambda: "h1")
        h2 = staticmethod(lambda: "h2")

    obj = Both()
    obj.ab = "ab"
    obj.cd = "cd"
    for i in range(200):
        first, second = ("hello", "howdy") if i % 2 else ("howdy", "hello")
        assert probe.call_attr(obj, "".join(first)) == first
        assert probe.call_attr(obj, "".join(second)) == second
        a, b = ("h1", "h2") if i % 2 else ("h2", "h1")
        assert probe.read_class_attr(Both, "".join(a))() == a
        assert probe.read_class_attr(Both, "".join(b))() == b
        c, d = ("ab", "cd") if i % 2 else ("cd", "ab")
        assert probe.read_attr(obj, "".join(c)) == c
        assert probe.read_attr(obj, "".join(d)) == d


def test_reads_from_instance_dicts_find_each_dicts_own_entry(probe):
    # Instances with many attributes keep them in a dict each; where one
    # instance's dict holds a name is no answer for another's, whose entries
    # came in another order, nor for the same dict after the name was
    # deleted and stored again at another entry.
    names = [sys.intern("a%d" % i) for i in range(40)]

    class Wide:
        pass

    forward, backward = Wide(), Wide()
    for name in names:
        setattr(forward, name, "forward " + name)
    for name in reversed(names):
        setattr(backward, name, "backward " + name)
    for _ in range(3):
        for obj, side in ((forward, "forward "), (backward, "backward ")):
            assert [probe.read_attr(obj, name) for name in names] == [side + n for n in names]
    del forward.a5
    assert probe.read_attr_opt(forward, names[5], MISSING) is MISSING
    forward.a5 = "again"
    vars(forward).pop("a6")
    vars(forward)["a6"] = "moved"
    assert probe.read_attr(forward, names[5]) == "again"
    assert probe.read_attr(forward, names[6]) == "moved"
    assert probe.read_attr(backward, names[5]) == "backward a5"


NUMBER = sys.intern("number")
LABEL = sys.intern("label")
MAKE = sys.intern("make")


def _counted_class():
    # A class that counts its instances in a class attribute, as a driver
    # numbers its masters: each construction makes a new version of it.
    class Counted:
        serial = 0
        make = staticmethod(first)

        def __init__(self):
            type(self).serial += 1
            self.number = 1
            self.label = "label"

        def hello(self):
            return "hello " + self.label

    return Counted


# Changes made between two constructions of a counted class, each of which
# changes what one of the remembered names gives from then on.
COUNTED_CHANGES = [
    lambda cls: setattr(cls, "label", property(lambda self: "property", lambda self, v: None)),
    lambda cls: delattr(cls, "label"),
    lambda cls: setattr(cls, "hello", lambda self: "rebound " + self.label),
    lambda cls: setattr(cls, "make", staticmethod(second)),
    lambda cls: setattr(cls, "number", property(lambda self: -1, lambda self, v: None)),
    lambda cls: delattr(cls, "number"),
    lambda cls: setattr(cls, "hello", staticmethod(lambda: "static hello")),
    lambda cls: setattr(cls, "make", second),
]


def test_a_class_counting_its_instances_reads_each_right(probe):
    # Every construction raises the class's counter; the instances' own
    # attributes, the method and the static member must read, store and call
    # as Python does after each such change, among them every few times one
    # that changes what a name gives.
    Counted = _counted_class()
    steps = [
        lambda obj: probe.read_attr(obj, NUMBER),
        lambda obj: probe.read_attr(obj, LABEL),
        lambda obj: probe.read_attr_opt(obj, LABEL, MISSING),
        lambda obj: probe.call_attr(obj, HELLO),
        lambda obj: probe.read_class_attr(type(obj), MAKE),
        lambda obj: probe.store_attr(obj, LABEL, "stored"),
        lambda obj: probe.read_attr(obj, LABEL),
        lambda obj: probe.store_attr(obj, NUMBER, 0),
        lambda obj: probe.read_attr(obj, NUMBER),
    ]
    python = [
        lambda obj: obj.number,
        lambda obj: obj.label,
        lambda obj: getattr(obj, "label", MISSING),
        lambda obj: obj.hello(),
        lambda obj: type(obj).make,
        lambda obj: setattr(obj, "label", "stored"),
        lambda obj: obj.label,
        lambda obj: setattr(obj, "number", 0),
        lambda obj: obj.number,
    ]
    changes = iter(COUNTED_CHANGES)
    for i in range(120):
        if i % 12 == 11:
            next(changes, lambda cls: None)(Counted)
        obj, twin = Counted(), Counted()
        got = [outcome(lambda: step(obj)) for step in steps]
        want = [outcome(lambda: step(twin)) for step in python]
        assert got == want, i


def test_a_class_made_where_a_freed_one_was_is_taken_for_itself(probe):
    # A class freed and another made at its address find what the freed one
    # left in the tables under a version that is not theirs: it must be
    # worked out again from the new class, whose name may be a property, a
    # method or a static member where the freed one's was an instance's.
    def plain():
        class C:
            make = staticmethod(first)

            def __init__(self):
                self.label = "instance"

            def hello(self):
                return "method"

        return C

    def other():
        class C:
            label = property(lambda self: "property")
            make = staticmethod(second)
            hello = staticmethod(lambda: "static")

            def __init__(self):
                self.spare = "spare"

        return C

    for i in range(60):
        cls = (plain, other)[i % 2]()
        obj = cls()
        getattr(cls, "unrelated", None)  # its version tag given before C++ reads
        for _ in range(2):
            assert outcome(lambda: probe.read_attr(obj, LABEL)) == outcome(lambda: obj.label)
            assert outcome(lambda: probe.call_attr(obj, HELLO)) == outcome(lambda: obj.hello())
            assert probe.read_class_attr(cls, MAKE) is cls.make
        del cls, obj
        gc.collect()
