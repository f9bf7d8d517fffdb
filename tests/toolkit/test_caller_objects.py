"""The toolkit's ways to read what a caller hands in across a call into
Python (probe/vbprobe_kit.cpp): the items of a sequence held by references
of our own (vb::HeldItems), the octets of a bytes-like object pinned or
copied (common::ByteView), and a value made once without a C++ static
guard (vb::once)."""

import pytest


class Clearing:
    """Calls to it empty `target` (a list or bytearray) and note each item."""

    def __init__(self, target):
        self.target, self.seen = target, []

    def __call__(self, *item):
        self.seen.extend(item)
        del self.target[:]


@pytest.mark.parametrize("make", [list, tuple, iter, lambda items: (x for x in items)],
                         ids=["list", "tuple", "iterator", "generator"])
def test_held_items_outlive_the_callers_changes(kit, make):
    # objects of their own, freed with the list if the list were read in place
    items = [object() for _ in range(3)] + [bytes(100000)]
    given = make(list(items))
    target = given if isinstance(given, list) else []
    clearing = Clearing(target)
    assert kit.held_items(given, clearing) == items
    assert clearing.seen == items and target == []


def test_held_items_of_no_iterable_is_the_callers_type_error(kit):
    with pytest.raises(TypeError, match="^seq must be iterable$"):
        kit.held_items(5, print)


def bytearray_case():
    b = bytearray(b"\x01\x02\x03")
    return b, b


def memoryview_case():
    b = bytearray(b"\x01\x02\x03")
    return memoryview(b), b


def list_case():
    b = [1, 2, 3]
    return b, b


@pytest.mark.parametrize("case, error", [
    # a mutable buffer is pinned: resizing it while it is viewed fails
    (bytearray_case, BufferError),
    (memoryview_case, BufferError),
    # a list of octets is copied: the view keeps the octets it was given
    (list_case, None),
])
def test_a_byte_view_pins_or_copies_the_octets(kit, case, error):
    given, target = case()
    if error:
        with pytest.raises(error):
            kit.octets_after(given, Clearing(target))
        assert bytes(target) == b"\x01\x02\x03"
    else:
        assert kit.octets_after(given, Clearing(target)) == b"\x01\x02\x03"
        assert target == []


def test_once_keeps_the_first_value_stored_and_drops_a_racing_one(kit):
    """A maker that reaches the same value again before it is done (as a
    second thread let in meanwhile would) does not wait for itself: the
    inner one stores its value, the outer one's is dropped. A function's
    static would wait on its own guard there."""
    made = []

    def outer():
        inner_value = kit.once_value(lambda: made.append("inner") or ["inner"])
        made.append("outer")
        return ["outer", inner_value]

    first = kit.once_value(outer)
    assert first == ["inner"] and made == ["inner", "outer"]
    assert kit.once_value(lambda: made.append("again")) is first and made == ["inner", "outer"]
