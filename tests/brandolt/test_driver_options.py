import copy
import pickle
from collections import OrderedDict

import pytest

from velmora.base import Brandolt

DriverOptions = Brandolt.DriverOptions


def driver(name):
    return type("Drv", (), {"driverName": staticmethod(lambda: name)})


DRIVERS = [driver("Sim"), driver("TMG-IP")]
VALID = "Valid names are: ('general', 'Sim', 'TMG-IP')"


@pytest.fixture
def opts():
    return DriverOptions(DRIVERS)


def test_is_a_dict_with_valid_names(opts):
    assert isinstance(opts, dict) and len(opts) == 0
    assert opts.getValidNames() == ("general", "Sim", "TMG-IP")
    assert opts.getValidNames() is opts._driverNames
    assert opts._lowerNames == ("general", "sim", "tmg-ip")


@pytest.mark.parametrize("key, canonical", [
    ("sim", "Sim"), ("SIM", "Sim"), ("Sim", "Sim"), ("sIm", "Sim"),
    ("tmg_ip", "TMG-IP"), ("TMG_IP", "TMG-IP"), ("tmg-ip", "TMG-IP"), ("Tmg_Ip", "TMG-IP"),
    ("GENERAL", "general"), ("General", "general"),
])
def test_indexing_reaches_the_canonical_entry(opts, key, canonical):
    stored = {"timeout": 3}
    dict.__setitem__(opts, canonical, stored)
    assert opts[key] is stored
    assert opts._getName(key) == canonical
    assert list(opts) == [canonical]


def test_reading_a_missing_entry_creates_it_under_its_canonical_name(opts):
    opts["SIM"]["noZeroInit"] = True
    assert dict(opts) == {"Sim": {"noZeroInit": True}}
    assert opts["tmg_ip"] == {} and list(opts) == ["Sim", "TMG-IP"] and len(opts) == 2


def test_assigning_stores_under_the_canonical_name(opts):
    value = OrderedDict(timeout=1)
    opts["tmg_ip"] = value
    assert dict.__getitem__(opts, "TMG-IP") is value


@pytest.mark.parametrize("key", ["tmg ip", "ioFly", "tmg__ip", "sim-", ""])
def test_invalid_names_raise_value_error_and_store_nothing(opts, key):
    text = "Invalid driver options name: '" + key + "'. " + VALID
    with pytest.raises(ValueError) as read:
        opts[key]
    with pytest.raises(ValueError) as write:
        opts[key] = {}
    assert str(read.value) == str(write.value) == text
    assert len(opts) == 0


def test_only_underscore_is_read_as_minus_and_an_exact_underscore_name_wins():
    opts = DriverOptions([driver("A-B"), driver("A_B")])
    assert opts._getName("a_b") == "A_B"
    assert opts._getName("a-b") == "A-B"
    with pytest.raises(ValueError):
        DriverOptions([driver("A_B")])._getName("a-b")


@pytest.mark.parametrize("value", [5, None, "x", [("a", 1)]])
def test_non_dict_values_are_refused(opts, value):
    with pytest.raises(TypeError, match="^Invalid type. Driver options have to be dictionaries$"):
        opts["sim"] = value
    assert len(opts) == 0


def test_other_dict_operations_take_the_key_as_passed(opts):
    opts["sim"]["a"] = 1
    assert "sim" not in opts and "Sim" in opts
    assert opts.get("sim") is None
    with pytest.raises(KeyError):
        del opts["sim"]
    opts.update({"whatever": 5})  # the host's update: no name or value check
    assert opts.pop("whatever") == 5


class Recording(DriverOptions):
    """Driver options that note each key their assignment stores (in
    ``stored``, an attribute that travels with them)."""

    def __init__(self, *args):
        self.stored = []
        super().__init__(*args)

    def __setitem__(self, key, value):
        self.stored.append(key)
        super().__setitem__(key, value)


def test_indexing_goes_through_the_objects_own_assignment():
    opts = Recording(DRIVERS, {"sim": {"a": 1}})
    assert opts.stored == ["Sim"]  # the initial options
    opts.stored.clear()
    opts["tmg_ip"]
    opts["tmg_ip"]
    assert opts.stored == ["TMG-IP"]


# --- construction and whole-content replacement ----------------------------

def test_initial_options_are_stored_under_canonical_names_as_given():
    sim = {"noZeroInit": True}
    opts = DriverOptions(DRIVERS, {"sim": sim, "GENERAL": {"timeout": 2}})
    assert dict(opts) == {"Sim": sim, "general": {"timeout": 2}}
    assert opts["Sim"] is sim
    assert dict(opts._default) == dict(opts) and opts._default["Sim"] is not sim


