"""IoddBaseDriver options handling: merging the front end's options for one
driver, updating a driver's entry, copying flat options, the base level of
refreshOptions, value-table look-ups and the package version report."""

import pytest

from velmora.base import Brandolt
from velmora.base import _KorvaneBase as K
from fakes.base_driver import iodd_base_class

B = K.IoddBaseDriver


# ---------------------------------------------------------------------------
# getDriverOptions / getOptions
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("optionslist, drvs, merged", [
    # one options dictionary, one driver: "general" < exact name < lower-case name
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}, "tmg-ip": {"timeout": 3}},
     "TMG-IP", {"timeout": 3}),
    ({"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}}, "TMG-IP", {"timeout": 2}),
    ({"general": {"timeout": 1}}, "TMG-IP", {"timeout": 1}),
    ({"general": {"timeout": 1, "a": 1}, "TMG-IP": {"b": 2}, "tmg-ip": {"c": 3}},
     "TMG-IP", {"timeout": 1, "a": 1, "b": 2, "c": 3}),
    # nothing for the driver
    (None, "TMG-IP", {}),
    ({}, "TMG-IP", {}),
    ({"IFM-IP": {"timeout": 2}}, "TMG-IP", {}),
    # another spelling of the name is not looked up
    ({"TMG_IP": {"timeout": 2}}, "TMG-IP", {}),
    # "general" is applied again for every driver
    ({"general": {"timeout": 1}, "A": {"timeout": 2}}, ["A", "B"], {"timeout": 1}),
    ({"general": {"timeout": 1}, "B": {"timeout": 2}}, ["A", "B"], {"timeout": 2}),
    # a later options dictionary wins; empty ones are skipped
    ([{"TMG-IP": {"timeout": 2}}, None, {"tmg-ip": {"timeout": 5}}, {}], "TMG-IP",
     {"timeout": 5}),
    ([{"TMG-IP": {"timeout": 2, "x": 1}}, {"general": {"timeout": 4}}], "TMG-IP",
     {"timeout": 4, "x": 1}),
])
def test_option_precedence(optionslist, drvs, merged):
    assert B.getDriverOptions(optionslist, drvs) == merged


@pytest.mark.parametrize("form", ["class", "object"])
def test_driver_named_by_class_or_object(driver_registry, form):
    cls = iodd_base_class("TMG-IP")
    drv = cls if form == "class" else cls()
    options = {"general": {"timeout": 1}, "tmg-ip": {"timeout": 3}}
    assert B.getDriverOptions(options, drv) == {"timeout": 3}
    assert B.getDriverOptions(options, [drv]) == {"timeout": 3}


def test_driver_options_container_and_get_options(driver_registry):
    cls = iodd_base_class("TMG-IP")
    options = Brandolt.DriverOptions([cls])
    options["general"] = {"timeout": 1}
    options["tmg_ip"] = {"timeout": 2}  # stored under "TMG-IP"
    drv = cls()
    assert drv.getOptions(options) == {"timeout": 2}
    assert drv.getOptions([options, {"tmg-ip": {"timeout": 7}}]) == {"timeout": 7}
    # reading does not add entries to the container
    assert sorted(options) == ["TMG-IP", "general"]


@pytest.mark.parametrize("optionslist, drvs, error, text", [
    # a tuple is one item, and no dictionary
    (({"general": {}},), "TMG-IP", TypeError, r"^optionslist \(.*is not a dictionary"),
    # a driver without driverName, also where no options are given to read
    ({"general": {}}, 42, TypeError, r"^drvs 42 is neither a driver name nor a driver"),
    (None, [None], TypeError, r"^drvs None is neither"),
    ({"general": 5}, "TMG-IP", TypeError, None),    # an entry that is no dictionary
])
def test_get_driver_options_errors(optionslist, drvs, error, text):
    with pytest.raises(error, match=text):
        B.getDriverOptions(optionslist, drvs)


@pytest.mark.parametrize("drv, newoptions, text", [
    (42, {"timeout": 2}, r"^drv 42 is neither a driver name nor a driver"),
    ("TMG-IP", 5, r"^newoptions 5 is not a dictionary"),
    ("TMG-IP", None, r"^newoptions None is not a dictionary"),
])
def test_update_driver_options_refused_before_any_change(drv, newoptions, text):
    # no entry is made for the driver before the refusal
    options = {"general": {"timeout": 1}}
    with pytest.raises(TypeError, match=text):
        B.updateDriverOptions(options, drv, newoptions)
    assert options == {"general": {"timeout": 1}}


