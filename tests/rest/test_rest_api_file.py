"""The REST API description file: where it is read from, when, and the
error-code table taken from its text."""

import textwrap

import pytest
import yaml

from velmora.base import _Korvane as K
from velmora.base._Korvane import RestCommDriver

LIST_FORM = [
    "Intro line",
    "* [999] before the heading: ignored",
    "## Error messages",
    "* [001] HTTP Status 500: Zero padded",
    "",
    "* [102] HTTP Status 500: Internal: colon kept",
    "  continued without remark",
    "",
    "* [103] Name: Message",
    "first continuation",
    "- Remark: replaced",
    "and continued",
    "",
    "* [104] Name: Twice",
    "",
    "* [104] Name: Later wins",
    "version: appended",
    "",
    "* [105] Name: Not closed",
]


@pytest.fixture
def api_file(tmp_path, monkeypatch, fresh_tables):
    """``api_file(description)``: a description file with that info
    description, read from where the module's file says."""
    monkeypatch.setattr(K, "__file__", str(tmp_path / "_Korvane.so"))

    def write(description, **extra):
        doc = {"openapi": "3.0.0", "info": {"title": "T", "version": "1",
                                             "description": description}}
        doc.update(extra)
        (tmp_path / "JSON_for_IO-Link.yaml").write_text(
            yaml.safe_dump(doc, allow_unicode=True), encoding="utf-8")
        return tmp_path / "JSON_for_IO-Link.yaml"

    return write


def test_the_error_list_of_a_list_description(api_file):
    api_file(LIST_FORM)
    RestCommDriver._readJsonCodes()
    assert RestCommDriver._jsonCodes == {
        "001": ("Zero padded", ""),
        "102": ("Internal: colon kept", " continued without remark"),
        "103": ("Message", "replaced and continued"),
        "104": ("Later wins", " version: appended"),
    }
    assert RestCommDriver._tree["info"]["title"] == "T"


def test_a_block_description_is_cut_into_lines_and_bullets_close_entries(api_file):
    api_file(textwrap.dedent("""\
        Intro
        ## Error messages
        ### General
        * [101] HTTP Status 500: First
        * [102] HTTP Status 500: Ger\u00e4t fehlt
          - Remark: with a remark
          over two lines
        ### Next group
        * [201] HTTP Status 400: After a heading
        * [202] HTTP Status 400: Closed at the end

        """))
    RestCommDriver._readJsonCodes()
    assert RestCommDriver._jsonCodes == {
        "101": ("First", ""),
        "102": ("Ger\u00e4t fehlt", "with a remark over two lines"),
        "201": ("After a heading", ""),
        "202": ("Closed at the end", ""),
    }


def test_a_malformed_bullet_is_skipped_with_a_warning(api_file, frontend):
    api_file(["## Error messages", "* [101] no colon here", "", "* [10x] Bad: code", "",
              "* [102] Name: Kept", ""])
    RestCommDriver._readJsonCodes()
    assert RestCommDriver._jsonCodes == {"102": ("Kept", "")}
    warnings = [line for line in frontend._logger.lines() if "WARNING" in line]
    assert len(warnings) == 2
    assert "* [101] no colon here" in warnings[0] and "* [10x] Bad: code" in warnings[1]


def test_the_file_is_read_once_per_process(api_file):
    path = api_file(["no error list here"])
    RestCommDriver._readJsonCodes()
    tree = RestCommDriver._tree
    assert RestCommDriver._jsonCodes == {}
    path.unlink()
    RestCommDriver._readJsonCodes()
    assert RestCommDriver._tree is tree


def test_a_missing_file_fails_and_leaves_the_tables(api_file):
    with pytest.raises(FileNotFoundError):
        RestCommDriver._readJsonCodes()
    assert RestCommDriver._tree is None and RestCommDriver._jsonCodes == {}


def test_the_packaged_official_description(fresh_tables):
    codes = RestCommDriver._jsonCodes
    RestCommDriver._readJsonCodes()
    assert RestCommDriver._jsonCodes is codes
    assert len(codes) == 39
    assert min(codes, key=int) == "101" and max(codes, key=int) == "703"
    assert codes["104"] == ("Action locked by another client",
                            "Fieldbus controller or another gateway protocol has claimed priority")
    assert codes["102"] == ("Internal communication error", "")
    assert codes["311"][1] == ("The additional iolinkErrorCode and iolinkErrorMessage fields "
                               "contain the IO-Link error code and the incident text from the "
                               "ErrorTypes table")
    assert "/masters/{masterNumber}/ports/{portNumber}/status" in RestCommDriver._tree["paths"]