@pytest.mark.parametrize("initial, error", [
    (5, TypeError),
    ({"sim": 5}, TypeError),
    ({"sim": {}, "bad": {}}, ValueError),
])
def test_construction_refuses_bad_initial_options(initial, error):
    with pytest.raises(error):
        DriverOptions(DRIVERS, initial)


def test_refused_set_options_leaves_content_unchanged(opts):
    opts["general"]["timeout"] = 1
    for bad in ({"general": {}, "bad": {}}, {"general": {}, "sim": 3}, [("sim", {})]):
        with pytest.raises((ValueError, TypeError)):
            opts._setOptions(bad)
        assert dict(opts) == {"general": {"timeout": 1}}


def test_set_options_replaces_the_content(opts):
    opts["sim"]["a"] = 1
    opts._setOptions({"TMG-IP": {"x": 1}, "tmg_ip": {"x": 2}})
    assert dict(opts) == {"TMG-IP": {"x": 2}}
    opts._setOptions({})
    assert len(opts) == 0


# --- reset and copy -----------------------------------------------------------

def test_reset_restores_the_defaults_every_time():
    opts = DriverOptions(DRIVERS, {"sim": {"a": 1}})
    for value in (2, 3):
        opts["sim"]["a"] = value
        opts["tmg_ip"]["x"] = value
        opts.reset()
        assert dict(opts) == {"Sim": {"a": 1}}
    assert dict(opts._default) == {"Sim": {"a": 1}}


def test_reset_without_initial_options_empties(opts):
    opts["sim"]["a"] = 1
    opts.reset()
    assert len(opts) == 0 and len(opts._default) == 0


def test_copy_is_deep_and_independent():
    nested = {"list": [1, 2]}
    opts = DriverOptions(DRIVERS, {"general": {"n": nested}})
    dup = opts.copy()
    assert type(dup) is DriverOptions and dup == opts
    assert dup._driverNames == opts._driverNames and dup._lowerNames == opts._lowerNames
    dup["general"]["n"]["list"].append(3)
    dup["sim"]["a"] = 1
    assert dict(opts) == {"general": {"n": {"list": [1, 2]}}}
    opts["general"]["timeout"] = 9
    assert "timeout" not in dup["general"]
    assert dict(dup._default) == dict(opts._default) and dup._default is not opts._default
    dup.reset()
    assert dict(dup) == {"general": {"n": {"list": [1, 2]}}}


# --- copies and pickles ---------------------------------------------------------
# A program hands its driver options to a worker process: through pickle
# (each protocol) they arrive as they stand, as through copy and deepcopy.

DUPLICATES = {"pickle %d" % p: lambda o, p=p: pickle.loads(pickle.dumps(o, protocol=p))
              for p in range(pickle.HIGHEST_PROTOCOL + 1)}
DUPLICATES.update({"copy": copy.copy, "deepcopy": copy.deepcopy, "copy()": DriverOptions.copy})


@pytest.mark.parametrize("duplicate", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_copies_and_pickles_keep_entries_names_and_defaults(duplicate):
    opts = DriverOptions(DRIVERS, {"sim": {"noZeroInit": True}})
    opts["tmg_ip"]["timeout"] = 3
    opts.note = "kept"
    dup = duplicate(opts)
    assert type(dup) is DriverOptions and dup is not opts
    assert list(dup.items()) == [("Sim", {"noZeroInit": True}), ("TMG-IP", {"timeout": 3})]
    assert (dup._driverNames, dup._lowerNames, dup.note) == (
        ("general", "Sim", "TMG-IP"), ("general", "sim", "tmg-ip"), "kept")
    assert type(dup._default) is DriverOptions
    assert dict(dup._default) == {"Sim": {"noZeroInit": True}}
    # it behaves: any letter case, "_" for "-", missing entries made, reset
    assert dup["SIM"] == {"noZeroInit": True} and dup["Tmg_Ip"] == {"timeout": 3}
    dup["general"]["x"] = 1
    with pytest.raises(ValueError) as e:
        dup["ioFly"]
    assert str(e.value) == "Invalid driver options name: 'ioFly'. " + VALID
    dup.reset()
    assert dict(dup) == {"Sim": {"noZeroInit": True}}
    assert dict(opts) == {"Sim": {"noZeroInit": True}, "TMG-IP": {"timeout": 3}}


def test_a_pickled_subclass_comes_back_as_it_stands_past_its_assignment():
    opts = Recording(DRIVERS, {"general": {"a": 1}})
    dict.__setitem__(opts, "unchecked", 5)   # stored past the assignment's checks
    dup = pickle.loads(pickle.dumps(opts))
    assert type(dup) is Recording
    assert dict(dup) == {"general": {"a": 1}, "unchecked": 5}
    assert dup.stored == opts.stored == ["general"]
    dup["Sim"]
    assert dup.stored == ["general", "Sim"] and opts.stored == ["general"]