# ---------------------------------------------------------------------------
# updateDriverOptions, optionsCopy, refreshOptions
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("options, after", [
    ({"tmg-ip": {"timeout": 1, "x": 1}},
     {"tmg-ip": {"timeout": 2, "x": 1}}),
    ({"general": {"timeout": 1}},
     {"general": {"timeout": 1}, "TMG-IP": {"timeout": 2}}),
    ({"TMG-IP": {"x": 1}, "tmg-ip": {"x": 3}},
     {"TMG-IP": {"x": 1, "timeout": 2}, "tmg-ip": {"x": 3}}),
])
def test_update_driver_options(driver_registry, options, after):
    B.updateDriverOptions(options, "TMG-IP", {"timeout": 2})
    assert options == after
    # the same by class
    B.updateDriverOptions(options, iodd_base_class("TMG-IP"), {"timeout": 2})
    assert options == after


def test_options_copy():
    assert B.optionsCopy(None, timeout=3) == {"timeout": 3}
    assert B.optionsCopy(None) == {}
    original = {"timeout": 1, "nested": {"a": 1}}
    copy = B.optionsCopy(original, timeout=2, retries=1)
    assert copy == {"timeout": 2, "nested": {"a": 1}, "retries": 1}
    assert original == {"timeout": 1, "nested": {"a": 1}}
    assert copy["nested"] is original["nested"]  # a shallow copy


@pytest.mark.parametrize("options, timer", [
    (None, 5),
    ({}, 5),
    ({"timeout": 1}, 0),
    ({"debugEventTimer": 2}, 2),
])
def test_refresh_options_base_level(options, timer):
    drv = B()
    drv.debugEventTimer = 5
    drv.refreshOptions(options)
    assert drv.debugEventTimer == timer


def test_constructor_options_reach_refresh_options(driver_registry):
    drv = iodd_base_class()(options={"debugEventTimer": 1})
    assert drv.debugEventTimer == 1


# ---------------------------------------------------------------------------
# _getSetValue
# ---------------------------------------------------------------------------
TABLE = {0: "Off", 1: "On delayed", 2: "On"}


@pytest.mark.parametrize("values, value, code", [
    (TABLE, "on", 2),             # the exact description wins over a containing one before it
    (TABLE, "ON", 2),
    (TABLE, "delay", 1),
    (TABLE, "Off", 0),            # code 0 found by its description
    (TABLE, "of", 0),
    (TABLE, 2, 2),                # a code is checked, not searched
    (TABLE, 0, 0),
    ({"": "Automatic", "m": "Manual"}, "auto", ""),
    ({0: "On delayed", 1: "On slow", 2: "On"}, "on", 2),  # exact after two containing ones
])
def test_get_set_value_finds(values, value, code):
    assert B._getSetValue(values, value) == code


@pytest.mark.parametrize("values, value, error, text", [
    (TABLE, "n", Brandolt.DriverException, "Value not unique: 'n'"),
    # a first containing code of 0 still makes a second one ambiguous
    ({0: "On delayed", 1: "On slow"}, "On", Brandolt.DriverException, "Value not unique: 'On'"),
    ({"": "Auto low", "h": "Auto high"}, "auto", Brandolt.DriverException,
     "Value not unique: 'auto'"),
    (TABLE, "blink", ValueError, "Value not found: 'blink'"),
    (TABLE, 7, ValueError, "Value not found: '7'"),
    ({}, "on", ValueError, "Value not found: 'on'"),
])
def test_get_set_value_refuses(values, value, error, text):
    with pytest.raises(error) as e:
        B._getSetValue(values, value)
    assert type(e.value) is error and str(e.value) == text


def test_get_set_value_lists_the_table(capsys):
    text = "0: Off\n1: On delayed\n2: On"
    assert B._getSetValue(TABLE, getStr=True) == text
    assert B._getSetValue(TABLE) is None
    assert capsys.readouterr().out == text + "\n"


# ---------------------------------------------------------------------------
# getModuleVersions
# ---------------------------------------------------------------------------
def test_module_versions_report(monkeypatch):
    def names(report):
        return [line.split(" = ")[0] for line in report.splitlines()]

    report = names(B.getModuleVersions())
    assert report[:5] == ["psutil", "bitstring", "urllib3", "getmac", "icmplib"]
    assert set(report[5:]) <= {"matplotlib", "pillow", "PySide6", "PyQt6"}
    monkeypatch.setattr(K, "matplotlib", None)
    assert "matplotlib" not in names(B.getModuleVersions())
